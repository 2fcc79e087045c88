// Which connection makes room for a new one, on the platform double's clock: the source
// holding the most connections gives way, and within it a record left incomplete the
// longest, then a connection that never called once its grace is over, then the idle by
// their last call, then those with replies queued or calls gathered; one still in its
// grace goes last. Also an accept without a descriptor, and a descriptor limit lowered
// under svc_run.
#include "lib/svc/svc_internal.h"
#include "tests/support/server_fixture.h"

#include <corvus/corvus.h>
#include <corvus/rpcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

// With the listener open, 14 - (14 / 8 + 8) - 1 = 4 connections are held.
constexpr int32_t kLimitForFour = 14;
constexpr int kBound = 4;

Bytes a_call(uint32_t xid) {
    return record(call_bytes(xid, kAddOne, unit(1)));
}

Bytes half_a_call() {
    Bytes call = a_call(0x99);
    return Bytes(call.begin(), call.begin() + 20);
}

class Eviction : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        fake_.set_descriptor_limit(kLimitForFour);
        listener_ = svctcp_create(ANY_SOCKET, 0, 0);
        ASSERT_NE(listener_, nullptr);
    }
    void TearDown() override {
        while (noregistered > 0) {
            svc_transport *t = corvus::registered_transport(svc_socks[noregistered - 1]);
            t->ops->destroy(t);
        }
        ServerTest::TearDown();
    }

    // Runs the clock on to a moment counted from the start of the test.
    void at(int64_t ms) {
        if (ms > fake_.elapsed_ms())
            fake_.advance_ms(ms - fake_.elapsed_ms());
    }

    int16_t accept_from(const char *source, uint16_t port = 1000) {
        int16_t s = ipv6_ ? fake_.incoming_connection(listener_->socket, ipv6_source(source, port))
                          : fake_.incoming_connection(listener_->socket, ipv4(source, port));
        serve({listener_->socket});
        return s;
    }

    // The listener becomes a tcp6 one, and the cases' sources 10.0.0.n are 2001:db8::n.
    void listen_on_ipv6() {
        listener_->ops->destroy(listener_);
        listener_ = svc_netid_create("tcp6", nullptr, 0, 0, 0);
        ASSERT_NE(listener_, nullptr);
        ipv6_ = true;
    }
    static sockaddr_in6 ipv6_source(const char *source, uint16_t port) {
        std::string text = source;
        if (text.rfind("10.0.0.", 0) == 0)
            text = "2001:db8::" + text.substr(7);
        return ipv6(text.c_str(), port);
    }
    bool ipv6_ = false;

    void calls(int16_t s) {
        fake_.on(s).bytes(a_call(static_cast<uint32_t>(0x100 + s)));
        serve({s});
        ASSERT_FALSE(fake_.sent_on(s).empty()) << "answered";
    }

    void begins_a_record(int16_t s) {
        fake_.on(s).bytes(half_a_call());
        serve({s});
    }

    // Its caller stops reading and calls for 3000 bytes: the reply waits in the queue.
    void leaves_its_reply_queued(int16_t s) {
        fake_.on(s).peer_stops_reading();
        fake_.on(s).bytes(
            record(call_bytes(static_cast<uint32_t>(0x200 + s), kLongResult, unit(3000))));
        serve({s});
    }

    svc_transport *listener_ = nullptr;
};

// ---- The order, table-driven ----

enum class Does {
    nothing,
    calls,
    begins_a_record,
    calls_then_begins_a_record,
    leaves_reply_queued
};

struct Peer {
    const char *name;
    int64_t accepted_ms;
    Does does = Does::nothing;
    int64_t acts_ms = 0;   // when it calls, begins its record or leaves its reply queued
    int64_t record_ms = 0; // calls_then_begins_a_record: when its record begins
    const char *source = "10.0.0.1";
};

struct EvictionCase {
    const char *name;
    std::vector<Peer> peers; // kBound of them: the server is full
    int64_t newcomer_ms;
    const char *newcomer_source;
    const char *gives_way;
};

