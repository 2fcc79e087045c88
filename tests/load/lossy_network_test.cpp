// Calls between two test hosts joined by a link that loses packets: nftables rules on
// both sides drop a share of what arrives over the link, at random. TCP calls must
// complete through the kernel's retransmission, and a few UDP calls beside them through
// the client's own, on the host's sockets; every call must come back with its own
// results. The UDP client's retransmission itself, with exact counts and times, is
// tested on the simulated network (lossy_network_simulated_test.cpp). Both retransmit at
// least once a second however slow the machine is, so that what the test asserts, and
// how long it may take, follow from that schedule and the total timeout of a call alone.
// Skipped where the hosts or the rules cannot be made; where the kernel's retransmission
// wait cannot be bounded, only the UDP clients call.
#include "tests/support/counting_platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/load_server.h"
#include "tests/support/neighbour_host.h"
#include "tests/support/private_namespace.h"
#include "tests/support/processes.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace corvus::test;

namespace {

constexpr int kClients = 8;
constexpr int kTcpCallsPerClient = 10;
// Enough that the host's sockets carry retransmitted calls (at 10% lost both ways, 24
// calls all go through at once about once in 160 runs), few enough that no client waits
// long for them.
constexpr int kUdpCallsPerClient = 3;
// At least 30 tries of each call, a second apart at most: at 30% lost both ways a UDP
// exchange fails about half the time (0.51), so a call runs out about once in 0.51^-30
// (600 million) calls, a TCP segment (70% through) far more rarely still.
constexpr timeval kTotalTimeout = {30, 0};
constexpr long long kTotalTimeoutMs = kTotalTimeout.tv_sec * 1000LL;
// The longest wait the kernel allows itself before sending a lost segment again, set to
// the least it accepts: 1 s, as the UDP client's.
constexpr int kLongestRetransmissionWaitMs = 1000;
// The TCP clients open their connections this far apart (see calls_over).
constexpr int kConnectionStaggerMs = 100;
// Each call and each reply stays within one packet of the link, so that a UDP call is
// lost only when its one datagram is, and a TCP record arrives whole or not at all: the
// single-threaded server never waits on one connection for the rest of a record, which
// at 30% loss both ways can take the kernel several seconds of doubling retransmission
// waits (over 20 s once in ten runs of 8 KiB records), while every other caller waits too.
constexpr size_t kLargestUdpBytes = 1400;
constexpr size_t kLargestTcpBytes = 1200;

struct LossCase {
    int percent;
};

void PrintTo(const LossCase &loss, std::ostream *out) {
    *out << loss.percent << "% lost";
}

struct ClientTally {
    std::atomic<long> calls, right, datagrams, heap_left, elapsed_ms, longest_call_ms;
};

// Drops that share of everything arriving over the link, except the opening segments of
// a TCP connection: the kernel waits 1, 3, 7, 15 s before it sends a lost one again,
// which would only stretch the test. Lost data segments are sent again after the
// shortest wait the route allows rather than the kernel's 200 ms.
bool drop_arrivals(const char *interface, int percent) {
    std::string route = std::string("ip route replace 198.18.0.0/24 dev ") + interface +
                        " rto_min 5ms >/dev/null 2>&1";
    if (std::system(route.c_str()) != 0)
        return false;
    std::string rules = std::string("add table inet lossy\n") +
                        "add chain inet lossy input { type filter hook input priority 0; }\n" +
                        "add rule inet lossy input iifname \"" + interface +
                        "\" tcp flags & syn == syn accept\n" +
                        "add rule inet lossy input iifname \"" + interface +
                        "\" numgen random mod 100 < " + std::to_string(percent) + " drop\n";
    FILE *nft = ::popen("nft -f - >/dev/null 2>&1", "w");
    if (!nft)
        return false;
    std::fputs(rules.c_str(), nft);
    return ::pclose(nft) == 0;
}

// The kernel doubles its wait with each loss of the same segment, from a start that
// follows the round trips it measured: on a loaded machine a slow answer makes that
// start hundreds of milliseconds (TCP calls of 2 s were seen at 30% lost), and from
// 300 ms seven losses in a row outlast a 30-second call (at 30%, once in 4600 segments;
// a run sends hundreds). Bounded at 1 s, the kernel tries again at least once a second,
// however the machine's load stretches round trips. In the namespace of the
// calling thread; false where the kernel has no such bound or will not take it.
bool bound_retransmission_wait() {
    FILE *setting = std::fopen("/proc/sys/net/ipv4/tcp_rto_max_ms", "r+");
    if (!setting)
        return false;
    bool written = std::fprintf(setting, "%d\n", kLongestRetransmissionWaitMs) > 0;
    written = std::fclose(setting) == 0 && written;
    return written;
}

// The kernel's count of TCP segments sent again, in the namespace of the calling thread.
long tcp_retransmissions() {
    FILE *snmp = std::fopen("/proc/thread-self/net/snmp", "r");
    if (!snmp)
        return -1;
    char names[1024], values[1024];
    long count = -1;
    while (std::fgets(names, sizeof names, snmp) && std::fgets(values, sizeof values, snmp)) {
        if (std::strncmp(names, "Tcp:", 4) != 0)
            continue;
        std::istringstream name_list(names), value_list(values);
        std::string name, value;
        while (name_list >> name && value_list >> value)
            if (name == "RetransSegs")
                count = std::stol(value);
    }
    std::fclose(snmp);
    return count;
}

int calls_over(bool tcp, uint16_t port, int index, int calls, ClientTally *tally) {
    // Connections are opened 100 ms apart (a habit from when the server's backlog was
    // two), so that the figures show the calls rather than a crowd of openings.
    if (tcp)
        std::this_thread::sleep_for(
            std::chrono::milliseconds(kConnectionStaggerMs * (index % kClients)));
    CountingPlatform counting;
    long heap_before = CountingPlatform::live_allocations();
    long long started = steady_ms();
    sockaddr_in server = ipv4(kHomeAddress, port);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = load_client(tcp, server, &socket); // UDP: the shortest retry wait, 1 s
    if (!client)
        return 2;
    std::mt19937 random(static_cast<unsigned>(index));
    size_t largest = tcp ? kLargestTcpBytes : kLargestUdpBytes;
    // Up to the first call that does not come back right: the verdict is then known, and
    // a client that keeps losing calls would spend a whole total timeout on each.
    for (int call = 0; call < calls && tally->right == tally->calls; ++call) {
        auto tag = static_cast<uint32_t>(index << 16 | call);
        ++tally->calls;
        std::vector<char> data = tagged_data(tag, random() % (largest + 1));
        long long call_started = steady_ms();
        if (echo_is_right(client, tag, data, kTotalTimeout))
            ++tally->right;
        tally->longest_call_ms =
            std::max(tally->longest_call_ms.load(), static_cast<long>(steady_ms() - call_started));
    }
    client->ops->destroy(client);
    ::close(socket);
    tally->datagrams = CountingPlatform::datagrams_sent();
    tally->heap_left = CountingPlatform::live_allocations() - heap_before;
    tally->elapsed_ms = steady_ms() - started;
    return 0;
}

class LossyNetwork : public ::testing::TestWithParam<LossCase> {
  protected:
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "needs the private network namespace of the test command";
        if (!neighbour_.create())
            GTEST_SKIP() << "no second test host: " << neighbour_.error();
        bool dropping = drop_arrivals("pmhome", GetParam().percent);
        neighbour_.inside(
            [&] { dropping = dropping && drop_arrivals("pmnext", GetParam().percent); });
        if (!dropping)
            GTEST_SKIP() << "nftables cannot drop packets here";
        tcp_calls_ = bound_retransmission_wait();
        neighbour_.inside([&] { tcp_calls_ = tcp_calls_ && bound_retransmission_wait(); });
        if (!tcp_calls_)
            std::printf("lossy: the kernel's retransmission wait cannot be bounded here, so no "
                        "TCP calls are made: their outcome would follow the machine's load\n");
        ASSERT_TRUE(server_.start());
        ASSERT_TRUE(server_stats(server_.udp_port, &at_start_));
    }

