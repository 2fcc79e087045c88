// corvus-portmapper's limits (server.h) as its TCP transport keeps them, on the platform
// double's clock: the library's listening transport with daemon_limits(), serving the
// echo service. The 3 s deadline of a record, of answers not taken and of a connection
// with nothing pending; 16 KiB of record data; 65,532 bytes of queued answers; 64
// connections, the 65th making room; the 1.5 s grace of a new connection.
#include "server.h"

#include "lib/svc/svc_internal.h"
#include "tests/support/server_fixture.h"

#include <corvus/corvus.h>
#include <corvus/svc_control.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

constexpr int64_t kDeadlineMs = 3000;

Bytes a_call(uint32_t xid) {
    return record(call_bytes(xid, kAddOne, unit(1)));
}

Bytes half_a_call() {
    Bytes call = a_call(0x99);
    return Bytes(call.begin(), call.begin() + 20);
}

class DaemonLimits : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        listener_ = svctcp_create(ANY_SOCKET, 0, 0);
        ASSERT_NE(listener_, nullptr);
        svc_limits limits = portmapper::daemon_limits();
        ASSERT_EQ(xprt_set_limits(listener_, &limits), SVC_LIMITS_SET);
        svc_observe_connections(&DaemonLimits::observe, this);
    }
    void TearDown() override {
        while (noregistered > 0) {
            svc_transport *t = corvus::registered_transport(svc_socks[noregistered - 1]);
            t->ops->destroy(t);
        }
        corvus::reset_server_control();
        ServerTest::TearDown();
    }

    static void observe(svc_transport *t, int16_t event, void *context) {
        auto *self = static_cast<DaemonLimits *>(context);
        if (event != SVC_CONNECTION_OPENED)
            self->closes_.push_back({t->socket, event, self->fake_.elapsed_ms()});
    }

    int16_t accept_from(const char *source) {
        int16_t s = fake_.incoming_connection(listener_->socket, ipv4(source, 1000));
        serve({listener_->socket});
        return s;
    }

    void at(int64_t ms) {
        if (ms > fake_.elapsed_ms())
            fake_.advance_ms(ms - fake_.elapsed_ms());
    }

    struct Close {
        int16_t socket;
        int16_t reason;
        int64_t at_ms;
    };
    const Close *close_of(int16_t s) const {
        for (const Close &c : closes_)
            if (c.socket == s)
                return &c;
        return nullptr;
    }

    svc_transport *listener_ = nullptr;
    std::vector<Close> closes_;
};

TEST_F(DaemonLimits, AreTheConstantsOfServerH) {
    svc_limits l = portmapper::daemon_limits();
    EXPECT_EQ(l.record_max, 16384u);
    EXPECT_EQ(l.record_time_ms, 3000u);
    EXPECT_EQ(l.queue_stall_ms, 3000u);
    EXPECT_EQ(l.idle_ms, 3000u);
    EXPECT_EQ(l.grace_ms, 1500u);
    EXPECT_EQ(l.queue_max, 65532);
    EXPECT_EQ(l.connections_max, 64);
    EXPECT_EQ(l.per_source_max, 0);
    EXPECT_EQ(l.room, SVC_ROOM_BUSIEST_SOURCE);
}

// ---- The deadline, under svc_run ----

struct DeadlineCase {
    const char *name;
    std::function<void(FakePlatform &, int16_t)> script; // on a connection accepted at 0
    int64_t closed_at_ms;
    int16_t reason;
};

void PrintTo(const DeadlineCase &c, std::ostream *out) {
    *out << c.name;
}

std::vector<DeadlineCase> deadline_cases() {
    return {
        {"SilentConnection", [](FakePlatform &, int16_t) {}, kDeadlineMs, SVC_CLOSED_IDLE},
        {"HalfARecordFromItsFirstByte",
         [](FakePlatform &f, int16_t s) { f.on(s).after_ms(700).bytes(half_a_call()); },
         700 + kDeadlineMs, SVC_CLOSED_RECORD_TIME},
        // Records every two seconds keep it; three seconds after the last it goes.
        {"CallsEveryTwoSeconds",
         [](FakePlatform &f, int16_t s) {
             for (uint32_t i = 0; i < 3; ++i)
                 f.on(s).after_ms(2000 * i).bytes(a_call(i + 1));
         },
         4000 + kDeadlineMs, SVC_CLOSED_IDLE},
        // Half a record after a whole one: three seconds from the half's first byte,
        // which came with the answered one.
        {"WholeThenHalfARecord",
         [](FakePlatform &f, int16_t s) {
             f.on(s).after_ms(500).bytes(cat({a_call(1), half_a_call()}));
         },
         500 + kDeadlineMs, SVC_CLOSED_RECORD_TIME},
        {"AnswersNotTaken",
         [](FakePlatform &f, int16_t s) {
             f.on(s).peer_stops_reading();
             f.on(s).bytes(record(call_bytes(5, kLongResult, unit(3000))));
         },
         kDeadlineMs, SVC_CLOSED_QUEUE_STALLED},
        {"CallerDone",
         [](FakePlatform &f, int16_t s) { f.on(s).bytes(a_call(1)).after_ms(100).closed(); }, 100,
         SVC_CLOSED_CALLER_DONE},
    };
}

