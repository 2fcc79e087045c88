// One server process with UDP and TCP transports under load from 32 client processes,
// while other processes inject faults: clients killed in the middle of calls, TCP
// connections dropped inside a record header or body, garbage records, a flood of short
// and malformed datagrams, and connections that never send anything. Every well-behaved
// call must come back right, and the server's heap and socket table must return to where
// they started. Real sockets, inside a network namespace of the test's own.
#include "tests/support/counting_platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fault_injectors.h"
#include "tests/support/load_server.h"
#include "tests/support/private_namespace.h"
#include "tests/support/processes.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>

#include <unistd.h>

using namespace corvus::test;

namespace {

constexpr int kClients = 32;
// The sanitizer build runs several times slower: fewer calls keep it within a minute.
constexpr int kCallsPerClient = kSanitizedBuild ? 800 : 2000;
constexpr uint16_t kLargestTcpEcho = 8192;
constexpr timeval kTotalTimeout = {20, 0};

struct ClientTally {
    std::atomic<long> calls, right, wrong, datagrams, heap_left;
};

// Empty, the largest, and sizes in between.
size_t size_for(int call, std::mt19937 &random, size_t largest) {
    switch (call % 8) {
    case 0:
        return 0;
    case 1:
        return largest;
    default:
        return random() % (largest + 1);
    }
}

// A well-behaved client: even ones call over UDP, odd ones over TCP, each on one client
// handle for all its calls; the tag names the client and the call.
int well_behaved_client(int index, const LoadServer &server, int calls, ClientTally *tally) {
    CountingPlatform counting;
    bool tcp = index % 2 == 1;
    long heap_before = CountingPlatform::live_allocations();
    int16_t socket = ANY_SOCKET;
    rpc_client *client =
        load_client(tcp, loopback(tcp ? server.tcp_port : server.udp_port), &socket);
    if (!client)
        return 2;
    std::mt19937 random(static_cast<unsigned>(index));
    size_t largest = tcp ? kLargestTcpEcho : kLargestUdpEcho;
    for (int call = 0; call < calls; ++call) {
        auto tag = static_cast<uint32_t>(index << 20 | call);
        ++tally->calls;
        if (echo_is_right(client, tag, tagged_data(tag, size_for(call, random, largest)),
                          kTotalTimeout))
            ++tally->right;
        else
            ++tally->wrong;
    }
    client->ops->destroy(client);
    ::close(socket);
    tally->datagrams = CountingPlatform::datagrams_sent();
    tally->heap_left = CountingPlatform::live_allocations() - heap_before;
    return 0;
}

class LoadWithFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "needs the private network namespace of the test command";
        ASSERT_TRUE(server_.start());
        ASSERT_TRUE(server_stats(server_.udp_port, &at_start_));
    }

    LoadServer server_;
    ServerStats at_start_{};
};

TEST_F(LoadWithFaults, EveryCallIsAnsweredRightAndTheServerComesBack) {
    auto *clients = shared_records<ClientTally>(kClients);
    auto *faults = shared_records<FaultTally>(1);
    long long started = steady_ms();

    FaultTarget target{server_.udp_port,
                       server_.tcp_port,
                       kLoadProgram,
                       kLoadVersion,
                       {kLoadNull, kLoadEcho, kLoadStats, kLoadString, kLoadArray, kLoadOpaque},
                       [](uint32_t xid) { return echo_call(xid, 2000); },
                       [this](int round) {
                           ClientTally ignored{};
                           return well_behaved_client(round, server_, 100000, &ignored);
                       }};
    std::vector<pid_t> injectors = start_fault_injectors(target, faults);
    std::vector<pid_t> callers;
    for (int i = 0; i < kClients; ++i)
        callers.push_back(spawn(
            [&, i] { return well_behaved_client(i, server_, kCallsPerClient, &clients[i]); }));

    EXPECT_TRUE(wait_all(callers, 90000)) << "a client failed or took too long";
    long long load_ms = steady_ms() - started;
    faults->load_over = true;
    EXPECT_TRUE(wait_all(injectors, 30000)) << "a fault injector failed or took too long";

    long calls = 0, right = 0, udp_calls = 0, udp_datagrams = 0;
    for (int i = 0; i < kClients; ++i) {
        calls += clients[i].calls;
        right += clients[i].right;
        if (i % 2 == 0) {
            udp_calls += clients[i].calls;
            udp_datagrams += clients[i].datagrams;
        }
        EXPECT_EQ(clients[i].calls, kCallsPerClient) << "client " << i;
        EXPECT_EQ(clients[i].right, kCallsPerClient) << "client " << i;
        EXPECT_EQ(clients[i].heap_left, 0) << "client " << i;
    }
    EXPECT_EQ(faults->answered_after_garbage, faults->garbage_connections)
        << "a good call after garbage was not answered";

    ServerStats at_end{};
    EXPECT_TRUE(server_.alive());
    EXPECT_TRUE(server_returns_to(server_.udp_port, at_start_, 10000, &at_end))
        << "heap " << at_start_.live_allocations << " -> " << at_end.live_allocations
        << ", transports " << at_start_.registered << " -> " << at_end.registered;

    std::printf("load: %ld calls by %d clients, %ld right, in %lld ms; UDP %ld calls took %ld "
                "datagrams (%ld retransmissions); the server served %d calls\n",
                calls, kClients, right, load_ms, udp_calls, udp_datagrams,
                udp_datagrams - udp_calls, at_end.calls);
    std::printf("faults: %s; connections held the server %d times, at most %d ms\n",
                fault_summary(*faults).c_str(), at_end.connection_waits,
                at_end.longest_connection_wait_ms);
}

} // namespace
