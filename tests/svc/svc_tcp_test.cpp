// The TCP server transports through the platform double: the listening transport and its
// failures, connections made, served and ended, peers that stop, trickle or do not read,
// and the 35-second limits on the virtual clock.
#include "lib/svc/svc_internal.h"
#include "tests/support/server_fixture.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

constexpr int64_t kConnectionWaitMs = 35000;

std::string perror_line(const char *text, int error) {
    return std::string(text) + ": " + std::strerror(error) + "\n";
}

Bytes first_bytes(const Bytes &bytes, size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n));
}

class TcpTransport : public ServerTest {
  protected:
    void TearDown() override {
        if (listener_)
            listener_->ops->destroy(listener_);
        ServerTest::TearDown();
    }

    svc_transport *listen(uint16_t send_size = 0, uint16_t receive_size = 0) {
        listener_ = svctcp_create(ANY_SOCKET, send_size, receive_size);
        return listener_;
    }

    // A caller connects and the listening transport accepts it; returns its socket.
    int16_t accept_caller(sockaddr_in peer = ipv4("10.9.8.7", 1000)) {
        int16_t s = fake_.incoming_connection(listener_->socket, peer);
        serve({listener_->socket});
        return s;
    }

    // A caller who connects and sends the bytes; returns its socket.
    int16_t caller_sending(const Bytes &bytes) {
        int16_t s = accept_caller();
        fake_.on(s).bytes(bytes);
        return s;
    }

    svc_transport *listener_ = nullptr;
};

// The backlog is the system's usual one (SOMAXCONN), and accepting never waits.
TEST_F(TcpTransport, ListensOnAFreePortWithTheUsualBacklogWithoutBlocking) {
    int16_t expected = fake_.next_socket();
    ASSERT_NE(listen(), nullptr);
    EXPECT_EQ(listener_->socket, expected);
    EXPECT_EQ(fake_.socket_state(expected).type, 1);
    EXPECT_EQ(fake_.socket_state(expected).protocol, 6);
    EXPECT_EQ(fake_.socket_state(expected).backlog, 4096);
    EXPECT_TRUE(fake_.socket_state(expected).nonblocking);
    EXPECT_EQ(listener_->port, 40000);
    EXPECT_EQ(listener_->verifier.flavor, AUTH_NULL);
    EXPECT_EQ(listener_->verifier.body, nullptr);
    EXPECT_EQ(listener_->private2, nullptr);
    EXPECT_TRUE(is_registered(expected));
    EXPECT_EQ(listener_->ops->status(listener_), TRANSPORT_IDLE);
}

TEST_F(TcpTransport, CreationFailuresAreReportedAndCloseOnlyASocketMadeHere) {
    fake_.fail_next(FakePlatform::Call::socket, EMFILE);
    EXPECT_EQ(listen(), nullptr);
    EXPECT_EQ(fake_.stderr_text(), perror_line("svctcp_ - udp socket creation problem", EMFILE));

    for (auto call : {FakePlatform::Call::getsockname, FakePlatform::Call::listen}) {
        fake_.clear_output();
        int16_t made = fake_.next_socket();
        fake_.fail_next(call, EINVAL);
        EXPECT_EQ(listen(), nullptr);
        EXPECT_EQ(fake_.stderr_text(),
                  perror_line("svctcp_ - cannot getsockname or listen", EINVAL));
        EXPECT_EQ(fake_.closed_sockets().back(), made);
    }

    size_t closed = fake_.closed_sockets().size();
    int16_t handed_in = fake_.open_socket(SOCK_STREAM, IPPROTO_TCP);
    fake_.fail_next(FakePlatform::Call::listen, EINVAL);
    EXPECT_EQ(svctcp_create(handed_in, 0, 0), nullptr);
    EXPECT_EQ(fake_.closed_sockets().size(), closed);
}

TEST_F(TcpTransport, OutOfMemoryInTheConstructorReleasesWhatItHad) {
    for (int nth = 1; nth <= 2; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        fake_.clear_output();
        int16_t made = fake_.next_socket();
        fake_.fail_allocation(nth);
        EXPECT_EQ(listen(), nullptr);
        EXPECT_EQ(fake_.stderr_text(), "svctcp_create: out of memory\n");
        EXPECT_EQ(fake_.closed_sockets().back(), made);
        EXPECT_EQ(fake_.live_allocations(), heap_with_service_);
    }
}

