// The TCP server transports through the platform double: the listening transport and its
// failures, connections made, served and ended, and the 35-second limits on the virtual
// clock.
#include "tests/support/server_fixture.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <cstring>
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

TEST_F(TcpTransport, ListensOnAFreePortWithABacklogOfTwo) {
    int16_t expected = fake_.next_socket();
    ASSERT_NE(listen(), nullptr);
    EXPECT_EQ(listener_->socket, expected);
    EXPECT_EQ(fake_.socket_state(expected).type, 1);
    EXPECT_EQ(fake_.socket_state(expected).protocol, 6);
    EXPECT_EQ(fake_.socket_state(expected).backlog, 2);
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

// A caller that sends half a call and then nothing holds the server for one wait.
TEST_F(TcpTransport, HalfSentCallIsCutOffAfter35Seconds) {
    ASSERT_NE(listen(), nullptr);
    Bytes call = record(call_bytes(4, kAddOne, unit(1)));
    int16_t s = caller_sending(first_bytes(call, 20));
    int64_t start = fake_.elapsed_ms();
    serve({s});
    EXPECT_EQ(fake_.elapsed_ms() - start, kConnectionWaitMs);
    EXPECT_EQ(fake_.selects().back().timeout_ms, kConnectionWaitMs);
    EXPECT_FALSE(is_registered(s));
    EXPECT_EQ(fake_.closed_sockets().back(), s);
    EXPECT_TRUE(fake_.sent_on(s).empty());
}

// An interrupted wait is waited again. The wait that then times out leaves the error
// number of the interruption in place, which must not count as another interruption.
TEST_F(TcpTransport, TimeoutAfterAnInterruptedWaitStillEndsTheConnection) {
    ASSERT_NE(listen(), nullptr);
    Bytes call = record(call_bytes(4, kAddOne, unit(1)));
    int16_t s = caller_sending(first_bytes(call, 20));
    fake_.on(s).after_ms(1'000'000).closed(); // bounds a wait that would never end
    fake_.select_returns(1, {s}).select_interrupted(10'000);
    int64_t start = fake_.elapsed_ms();
    serve({s});
    EXPECT_EQ(fake_.elapsed_ms() - start, 10'000 + kConnectionWaitMs);
    EXPECT_FALSE(is_registered(s));
}

TEST_F(TcpTransport, CallerThatNeverReadsIsCutOffAfter35Seconds) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = caller_sending(record(call_bytes(5, kLongResult, unit(100))));
    fake_.on(s).peer_stops_reading();
    int64_t start = fake_.elapsed_ms();
    serve({s});
    EXPECT_EQ(fake_.elapsed_ms() - start, kConnectionWaitMs);
    const SelectCall &wait = fake_.selects().back();
    EXPECT_EQ(wait.read_count, 0);
    EXPECT_EQ(wait.write_count, 1);
    EXPECT_EQ(wait.timeout_ms, kConnectionWaitMs);
    EXPECT_FALSE(is_registered(s));
    EXPECT_TRUE(fake_.sent_on(s).empty());
}

// A reader that is slow but within the limit gets every byte, in order, once.
TEST_F(TcpTransport, SlowReaderGetsTheWholeReplyUnchanged) {
    ASSERT_NE(listen(), nullptr);
    int16_t s = caller_sending(record(call_bytes(6, kLongResult, unit(3000))));
    fake_.on(s).send_accepts(1000).send_accepts(7);
    fake_.on(s).peer_stops_reading(20'000);
    serve({s});
    Bytes expected = record(success_reply(unit(6), Bytes(3000, 0x5A)));
    EXPECT_EQ(to_hex(fake_.stream_sent(s)), to_hex(expected));
    EXPECT_EQ(fake_.elapsed_ms(), 20'000);
    for (const SentData &sent : fake_.sent_on(s))
        EXPECT_EQ(sent.flags, corvus::kMSG_DONTWAIT); // the socket's own mode is left alone
    EXPECT_FALSE(fake_.socket_state(s).nonblocking);
    EXPECT_TRUE(is_registered(s));
    fake_.on(s).closed();
    serve({s});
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
