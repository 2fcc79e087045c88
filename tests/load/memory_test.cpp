// Many calls through one client to one server on the simulated network: neither host's
// heap may grow with the calls made, whatever the link does to them, and both come back
// to where they started when the client is gone. The client and the server are the
// library's own, the server served while the client waits; each host's heap is counted
// apart (host_heaps.h). The heaps of client and server processes over the host's sockets
// are watched under load and faults in load_with_faults_test.cpp.
#include "tests/support/host_heaps.h"
#include "tests/support/load_server.h"
#include "tests/support/processes.h"

#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

using namespace corvus::test;
using corvus::testing::Simulation;

namespace {

// The sanitizer build runs some thirty times slower: fewer calls keep it within seconds.
constexpr int kCalls = kSanitizedBuild ? 20000 : 50000;
constexpr int kCheckEvery = 5000;
constexpr timeval kTotalTimeout = {20, 0};

struct Carrier {
    const char *name;
    bool tcp;
    corvus_sim_faults faults;
    uint32_t seed;
};

void PrintTo(const Carrier &carrier, std::ostream *out) {
    *out << carrier.name;
}

// A few milliseconds each way, with nothing lost.
constexpr corvus_sim_faults kClean = {0, 0, 0, 2, 0, 0};
// Lost, copied, held back past the client's retry wait of 1 s, and jittered: the server
// answers calls twice, and replies to answered calls wait on the client's socket.
constexpr corvus_sim_faults kRough = {200, 100, 50, 2, 20, 1500};
// On a stream a lost segment is sent again after a wait that doubles each time: at 5%,
// seven losses in a row, which outlast a call's 20 s, do not happen in a run.
constexpr corvus_sim_faults kRoughStream = {50, 0, 0, 2, 20, 0};

class HeapUnderCalls : public ::testing::TestWithParam<Carrier> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim);
        heaps.watch(sim.get());
        server = sim.add_host("server");
        client_host = sim.add_host("client");
        sim.set_faults_both(server, client_host, GetParam().faults);
        sim.enter(server);
        udp = svcudp_create(ANY_SOCKET);
        tcp = svctcp_create(ANY_SOCKET, 0, 0);
        ASSERT_TRUE(udp && tcp);
        ASSERT_TRUE(svc_register(udp, kLoadProgram, kLoadVersion, load_service, 0));
        registered_at_start = noregistered;
    }
    void TearDown() override {
        svc_unregister(kLoadProgram, kLoadVersion);
        heaps.watch(nullptr); // the transports go with the world
    }

    rpc_client *connect(int16_t *socket) {
        sim.enter(client_host);
        bool over_tcp = GetParam().tcp;
        return load_client(over_tcp, sim.address(server, over_tcp ? tcp->port : udp->port), socket);
    }

    bool echo(rpc_client *client, int call) {
        sim.enter(client_host);
        auto tag = static_cast<uint32_t>(call);
        std::vector<char> bytes(static_cast<size_t>(call % 1024), static_cast<char>(call));
        return echo_is_right(client, tag, bytes, kTotalTimeout);
    }

    HostHeaps heaps; // beneath the simulation, which keeps the heap of the table before it
    Simulation sim{corvus_sim_seed_from_env(GetParam().seed)};
    corvus_sim_host server = 0, client_host = 0;
    svc_transport *udp = nullptr, *tcp = nullptr;
    int16_t registered_at_start = 0;
};

TEST_P(HeapUnderCalls, StaysWhereItStarted) {
    SCOPED_TRACE(sim.seed_text());
    long server_at_start = heaps.live(server), client_at_start = heaps.live(client_host);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = connect(&socket);
    ASSERT_NE(client, nullptr);

    // The first call makes what the server keeps for a connection.
    ASSERT_TRUE(echo(client, 0));
    long server_with_client = heaps.live(server), client_with_handle = heaps.live(client_host);
    int right = 1;
    for (int call = 1; call < kCalls; ++call) {
        if (echo(client, call))
            ++right;
        if (call % kCheckEvery != 0)
            continue;
        ASSERT_EQ(heaps.live(server), server_with_client) << "call " << call;
        ASSERT_EQ(heaps.live(client_host), client_with_handle) << "call " << call;
    }
    EXPECT_EQ(right, kCalls);
    client->ops->destroy(client);
    sim.enter(client_host);
    corvus::platform_soclose(socket);
    EXPECT_EQ(heaps.live(client_host), client_at_start);
    // The server finds the connection closed when it next looks at it.
    sim.run_for(1000);
    EXPECT_EQ(heaps.live(server), server_at_start);
    EXPECT_EQ(noregistered, registered_at_start);
    corvus_sim_link_stats out = sim.link(client_host, server);
    std::printf("memory over %s: %d calls (%u retransmitted, %u stream segments sent again) in "
                "%lld virtual ms; client heap %ld blocks with its handle, server heap %ld "
                "blocks, %ld while connected\n",
                GetParam().name, kCalls, out.retransmissions, out.stream_resends,
                static_cast<long long>(sim.elapsed_us() / 1000),
                client_with_handle - client_at_start, server_at_start, server_with_client);
}

INSTANTIATE_TEST_SUITE_P(OneClientOneServer, HeapUnderCalls,
                         ::testing::Values(Carrier{"Udp", false, kClean, 1},
                                           Carrier{"Tcp", true, kClean, 2},
                                           Carrier{"UdpLostCopiedAndLate", false, kRough, 3},
                                           Carrier{"TcpSegmentsLost", true, kRoughStream, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
