// A server that keeps answering others while one caller stops reading its replies,
// written as a GoogleTest test. The server is the key-value service's production
// dispatch routine on a TCP transport; every client is an ordinary TCP client handle.
//
//   slow_reader_test     CORVUS_SIM_SEED picks the run; a failure names the seed
#include "kv.h" // written by corvus-idl from kv.x
#include "kv_service.h"

#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using corvus::testing::Simulation;

constexpr timeval kPatient = {10, 0};
constexpr timeval kNoWait = {0, 0};

class SlowReader : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim);
        kv_service_show_callers = 0;
        server = sim.add_host("kv-server");
        reader = sim.add_host("slow-reader");
        other = sim.add_host("other");
        corvus_sim_faults wire = {0, 0, 0, 2, 3, 0}; // 2-5 ms one way
        for (corvus_sim_host h : {reader, other})
            sim.set_faults_both(server, h, wire);
        // A connection holds 4 KiB unread and in flight before its sender finds no room.
        sim.set_stream_buffer(4096);
        sim.add_portmapper(server);
        sim.enter(server);
        tcp = svctcp_create(ANY_SOCKET, 0, 0);
        ASSERT_TRUE(tcp);
        ASSERT_TRUE(svc_register(tcp, KV_PROGRAM, KV_VERSION, kv_program_1_dispatch, IPPROTO_TCP));
    }

    // The client handles are the test's to destroy. The registration, the transport and
    // the connections it accepted go with the simulation, which the fixture's destructor
    // destroys after this: the next test registers the program afresh.
    void TearDown() override {
        for (auto &[client, socket] : clients) {
            sim.enter(client.first);
            client.second->ops->destroy(client.second);
            (void)socket;
        }
        kv_service_clear();
    }

    // A TCP client on host h; the port comes from the server's port mapper.
    rpc_client *client_on(corvus_sim_host h) {
        sim.enter(h);
        sockaddr_in at = sim.address(server);
        int16_t socket = ANY_SOCKET;
        rpc_client *c = clnttcp_create(&at, KV_PROGRAM, KV_VERSION, &socket, 0, 0);
        if (c)
            clients.push_back({{h, c}, socket});
        return c;
    }

    Simulation sim{corvus_sim_seed_from_env(1)};
    corvus_sim_host server = 0, reader = 0, other = 0;
    svc_transport *tcp = nullptr;
    std::vector<std::pair<std::pair<corvus_sim_host, rpc_client *>, int16_t>> clients;
};

TEST_F(SlowReader, OthersAreAnsweredWhileOneCallerLeavesItsRepliesUnread) {
    SCOPED_TRACE(sim.seed_text());
    rpc_client *others = client_on(other);
    ASSERT_TRUE(others);
    // 32 keys of 60 characters: each KEYS reply is over 2 KiB.
    for (int i = 0; i < 32; ++i) {
        std::string key = std::to_string(i) + std::string(58, 'k');
        char value[] = "v";
        kv_entry entry = {key.data(), value, {0, nullptr}, nullptr};
        rpc_bool stored = 0;
        ASSERT_EQ(kv_put_1(others, &entry, &stored, kPatient), RPC_SUCCESS);
    }

    rpc_client *slow = client_on(reader);
    ASSERT_TRUE(slow);
    sim.stop_reading(reader, server);
    // Ten calls sent without waiting for their replies: five times what the slow
    // reader's connection holds.
    sim.enter(reader);
    for (int i = 0; i < 10; ++i) {
        kv_keys_result keys{};
        EXPECT_EQ(kv_keys_1(slow, &keys, kNoWait), RPC_TIMED_OUT);
    }

    // Everyone else is answered within a round trip or two, however long the slow
    // reader's replies wait.
    sim.enter(other);
    int64_t longest_us = 0;
    for (int i = 0; i < 20; ++i) {
        std::string name = std::to_string(i % 32) + std::string(58, 'k');
        kv_key key = name.data();
        kv_get_result found{};
        int64_t start = sim.elapsed_us();
        ASSERT_EQ(kv_get_1(others, &key, &found, kPatient), RPC_SUCCESS) << "call " << i;
        longest_us = std::max(longest_us, sim.elapsed_us() - start);
        EXPECT_EQ(found.status, KV_OK);
        EXPECT_TRUE(found.entry);
        others->ops->free_results(others, XDR_FILTER(xdr_kv_get_result), &found);
    }
    EXPECT_LT(longest_us, 100000);
    corvus_sim_link_stats to_reader = sim.link(server, reader);
    std::printf("slow reader: %lu bytes sent towards it, %lu replies; longest other call "
                "%.3f ms of virtual time\n",
                static_cast<unsigned long>(to_reader.stream_bytes),
                static_cast<unsigned long>(to_reader.stream_replies), longest_us / 1000.0);
}

} // namespace