TEST_F(TcpTransport, AcceptedConnectionIsRegisteredWithTheCallersAddress) {
    ASSERT_NE(listen(), nullptr);
    sockaddr_in peer = ipv4("10.9.8.7", 1000);
    int16_t s = accept_caller(peer);
    EXPECT_TRUE(is_registered(s));
    EXPECT_TRUE(fake_.sent().empty());
    EXPECT_EQ(fake_.last_allocation_size(), 4000 + 4000 + 4); // the stream's default areas

    fake_.on(s).bytes(record(call_bytes(7, kNullProcedure))).closed();
    serve({s});
    EXPECT_EQ(to_hex(fake_.stream_sent(s)), to_hex(record(success_reply(unit(7), {}))));
    EXPECT_TRUE(is_registered(s));
    // The peer closed: the next read finds it, and the transport goes with its socket.
    serve({s});
    EXPECT_FALSE(is_registered(s));
    EXPECT_EQ(fake_.closed_sockets().back(), s);
}

TEST_F(TcpTransport, AcceptedTransportKnowsThePeer) {
    ASSERT_NE(listen(), nullptr);
    sockaddr_in peer = ipv4("10.9.8.7", 1000);
    int16_t s = accept_caller(peer);
    fake_.on(s).bytes(record(call_bytes(7, kNullProcedure)));
    serve({s});
    svc_transport *t = last_echo_transport();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->socket, s);
    EXPECT_EQ(t->port, 0);
    EXPECT_EQ(t->address_length, 16);
    EXPECT_EQ(t->remote_address.sin_addr.s_addr, peer.sin_addr.s_addr);
    EXPECT_EQ(t->remote_address.sin_port, peer.sin_port);
    fake_.on(s).closed();
    serve({s});
}

TEST_F(TcpTransport, InterruptedAcceptIsRepeatedAndAFailedOneMakesNothing) {
    ASSERT_NE(listen(), nullptr);
    fake_.fail_next(FakePlatform::Call::accept, EINTR);
    int16_t s = accept_caller();
    EXPECT_TRUE(is_registered(s));
    fake_.on(s).closed();
    serve({s});

    fake_.fail_next(FakePlatform::Call::accept, ECONNABORTED);
    serve({listener_->socket});
    EXPECT_EQ(noregistered, 1);
}

// Socket numbers from 2048 on cannot be registered, so nothing would ever wait on such
// a connection or close it: it is closed at once. 2047 is the last one served.
TEST_F(TcpTransport, AcceptedSocketThatCannotBeRegisteredIsClosedAtOnce) {
    ASSERT_NE(listen(), nullptr);
    long allocations = fake_.allocation_count();
    fake_.incoming_connection_numbered(listener_->socket, ipv4("10.0.0.1", 1), 2048);
    serve({listener_->socket});
    EXPECT_EQ(fake_.closed_sockets(), std::vector<int16_t>{2048});
    EXPECT_EQ(fake_.allocation_count(), allocations);
    EXPECT_EQ(noregistered, 1);

    fake_.incoming_connection_numbered(listener_->socket, ipv4("10.0.0.1", 2), 2047);
    serve({listener_->socket});
    EXPECT_TRUE(is_registered(2047));
    fake_.on(2047).closed();
    serve({2047});
    EXPECT_FALSE(is_registered(2047));
}

// The transport record, the connection record, the stream's state and its areas: when
// any cannot be had there is no connection, and its socket is closed.
TEST_F(TcpTransport, ConnectionThatCannotBeMadeIsClosed) {
    ASSERT_NE(listen(), nullptr);
    const char *messages[] = {"svc_tcp: makefd_xprt: out of memory\n",
                              "svc_tcp: makefd_xprt: out of memory\n",
                              "xdrrec_create: out of memory\n", "xdrrec_create: out of memory\n"};
    long heap = fake_.live_allocations();
    for (int nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        fake_.clear_output();
        fake_.fail_allocation(nth);
        int16_t s = accept_caller();
        EXPECT_EQ(fake_.stderr_text(), messages[nth - 1]);
        EXPECT_EQ(fake_.closed_sockets().back(), s);
        EXPECT_FALSE(is_registered(s));
        EXPECT_EQ(fake_.live_allocations(), heap);
    }
}