    neighbour_host neighbour_;
    // Whether TCP clients call beside the UDP ones.
    bool tcp_calls_ = false;
    LoadServer server_;
    ServerStats at_start_{};
};

TEST_P(LossyNetwork, EveryCallCompletesWithItsOwnResults) {
    const LossCase loss = GetParam();
    const int tcp_calls_per_client = tcp_calls_ ? kTcpCallsPerClient : 0;
    auto *udp = shared_records<ClientTally>(kClients);
    auto *tcp = shared_records<ClientTally>(kClients);
    long long started = steady_ms();
    long resent_here = tcp_retransmissions(), resent_there = 0;
    neighbour_.inside([&] { resent_there = tcp_retransmissions(); });
    std::vector<pid_t> clients;
    neighbour_.inside([&] {
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(spawn([&, i] {
                return calls_over(false, server_.udp_port, i, kUdpCallsPerClient, &udp[i]);
            }));
            clients.push_back(spawn([&, i] {
                return calls_over(true, server_.tcp_port, i + kClients, tcp_calls_per_client,
                                  &tcp[i]);
            }));
        }
    });
    // A client takes at most the total timeout of each of its calls, after its opening
    // (whose first segment always gets through) and the stagger of the TCP clients; in a
    // run where every call succeeds, all end within a minute.
    const long long longest_client_ms =
        kClients * kConnectionStaggerMs + kTotalTimeoutMs +
        std::max(kUdpCallsPerClient, tcp_calls_per_client) * kTotalTimeoutMs;
    EXPECT_TRUE(wait_all(clients, static_cast<int>(longest_client_ms)))
        << "a client failed or took longer than its calls' timeouts";
    long long elapsed_ms = steady_ms() - started;
    resent_here = tcp_retransmissions() - resent_here;
    neighbour_.inside([&] { resent_there = tcp_retransmissions() - resent_there; });

    long udp_calls = 0, udp_datagrams = 0, tcp_calls = 0, longest_udp_ms = 0, longest_tcp_ms = 0,
         longest_udp_call_ms = 0, longest_tcp_call_ms = 0;
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(udp[i].right, kUdpCallsPerClient) << "UDP client " << i;
        EXPECT_EQ(tcp[i].right, tcp_calls_per_client) << "TCP client " << i;
        EXPECT_EQ(udp[i].heap_left + tcp[i].heap_left, 0) << "client " << i;
        udp_calls += udp[i].calls;
        udp_datagrams += udp[i].datagrams;
        tcp_calls += tcp[i].calls;
        longest_udp_ms = std::max(longest_udp_ms, udp[i].elapsed_ms.load());
        longest_tcp_ms = std::max(longest_tcp_ms, tcp[i].elapsed_ms.load());
        longest_udp_call_ms = std::max(longest_udp_call_ms, udp[i].longest_call_ms.load());
        longest_tcp_call_ms = std::max(longest_tcp_call_ms, tcp[i].longest_call_ms.load());
    }
    ServerStats at_end{};
    // The last connection's closing segment may still be on its way: the kernel sends it
    // again as it sends a call's segments, and it gets as long as a call.
    EXPECT_TRUE(
        server_returns_to(server_.udp_port, at_start_, static_cast<int>(kTotalTimeoutMs), &at_end));
    EXPECT_EQ(at_end.connection_waits, 0)
        << "a connection held the server " << at_end.longest_connection_wait_ms << " ms";
    std::printf("lossy %d%%: %ld UDP calls in %ld datagrams (%ld retransmissions), the slowest "
                "client %ld ms, call %ld ms; %ld TCP calls with %ld + %ld segments sent again by "
                "the kernel, the slowest client %ld ms, call %ld ms; all done in %lld ms; the "
                "server served %d calls\n",
                loss.percent, udp_calls, udp_datagrams, udp_datagrams - udp_calls, longest_udp_ms,
                longest_udp_call_ms, tcp_calls, resent_there, resent_here, longest_tcp_ms,
                longest_tcp_call_ms, elapsed_ms, at_end.calls);
}

INSTANTIATE_TEST_SUITE_P(BothWays, LossyNetwork, ::testing::Values(LossCase{10}, LossCase{30}),
                         [](const auto &info) {
                             return "Drops" + std::to_string(info.param.percent) + "Percent";
                         });

} // namespace
