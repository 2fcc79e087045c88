// A server process with a UDP and a TCP transport in svc_run, called by the library's
// own UDP and TCP clients, over loopback inside the test's private network namespace.
#include "tests/support/fake_platform.h"
#include "tests/support/private_namespace.h"
#include "tests/support/server_calls.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvus::test;

namespace {

// Forks a server that answers an echo program over UDP and TCP, then calls it with the library's
// clients and checks results, a long reply and error statuses. Suite setup opens both transports,
// keeps their ports in static members and forks; the child stays in svc_run while the parent runs
// the tests. A test makes client_ first and then calls through it, and TearDown destroys it. A
// call may take ten seconds in total, with one second between tries over UDP.
const timeval kRetryWait = {1, 0};
const timeval kTotalTimeout = {10, 0};

// The length comes from the vector and not from the wire, so the caller must size it to the
// expected result before the call.
rpc_bool long_result_bytes(xdr_stream *s, void *object, uint16_t) {
    auto *bytes = static_cast<std::vector<char> *>(object);
    return xdr_opaque(s, bytes->data(), static_cast<uint16_t>(bytes->size()));
}

// The server runs in a child process made once for the suite; the transports are made
// before the fork, so the ports are known here, and this process closes its copies.
class EndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!in_private_namespace())
            return;
        svc_transport *udp = svcudp_create(ANY_SOCKET);
        svc_transport *tcp = svctcp_create(ANY_SOCKET, 0, 0);
        if (!udp || !tcp)
            return;
        // The ports have to be read before the parent destroys its transports below.
        udp_port_ = udp->port;
        tcp_port_ = tcp->port;
        // A failed fork leaves -1 here, which SetUp reports as a failure, just as when a transport
        // could not be made.
        server_ = ::fork();
        if (server_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Registered without the port mapper, which does not run in the namespace.
            svc_register(udp, kEchoProgram, kEchoVersion, echo_service, 0);
            // Leaves a gap at kEchoVersion + 1, which the version test calls to provoke a
            // mismatch.
            svc_register(udp, kEchoProgram, kEchoVersion + 2, echo_service, 0);
            // Should this return, the _exit after it keeps the child from running on as a second
            // copy of the test program.
            svc_run();
            ::_exit(1);
        }
        udp->ops->destroy(udp);
        tcp->ops->destroy(tcp);
    }
    static void TearDownTestSuite() {
        // The guard matters: kill with -1 would signal every process this one is allowed to
        // signal.
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
    }
    void SetUp() override {
        if (!in_private_namespace())
            GTEST_SKIP() << "needs the private network namespace of the test command";
        ASSERT_GT(server_, 0) << "no server process";
    }
    void TearDown() override {
        if (client_)
            client_->ops->destroy(client_);
        if (socket_ >= 0)
            ::close(socket_);
    }

    rpc_client *udp_client(uint32_t version = kEchoVersion) {
        sockaddr_in address = loopback(udp_port_);
        client_ = clntudp_create(&address, kEchoProgram, version, kRetryWait, &socket_);
        return client_;
    }
    rpc_client *tcp_client() {
        sockaddr_in address = loopback(tcp_port_);
        client_ = clnttcp_create(&address, kEchoProgram, kEchoVersion, &socket_, 0, 0);
        return client_;
    }

    rpc_status add_one(int32_t n, int32_t *result) {
        return client_->ops->call(client_, kAddOne, XDR_FILTER(xdr_long), &n, XDR_FILTER(xdr_long),
                                  result, kTotalTimeout);
    }

    static inline pid_t server_ = -1;
    static inline uint16_t udp_port_ = 0;
    static inline uint16_t tcp_port_ = 0;
    rpc_client *client_ = nullptr;
    int16_t socket_ = ANY_SOCKET;
};

TEST_F(EndToEnd, UdpClientIsAnswered) {
    ASSERT_NE(udp_client(), nullptr);
    int32_t result = 0;
    EXPECT_EQ(add_one(41, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 42);
    // result still holds 42 here, so a 0 shows that the second reply was decoded.
    EXPECT_EQ(add_one(-1, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 0);
}

TEST_F(EndToEnd, TcpClientMakesSeveralCallsOnOneConnection) {
    ASSERT_NE(tcp_client(), nullptr);
    for (int32_t n = 0; n < 20; ++n) {
        int32_t result = 0;
        ASSERT_EQ(add_one(n * 1000, &result), RPC_SUCCESS) << "call " << n;
        EXPECT_EQ(result, n * 1000 + 1);
    }
}

// 8000 result bytes: several fragments of the server's send area, one record.
TEST_F(EndToEnd, TcpReplyOfManyFragmentsArrivesWhole) {
    ASSERT_NE(tcp_client(), nullptr);
    int32_t n = 8000;
    // Filled with zeros so that each 0x5A must have come from the server; the size has to equal n.
    std::vector<char> bytes(8000, 0);
    EXPECT_EQ(client_->ops->call(client_, kLongResult, XDR_FILTER(xdr_long), &n, long_result_bytes,
                                 &bytes, kTotalTimeout),
              RPC_SUCCESS);
    EXPECT_EQ(bytes, std::vector<char>(8000, 0x5A));
}

TEST_F(EndToEnd, UnknownProcedureAndVersionAreReported) {
    ASSERT_NE(udp_client(), nullptr);
    EXPECT_EQ(client_->ops->call(client_, 99, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void),
                                 nullptr, kTotalTimeout),
              RPC_UNKNOWN_PROCEDURE);
    client_->ops->destroy(client_);
    ::close(socket_);
    // Otherwise udp_client would pass the closed descriptor's number on as a socket to use.
    socket_ = ANY_SOCKET;
    ASSERT_NE(udp_client(kEchoVersion + 1), nullptr);
    EXPECT_EQ(client_->ops->call(client_, kNullProcedure, XDR_FILTER(xdr_void), nullptr,
                                 XDR_FILTER(xdr_void), nullptr, kTotalTimeout),
              RPC_PROGRAM_MISMATCH);
    rpc_error error{};
    client_->ops->get_error(client_, &error);
    EXPECT_EQ(error.low, kEchoVersion);
    EXPECT_EQ(error.high, kEchoVersion + 2);
}

} // namespace
