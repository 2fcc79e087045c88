// The server control of <corvus/svc_control.h> on the platform double's clock: each
// limit of the TCP transports where it takes effect, set for the process or for one
// transport; the call information a dispatch routine reads; answers given later over
// UDP and TCP; sockets of the program's own in svc_run's wait; stopping svc_run; and
// what the observers of connections and of refused calls hear.
#include "lib/platform/platform.h"
#include "lib/svc/svc_internal.h"
#include "tests/support/server_fixture.h"

#include <corvus/corvus.h>
#include <corvus/rpcb.h>
#include <corvus/svc_control.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

// ---- A service that answers later ----

constexpr uint32_t kLaterProgram = 0x20000456u;
constexpr uint32_t kLaterVersion = 1;
enum : uint32_t {
    kDeferred = 1,      // a long, whose answer is deferred
    kAnswerFirst = 2,   // a long: answers the first deferred call with 7, then its own
    kDeferThenStop = 3, // nothing: deferred, and svc_stop asked
    kWatchSoon = 4,     // nothing, answered; asks for the watched socket's function now
};

struct LaterService {
    std::vector<svc_deferred> deferred;
    std::vector<svc_call_info> infos;
    int refused = 0; // svc_defer_reply said no
    int16_t watched = -1;
};
LaterService later;

void answer_plus_one(svc_transport *t) {
    int32_t value = 0;
    if (t->ops->get_args(t, XDR_FILTER(xdr_long), &value)) {
        ++value;
        svc_sendreply(t, XDR_FILTER(xdr_long), &value);
    } else {
        svcerr_decode(t);
    }
    t->ops->free_args(t, XDR_FILTER(xdr_long), &value);
}

void later_service(svc_request *request, svc_transport *t) {
    svc_call_info info{};
    if (svc_get_call_info(t, &info))
        later.infos.push_back(info);
    svc_deferred d{};
    switch (request->procedure) {
    case kDeferred:
    case kDeferThenStop:
        if (svc_defer_reply(t, &d)) {
            later.deferred.push_back(d);
        } else {
            ++later.refused;
            answer_plus_one(t);
        }
        if (request->procedure == kDeferThenStop)
            svc_stop();
        return;
    case kAnswerFirst: {
        int32_t seven = 7;
        EXPECT_FALSE(later.deferred.empty());
        if (!later.deferred.empty()) {
            EXPECT_TRUE(svc_deferred_reply(later.deferred[0], XDR_FILTER(xdr_long), &seven));
        }
        answer_plus_one(t);
        return;
    }
    case kWatchSoon:
        svc_sendreply(t, XDR_FILTER(xdr_void), nullptr);
        svc_watch_after(later.watched, 0);
        return;
    default:
        svcerr_noproc(t);
    }
}

Bytes later_call(uint32_t xid, uint32_t procedure, const Bytes &args = {}) {
    return call_bytes(xid, procedure, args, kLaterProgram, kLaterVersion);
}

// ---- The fixture: what the observer heard, and everything put back at the end ----

struct Heard {
    int16_t socket;
    int16_t event;
    int64_t at_ms;
};

class Control : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        later = LaterService{};
        static svc_transport any{};
        ASSERT_TRUE(svc_register(&any, kLaterProgram, kLaterVersion, later_service, 0));
        svc_observe_connections(&Control::observe, this);
    }
    void TearDown() override {
        while (noregistered > 0) {
            svc_transport *t = corvus::registered_transport(svc_socks[noregistered - 1]);
            t->ops->destroy(t);
        }
        svc_unregister(kLaterProgram, kLaterVersion);
        corvus::reset_server_control();
        EXPECT_EQ(corvus::deferred_calls_waiting(), 0) << "a deferred call outlived its transport";
        ServerTest::TearDown();
    }

    static void observe(svc_transport *t, int16_t event, void *context) {
        auto *self = static_cast<Control *>(context);
        self->heard_.push_back({t->socket, event, self->fake_.elapsed_ms()});
    }

    // The close the observer heard for the socket: its event, or -1.
    int16_t close_of(int16_t s) const {
        for (const Heard &h : heard_)
            if (h.socket == s && h.event != SVC_CONNECTION_OPENED)
                return h.event;
        return -1;
    }
    int64_t closed_at(int16_t s) const {
        for (const Heard &h : heard_)
            if (h.socket == s && h.event != SVC_CONNECTION_OPENED)
                return h.at_ms;
        return -1;
    }

    // A listener of svctcp_create, or of svc_netid_create for the netid given.
    svc_transport *listen_with(const std::function<void(svc_limits &)> &change = {},
                               const char *netid = nullptr) {
        svc_transport *l =
            netid ? svc_netid_create(netid, nullptr, 0, 0, 0) : svctcp_create(ANY_SOCKET, 0, 0);
        EXPECT_NE(l, nullptr);
        if (change) {
            svc_limits limits;
            EXPECT_EQ(xprt_get_limits(l, &limits), SVC_LIMITS_SET);
            change(limits);
            EXPECT_EQ(xprt_set_limits(l, &limits), SVC_LIMITS_SET);
        }
        listener_ = l;
        return l;
    }

    int16_t accept_from(const char *source, uint16_t port = 1000) {
        int16_t s = fake_.incoming_connection(listener_->socket, ipv4(source, port));
        serve({listener_->socket});
        return s;
    }

    // Runs the clock on to a moment counted from the start of the test.
    void at(int64_t ms) {
        if (ms > fake_.elapsed_ms())
            fake_.advance_ms(ms - fake_.elapsed_ms());
    }

    svc_transport *listener_ = nullptr;
    std::vector<Heard> heard_;
};

Bytes plus_one_call(uint32_t xid, uint32_t value = 1) {
    return record(call_bytes(xid, kAddOne, unit(value)));
}

Bytes half_a_call() {
    Bytes call = plus_one_call(0x99);
    return Bytes(call.begin(), call.begin() + 20);
}

// ---- The limits as records ----