TEST_F(TcpTransport, TwoCallsBackToBackAreAnsweredInOneDispatch) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = caller_sending(
        cat({record(call_bytes(1, kAddOne, unit(10))), record(call_bytes(2, kAddOne, unit(20)))}));
    serve({s});
    std::vector<SentData> sent = fake_.sent_on(s);
    ASSERT_EQ(sent.size(), 2u); // each reply flushed as its record ends
    EXPECT_EQ(to_hex(sent[0].bytes), to_hex(record(success_reply(unit(1), unit(11)))));
    EXPECT_EQ(to_hex(sent[1].bytes), to_hex(record(success_reply(unit(2), unit(21)))));
    EXPECT_TRUE(is_registered(s));
    fake_.on(s).closed();
    serve({s});
}

TEST_F(TcpTransport, UndecodableRecordIsSkippedAndTheNextCallServed) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = caller_sending(cat({record(hex("00000001 00000001 00000000 00000000")),
                                    record(call_bytes(3, kNullProcedure))}));
    serve({s});
    EXPECT_EQ(to_hex(fake_.stream_sent(s)), to_hex(record(success_reply(unit(3), {}))));
    fake_.on(s).closed();
    serve({s});
}

// ---- Peers that stop, trickle or do not read: svc_run on the virtual clock ----

// When the socket was closed, from the double's trace; -1 when it was not.
int64_t closed_at_ms(const FakePlatform &fake, int16_t s) {
    std::string trace = fake.trace();
    std::string wanted = "] soclose(" + std::to_string(s) + ")";
    size_t at = trace.find(wanted);
    if (at == std::string::npos)
        return -1;
    size_t open = trace.rfind('[', at);
    return std::stoll(trace.substr(open + 1, at - open - 1));
}

// One kind of peer on a connection accepted at time 0, scripted on its socket.
struct PeerCase {
    const char *name;
    std::function<void(FakePlatform &, int16_t)> script;
    int64_t closed_at_ms; // when the server (or, for a silent peer, the peer) ends it
};

void PrintTo(const PeerCase &c, std::ostream *out) {
    *out << c.name;
}

Bytes a_call() {
    return record(call_bytes(4, kAddOne, unit(1)));
}

std::vector<PeerCase> peer_cases() {
    return {
        {"HalfARecord",
         [](FakePlatform &f, int16_t s) { f.on(s).bytes(first_bytes(a_call(), 20)); },
         kConnectionWaitMs},
        {"FragmentHeaderOnly",
         [](FakePlatform &f, int16_t s) { f.on(s).bytes(first_bytes(a_call(), 4)); },
         kConnectionWaitMs},
        // The limit counts from the record's first byte: a trickle does not renew it,
        // whether each pause is shorter than the limit or much shorter.
        {"AByteEvery30Seconds",
         [](FakePlatform &f, int16_t s) {
             for (int i = 0; i < 5; ++i)
                 f.on(s).after_ms(i * 30000).bytes(Bytes{a_call()[static_cast<size_t>(i)]});
         },
         kConnectionWaitMs},
        {"AByteEverySecond",
         [](FakePlatform &f, int16_t s) {
             for (int i = 0; i < 47; ++i)
                 f.on(s).after_ms(i * 1000).bytes(Bytes{a_call()[static_cast<size_t>(i)]});
         },
         kConnectionWaitMs},
        // A record that begins after a silence has its 35 s from its own first byte.
        {"HalfARecordAfterTenSilentSeconds",
         [](FakePlatform &f, int16_t s) {
             f.on(s).after_ms(10000).bytes(first_bytes(a_call(), 20));
         },
         10000 + kConnectionWaitMs},
        // A scanner's probe reads as a fragment far longer than any call.
        {"LineOfText", [](FakePlatform &f, int16_t s) { f.on(s).bytes(raw("\r\n\r\n")); }, 0},
        {"RecordLongerThanAnyCall",
         [](FakePlatform &f, int16_t s) { f.on(s).bytes(hex("80011001")); }, 0},
        // Its reply waits in the queue; the queue makes no progress for the limit.
        {"CallerThatNeverReads",
         [](FakePlatform &f, int16_t s) {
             f.on(s).peer_stops_reading();
             f.on(s).bytes(record(call_bytes(5, kLongResult, unit(3000))));
         },
         kConnectionWaitMs},
        // A connection with nothing pending is only waited on, until its peer closes it.
        {"Silent", [](FakePlatform &f, int16_t s) { f.on(s).after_ms(100000).closed(); }, 100000},
    };
}

