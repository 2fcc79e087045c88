// The UDP and TCP server transports on real loopback sockets inside the test's private
// network namespace. The callers are plain sockets in the same thread: the kernel holds
// what they send until the test lets the server take it with one svc_getreq.
#include "lib/platform/platform.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_namespace.h"
#include "tests/support/server_calls.h"
#include "tests/support/server_fixture.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace corvus::test;

namespace {

constexpr int kWaitMs = 5000; // only a failing test waits this long

class ServerOnLoopback : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_private_namespace())
            GTEST_SKIP() << "needs the private network namespace of the test command";
        static svc_transport any_transport{};
        ASSERT_TRUE(svc_register(&any_transport, kEchoProgram, kEchoVersion, echo_service, 0));
    }
    void TearDown() override {
        for (int fd : callers_)
            ::close(fd);
        for (svc_transport *t : transports_)
            t->ops->destroy(t);
        // The service stays registered: withdrawing it would ask the port mapper of this
        // namespace, where none runs, and wait out the whole timeout of that call.
        EXPECT_EQ(noregistered, 0);
    }

    svc_transport *keep(svc_transport *t) {
        if (t)
            transports_.push_back(t);
        return t;
    }

    // One pass of svc_run: wait for the registered sockets, serve the ready ones.
    // Returns how many were ready.
    static int serve_ready() {
        std::vector<int16_t> ready(svc_socks, svc_socks + noregistered);
        int16_t n = corvus::platform_select(ready.data(), noregistered, 0, 0, kWaitMs);
        if (n > 0)
            svc_getreq(ready.data(), n);
        return n;
    }

    int caller(int type) {
        int fd = ::socket(AF_INET, type, 0);
        callers_.push_back(fd);
        return fd;
    }

    void hang_up(int fd) {
        ::close(fd);
        callers_.erase(std::find(callers_.begin(), callers_.end(), fd));
    }

    // Reads exactly n bytes of a stream, or what came before it ended.
    static Bytes read_stream(int fd, size_t n) {
        Bytes bytes(n);
        size_t got = 0;
        while (got < n && readable_within(fd, kWaitMs)) {
            ssize_t r = ::recv(fd, bytes.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        bytes.resize(got);
        return bytes;
    }

    static Bytes read_datagram(int fd) {
        Bytes bytes(9000);
        ssize_t r = readable_within(fd, kWaitMs) ? ::recv(fd, bytes.data(), bytes.size(), 0) : -1;
        bytes.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return bytes;
    }

    std::vector<int> callers_;
    std::vector<svc_transport *> transports_;
};

TEST_F(ServerOnLoopback, UdpTransportAnswersAPlainSocket) {
    svc_transport *t = keep(svcudp_create(ANY_SOCKET));
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->port, 0);
    int fd = caller(SOCK_DGRAM);
    sockaddr_in server = loopback(t->port);
    Bytes call = call_bytes(0xCAFE0001, kAddOne, unit(99));
    ASSERT_EQ(::sendto(fd, call.data(), call.size(), 0, reinterpret_cast<sockaddr *>(&server),
                       sizeof server),
              static_cast<ssize_t>(call.size()));
    ASSERT_EQ(serve_ready(), 1);
    EXPECT_EQ(to_hex(read_datagram(fd)), to_hex(success_reply(unit(0xCAFE0001), unit(100))));
}

TEST_F(ServerOnLoopback, UdpShortDatagramAfterALongOneIsDropped) {
    svc_transport *t = keep(svcudp_create(ANY_SOCKET));
    ASSERT_NE(t, nullptr);
    int fd = caller(SOCK_DGRAM);
    sockaddr_in server = loopback(t->port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
    ASSERT_TRUE(send_all(fd, call_bytes(1, kLongResult, unit(4000))));
    ASSERT_EQ(serve_ready(), 1);
    EXPECT_EQ(read_datagram(fd).size(), 24u + 4000u);
    Bytes cut = call_bytes(2, kAddOne, unit(1));
    cut.resize(24); // inside the credential: the rest of the buffer is the earlier call
    ASSERT_TRUE(send_all(fd, cut));
    ASSERT_EQ(serve_ready(), 1);
    pollfd entry{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 200), 0) << "the cut call was answered";
}

TEST_F(ServerOnLoopback, UdpSocketHandedInKeepsItsAddress) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    svc_transport *t = keep(svcudp_create(static_cast<int16_t>(fd)));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->port, ntohs(address.sin_port));
}

TEST_F(ServerOnLoopback, TcpConnectionServesTwoCallsInOneDispatchAndLeavesWhenClosed) {
    svc_transport *listener = keep(svctcp_create(ANY_SOCKET, 0, 0));
    ASSERT_NE(listener, nullptr);
    int fd = caller(SOCK_STREAM);
    sockaddr_in server = loopback(listener->port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
    ASSERT_EQ(serve_ready(), 1); // the listener accepts
    ASSERT_EQ(noregistered, 2);
    int16_t connection = svc_socks[1];

    Bytes first = record(success_reply(unit(1), unit(11)));
    Bytes second = record(success_reply(unit(2), unit(21)));
    Bytes calls =
        cat({record(call_bytes(1, kAddOne, unit(10))), record(call_bytes(2, kAddOne, unit(20)))});
    ASSERT_TRUE(send_all(fd, calls));
    ASSERT_EQ(serve_ready(), 1);
    EXPECT_EQ(to_hex(read_stream(fd, first.size() + second.size())), to_hex(cat({first, second})));

    hang_up(fd);
    ASSERT_EQ(serve_ready(), 1);
    EXPECT_EQ(noregistered, 1);
    EXPECT_FALSE(is_registered(connection));
}

TEST_F(ServerOnLoopback, TcpReplyLargerThanTheSendAreaComesInFragments) {
    svc_transport *listener = keep(svctcp_create(ANY_SOCKET, 100, 100));
    ASSERT_NE(listener, nullptr);
    int fd = caller(SOCK_STREAM);
    sockaddr_in server = loopback(listener->port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
    ASSERT_EQ(serve_ready(), 1);
    ASSERT_TRUE(send_all(fd, record(call_bytes(3, kLongResult, unit(8000)))));
    ASSERT_EQ(serve_ready(), 1);
    // 24 + 8000 bytes in fragments of 96: 83 full ones, then the last of 56.
    Bytes stream = read_stream(fd, 24 + 8000 + 84 * 4);
    ASSERT_EQ(stream.size(), 24u + 8000u + 84u * 4u);
    EXPECT_EQ(to_hex(Bytes(stream.begin(), stream.begin() + 4)), "00 00 00 60");
    EXPECT_EQ(to_hex(Bytes(stream.begin() + 100, stream.begin() + 104)), "00 00 00 60");
    EXPECT_EQ(to_hex(Bytes(stream.end() - 60, stream.end() - 56)), "80 00 00 38");
    hang_up(fd);
    ASSERT_EQ(serve_ready(), 1);
}

TEST_F(ServerOnLoopback, ConnectedSocketHandedInIsServed) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    callers_.push_back(pair[0]);
    svc_transport *t = svcfd_create(static_cast<int16_t>(pair[1]), 0, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(send_all(pair[0], record(call_bytes(4, kNullProcedure))));
    ASSERT_EQ(serve_ready(), 1);
    Bytes reply = record(success_reply(unit(4), {}));
    EXPECT_EQ(to_hex(read_stream(pair[0], reply.size())), to_hex(reply));
    hang_up(pair[0]);
    ASSERT_EQ(serve_ready(), 1); // the dispatcher destroys it
    EXPECT_EQ(noregistered, 0);
}

} // namespace