void PrintTo(const EvictionCase &c, std::ostream *out) {
    *out << c.name;
}

std::vector<EvictionCase> eviction_cases() {
    return {
        {"IncompleteRecordHeldLongestGoesFirst",
         {{"caller", 0, Does::calls, 100},
          {"silent", 0},
          {"record begun at 1500", 0, Does::begins_a_record, 1500},
          {"record begun at 600", 500, Does::begins_a_record, 600}},
         5000,
         "10.0.0.1",
         "record begun at 600"},
        // The record's age counts from its first byte, not from the connection's.
        {"RecordIsHeldFromItsFirstByte",
         {{"called, then began a record at 2000", 0, Does::calls_then_begins_a_record, 100, 2000},
          {"record begun at 1000", 900, Does::begins_a_record, 1000},
          {"caller at 200", 0, Does::calls, 200},
          {"caller at 300", 0, Does::calls, 300}},
         4000,
         "10.0.0.1",
         "record begun at 1000"},
        // Even a record begun a moment ago goes before any connection without one.
        {"AnyIncompleteRecordBeforeTheRest",
         {{"never called", 0},
          {"caller at 100", 0, Does::calls, 100},
          {"replies queued", 0, Does::leaves_reply_queued, 200},
          {"record begun at 3900", 0, Does::begins_a_record, 3900}},
         4000,
         "10.0.0.1",
         "record begun at 3900"},
        {"NeverCalledAfterItsGraceBeforeTheIdle",
         {{"caller at 100", 0, Does::calls, 100},
          {"caller at 200", 0, Does::calls, 200},
          {"silent since 500", 500},
          {"caller at 300", 0, Does::calls, 300}},
         4000,
         "10.0.0.1",
         "silent since 500"},
        {"IdleGoByTheirLastCallNotTheirAcceptance",
         {{"accepted first, called at 2500", 0, Does::calls, 2500},
          {"called at 1000", 100, Does::calls, 1000},
          {"called at 2000", 200, Does::calls, 2000},
          {"called at 1500", 300, Does::calls, 1500}},
         4000,
         "10.0.0.1",
         "called at 1000"},
        // Its reply would be lost: a connection with replies queued is not idle.
        {"QueuedRepliesAreNotIdle",
         {{"replies queued at 100", 0, Does::leaves_reply_queued, 100},
          {"idle since 1000", 0, Does::calls, 1000},
          {"idle since 2000", 0, Does::calls, 2000},
          {"idle since 3000", 0, Does::calls, 3000}},
         4000,
         "10.0.0.1",
         "idle since 1000"},
        {"BusyByTheirLastCall",
         {{"replies queued at 300", 0, Does::leaves_reply_queued, 300},
          {"replies queued at 100", 0, Does::leaves_reply_queued, 100},
          {"replies queued at 200", 0, Does::leaves_reply_queued, 200},
          {"in grace", 3500}},
         4000,
         "10.0.0.1",
         "replies queued at 100"},
        // A caller that has not sent yet is kept: it goes only after those that called.
        {"InItsGraceAConnectionOutlastsTheRest",
         {{"in grace since 3000", 3000},
          {"called at 3900", 0, Does::calls, 3900},
          {"called at 3950", 0, Does::calls, 3950},
          {"replies queued at 3980", 0, Does::leaves_reply_queued, 3980}},
         4000,
         "10.0.0.1",
         "called at 3900"},
        {"AmongThoseInTheirGraceTheOldest",
         {{"in grace since 1500", 1500},
          {"in grace since 1200", 1200},
          {"in grace since 1800", 1800},
          {"in grace since 1100", 1100}},
         2000,
         "10.0.0.1",
         "in grace since 1100"},
        // Three from one address, one from another: the busier address gives way, its
        // own order deciding, though the other's record is stale.
        {"BusiestSourceGivesWayFirst",
         {{"A called at 3900", 0, Does::calls, 3900, 0, "10.0.0.1"},
          {"A called at 3950", 0, Does::calls, 3950, 0, "10.0.0.1"},
          {"A replies queued", 0, Does::leaves_reply_queued, 3990, 0, "10.0.0.1"},
          {"B record begun at 0", 0, Does::begins_a_record, 0, 0, "10.0.0.2"}},
         4000,
         "10.0.0.2",
         "A called at 3900"},
        // Sources holding as many are weighed together.
        {"SourcesHoldingAsManyAreWeighedTogether",
         {{"A caller at 100", 0, Does::calls, 100, 0, "10.0.0.1"},
          {"A caller at 200", 0, Does::calls, 200, 0, "10.0.0.1"},
          {"B record begun at 300", 0, Does::begins_a_record, 300, 0, "10.0.0.2"},
          {"B caller at 50", 0, Does::calls, 50, 0, "10.0.0.2"}},
         4000,
         "10.0.0.3",
         "B record begun at 300"},
    };
}

