// A server on udp, tcp, udp6 and tcp6 in the simulated world (virtual clock): mapped with
// its host's port mapper by the registration record, found by a client on another host
// through clnt_netid_create on each netid, and withdrawn again.
#include <corvus/rpcb.h>
#include <corvus/testing.h>

#include "tests/support/server_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

// Gives each test a new simulated network with a server host that runs a port mapper and a client
// host that calls it. SetUp makes one transport for each netid and ties the echo program to it,
// and the test body then maps all of them through one record. Calls are made from the client and
// mappings are changed from the server, so the host entered last matters at each step.
class ServeByNetidSimulated : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_);
        server_ = sim_.add_host("server");
        client_ = sim_.add_host("client");
        ASSERT_TRUE(sim_.add_portmapper(server_));
        sim_.enter(server_);
        for (const char *netid : {"udp", "tcp", "udp6", "tcp6"}) {
            svc_transport *t = svc_netid_create(netid, nullptr, 0, 0, 0);
            ASSERT_NE(t, nullptr) << netid << ": " << std::strerror(errno);
            ASSERT_TRUE(svc_register(t, kEchoProgram, kEchoVersion, echo_service, 0));
            transports_.push_back(t);
        }
    }

    // Leaves the simulation on the client host, so a caller must enter the server again before
    // acting there. When no client can be made, the status comes from rpc_cerr and result stays
    // untouched.
    rpc_status add_one_over(const char *netid, int32_t n, int32_t *result) {
        sim_.enter(client_);
        int16_t socket = ANY_SOCKET;
        rpc_client *c =
            clnt_netid_create("server", kEchoProgram, kEchoVersion, netid, {1, 0}, &socket);
        if (!c)
            return rpc_cerr.status;
        rpc_status status = c->ops->call(c, kAddOne, XDR_FILTER(xdr_long), &n, XDR_FILTER(xdr_long),
                                         result, {5, 0});
        c->ops->destroy(c);
        return status;
    }

    corvus::testing::Simulation sim_{7};
    corvus_sim_host server_ = 0;
    corvus_sim_host client_ = 0;
    std::vector<svc_transport *> transports_;
};

TEST_F(ServeByNetidSimulated, EveryNetidIsFoundThroughThePortMapperAndWithdrawn) {
    rpcb_registration record{};
    ASSERT_TRUE(rpcb_register_service(&record, kEchoProgram, kEchoVersion, transports_.data(),
                                      static_cast<uint16_t>(transports_.size())));
    for (const char *netid : {"udp", "tcp", "udp6", "tcp6"}) {
        int32_t result = 0;
        EXPECT_EQ(add_one_over(netid, 41, &result), RPC_SUCCESS) << netid;
        // The echo service adds one, so 41 must come back as 42; result starts at 0 for each
        // netid, so an earlier answer cannot pass for this one.
        EXPECT_EQ(result, 42) << netid;
    }
    // The calls above left the simulation on the client.
    sim_.enter(server_);
    EXPECT_TRUE(rpcb_withdraw_service(&record));
    for (const char *netid : {"udp", "tcp", "udp6", "tcp6"}) {
        int32_t result = 0;
        EXPECT_EQ(add_one_over(netid, 1, &result), RPC_PROG_NOT_REGISTERED) << netid;
    }
}

} // namespace