class DaemonDeadline : public DaemonLimits, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(DaemonDeadline, ClosesTheConnectionWhenDue) {
    int16_t s = fake_.incoming_connection(listener_->socket, ipv4("10.0.0.1", 1), 0);
    GetParam().script(fake_, s);
    svc_run();
    const Close *c = close_of(s);
    ASSERT_NE(c, nullptr) << fake_.trace();
    EXPECT_EQ(c->at_ms, GetParam().closed_at_ms);
    EXPECT_EQ(c->reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Portmapper, DaemonDeadline, ::testing::ValuesIn(deadline_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Sizes ----

Bytes call_padded_to(size_t data) {
    Bytes call = call_bytes(0x77, kAddOne, unit(1));
    call.resize(data, 0);
    return record(call);
}

// Nine calls in one write to a caller that does not read: eight replies of 8,000 bytes of
// results, 8,036 bytes each on the wire, and one of 4 + 24 + n bytes: 65,532 in all for
// n = 1,216, the most the queue holds.
Bytes answers_of(uint32_t last_result) {
    Bytes calls;
    for (uint32_t i = 0; i < 8; ++i)
        calls = cat({calls, record(call_bytes(i, kLongResult, unit(8000)))});
    return cat({calls, record(call_bytes(8, kLongResult, unit(last_result)))});
}

struct SizeCase {
    const char *name;
    Bytes sent;
    bool reads;
    bool kept;
    int16_t reason;
};

void PrintTo(const SizeCase &c, std::ostream *out) {
    *out << c.name;
}

class DaemonSizes : public DaemonLimits, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DaemonSizes, HoldExactlyToTheirBound) {
    int16_t s = accept_from("10.0.0.1");
    if (!GetParam().reads)
        fake_.on(s).peer_stops_reading();
    fake_.on(s).bytes(GetParam().sent);
    // Gathered a read of 4000 bytes at a time.
    for (int i = 0; i < 6 && is_registered(s); ++i)
        serve({s});
    EXPECT_EQ(is_registered(s), GetParam().kept);
    if (!GetParam().kept) {
        ASSERT_NE(close_of(s), nullptr);
        EXPECT_EQ(close_of(s)->reason, GetParam().reason);
        EXPECT_TRUE(fake_.sent_on(s).empty());
    } else if (GetParam().reads) {
        EXPECT_EQ(split_records(fake_.stream_sent(s)).size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Portmapper, DaemonSizes,
    ::testing::Values(
        SizeCase{"RecordOf16KiB", call_padded_to(16384), true, true, 0},
        SizeCase{"RecordOneUnitBeyond", call_padded_to(16388), true, false, SVC_CLOSED_RECORD_LONG},
        SizeCase{"AnswersOfExactly65532Bytes", answers_of(1216), false, true, 0},
        SizeCase{"AnswersFourBytesBeyond", answers_of(1220), false, false, SVC_CLOSED_QUEUE_FULL}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Connections ----

// 64 from one address are held exactly; the 65th makes room, closing one of them.
TEST_F(DaemonLimits, SixtyFourConnectionsAreHeldAndTheNextMakesRoom) {
    std::vector<int16_t> held;
    for (int i = 0; i < 64; ++i)
        held.push_back(accept_from("10.0.0.1"));
    for (int16_t s : held)
        EXPECT_TRUE(is_registered(s));
    EXPECT_TRUE(closes_.empty());
    int16_t beyond = accept_from("10.0.0.1");
    EXPECT_TRUE(is_registered(beyond));
    ASSERT_EQ(closes_.size(), 1u);
    EXPECT_EQ(closes_[0].reason, SVC_CLOSED_FOR_ROOM);
    EXPECT_EQ(closes_[0].socket, held[0]) << "all within their grace: the oldest goes";
}

// Of 64 from one address: one answered, 62 that never called past the 1.5 s grace, one
// new. The 65th closes the oldest that never called; the answered one and the newest
// stay.
TEST_F(DaemonLimits, AtTheBoundTheOldestThatNeverCalledGoesOnceItsGraceIsOver) {
    int16_t answered = accept_from("10.0.0.1");
    fake_.on(answered).bytes(a_call(1));
    serve({answered});
    std::vector<int16_t> silent;
    for (int i = 0; i < 62; ++i) {
        at(10 * i);
        silent.push_back(accept_from("10.0.0.1"));
    }
    at(1500 + 10 * 61);
    int16_t newest = accept_from("10.0.0.1");
    EXPECT_TRUE(closes_.empty());
    accept_from("10.0.0.1");
    ASSERT_EQ(closes_.size(), 1u);
    EXPECT_EQ(closes_[0].socket, silent[0]);
    EXPECT_TRUE(is_registered(answered));
    EXPECT_TRUE(is_registered(newest));
    EXPECT_TRUE(is_registered(silent[1]));
}

} // namespace