class EvictionOrder : public Eviction, public ::testing::WithParamInterface<EvictionCase> {
  protected:
    void named_connection_makes_room();
};

TEST_P(EvictionOrder, TheNamedConnectionMakesRoom) {
    named_connection_makes_room();
}

// The same order among connections a tcp6 listener accepted from IPv6 sources.
class Tcp6EvictionOrder : public EvictionOrder {};

TEST_P(Tcp6EvictionOrder, TheNamedConnectionMakesRoom) {
    listen_on_ipv6();
    named_connection_makes_room();
}

void EvictionOrder::named_connection_makes_room() {
    const EvictionCase &c = GetParam();
    ASSERT_EQ(c.peers.size(), static_cast<size_t>(kBound));
    struct Step {
        int64_t at_ms;
        size_t peer;
        enum { accept, act, begin_record } what;
    };
    std::vector<Step> steps;
    for (size_t i = 0; i < c.peers.size(); ++i) {
        const Peer &p = c.peers[i];
        steps.push_back({p.accepted_ms, i, Step::accept});
        if (p.does != Does::nothing)
            steps.push_back({p.acts_ms, i, Step::act});
        if (p.does == Does::calls_then_begins_a_record)
            steps.push_back({p.record_ms, i, Step::begin_record});
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step &a, const Step &b) { return a.at_ms < b.at_ms; });
    std::map<size_t, int16_t> socket_of;
    for (const Step &step : steps) {
        at(step.at_ms);
        const Peer &p = c.peers[step.peer];
        if (step.what == Step::accept) {
            socket_of[step.peer] = accept_from(p.source, static_cast<uint16_t>(1000 + step.peer));
            continue;
        }
        int16_t s = socket_of[step.peer];
        if (step.what == Step::begin_record || p.does == Does::begins_a_record)
            begins_a_record(s);
        else if (p.does == Does::leaves_reply_queued)
            leaves_its_reply_queued(s);
        else
            calls(s);
    }
    for (const auto &[peer, s] : socket_of)
        ASSERT_TRUE(is_registered(s)) << c.peers[peer].name << " is held up to the bound";

    at(c.newcomer_ms);
    int16_t newcomer = accept_from(c.newcomer_source, 2000);

    EXPECT_TRUE(is_registered(newcomer));
    std::vector<std::string> gone;
    for (const auto &[peer, s] : socket_of)
        if (!is_registered(s))
            gone.push_back(c.peers[peer].name);
    EXPECT_EQ(gone, std::vector<std::string>{c.gives_way});
}