class PeersOfARunningServer : public ServerTest, public ::testing::WithParamInterface<PeerCase> {
  protected:
    void TearDown() override {
        for (svc_transport *t : {udp_, listener_})
            if (t)
                t->ops->destroy(t);
        ServerTest::TearDown();
    }
    svc_transport *udp_ = nullptr;
    svc_transport *listener_ = nullptr;
};

// Whatever the peer does, a UDP call and a call on another connection are answered the
// moment they arrive, and the peer's connection goes when its limit is reached.
TEST_P(PeersOfARunningServer, HoldUpNoOneAndGoAtTheirLimit) {
    udp_ = svcudp_create(ANY_SOCKET);
    listener_ = svctcp_create(ANY_SOCKET, 0, 0);
    ASSERT_NE(udp_, nullptr);
    ASSERT_NE(listener_, nullptr);
    int16_t peer = fake_.incoming_connection(listener_->socket, ipv4("10.0.0.1", 1), 0);
    GetParam().script(fake_, peer);
    fake_.on(udp_->socket)
        .after_ms(1000)
        .datagram(call_bytes(0x51, kAddOne, unit(1)), ipv4("10.0.0.2", 2));
    int16_t other = fake_.incoming_connection(listener_->socket, ipv4("10.0.0.3", 3), 2000);
    fake_.on(other).after_ms(2000).bytes(record(call_bytes(0x52, kAddOne, unit(2))));
    fake_.on(other).after_ms(3000).closed();

    svc_run();

    std::vector<SentData> udp_replies = fake_.sent_on(udp_->socket);
    ASSERT_EQ(udp_replies.size(), 1u);
    EXPECT_EQ(udp_replies[0].at_ms, 1000);
    std::vector<SentData> tcp_replies = fake_.sent_on(other);
    ASSERT_EQ(tcp_replies.size(), 1u);
    EXPECT_EQ(tcp_replies[0].at_ms, 2000);
    EXPECT_EQ(to_hex(tcp_replies[0].bytes), to_hex(record(success_reply(unit(0x52), unit(3)))));
    EXPECT_EQ(closed_at_ms(fake_, peer), GetParam().closed_at_ms) << fake_.trace();
    EXPECT_FALSE(is_registered(peer));
    EXPECT_TRUE(fake_.sent_on(peer).empty());
}

INSTANTIATE_TEST_SUITE_P(Svc, PeersOfARunningServer, ::testing::ValuesIn(peer_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A program's own loop over svc_getreq gets the same limit whenever it serves the
// connection: here it is reported ready once more after the limit has passed.
TEST_F(TcpTransport, OwnLoopClosesAStalledRecordWhenItServesIt) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = caller_sending(first_bytes(a_call(), 20));
    serve({s});
    fake_.advance_ms(kConnectionWaitMs - 1);
    serve({s});
    EXPECT_TRUE(is_registered(s));
    fake_.advance_ms(1);
    serve({s});
    EXPECT_FALSE(is_registered(s));
    EXPECT_EQ(fake_.elapsed_ms(), kConnectionWaitMs);
}

// A loop whose timed wait ends with nothing ready still closes the stalled connection
// at its limit when it calls svc_getreq with no socket.
TEST_F(TcpTransport, OwnLoopWithNothingReadyClosesAStalledRecordAtItsLimit) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = caller_sending(first_bytes(a_call(), 20));
    serve({s});
    fake_.advance_ms(kConnectionWaitMs - 1);
    serve({});
    EXPECT_TRUE(is_registered(s));
    fake_.advance_ms(1);
    serve({});
    EXPECT_FALSE(is_registered(s));
}

// Reading never waits: the half record is read, nothing more is asked of the socket
// until it is ready again, and the rest completes the call.
TEST_F(TcpTransport, RecordInPiecesIsAnsweredWhenWhole) {
    ASSERT_NE(listen(), nullptr);
    Bytes call = a_call();
    int16_t s = caller_sending(first_bytes(call, 3));
    serve({s});
    fake_.on(s).bytes(Bytes(call.begin() + 3, call.begin() + 30));
    serve({s});
    EXPECT_TRUE(fake_.sent_on(s).empty());
    fake_.on(s).bytes(Bytes(call.begin() + 30, call.end()));
    serve({s});
    EXPECT_EQ(to_hex(fake_.stream_sent(s)), to_hex(record(success_reply(unit(4), unit(2)))));
    EXPECT_EQ(fake_.elapsed_ms(), 0);
    fake_.on(s).closed();
    serve({s});
}