// The values of a fresh process are today's: the TCP transports behave as they always
// have until a program sets something.
TEST_F(Control, DefaultsAreThoseOfAFreshProcess) {
    svc_limits l;
    svc_get_limits(&l);
    EXPECT_EQ(l.record_max, 69632u);
    EXPECT_EQ(l.record_time_ms, 35000u);
    EXPECT_EQ(l.queue_stall_ms, 35000u);
    EXPECT_EQ(l.idle_ms, 0u);
    EXPECT_EQ(l.grace_ms, 3000u);
    EXPECT_EQ(l.accept_pause_ms, 100u);
    EXPECT_EQ(l.queue_max, 65532);
    EXPECT_EQ(l.connections_max, 0);
    EXPECT_EQ(l.per_source_max, 0);
    EXPECT_EQ(l.room, SVC_ROOM_BUSIEST_SOURCE);
}

struct ValueCase {
    const char *name;
    std::function<void(svc_limits &)> change;
    int16_t result;
};

void PrintTo(const ValueCase &c, std::ostream *out) {
    *out << c.name;
}

std::vector<ValueCase> value_cases() {
    constexpr uint32_t kTooLong = 2147483648u;
    return {
        {"RecordMaxZero", [](svc_limits &l) { l.record_max = 0; }, SVC_LIMITS_INVALID},
        {"RecordMaxOne", [](svc_limits &l) { l.record_max = 1; }, SVC_LIMITS_SET},
        {"RecordMaxLongest", [](svc_limits &l) { l.record_max = kTooLong - 1; }, SVC_LIMITS_SET},
        {"RecordMaxBeyond", [](svc_limits &l) { l.record_max = kTooLong; }, SVC_LIMITS_INVALID},
        {"RecordTimeZero", [](svc_limits &l) { l.record_time_ms = 0; }, SVC_LIMITS_INVALID},
        {"RecordTimeBeyond", [](svc_limits &l) { l.record_time_ms = kTooLong; },
         SVC_LIMITS_INVALID},
        {"QueueStallZero", [](svc_limits &l) { l.queue_stall_ms = 0; }, SVC_LIMITS_INVALID},
        {"AcceptPauseZero", [](svc_limits &l) { l.accept_pause_ms = 0; }, SVC_LIMITS_INVALID},
        {"IdleZeroIsNone", [](svc_limits &l) { l.idle_ms = 0; }, SVC_LIMITS_SET},
        {"IdleBeyond", [](svc_limits &l) { l.idle_ms = kTooLong; }, SVC_LIMITS_INVALID},
        {"GraceZero", [](svc_limits &l) { l.grace_ms = 0; }, SVC_LIMITS_SET},
        {"GraceBeyond", [](svc_limits &l) { l.grace_ms = kTooLong; }, SVC_LIMITS_INVALID},
        {"QueueMaxZero", [](svc_limits &l) { l.queue_max = 0; }, SVC_LIMITS_INVALID},
        {"RoomUnknown", [](svc_limits &l) { l.room = 3; }, SVC_LIMITS_INVALID},
        {"RoomNegative", [](svc_limits &l) { l.room = -1; }, SVC_LIMITS_INVALID},
        {"RoomRefuse", [](svc_limits &l) { l.room = SVC_ROOM_REFUSE; }, SVC_LIMITS_SET},
    };
}

class LimitValues : public Control, public ::testing::WithParamInterface<ValueCase> {};

// A value out of its range changes nothing, for the process or for a transport.
TEST_P(LimitValues, AreCheckedForTheProcessAndForATransport) {
    svc_transport *l = listen_with();
    svc_limits asked;
    svc_get_limits(&asked);
    GetParam().change(asked);
    EXPECT_EQ(svc_set_limits(&asked), GetParam().result);
    EXPECT_EQ(xprt_set_limits(l, &asked), GetParam().result);
    svc_limits process, transport;
    svc_get_limits(&process);
    ASSERT_EQ(xprt_get_limits(l, &transport), SVC_LIMITS_SET);
    svc_limits expected = GetParam().result == SVC_LIMITS_SET ? asked : corvus::kDefaultLimits;
    EXPECT_EQ(std::memcmp(&process, &expected, sizeof expected), 0);
    EXPECT_EQ(std::memcmp(&transport, &expected, sizeof expected), 0);
}

INSTANTIATE_TEST_SUITE_P(Svc, LimitValues, ::testing::ValuesIn(value_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Control, OnlyTcpTransportsHaveLimits) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    ASSERT_NE(udp, nullptr);
    svc_limits l = corvus::kDefaultLimits;
    EXPECT_EQ(xprt_get_limits(udp, &l), SVC_LIMITS_NOT_TCP);
    EXPECT_EQ(xprt_set_limits(udp, &l), SVC_LIMITS_NOT_TCP);
    EXPECT_EQ(xprt_get_limits(svcraw_create(), &l), SVC_LIMITS_NOT_TCP);
    EXPECT_EQ(xprt_set_limits(nullptr, &l), SVC_LIMITS_NOT_TCP);
    EXPECT_EQ(svc_set_limits(nullptr), SVC_LIMITS_INVALID);
}

// The process's limits are those of transports made after they are set; a listener's own
// go to the connections it accepts after they are set.
TEST_F(Control, LimitsGoToTransportsMadeAfterThem) {
    svc_transport *before = svctcp_create(ANY_SOCKET, 0, 0);
    svc_limits l = corvus::kDefaultLimits;
    l.record_max = 100;
    ASSERT_EQ(svc_set_limits(&l), SVC_LIMITS_SET);
    listener_ = svctcp_create(ANY_SOCKET, 0, 0);
    svc_limits seen;
    ASSERT_EQ(xprt_get_limits(before, &seen), SVC_LIMITS_SET);
    EXPECT_EQ(seen.record_max, 69632u);
    ASSERT_EQ(xprt_get_limits(listener_, &seen), SVC_LIMITS_SET);
    EXPECT_EQ(seen.record_max, 100u);
    int16_t first = accept_from("10.0.0.1");
    l.record_max = 200;
    ASSERT_EQ(xprt_set_limits(listener_, &l), SVC_LIMITS_SET);
    int16_t second = accept_from("10.0.0.2");
    ASSERT_EQ(xprt_get_limits(corvus::registered_transport(first), &seen), SVC_LIMITS_SET);
    EXPECT_EQ(seen.record_max, 100u);
    ASSERT_EQ(xprt_get_limits(corvus::registered_transport(second), &seen), SVC_LIMITS_SET);
    EXPECT_EQ(seen.record_max, 200u);
    int16_t fd = fake_.open_socket(SOCK_STREAM);
    svc_transport *made = svcfd_create(fd, 0, 0);
    ASSERT_EQ(xprt_get_limits(made, &seen), SVC_LIMITS_SET);
    EXPECT_EQ(seen.record_max, 100u) << "a connection made by the program has the process's";
}

