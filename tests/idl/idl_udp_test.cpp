// A generated client stub and the generated server skeleton over UDP, on the simulated
// network of the testing library: the server's dispatch routine serves a datagram
// transport on one host while the client calls through the stub from another, all on
// the test's thread, the transport served while the client waits.
#include "corpus.h"

#include <corvus/testing.h>

#include <gtest/gtest.h>

namespace {

class GeneratedOverUdp : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim);
        server_host = sim.add_host("server");
        client_host = sim.add_host("client");
        sim.enter(server_host);
        server = svcudp_create(ANY_SOCKET);
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(svc_register(server, CALC, CALC_V1, calc_1_dispatch, 0));
        sim.enter(client_host);
    }
    void TearDown() override {
        sim.enter(server_host);
        // Withdrawing the service asks the host's port mapper, which is not there: the
        // attempt runs out in virtual time. The client's socket goes with the world.
        svc_unregister(CALC, CALC_V1);
        if (server)
            server->ops->destroy(server);
    }

    corvus::testing::Simulation sim{1};
    corvus_sim_host server_host = 0, client_host = 0;
    svc_transport *server = nullptr;
};

TEST_F(GeneratedOverUdp, TheStubsCallsAreAnsweredByTheSkeleton) {
    sockaddr_in address = sim.address(server_host, server->port);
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
    corvus_sim_link_stats calls = sim.link(client_host, server_host);
    EXPECT_EQ(calls.calls, 4u);
    EXPECT_EQ(calls.retransmissions, 0u);
}

} // namespace