// Fragments of every size are joined as the stream joins them, whatever their number; a
// record whose data is longer than the limit ends the connection at the header that
// says so, before anything of it is dispatched.
TEST_F(TcpTransport, FragmentsAreJoinedAndARecordBeyondTheLimitEndsTheConnection) {
    ASSERT_NE(listen(), nullptr);
    Bytes body = call_bytes(6, kAddOne, unit(41));
    Bytes fragmented;
    for (int i = 0; i < 1000; ++i)
        fragmented = cat({fragmented, hex("00000000")});
    fragmented = cat({fragmented, hex("00000007"), first_bytes(body, 7),
                      unit(0x80000000u | static_cast<uint32_t>(body.size() - 7)),
                      Bytes(body.begin() + 7, body.end())});
    int16_t s = caller_sending(fragmented);
    for (int i = 0; i < 3 && fake_.sent_on(s).empty(); ++i)
        serve({s});
    EXPECT_EQ(to_hex(fake_.stream_sent(s)), to_hex(record(success_reply(unit(6), unit(42)))));

    fake_.on(s).closed();
    serve({s});
    EXPECT_FALSE(is_registered(s));

    // 68 KiB of data is the limit, whether announced by one header or reached by two.
    struct {
        Bytes bytes;
        bool refused;
    } const limits[] = {
        {hex("00011000"), false},
        {hex("00011001"), true},
        {cat({hex("00010000"), Bytes(65536, 0), hex("80001000")}), false},
        {cat({hex("00010000"), Bytes(65536, 0), hex("80001001")}), true},
    };
    for (const auto &limit : limits) {
        int16_t t = caller_sending(limit.bytes);
        for (int i = 0; i < 30 && is_registered(t); ++i)
            serve({t});
        EXPECT_EQ(is_registered(t), !limit.refused) << to_hex(first_bytes(limit.bytes, 4));
        if (is_registered(t)) {
            fake_.on(t).closed();
            serve({t});
        }
    }
}

// The records that came whole before one too long are still answered; then the
// connection goes.
TEST_F(TcpTransport, WholeRecordsBeforeOneTooLongAreAnswered) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = caller_sending(cat({record(call_bytes(8, kAddOne, unit(1))),
                                    record(call_bytes(9, kAddOne, unit(2))), hex("7FFFFFFF 00")}));
    serve({s});
    EXPECT_EQ(to_hex(fake_.stream_sent(s)), to_hex(cat({record(success_reply(unit(8), unit(2))),
                                                        record(success_reply(unit(9), unit(3)))})));
    EXPECT_FALSE(is_registered(s));
}

// A record longer than the connection's own area is gathered in areas of the heap that
// go once it is answered; the largest of them stays that of the stream's areas.
TEST_F(TcpTransport, LongRecordIsGatheredAndItsAreasReleased) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = accept_caller();
    long heap = fake_.live_allocations();
    Bytes call = record(call_bytes(7, kAddOne, cat({unit(5), Bytes(20000, 0)})));
    for (size_t at = 0; at < call.size(); at += 3000) {
        size_t end = std::min(call.size(), at + 3000);
        fake_.on(s).bytes(
            Bytes(call.begin() + static_cast<long>(at), call.begin() + static_cast<long>(end)));
    }
    for (int i = 0; i < 20 && fake_.sent_on(s).empty(); ++i) {
        serve({s});
        EXPECT_LE(fake_.last_allocation_size(), 8004);
    }
    EXPECT_EQ(to_hex(fake_.stream_sent(s)), to_hex(record(success_reply(unit(7), unit(6)))));
    EXPECT_EQ(fake_.live_allocations(), heap);
    fake_.on(s).closed();
    serve({s});
}

// Forty calls in one write are all answered in one dispatch, from one read.
TEST_F(TcpTransport, BatchOfCallsIsAnsweredFromOneRead) {
    ASSERT_NE(listen(), nullptr);
    Bytes batch;
    for (uint32_t i = 0; i < 40; ++i)
        batch = cat({batch, record(call_bytes(100 + i, kAddOne, unit(i)))});
    int16_t s = caller_sending(batch);
    serve({s});
    Bytes expected;
    for (uint32_t i = 0; i < 40; ++i)
        expected = cat({expected, record(success_reply(unit(100 + i), unit(i + 1)))});
    EXPECT_EQ(to_hex(fake_.stream_sent(s)), to_hex(expected));
    std::string trace = fake_.trace();
    std::string read = "] recv(" + std::to_string(s) + ")";
    size_t reads = 0;
    for (size_t at = trace.find(read); at != std::string::npos; at = trace.find(read, at + 1))
        ++reads;
    EXPECT_EQ(reads, 1u) << trace;
    fake_.on(s).closed();
    serve({s});
}