// ---- Time limits, under svc_run ----

struct TimeCase {
    const char *name;
    std::function<void(svc_limits &)> change;
    std::function<void(FakePlatform &, int16_t)> script; // on a connection accepted at 0
    int64_t closed_at_ms;
    int16_t reason;
};

void PrintTo(const TimeCase &c, std::ostream *out) {
    *out << c.name;
}

std::vector<TimeCase> time_cases() {
    return {
        {"RecordTime", [](svc_limits &l) { l.record_time_ms = 2000; },
         [](FakePlatform &f, int16_t s) { f.on(s).bytes(half_a_call()); }, 2000,
         SVC_CLOSED_RECORD_TIME},
        {"RecordTimeFromItsFirstByte", [](svc_limits &l) { l.record_time_ms = 2000; },
         [](FakePlatform &f, int16_t s) { f.on(s).after_ms(500).bytes(half_a_call()); }, 2500,
         SVC_CLOSED_RECORD_TIME},
        {"QueueStall", [](svc_limits &l) { l.queue_stall_ms = 1500; },
         [](FakePlatform &f, int16_t s) {
             f.on(s).peer_stops_reading();
             f.on(s).bytes(record(call_bytes(5, kLongResult, unit(3000))));
         },
         1500, SVC_CLOSED_QUEUE_STALLED},
        {"Idle", [](svc_limits &l) { l.idle_ms = 3000; }, [](FakePlatform &, int16_t) {}, 3000,
         SVC_CLOSED_IDLE},
        {"IdleRenewedByACall", [](svc_limits &l) { l.idle_ms = 3000; },
         [](FakePlatform &f, int16_t s) { f.on(s).after_ms(2999).bytes(plus_one_call(1)); }, 5999,
         SVC_CLOSED_IDLE},
        {"IdleNotWhileARecordIsGathered",
         [](svc_limits &l) {
             l.idle_ms = 1000;
             l.record_time_ms = 5000;
         },
         [](FakePlatform &f, int16_t s) { f.on(s).bytes(half_a_call()); }, 5000,
         SVC_CLOSED_RECORD_TIME},
        {"NoIdleTimeByDefault", [](svc_limits &) {},
         [](FakePlatform &f, int16_t s) { f.on(s).after_ms(100000).closed(); }, 100000,
         SVC_CLOSED_CALLER_DONE},
    };
}

class TimeLimits : public Control, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(TimeLimits, CloseTheConnectionExactlyWhenDue) {
    listen_with(GetParam().change);
    int16_t s = fake_.incoming_connection(listener_->socket, ipv4("10.0.0.1", 1), 0);
    GetParam().script(fake_, s);
    svc_run();
    EXPECT_EQ(closed_at(s), GetParam().closed_at_ms) << fake_.trace();
    EXPECT_EQ(close_of(s), GetParam().reason);
    EXPECT_FALSE(is_registered(s));
}

