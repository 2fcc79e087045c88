// A generated client stub and the generated server skeleton over UDP on the loopback
// interface of a private network namespace: the server's dispatch routine serves a real
// datagram transport on a thread of its own while the client calls through the stub.
#include "corpus.h"

#include "tests/support/fake_platform.h"
#include "tests/support/private_namespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

class GeneratedOverUdp : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!corvus::test::in_private_namespace())
            GTEST_SKIP() << "loopback traffic runs only inside a private network namespace";
        server = svcudp_create(ANY_SOCKET);
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(svc_register(server, CALC, CALC_V1, calc_1_dispatch, 0));
        // What svc_run does, for at most 20 s, until the test is done.
        serving = std::thread([this] {
            for (int round = 0; round < 200 && !done; ++round) {
                pollfd ready{server->socket, POLLIN, 0};
                if (::poll(&ready, 1, 100) == 1) {
                    int16_t sockets[1] = {server->socket};
                    svc_getreq(sockets, 1);
                }
            }
        });
    }
    void TearDown() override {
        if (!serving.joinable())
            return;
        done = true;
        serving.join();
        server->ops->destroy(server);
        // Withdrawing the service tells the port mapper, which is not there: on the test
        // double that fails at once instead of after the client's whole timeout.
        corvus::test::FakePlatform fake;
        svc_unregister(CALC, CALC_V1);
    }

    svc_transport *server = nullptr;
    std::thread serving;
    std::atomic<bool> done{false};
};

TEST_F(GeneratedOverUdp, TheStubsCallsAreAnsweredByTheSkeleton) {
    sockaddr_in address = corvus::test::loopback(server->port);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clntudp_create(&address, CALC, CALC_V1, timeval{1, 0}, &socket);
    ASSERT_NE(client, nullptr);
    const timeval timeout = {10, 0};

    pair p{40, 2};
    int32_t sum = 0;
    EXPECT_EQ(add_1(client, &p, &sum, timeout), RPC_SUCCESS);
    EXPECT_EQ(sum, 42);

    name greeting = const_cast<char *>("over udp");
    name answer = nullptr;
    EXPECT_EQ(echo_1(client, &greeting, &answer, timeout), RPC_SUCCESS);
    EXPECT_STREQ(answer, "over udp");
    EXPECT_TRUE(client->ops->free_results(client, XDR_FILTER(xdr_name), &answer));

    holder h{nullptr, 3};
    node first{};
    EXPECT_EQ(list_1(client, &h, &first, timeout), RPC_SUCCESS);
    EXPECT_EQ(first.value, 3);
    ASSERT_NE(first.next, nullptr);
    ASSERT_NE(first.next->next, nullptr);
    EXPECT_EQ(first.next->next->value, 1);
    xdr_free(XDR_FILTER(xdr_node), &first);

    EXPECT_EQ(calc_null_1(client, timeout), RPC_SUCCESS);
    client->ops->destroy(client);
    ::close(socket);
}

} // namespace