// A reply the socket does not take waits in the connection's queue: svc_run then waits
// for room on that connection, not for its input, and sends the queue, unchanged and in
// order, and a short send's rest after it, as the caller reads again.
TEST_F(TcpTransport, QueuedReplyDrainsAsTheSocketOpens) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = caller_sending(cat(
        {record(call_bytes(6, kLongResult, unit(3000))), record(call_bytes(7, kAddOne, unit(1)))}));
    fake_.on(s).send_accepts(1000);
    fake_.on(s).peer_stops_reading(20'000);
    fake_.on(s).after_ms(30'000).closed();
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    ASSERT_NE(udp, nullptr);
    fake_.on(udp->socket).after_ms(5'000).datagram(call_bytes(0x55, kNullProcedure));
    svc_run();
    ASSERT_EQ(fake_.sent_on(udp->socket).size(), 1u);
    EXPECT_EQ(fake_.sent_on(udp->socket)[0].at_ms, 5'000) << "answered while the reply waits";
    udp->ops->destroy(udp);
    Bytes expected = cat({record(success_reply(unit(6), Bytes(3000, 0x5A))),
                          record(success_reply(unit(7), unit(2)))});
    EXPECT_EQ(to_hex(fake_.stream_sent(s)), to_hex(expected));
    std::vector<SentData> sent = fake_.sent_on(s);
    ASSERT_GE(sent.size(), 2u);
    for (const SentData &piece : sent)
        EXPECT_EQ(piece.at_ms, 20'000);
    for (const SentData &piece : sent)
        EXPECT_EQ(piece.flags, corvus::kMSG_DONTWAIT); // the socket's own mode is left alone
    EXPECT_FALSE(fake_.socket_state(s).nonblocking);
    bool waited_for_room = false;
    for (const SelectCall &wait : fake_.selects())
        if (wait.write_count == 1 && wait.sockets[static_cast<size_t>(wait.read_count)] == s)
            waited_for_room =
                std::find(wait.sockets.begin(), wait.sockets.begin() + wait.read_count, s) ==
                wait.sockets.begin() + wait.read_count;
    EXPECT_TRUE(waited_for_room);
    EXPECT_EQ(closed_at_ms(fake_, s), 30'000);
}

// A program's own loop waits for input only; whenever it serves anything, the replies
// its connections hold back go on as far as their sockets take them.
TEST_F(TcpTransport, OwnLoopSendsQueuedRepliesWheneverItServes) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = caller_sending(record(call_bytes(6, kLongResult, unit(3000))));
    fake_.on(s).peer_stops_reading(20'000);
    serve({s});
    EXPECT_TRUE(fake_.sent_on(s).empty());
    fake_.advance_ms(20'000);
    serve({});
    EXPECT_EQ(to_hex(fake_.stream_sent(s)),
              to_hex(record(success_reply(unit(6), Bytes(3000, 0x5A)))));
    fake_.on(s).closed();
    serve({s});
}

// A caller that sends calls and never reads their replies: the queue would pass its
// bound, and the connection goes at once.
TEST_F(TcpTransport, QueueThatWouldOverflowEndsTheConnection) {
    ASSERT_NE(listen(), nullptr);
    Bytes calls;
    for (uint32_t i = 0; i < 25; ++i)
        calls = cat({calls, record(call_bytes(i, kLongResult, unit(3000)))});
    int16_t s = accept_caller();
    fake_.on(s).peer_stops_reading();
    for (size_t at = 0; at < calls.size(); at += 1000)
        fake_.on(s).bytes(
            Bytes(calls.begin() + static_cast<long>(at),
                  calls.begin() + static_cast<long>(std::min(calls.size(), at + 1000))));
    for (int i = 0; i < 100 && is_registered(s); ++i)
        serve({s});
    EXPECT_FALSE(is_registered(s));
    EXPECT_EQ(fake_.elapsed_ms(), 0);
}

// The queue's bound is 65,532 bytes: replies that fill it exactly keep the connection
// of a caller that does not read; four bytes more end it. Nine calls in one write: eight
// replies of 8,000 bytes of results, each 8,024 bytes of reply leaving in fragments of at
// most 3,996 (the stream's 4,000-byte area less the header), 8,036 bytes in all; and one
// of n bytes of results, 4 + 24 + n bytes: 8 * 8,036 + 1,244 = 65,532 for n = 1,216.
struct QueueBoundCase {
    const char *name;
    int32_t last_result;
    bool closed;
};

void PrintTo(const QueueBoundCase &c, std::ostream *out) {
    *out << c.name;
}

class QueueBound : public TcpTransport, public ::testing::WithParamInterface<QueueBoundCase> {};

TEST_P(QueueBound, HoldsRepliesUpToItsLimitExactly) {
    ASSERT_NE(listen(), nullptr);
    Bytes calls;
    for (uint32_t i = 0; i < 8; ++i)
        calls = cat({calls, record(call_bytes(i, kLongResult, unit(8000)))});
    calls = cat({calls, record(call_bytes(8, kLongResult,
                                          unit(static_cast<uint32_t>(GetParam().last_result))))});
    int16_t s = accept_caller();
    fake_.on(s).peer_stops_reading();
    fake_.on(s).bytes(calls);
    serve({s});
    EXPECT_EQ(is_registered(s), !GetParam().closed);
    EXPECT_TRUE(fake_.sent_on(s).empty());
    if (is_registered(s)) {
        fake_.on(s).closed();
        svc_transport *t = corvus::registered_transport(s);
        t->ops->destroy(t);
    }
}

INSTANTIATE_TEST_SUITE_P(Svc, QueueBound,
                         ::testing::Values(QueueBoundCase{"Exactly65532Bytes", 1216, false},
                                           QueueBoundCase{"FourBytesMore", 1220, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A caller that reads a 3,000-byte reply 1,000 bytes every 20 s takes 40 s in all: each
// piece the socket takes renews the queue's 35 s, and the reply arrives whole.
TEST_F(TcpTransport, SlowReaderTakingItsReplyKeepsItsConnection) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = caller_sending(record(call_bytes(6, kLongResult, unit(3000))));
    auto reads_a_thousand_every_20_seconds = [this, s] {
        fake_.on(s).send_accepts(1000);
        fake_.on(s).peer_stops_reading(20'000);
    };
    fake_.on(s).send_accepts(1000);
    fake_.on(s).on_send([&](const SentData &) { reads_a_thousand_every_20_seconds(); });
    fake_.on(s).after_ms(70'000).closed();
    svc_run();
    EXPECT_EQ(to_hex(fake_.stream_sent(s)),
              to_hex(record(success_reply(unit(6), Bytes(3000, 0x5A)))));
    std::vector<int64_t> moments;
    for (const SentData &piece : fake_.sent_on(s))
        moments.push_back(piece.at_ms);
    EXPECT_EQ(moments, (std::vector<int64_t>{0, 20'000, 40'000, 60'000}));
    EXPECT_EQ(closed_at_ms(fake_, s), 70'000) << "closed by its caller, not by the server";
}

// A reply is never sent past bytes still queued: with the first reply's rest waiting
// and the socket taking bytes again by the time the second reply is written (each drain
// finds it full a moment before), the second still leaves after the first's rest.
TEST_F(TcpTransport, NewReplyNeverOvertakesQueuedBytes) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = caller_sending(record(call_bytes(6, kLongResult, unit(3000))));
    // The reply's first send takes 1000 bytes; its next and the drain after find no room.
    fake_.on(s).send_accepts(1000).send_fails(EWOULDBLOCK).send_fails(EWOULDBLOCK);
    serve({s});
    ASSERT_EQ(fake_.stream_sent(s).size(), 1000u);
    fake_.on(s).bytes(record(call_bytes(7, kAddOne, unit(1))));
    // The drains before and while the second reply is written find no room.
    fake_.on(s).send_fails(EWOULDBLOCK).send_fails(EWOULDBLOCK);
    serve({s});
    serve({});
    EXPECT_EQ(to_hex(fake_.stream_sent(s)),
              to_hex(cat({record(success_reply(unit(6), Bytes(3000, 0x5A))),
                          record(success_reply(unit(7), unit(2)))})));
    fake_.on(s).closed();
    serve({s});
}

// With a receive size other than the 4000 bytes read at a time, a record that fills the
// stream's area exactly may be followed by another in the same read: the status counts
// the whole records gathered, so the second is answered at once, not when the caller
// sends more.
TEST_F(TcpTransport, RecordFillingTheStreamsAreaIsFollowedAtOnceByTheNext) {
    ASSERT_NE(listen(0, 100), nullptr);
    Bytes filling = record(call_bytes(1, kAddOne, cat({unit(10), Bytes(52, 0)})));
    ASSERT_EQ(filling.size(), 100u);
    int16_t s = caller_sending(cat({filling, record(call_bytes(2, kAddOne, unit(20)))}));
    serve({s});
    EXPECT_EQ(to_hex(fake_.stream_sent(s)),
              to_hex(cat({record(success_reply(unit(1), unit(11))),
                          record(success_reply(unit(2), unit(21)))})));
    fake_.on(s).closed();
    serve({s});
}

// A pipelining caller that reads slowly: while its first reply waits in the queue svc_run
// does not read the connection, so the half record behind that call is not timed then.
// Its 35 s run from when the queue emptied (40 s), and the rest, at 45 s, is answered.
TEST_F(TcpTransport, RecordClockStandsStillWhileItsCallersRepliesWait) {
    ASSERT_NE(listen(), nullptr);
    Bytes second = record(call_bytes(7, kAddOne, unit(1)));
    int16_t s = caller_sending(
        cat({record(call_bytes(6, kLongResult, unit(2000))), first_bytes(second, 20)}));
    fake_.on(s).after_ms(45'000).bytes(Bytes(second.begin() + 20, second.end()));
    fake_.on(s).after_ms(50'000).closed();
    // The caller takes 1000 bytes at 0, 20 and 40 s, then reads as it comes.
    fake_.on(s).send_accepts(1000);
    int pieces = 0;
    fake_.on(s).on_send([this, s, &pieces](const SentData &) {
        if (++pieces > 2)
            return;
        fake_.on(s).send_accepts(1000);
        fake_.on(s).peer_stops_reading(20'000);
    });
    svc_run();
    EXPECT_EQ(to_hex(fake_.stream_sent(s)),
              to_hex(cat({record(success_reply(unit(6), Bytes(2000, 0x5A))),
                          record(success_reply(unit(7), unit(2)))})));
    ASSERT_FALSE(fake_.sent_on(s).empty());
    EXPECT_EQ(fake_.sent_on(s).back().at_ms, 45'000);
    EXPECT_EQ(closed_at_ms(fake_, s), 50'000);
}

TEST_F(TcpTransport, FailedSendOrReceiveEndsTheConnection) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = caller_sending(record(call_bytes(8, kNullProcedure)));
    fake_.on(s).send_fails(EPIPE);
    serve({s});
    EXPECT_FALSE(is_registered(s));

    int16_t t = accept_caller();
    fake_.on(t).error(ECONNRESET);
    serve({t});
    EXPECT_FALSE(is_registered(t));
}

TEST_F(TcpTransport, ConnectedSocketHandedInIsServedLikeAnAcceptedOne) {
    int16_t s = fake_.open_socket(SOCK_STREAM, IPPROTO_TCP);
    svc_transport *t = svcfd_create(s, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->port, 0);
    EXPECT_EQ(t->address_length, 0);
    EXPECT_TRUE(is_registered(s));
    fake_.on(s).bytes(record(call_bytes(9, kAddOne, unit(-2)))).closed();
    serve({s});
    EXPECT_EQ(to_hex(fake_.stream_sent(s)), to_hex(record(success_reply(unit(9), unit(-1)))));
    serve({s});
    EXPECT_FALSE(is_registered(s));
}

// The dispatcher never calls these on a listening transport; a program that does ends.
TEST_F(TcpTransport, UnsupportedListeningOperationsEndTheProcess) {
    ASSERT_NE(listen(), nullptr);
    int32_t n = 0;
    EXPECT_THROW(svc_sendreply(listener_, XDR_FILTER(xdr_long), &n), ProcessAbort);
    EXPECT_THROW(listener_->ops->get_args(listener_, XDR_FILTER(xdr_long), &n), ProcessAbort);
    EXPECT_THROW(listener_->ops->free_args(listener_, XDR_FILTER(xdr_long), &n), ProcessAbort);
    EXPECT_EQ(fake_.abort_count(), 3);
}

} // namespace