INSTANTIATE_TEST_SUITE_P(Svc, TimeLimits, ::testing::ValuesIn(time_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The same limits on a connection a tcp6 listener accepted, at the same moments.
class Tcp6TimeLimits : public Control, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(Tcp6TimeLimits, CloseTheConnectionExactlyWhenDue) {
    listen_with(GetParam().change, "tcp6");
    int16_t s = fake_.incoming_connection(listener_->socket, ipv6("2001:db8::2", 1), 0);
    GetParam().script(fake_, s);
    svc_run();
    EXPECT_EQ(closed_at(s), GetParam().closed_at_ms) << fake_.trace();
    EXPECT_EQ(close_of(s), GetParam().reason);
    EXPECT_FALSE(is_registered(s));
}

INSTANTIATE_TEST_SUITE_P(Ipv6, Tcp6TimeLimits, ::testing::ValuesIn(time_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Size limits, through svc_getreq ----

// A call of kAddOne padded with zero bytes to the record's data size.
Bytes call_padded_to(size_t data) {
    Bytes call = call_bytes(0x77, kAddOne, unit(1));
    call.resize(data, 0);
    return record(call);
}

struct SizeCase {
    const char *name;
    std::function<void(svc_limits &)> change;
    std::function<Bytes()> sent;
    bool reader; // the caller reads its replies
    bool kept;
    int16_t reason; // when not kept
};

void PrintTo(const SizeCase &c, std::ostream *out) {
    *out << c.name;
}

std::vector<SizeCase> size_cases() {
    return {
        {"RecordOfExactlyRecordMax", [](svc_limits &l) { l.record_max = 200; },
         [] { return call_padded_to(200); }, true, true, 0},
        {"RecordOneUnitBeyond", [](svc_limits &l) { l.record_max = 200; },
         [] { return call_padded_to(204); }, true, false, SVC_CLOSED_RECORD_LONG},
        // 4 + 24 + n bytes of reply, all queued: 1000 for n = 972.
        {"QueueOfExactlyQueueMax", [](svc_limits &l) { l.queue_max = 1000; },
         [] { return record(call_bytes(5, kLongResult, unit(972))); }, false, true, 0},
        {"QueueFourBytesBeyond", [](svc_limits &l) { l.queue_max = 1000; },
         [] { return record(call_bytes(5, kLongResult, unit(976))); }, false, false,
         SVC_CLOSED_QUEUE_FULL},
    };
}

class SizeLimits : public Control, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeLimits, HoldExactlyToTheirBound) {
    listen_with(GetParam().change);
    int16_t s = accept_from("10.0.0.1");
    if (!GetParam().reader)
        fake_.on(s).peer_stops_reading();
    fake_.on(s).bytes(GetParam().sent());
    serve({s});
    EXPECT_EQ(is_registered(s), GetParam().kept);
    if (GetParam().kept && GetParam().reader) {
        EXPECT_EQ(to_hex(fake_.stream_sent(s)), to_hex(record(success_reply(unit(0x77), unit(2)))));
    }
    if (!GetParam().kept) {
        EXPECT_TRUE(fake_.sent_on(s).empty());
        EXPECT_EQ(close_of(s), GetParam().reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Svc, SizeLimits, ::testing::ValuesIn(size_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Room for new connections ----

struct Peer {
    const char *source;
    bool calls; // a call at the moment it is accepted
    int64_t accepted_ms;
};

struct RoomCase {
    const char *name;
    std::function<void(svc_limits &)> change;
    std::vector<Peer> peers;
    const char *newcomer;
    int64_t newcomer_ms;
    int gives_way; // the peer closed for the newcomer; -1 none; -2 the newcomer itself
};

void PrintTo(const RoomCase &c, std::ostream *out) {
    *out << c.name;
}

std::vector<RoomCase> room_cases() {
    auto cap = [](uint16_t n, int16_t room = SVC_ROOM_BUSIEST_SOURCE) {
        return [n, room](svc_limits &l) {
            l.connections_max = n;
            l.room = room;
        };
    };
    auto per_source = [](uint16_t n, int16_t room = SVC_ROOM_BUSIEST_SOURCE) {
        return [n, room](svc_limits &l) {
            l.per_source_max = n;
            l.room = room;
        };
    };
    const std::vector<Peer> a_b_b = {
        {"10.0.0.1", true, 0}, {"10.0.0.2", true, 10}, {"10.0.0.2", true, 20}};
    return {
        {"CapHeldExactly",
         cap(3),
         {{"10.0.0.1", true, 0}, {"10.0.0.2", true, 10}},
         "10.0.0.3",
         30,
         -1},
        {"CapMakesRoomFromTheBusiestSource", cap(3), a_b_b, "10.0.0.3", 30, 1},
        {"CapMakesRoomFromAnySource", cap(3, SVC_ROOM_ANY_SOURCE), a_b_b, "10.0.0.3", 30, 0},
        {"CapRefusesTheNewcomer", cap(3, SVC_ROOM_REFUSE), a_b_b, "10.0.0.3", 30, -2},
        {"PerSourceHeldExactly",
         per_source(2),
         {{"10.0.0.1", true, 0}, {"10.0.0.2", true, 10}},
         "10.0.0.1",
         30,
         -1},
        {"PerSourceMakesRoomWithinTheSource", per_source(2), a_b_b, "10.0.0.2", 30, 1},
        {"PerSourceRefusesTheNewcomer", per_source(2, SVC_ROOM_REFUSE), a_b_b, "10.0.0.2", 30, -2},
        {"PerSourceLeavesOtherSourcesRoom", per_source(2, SVC_ROOM_REFUSE), a_b_b, "10.0.0.1", 30,
         -1},
        // A silent connection within its grace goes after one that called; past its grace
        // it goes first.
        {"InGraceOutlastsAnIdleCaller",
         [](svc_limits &l) {
             l.connections_max = 2;
             l.grace_ms = 1000;
         },
         {{"10.0.0.1", false, 0}, {"10.0.0.1", true, 0}},
         "10.0.0.2",
         999,
         1},
        {"PastItsGraceGoesFirst",
         [](svc_limits &l) {
             l.connections_max = 2;
             l.grace_ms = 1000;
         },
         {{"10.0.0.1", false, 0}, {"10.0.0.1", true, 0}},
         "10.0.0.2",
         1000,
         0},
    };
}

class Room : public Control, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(Room, IsMadeAsTheLimitsSay) {
    listen_with(GetParam().change);
    std::vector<int16_t> peers;
    for (const Peer &p : GetParam().peers) {
        at(p.accepted_ms);
        int16_t s = accept_from(p.source);
        if (p.calls) {
            fake_.on(s).bytes(plus_one_call(static_cast<uint32_t>(s)));
            serve({s});
        }
        peers.push_back(s);
    }
    at(GetParam().newcomer_ms);
    int16_t newcomer = accept_from(GetParam().newcomer);
    for (size_t i = 0; i < peers.size(); ++i) {
        EXPECT_EQ(is_registered(peers[i]), static_cast<int>(i) != GetParam().gives_way)
            << "peer " << i;
    }
    EXPECT_EQ(is_registered(newcomer), GetParam().gives_way != -2);
    if (GetParam().gives_way >= 0) {
        EXPECT_EQ(close_of(peers[static_cast<size_t>(GetParam().gives_way)]), SVC_CLOSED_FOR_ROOM);
    }
}

INSTANTIATE_TEST_SUITE_P(Svc, Room, ::testing::ValuesIn(room_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// With no descriptor for an accept and no connection to close, the listener leaves the
// wait for the pause its limits give, and is waited on again when it ends.
TEST_F(Control, ListenerPausesForItsAcceptPause) {
    listen_with([](svc_limits &l) { l.accept_pause_ms = 700; });
    fake_.fail_next(FakePlatform::Call::accept, EMFILE);
    int16_t caller = fake_.incoming_connection(listener_->socket, ipv4("10.0.0.1", 1), 0);
    fake_.on(caller).after_ms(2000).closed();
    svc_run();
    const std::vector<SelectCall> &waits = fake_.selects();
    ASSERT_GE(waits.size(), 3u);
    EXPECT_EQ(waits[1].sockets[0], -1) << "the listener is left out";
    EXPECT_EQ(waits[1].timeout_ms, 700);
    EXPECT_EQ(waits[2].at_ms, 700);
    EXPECT_EQ(waits[2].sockets[0], listener_->socket);
    EXPECT_EQ(close_of(caller), SVC_CLOSED_CALLER_DONE) << "accepted after the pause";
}

// ---- A caller that shuts its sending side ----

// Its replies wait in the queue (it does not read for a second), and it closes its
// sending side at 100 ms: svc_run keeps the connection for them, sends them when the
// caller reads again, and then closes it.
TEST_F(Control, CallerThatShutsItsSendingSideGetsEveryQueuedReplyUnderSvcRun) {
    listen_with();
    int16_t s = fake_.incoming_connection(listener_->socket, ipv4("10.0.0.1", 1), 0);
    fake_.on(s).peer_stops_reading(1000);
    Bytes calls;
    for (uint32_t i = 0; i < 3; ++i)
        calls = cat({calls, record(call_bytes(i, kLongResult, unit(3000)))});
    fake_.on(s).bytes(calls).after_ms(100).closed();
    svc_run();
    std::vector<Bytes> replies = split_records(fake_.stream_sent(s));
    ASSERT_EQ(replies.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(unit_at(replies[i], 0), i);
    EXPECT_EQ(close_of(s), SVC_CLOSED_CALLER_DONE);
    EXPECT_EQ(closed_at(s), 1000);
}

// A program's own loop does not wait for room: at the end of the caller's input what the
// socket took has been sent, and the connection closes rather than keep the loop
// spinning on a socket that stays readable.
TEST_F(Control, OwnLoopClosesAtTheEndOfTheCallersInput) {
    listen_with();
    int16_t s = accept_from("10.0.0.1");
    fake_.on(s).peer_stops_reading();
    fake_.on(s).bytes(record(call_bytes(1, kLongResult, unit(3000)))).closed();
    serve({s});
    EXPECT_TRUE(is_registered(s));
    serve({s});
    EXPECT_FALSE(is_registered(s));
    EXPECT_EQ(close_of(s), SVC_CLOSED_CALLER_DONE);
}

// ---- What a dispatch routine learns of its call ----

TEST_F(Control, CallInfoOverUdpTellsTheDatagramAndTheAddressCalled) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    ASSERT_NE(udp, nullptr);
    Bytes call = later_call(0xA1, kAnswerFirst + 100); // no such procedure: answered at once
    call.resize(call.size() + 12, 0);
    fake_.on(udp->socket).datagram(call, ipv4("10.9.9.9", 700), ipv4("10.0.0.5"));
    serve({udp->socket});
    ASSERT_EQ(later.infos.size(), 1u);
    const svc_call_info &info = later.infos[0];
    EXPECT_EQ(info.protocol, IPPROTO_UDP);
    EXPECT_EQ(info.datagram_size, call.size());
    EXPECT_EQ(info.xid, 0xA1u);
    EXPECT_EQ(info.local_address, ipv4("10.0.0.5").sin_addr.s_addr);
    EXPECT_EQ(info.connection, 0u);
}

// Over TCP: the connection's number, never 0 and different for each, and the address the
// connection was made to, asked of the system once per connection.
TEST_F(Control, CallInfoOverTcpTellsTheConnection) {
    sockaddr_in address = loopback(111);
    int16_t first = fake_.open_socket(SOCK_STREAM, IPPROTO_TCP);
    int16_t second = fake_.open_socket(SOCK_STREAM, IPPROTO_TCP);
    for (int16_t s : {first, second}) {
        ASSERT_EQ(corvus::platform_bind(s, &address, sizeof address), 0) << s;
        ASSERT_NE(svcfd_create(s, 0, 0), nullptr);
        address.sin_port = loopback(112).sin_port;
    }
    fake_.on(first).bytes(cat({record(later_call(0xB1, 99)), record(later_call(0xB2, 99))}));
    serve({first});
    fake_.on(second).bytes(record(later_call(0xB3, 99)));
    serve({second});
    ASSERT_EQ(later.infos.size(), 3u);
    for (const svc_call_info &info : later.infos) {
        EXPECT_EQ(info.protocol, IPPROTO_TCP);
        EXPECT_EQ(info.datagram_size, 0);
        EXPECT_EQ(info.local_address, address.sin_addr.s_addr);
        EXPECT_NE(info.connection, 0u);
    }
    EXPECT_EQ(later.infos[0].xid, 0xB1u);
    EXPECT_EQ(later.infos[1].xid, 0xB2u);
    EXPECT_EQ(later.infos[0].connection, later.infos[1].connection);
    EXPECT_NE(later.infos[0].connection, later.infos[2].connection);
    std::string trace = fake_.trace();
    size_t asked = 0;
    for (size_t at = trace.find("getsockname(" + std::to_string(first)); at != std::string::npos;
         at = trace.find("getsockname(" + std::to_string(first), at + 1))
        ++asked;
    EXPECT_LE(asked, 1u) << trace;
}

TEST_F(Control, CallInfoIsNotToldForOtherKinds) {
    svc_call_info info{};
    info.xid = 5;
    EXPECT_FALSE(svc_get_call_info(svcraw_create(), &info));
    EXPECT_EQ(info.xid, 5u);
    EXPECT_FALSE(svc_get_call_info(nullptr, &info));
}

// ---- Answers given later ----

// Over UDP the answer leaves as a datagram to the caller from the address its call
// reached, with its xid; a handle is spent by its use.
TEST_F(Control, DeferredAnswerOverUdpLeavesFromTheAddressCalled) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    ASSERT_NE(udp, nullptr);
    fake_.on(udp->socket)
        .datagram(later_call(0xC1, kDeferred, unit(1)), ipv4("10.9.9.9", 700), ipv4("10.0.0.5"));
    serve({udp->socket});
    ASSERT_EQ(later.deferred.size(), 1u);
    EXPECT_TRUE(fake_.sent_on(udp->socket).empty()) << "nothing answered yet";
    // Another call meanwhile does not disturb it.
    fake_.on(udp->socket).datagram(call_bytes(0xC2, kAddOne, unit(4)), ipv4("10.1.1.1", 9));
    serve({udp->socket});
    int32_t value = 42;
    EXPECT_TRUE(svc_deferred_reply(later.deferred[0], XDR_FILTER(xdr_long), &value));
    std::vector<SentData> sent = fake_.sent_on(udp->socket);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(to_hex(sent[1].bytes), to_hex(success_reply(unit(0xC1), unit(42))));
    ASSERT_TRUE(sent[1].to);
    EXPECT_EQ(sent[1].to->sin_addr.s_addr, ipv4("10.9.9.9").sin_addr.s_addr);
    EXPECT_EQ(sent[1].to->sin_port, ipv4("10.9.9.9", 700).sin_port);
    EXPECT_EQ(sent[1].source, ipv4("10.0.0.5").sin_addr.s_addr);
    EXPECT_FALSE(svc_deferred_reply(later.deferred[0], XDR_FILTER(xdr_long), &value)) << "spent";
    EXPECT_EQ(fake_.sent_on(udp->socket).size(), 2u);
}

// An error is answered the same way; a status that needs more than itself (the versions
// of PROG_MISMATCH) is refused, and the call is spent all the same.
TEST_F(Control, DeferredErrorIsAnsweredThroughTheTransport) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    ASSERT_NE(udp, nullptr);
    for (uint32_t xid : {0xC5u, 0xC6u}) {
        fake_.on(udp->socket).datagram(later_call(xid, kDeferred, unit(1)), ipv4("10.9.9.9", 700));
        serve({udp->socket});
    }
    ASSERT_EQ(later.deferred.size(), 2u);
    EXPECT_TRUE(svc_deferred_error(later.deferred[0], SYSTEM_ERR));
    EXPECT_FALSE(svc_deferred_error(later.deferred[1], PROG_MISMATCH));
    EXPECT_FALSE(svc_deferred_error(later.deferred[1], SYSTEM_ERR)) << "spent by the refusal";
    EXPECT_FALSE(svc_deferred_error(later.deferred[0], SYSTEM_ERR)) << "spent";
    std::vector<SentData> sent = fake_.sent_on(udp->socket);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(to_hex(sent[0].bytes), to_hex(accepted_reply_bytes(0xC5, SYSTEM_ERR)));
    EXPECT_EQ(corvus::deferred_calls_waiting(), 0);
}

TEST_F(Control, DeferredAnswerOfADestroyedTransportFailsCleanly) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    ASSERT_NE(udp, nullptr);
    int16_t s = udp->socket;
    fake_.on(s).datagram(later_call(0xC3, kDeferred, unit(1)), ipv4("10.9.9.9", 700));
    serve({s});
    ASSERT_EQ(later.deferred.size(), 1u);
    udp->ops->destroy(udp);
    int32_t value = 1;
    EXPECT_FALSE(svc_deferred_reply(later.deferred[0], XDR_FILTER(xdr_long), &value));
    svc_deferred_forget(later.deferred[0]); // nothing happens
    EXPECT_TRUE(fake_.sent_on(s).empty());
}

// Over TCP it is a record on the connection; and it may be given while another call of
// the same connection is being decoded, which is then served as usual.
TEST_F(Control, DeferredAnswerOverTcpIsARecordOnItsConnection) {
    listen_with();
    int16_t s = accept_from("10.0.0.1");
    fake_.on(s).bytes(cat({record(later_call(0xD1, kDeferred, unit(1))),
                           record(later_call(0xD2, kAnswerFirst, unit(10)))}));
    serve({s});
    std::vector<Bytes> replies = split_records(fake_.stream_sent(s));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(to_hex(replies[0]), to_hex(success_reply(unit(0xD1), unit(7))));
    EXPECT_EQ(to_hex(replies[1]), to_hex(success_reply(unit(0xD2), unit(11))));
}

// A handle whose connection closed fails; one whose slot was used again since fails too,
// and does not answer the call that has the slot now.
TEST_F(Control, DeferredAnswerOfAClosedConnectionFailsAndItsSlotIsGenerationChecked) {
    listen_with();
    int16_t s = accept_from("10.0.0.1");
    fake_.on(s).bytes(record(later_call(0xD3, kDeferred, unit(1))));
    serve({s});
    ASSERT_EQ(later.deferred.size(), 1u);
    svc_deferred old = later.deferred[0];
    corvus::registered_transport(s)->ops->destroy(corvus::registered_transport(s));
    int32_t value = 1;
    EXPECT_FALSE(svc_deferred_reply(old, XDR_FILTER(xdr_long), &value));

    svc_transport *udp = svcudp_create(ANY_SOCKET);
    for (uint32_t i = 0; i < SVC_DEFERRED_MAX; ++i) {
        fake_.on(udp->socket).datagram(later_call(0xE000 + i, kDeferred, unit(1)));
        serve({udp->socket});
    }
    ASSERT_EQ(later.deferred.size(), 1u + SVC_DEFERRED_MAX) << "every slot was taken";
    EXPECT_FALSE(svc_deferred_reply(old, XDR_FILTER(xdr_long), &value));
    EXPECT_TRUE(fake_.sent_on(udp->socket).empty());
    // One more than the table holds is answered at once.
    fake_.on(udp->socket).datagram(later_call(0xEFFF, kDeferred, unit(1)));
    serve({udp->socket});
    EXPECT_EQ(later.refused, 1);
    EXPECT_EQ(fake_.sent_on(udp->socket).size(), 1u);
    for (size_t i = 1; i < later.deferred.size(); ++i)
        svc_deferred_forget(later.deferred[i]);
    EXPECT_EQ(corvus::deferred_calls_waiting(), 0);
}

TEST_F(Control, OnlyUdpAndTcpCallsCanBeDeferred) {
    svc_deferred d{};
    EXPECT_FALSE(svc_defer_reply(svcraw_create(), &d));
    EXPECT_FALSE(svc_defer_reply(nullptr, &d));
}

// The function of a watched socket that answers the deferred calls when it is called.
int32_t answer_every_deferred(int16_t, rpc_bool, void *) {
    int32_t value = 9;
    for (const svc_deferred &d : later.deferred)
        svc_deferred_reply(d, XDR_FILTER(xdr_long), &value);
    later.deferred.clear();
    return -1;
}

// A connection with a deferred call is not idle; its idle time counts again from the
// answer.
TEST_F(Control, DeferredCallKeepsAConnectionFromIdling) {
    listen_with([](svc_limits &l) { l.idle_ms = 1000; });
    int16_t s = fake_.incoming_connection(listener_->socket, ipv4("10.0.0.1", 1), 0);
    fake_.on(s).bytes(record(later_call(0xF1, kDeferred, unit(1))));
    int16_t clock = fake_.open_socket();
    ASSERT_TRUE(svc_watch(clock, answer_every_deferred, nullptr, 3000));
    svc_run();
    std::vector<SentData> sent = fake_.sent_on(s);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at_ms, 3000);
    EXPECT_EQ(to_hex(sent[0].bytes), to_hex(record(success_reply(unit(0xF1), unit(9)))));
    EXPECT_EQ(closed_at(s), 4000);
    EXPECT_EQ(close_of(s), SVC_CLOSED_IDLE);
    svc_unwatch(clock);
}

// A caller that has shut its sending side still gets its deferred answer, and then the
// connection closes.
TEST_F(Control, CallerDoneStillGetsItsDeferredAnswer) {
    listen_with();
    int16_t s = fake_.incoming_connection(listener_->socket, ipv4("10.0.0.1", 1), 0);
    fake_.on(s).bytes(record(later_call(0xF2, kDeferred, unit(1)))).after_ms(100).closed();
    int16_t clock = fake_.open_socket();
    ASSERT_TRUE(svc_watch(clock, answer_every_deferred, nullptr, 2000));
    svc_run();
    ASSERT_EQ(fake_.sent_on(s).size(), 1u);
    EXPECT_EQ(fake_.sent_on(s)[0].at_ms, 2000);
    EXPECT_EQ(closed_at(s), 2000);
    EXPECT_EQ(close_of(s), SVC_CLOSED_CALLER_DONE);
    svc_unwatch(clock);
}

// ---- Sockets of the program's own ----

struct WatchCall {
    int64_t at_ms;
    bool readable;
};

struct Watcher {
    FakePlatform *fake;
    std::vector<WatchCall> calls;
    std::vector<int32_t> answers; // what each call returns, in turn (-1 after them)
};

int32_t record_watch(int16_t socket, rpc_bool readable, void *context) {
    auto *w = static_cast<Watcher *>(context);
    w->calls.push_back({w->fake->elapsed_ms(), readable != 0});
    if (readable) {
        char byte[64];
        corvus::platform_recv(socket, byte, sizeof byte, corvus::kMSG_DONTWAIT);
    }
    size_t n = w->calls.size() - 1;
    return n < w->answers.size() ? w->answers[n] : -1;
}

// Called when readable and when the time asked for (first by svc_watch, then by what
// the function returns) has come, whichever is first.
TEST_F(Control, WatchedSocketIsCalledWhenReadableAndWhenDue) {
    int16_t s = fake_.open_socket();
    fake_.on(s).after_ms(500).datagram(hex("01")).after_ms(2000).datagram(hex("02"));
    Watcher w{&fake_, {}, {1000, 1000, -1}};
    ASSERT_TRUE(svc_watch(s, record_watch, &w, 300));
    svc_run();
    std::vector<std::pair<int64_t, bool>> seen;
    for (const WatchCall &c : w.calls)
        seen.emplace_back(c.at_ms, c.readable);
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, bool>>{
                        {300, false}, {500, true}, {1500, false}, {2000, true}}));
    svc_unwatch(s);
}

// Watched sockets follow the transports in the read part of the wait.
TEST_F(Control, WatchedSocketsJoinTheWaitAfterTheTransports) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    int16_t s = fake_.open_socket();
    Watcher w{&fake_, {}, {}};
    ASSERT_TRUE(svc_watch(s, record_watch, &w, -1));
    fake_.on(udp->socket).after_ms(10).datagram(call_bytes(1, kAddOne, unit(1)));
    svc_run();
    ASSERT_FALSE(fake_.selects().empty());
    EXPECT_EQ(fake_.selects()[0].sockets, (std::vector<int16_t>{udp->socket, s}));
    EXPECT_EQ(fake_.selects()[0].read_count, 2);
    EXPECT_TRUE(w.calls.empty());
    svc_unwatch(s);
}

// A dispatch routine that asks for the function now has it called in the same turn,
// after the transports are served.
TEST_F(Control, WatchAskedForNowRunsInTheSameTurn) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    int16_t s = fake_.open_socket();
    later.watched = s;
    Watcher w{&fake_, {}, {}};
    ASSERT_TRUE(svc_watch(s, record_watch, &w, -1));
    fake_.on(udp->socket).after_ms(400).datagram(later_call(1, kWatchSoon));
    svc_run();
    ASSERT_EQ(w.calls.size(), 1u);
    EXPECT_EQ(w.calls[0].at_ms, 400);
    EXPECT_FALSE(w.calls[0].readable);
    EXPECT_EQ(fake_.selects()[1].at_ms, 400);
    EXPECT_EQ(fake_.selects()[1].timeout_ms, -1) << "nothing more due";
    svc_unwatch(s);
}

int32_t unwatch_itself(int16_t socket, rpc_bool, void *context) {
    ++*static_cast<int *>(context);
    svc_unwatch(socket);
    return 0;
}

TEST_F(Control, WatchedSocketMayUnwatchItself) {
    int16_t s = fake_.open_socket();
    int called = 0;
    ASSERT_TRUE(svc_watch(s, unwatch_itself, &called, 0));
    svc_run();
    EXPECT_EQ(called, 1);
    EXPECT_FALSE(svc_watch_after(s, 0)) << "no longer watched";
}

TEST_F(Control, WatchRefusesWhatItCannotWaitOn) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    Watcher w{&fake_, {}, {}};
    EXPECT_FALSE(svc_watch(udp->socket, record_watch, &w, -1)) << "a transport";
    EXPECT_FALSE(svc_watch(-1, record_watch, &w, -1));
    EXPECT_FALSE(svc_watch(500, nullptr, &w, -1));
    std::vector<int16_t> watched;
    for (int16_t i = 0; i < SVC_WATCH_MAX; ++i) {
        int16_t s = static_cast<int16_t>(600 + i);
        EXPECT_TRUE(svc_watch(s, record_watch, &w, -1));
        watched.push_back(s);
    }
    EXPECT_FALSE(svc_watch(600, record_watch, &w, -1)) << "twice";
    EXPECT_FALSE(svc_watch(700, record_watch, &w, -1)) << "beyond SVC_WATCH_MAX";
    EXPECT_FALSE(svc_watch_after(700, 0));
    for (int16_t s : watched)
        svc_unwatch(s);
}

