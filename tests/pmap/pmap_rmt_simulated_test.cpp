// Broadcasts and indirect calls through the port mappers of simulated hosts: every pass
// of 4, 6, ..., 14 s on the virtual clock, answers through each host's indirect call with
// the program's port there, a responder heard again in a later pass, the 54 s in which
// nobody answers, and pmap_rmtcall's resending every 3 s when an answer is lost.
#include "tests/support/svc_services.h"

#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kProgram = 0x20000998;
constexpr uint32_t kVersion = 1;

void plus_one(svc_request *, svc_transport *transport) {
    corvus::test::answer_long_plus_one(transport);
}

// What each_result saw, and when (virtual ms): one simulation at a time.
struct Heard {
    std::vector<std::string> from;
    std::vector<uint16_t> ports;
    std::vector<int64_t> at_ms;
    std::vector<int32_t> results;
    size_t stop_after = 0; // 0: never stop
};
Heard *heard = nullptr;
corvus_sim *world = nullptr;

rpc_bool note_answer(void *results, sockaddr_in *responder) {
    heard->from.push_back(inet_ntoa(responder->sin_addr));
    heard->ports.push_back(ntohs(responder->sin_port));
    heard->at_ms.push_back(corvus_sim_elapsed_us(world) / 1000);
    heard->results.push_back(*static_cast<int32_t *>(results));
    return heard->stop_after != 0 && heard->from.size() >= heard->stop_after;
}

class SimulatedBroadcast : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim);
        world = sim.get();
        heard = &seen;
        for (int i = 0; i < 3; ++i)
            servers.push_back(sim.add_host(("server-" + std::to_string(i)).c_str()));
        client = sim.add_host("client");
        corvus_sim_faults wire{};
        wire.delay_ms = 10;
        for (corvus_sim_host h : servers)
            sim.set_faults_both(client, h, wire);
    }
    void TearDown() override {
        for (size_t i = 0; i < transports.size(); ++i) {
            sim.enter(servers[i]);
            pmap_unset(kProgram, kVersion);
            transports[i]->ops->destroy(transports[i]);
        }
        svc_unregister(kProgram, kVersion);
        heard = nullptr;
    }

    // The program on the first count servers, each registered with its own port mapper;
    // every server host has a port mapper.
    void serve_on(size_t count) {
        for (size_t i = 0; i < servers.size(); ++i) {
            ASSERT_TRUE(sim.add_portmapper(servers[i]));
            if (i >= count)
                continue;
            sim.enter(servers[i]);
            svc_transport *t = svcudp_create(ANY_SOCKET);
            ASSERT_TRUE(t);
            transports.push_back(t);
            ASSERT_TRUE(svc_register(t, kProgram, kVersion, plus_one, IPPROTO_UDP));
        }
        sim.enter(client);
    }

    rpc_status broadcast(int32_t argument, int32_t *result) {
        sim.enter(client);
        return clnt_broadcast(kProgram, kVersion, 1, XDR_FILTER(xdr_long), &argument,
                              XDR_FILTER(xdr_long), result, note_answer);
    }

    corvus::testing::Simulation sim{5};
    std::vector<corvus_sim_host> servers;
    corvus_sim_host client = 0;
    std::vector<svc_transport *> transports;
    Heard seen;
};

TEST_F(SimulatedBroadcast, EveryServingHostAnswersThroughItsPortMapperInOneRoundTrip) {
    serve_on(3);
    seen.stop_after = 3;
    int32_t result = 0;
    EXPECT_EQ(broadcast(41, &result), RPC_SUCCESS);
    ASSERT_EQ(seen.from.size(), 3u);
    // Each responder with the program's port on its host, not the port mapper's 111.
    std::map<std::string, uint16_t> ports, program_ports;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen.results[i], 42);
        EXPECT_EQ(seen.at_ms[i], 20); // there and back, 10 ms each way
        ports[seen.from[i]] = seen.ports[i];
        program_ports[inet_ntoa(sim.address(servers[i]).sin_addr)] = transports[i]->port;
    }
    EXPECT_EQ(ports, program_ports);
    std::vector<std::string> expected = {"198.18.0.1", "198.18.0.2", "198.18.0.3"};
    std::sort(seen.from.begin(), seen.from.end());
    EXPECT_EQ(seen.from, expected);
}

TEST_F(SimulatedBroadcast, NobodyServingTheProgramMeansFiftyFourSecondsOfPasses) {
    serve_on(0); // port mappers everywhere, the program nowhere: CALLIT stays silent
    int32_t result = 0;
    EXPECT_EQ(broadcast(1, &result), RPC_TIMED_OUT);
    EXPECT_EQ(sim.elapsed_us(), 54000000);
    EXPECT_TRUE(seen.from.empty());
    // Six passes, each sent to every host once.
    EXPECT_EQ(sim.link(client, servers[0]).calls, 6u);
    EXPECT_EQ(sim.link(client, servers[0]).retransmissions, 5u);
}

TEST_F(SimulatedBroadcast, AHostWhoseFirstAnswerIsLostIsHeardInTheNextPass) {
    serve_on(1);
    corvus_sim_drop_datagram(sim.get(), servers[0], client, 1);
    int32_t result = 0;
    EXPECT_EQ(broadcast(7, &result), RPC_TIMED_OUT); // never told to stop
    // Heard once in each pass after the first: at 4 s + 20 ms, 10 s + 20 ms, ...
    std::vector<int64_t> expected = {4020, 10020, 18020, 28020, 40020};
    EXPECT_EQ(seen.at_ms, expected);
}

// pmap_rmtcall through one host's port mapper returns the results and the program's
// port there in one round trip; when the port mapper's answer is lost, the call goes out
// again 3 s on, and the program is called once for each call that arrived.
TEST_F(SimulatedBroadcast, RemoteCallResendsEveryThreeSecondsUntilAnAnswerComes) {
    serve_on(2);
    for (uint32_t answers_lost : {0u, 1u, 2u}) {
        SCOPED_TRACE(std::to_string(answers_lost) + " answers lost");
        sim.enter(client);
        for (uint32_t nth = 1; nth <= answers_lost; ++nth)
            corvus_sim_drop_datagram(sim.get(), servers[1], client, nth);
        corvus_sim_link_stats sent_before = sim.link(client, servers[1]);
        corvus_sim_link_stats forwarded_before = sim.link(servers[1], servers[1]);
        sockaddr_in at = sim.address(servers[1]);
        int32_t argument = 99, result = 0;
        uint32_t port = 0;
        int64_t started_us = sim.elapsed_us();
        EXPECT_EQ(pmap_rmtcall(&at, kProgram, kVersion, 1, XDR_FILTER(xdr_long), &argument,
                               XDR_FILTER(xdr_long), &result, {30, 0}, &port),
                  RPC_SUCCESS);
        EXPECT_EQ(sim.elapsed_us() - started_us, answers_lost * 3000000LL + 20000);
        EXPECT_EQ(result, 100);
        EXPECT_EQ(port, transports[1]->port);
        EXPECT_EQ(at.sin_port, 0);
        corvus_sim_link_stats sent = sim.link(client, servers[1]);
        EXPECT_EQ(sent.calls - sent_before.calls, answers_lost + 1);
        EXPECT_EQ(sent.retransmissions - sent_before.retransmissions, answers_lost);
        corvus_sim_link_stats forwarded = sim.link(servers[1], servers[1]);
        EXPECT_EQ(forwarded.calls - forwarded_before.calls, answers_lost + 1);
    }
}

} // namespace