INSTANTIATE_TEST_SUITE_P(Svc, EvictionOrder, ::testing::ValuesIn(eviction_cases()),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Ipv6, Tcp6EvictionOrder, ::testing::ValuesIn(eviction_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- No descriptor for an accept ----

// accept fails with EMFILE once: a connection gives way in the order of eviction and the
// accept is tried again at once, so the caller is served without a pause.
TEST_F(Eviction, AcceptWithoutADescriptorMakesRoomAndAcceptsAgain) {
    int16_t caller = accept_from("10.0.0.1");
    calls(caller);
    int16_t silent = accept_from("10.0.0.1");
    at(4000);
    fake_.fail_next(FakePlatform::Call::accept, EMFILE);
    int16_t newcomer = fake_.incoming_connection(listener_->socket, ipv4("10.0.0.1", 2));
    fake_.on(newcomer).bytes(a_call(7));
    serve({listener_->socket});
    EXPECT_FALSE(is_registered(silent)) << "never called after its grace";
    EXPECT_TRUE(is_registered(caller));
    ASSERT_TRUE(is_registered(newcomer));
    serve({newcomer});
    EXPECT_EQ(to_hex(fake_.stream_sent(newcomer)), to_hex(record(success_reply(unit(7), unit(2)))));
}

// The connection closed to free a descriptor must have one the system hands out again:
// a number below the limit. One numbered beyond it (the limit was lowered after it was
// made) frees nothing an accept could use, whatever its standing.
TEST_F(Eviction, AcceptWithoutADescriptorClosesOneBelowTheLimit) {
    int16_t beyond = fake_.incoming_connection_numbered(listener_->socket, ipv4("10.0.0.1", 1), 40);
    serve({listener_->socket});
    begins_a_record(beyond); // first in the order
    int16_t below = accept_from("10.0.0.1");
    calls(below);
    ASSERT_LT(below, kLimitForFour);
    fake_.fail_next(FakePlatform::Call::accept, EMFILE);
    int16_t newcomer = fake_.incoming_connection(listener_->socket, ipv4("10.0.0.1", 2));
    serve({listener_->socket});
    EXPECT_TRUE(is_registered(newcomer));
    EXPECT_FALSE(is_registered(below));
    EXPECT_TRUE(is_registered(beyond));
}

// ---- The descriptor limit lowered under svc_run ----

// Forty connections under a limit of 64, half of them never calling, half calling in
// turn; at 4 s the limit drops to 24. The next wait names more sockets than that and is
// refused (EINVAL, as poll refuses it): svc_run counts again, keeps 24 - (24 / 8 + 8) - 2
// = 11 connections in the order of eviction (those that called last) and serves on: a
// UDP call after it, and a new TCP caller, for whom one more gives way.
TEST_F(Eviction, LoweredLimitShedsConnectionsAndServingGoesOn) {
    fake_.set_descriptor_limit(64);
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    ASSERT_NE(udp, nullptr);
    std::vector<int16_t> callers;
    for (int i = 0; i < 20; ++i)
        accept_from("10.0.0.1");
    for (int i = 0; i < 20; ++i) {
        at(100 + i * 10);
        callers.push_back(accept_from("10.0.0.1"));
        calls(callers.back());
    }
    ASSERT_EQ(noregistered, 2 + 40);
    auto from_now = [&](int64_t ms) { return ms - fake_.elapsed_ms(); };
    fake_.on(udp->socket).after_ms(from_now(4000)).datagram(call_bytes(0x70, kAddOne, unit(1)));
    fake_.on(udp->socket).after_ms(from_now(5000)).datagram(call_bytes(0x71, kAddOne, unit(2)));
    fake_.on(udp->socket).on_send([&](const SentData &) { fake_.set_descriptor_limit(24); });
    int16_t late =
        fake_.incoming_connection(listener_->socket, ipv4("10.0.0.2", 9), from_now(5500));
    fake_.on(late).after_ms(from_now(5500)).bytes(a_call(0x72));

    svc_run();

    EXPECT_NE(fake_.trace().find("more than the descriptor limit"), std::string::npos);
    ASSERT_EQ(fake_.sent_on(udp->socket).size(), 2u) << fake_.stderr_text();
    EXPECT_EQ(fake_.sent_on(udp->socket)[1].at_ms, 5000);
    EXPECT_EQ(to_hex(fake_.stream_sent(late)), to_hex(record(success_reply(unit(0x72), unit(2)))));
    std::vector<int16_t> kept;
    for (int16_t s : callers)
        if (is_registered(s))
            kept.push_back(s);
    EXPECT_EQ(kept, std::vector<int16_t>(callers.end() - 10, callers.end()))
        << "the ten that called last, beside the new caller";
    EXPECT_EQ(noregistered, 2 + 11);
    udp->ops->destroy(udp);
}

} // namespace