// ---- Stopping svc_run ----

TEST_F(Control, StopAskedBeforeSvcRunEndsItAtOnce) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    fake_.on(udp->socket).after_ms(100).datagram(call_bytes(1, kAddOne, unit(1)));
    svc_stop();
    svc_run();
    EXPECT_TRUE(fake_.selects().empty());
    EXPECT_EQ(fake_.stderr_text(), "");
    svc_run(); // the request was taken: this one serves
    EXPECT_EQ(fake_.sent_on(udp->socket).size(), 1u);
}

// Asked while a call is served, the stop ends svc_run once the turn is over: the next
// call is not served.
TEST_F(Control, StopAskedWhileServingEndsSvcRunAfterTheTurn) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    fake_.on(udp->socket)
        .after_ms(500)
        .datagram(later_call(1, kDeferThenStop))
        .after_ms(1000)
        .datagram(call_bytes(2, kAddOne, unit(1)));
    svc_run();
    EXPECT_EQ(fake_.elapsed_ms(), 500);
    EXPECT_EQ(fake_.selects().size(), 1u);
    EXPECT_TRUE(fake_.sent_on(udp->socket).empty());
    EXPECT_EQ(fake_.stderr_text(), "") << "no wait failed";
    svc_deferred_forget(later.deferred[0]);
}

// svc_stop_init puts the wake-up channel last in the read part of every wait; a stop
// asked before svc_run leaves its byte there, which svc_run takes as it returns, so
// that the next svc_run waits as usual.
TEST_F(Control, WakeUpChannelIsWaitedOnAndEmptiedAfterAStop) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    ASSERT_EQ(svc_stop_init(), 0);
    int16_t channel = corvus::wake_up_channel();
    ASSERT_GE(channel, 0);
    EXPECT_EQ(svc_stop_init(), 0) << "a second call does nothing";
    EXPECT_EQ(corvus::wake_up_channel(), channel);
    svc_stop();
    svc_run();
    EXPECT_TRUE(fake_.selects().empty());
    fake_.on(udp->socket).after_ms(100).datagram(call_bytes(1, kAddOne, unit(1)));
    svc_run();
    ASSERT_GE(fake_.selects().size(), 2u);
    EXPECT_EQ(fake_.selects()[0].sockets, (std::vector<int16_t>{udp->socket, channel}));
    EXPECT_EQ(fake_.selects()[0].at_ms, 0);
    EXPECT_EQ(fake_.selects()[0].result, 1) << "the udp call, not the channel";
    EXPECT_EQ(fake_.sent_on(udp->socket).size(), 1u);
}

// ---- The observer ----

TEST_F(Control, ObserverHearsEachConnectionOpenAndCloseOnce) {
    listen_with();
    int16_t s = accept_from("10.0.0.1", 4321);
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].socket, s);
    EXPECT_EQ(heard_[0].event, SVC_CONNECTION_OPENED);
    fake_.on(s).bytes(plus_one_call(1)).closed();
    serve({s});
    serve({s});
    ASSERT_EQ(heard_.size(), 2u);
    EXPECT_EQ(heard_[1].event, SVC_CLOSED_CALLER_DONE);
    int16_t made = fake_.open_socket(SOCK_STREAM);
    svc_transport *t = svcfd_create(made, 0, 0);
    EXPECT_EQ(heard_.size(), 2u) << "a connection the program made is not an accepted one";
    t->ops->destroy(t);
    ASSERT_EQ(heard_.size(), 3u);
    EXPECT_EQ(heard_[2].event, SVC_CLOSED_BY_PROGRAM);
    svc_observe_connections(nullptr, nullptr);
    int16_t quiet = accept_from("10.0.0.2");
    EXPECT_EQ(heard_.size(), 3u);
    EXPECT_TRUE(is_registered(quiet));
}

// ---- Calls refused before any service saw them ----

struct RefusalCase {
    const char *name;
    Bytes call;
    svc_refusal expected;
};

void PrintTo(const RefusalCase &c, std::ostream *out) {
    *out << c.name;
}

Bytes with_unit(Bytes bytes, size_t index, uint32_t value) {
    Bytes u = unit(value);
    std::copy(u.begin(), u.end(), bytes.begin() + static_cast<long>(4 * index));
    return bytes;
}

std::vector<RefusalCase> refusal_cases() {
    Bytes call = call_bytes(0x71, kAddOne, unit(1));
    return {
        {"OtherRpcVersion",
         with_unit(call, 2, 3),
         {SVC_REFUSED_RPC_VERSION, 0, 0x71, 3, 0, 0, 0, 0}},
        {"CredentialOfAnUnknownFlavor",
         with_unit(call, 6, 9),
         {SVC_REFUSED_AUTH, AUTH_REJECTED_CREDENTIAL, 0x71, 2, kEchoProgram, kEchoVersion, kAddOne,
          9}},
        {"ProgramNotServed",
         with_unit(call, 3, 0x20000999u),
         {SVC_REFUSED_PROGRAM, 0, 0x71, 2, 0x20000999u, kEchoVersion, kAddOne, 0}},
        {"VersionNotServed",
         with_unit(call, 4, 7),
         {SVC_REFUSED_VERSION, 0, 0x71, 2, kEchoProgram, 7, kAddOne, 0}},
    };
}

class Refusals : public Control, public ::testing::WithParamInterface<RefusalCase> {
  protected:
    static void heard(svc_transport *t, const svc_refusal *r, void *context) {
        auto *self = static_cast<Refusals *>(context);
        self->refusals_.push_back(*r);
        self->on_ = t;
    }
    std::vector<svc_refusal> refusals_;
    svc_transport *on_ = nullptr;
};

// The observer hears the refusal, after the answer went out, with the transport it came
// on; a call a service answers is no refusal.
TEST_P(Refusals, AreToldToTheirObserver) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    svc_observe_refusals(&Refusals::heard, this);
    fake_.on(udp->socket).datagram(GetParam().call, ipv4("10.0.0.9", 99));
    fake_.on(udp->socket).datagram(call_bytes(0x72, kAddOne, unit(1)), ipv4("10.0.0.9", 99));
    serve({udp->socket});
    EXPECT_EQ(fake_.sent_on(udp->socket).size(), 1u) << "answered first";
    serve({udp->socket});
    ASSERT_EQ(refusals_.size(), 1u);
    EXPECT_EQ(on_, udp);
    const svc_refusal &r = refusals_[0];
    const svc_refusal &e = GetParam().expected;
    EXPECT_EQ(r.reason, e.reason);
    EXPECT_EQ(r.why, e.why);
    EXPECT_EQ(r.xid, e.xid);
    EXPECT_EQ(r.rpc_version, e.rpc_version);
    EXPECT_EQ(r.program, e.program);
    EXPECT_EQ(r.version, e.version);
    EXPECT_EQ(r.procedure, e.procedure);
    EXPECT_EQ(r.credential_flavor, e.credential_flavor);
}

INSTANTIATE_TEST_SUITE_P(Svc, Refusals, ::testing::ValuesIn(refusal_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
