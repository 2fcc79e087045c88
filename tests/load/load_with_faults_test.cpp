// One server process with UDP and TCP transports under load from 32 client processes,
// while other processes inject faults: clients killed in the middle of calls, TCP
// connections dropped inside a record header or body, garbage records, a flood of short
// and malformed datagrams, and connections that never send anything. Every well-behaved
// call must come back right, and the server's heap and socket table must return to where
// they started. Real sockets, inside a network namespace of the test's own.
#include "tests/support/counting_platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/load_server.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_namespace.h"
#include "tests/support/processes.h"
#include "tests/support/rpc_records.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvus::test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kClients = 32;
// The sanitizer build runs several times slower: fewer calls keep it within a minute.
constexpr int kCallsPerClient = kSanitized ? 800 : 2000;
constexpr uint16_t kLargestTcpEcho = 8192;
constexpr timeval kRetryWait = {1, 0};
constexpr timeval kTotalTimeout = {20, 0};

struct ClientTally {
    std::atomic<long> calls, right, wrong, datagrams, heap_left;
};

struct FaultTally {
    std::atomic<bool> load_over; // set when the well-behaved clients are done
    std::atomic<long> killed_clients, dropped_in_header, dropped_in_body, reset_connections,
        garbage_records, garbage_connections, answered_after_garbage, datagrams, silent_connections;
};

// An injector goes on while the load runs, and at least to its minimum, never beyond the
// largest count.
constexpr int kLargestFaultCount = 100000;

bool keep_injecting(int done, int minimum, const FaultTally *tally) {
    return done < kLargestFaultCount && (done < minimum || !tally->load_over);
}

// Bytes that differ from call to call, so a reply to another call shows.
std::vector<char> bytes_for(uint32_t tag, size_t size) {
    std::vector<char> bytes(size);
    for (size_t j = 0; j < size; ++j)
        bytes[j] = static_cast<char>((tag >> (j % 4 * 8)) + j * 31);
    return bytes;
}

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

rpc_client *client_for(bool tcp, uint16_t port, int16_t *socket) {
    sockaddr_in address = loopback(port);
    if (tcp)
        return clnttcp_create(&address, kLoadProgram, kLoadVersion, socket, 0, 0);
    return clntudp_create(&address, kLoadProgram, kLoadVersion, kRetryWait, socket);
}

// A well-behaved client: even ones call over UDP, odd ones over TCP, each on one client
// handle for all its calls; the tag names the client and the call.
int well_behaved_client(int index, const LoadServer &server, int calls, ClientTally *tally) {
    CountingPlatform counting;
    bool tcp = index % 2 == 1;
    long heap_before = CountingPlatform::live_allocations();
    int16_t socket = ANY_SOCKET;
    rpc_client *client = client_for(tcp, tcp ? server.tcp_port : server.udp_port, &socket);
    if (!client)
        return 2;
    std::mt19937 random(static_cast<unsigned>(index));
    size_t largest = tcp ? kLargestTcpEcho : kLargestUdpEcho;
    for (int call = 0; call < calls; ++call) {
        auto tag = static_cast<uint32_t>(index << 20 | call);
        ++tally->calls;
        if (echo_is_right(client, tag, bytes_for(tag, size_for(call, random, largest)),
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

// Library clients making large calls, killed after a few milliseconds: most die with a
// call on the wire or half read.
int killed_clients(const LoadServer &server, int rounds, FaultTally *tally) {
    std::mt19937 random(7);
    for (int round = 0; keep_injecting(round, rounds, tally); ++round) {
        pid_t victim = spawn([&server, round] {
            ClientTally ignored{};
            return well_behaved_client(round, server, 100000, &ignored);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 40));
        ::kill(victim, SIGKILL);
        ::waitpid(victim, nullptr, 0);
        ++tally->killed_clients;
    }
    return 0;
}

void reset_on_close(int fd) {
    linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// Connections that end inside a record: after one to three bytes of its header, after
// half its body, or with a reset instead of a close.
int dropped_connections(uint16_t tcp_port, int count, FaultTally *tally) {
    Bytes call = record(echo_call(0x77000000u, 2000));
    for (int i = 0; keep_injecting(i, count, tally); ++i) {
        int fd = connected_socket(tcp_port);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        size_t cut;
        switch (i % 3) {
        case 0:
            cut = 1 + i / 3 % 3;
            ++tally->dropped_in_header;
            break;
        case 1:
            cut = call.size() / 2;
            ++tally->dropped_in_body;
            break;
        default:
            cut = 4 + i % 200;
            reset_on_close(fd);
            ++tally->reset_connections;
        }
        send_all(fd, Bytes(call.begin(), call.begin() + static_cast<long>(cut)));
        ::close(fd);
    }
    return 0;
}

// Random bytes framed as records, half of them behind the start of a call to the load
// program so that decoding gets past the header; then a good call on the same
// connection, whose reply must come (after any replies the garbage drew).
int garbage_records(uint16_t tcp_port, int connections, int records, FaultTally *tally) {
    std::mt19937 random(11);
    for (int c = 0; keep_injecting(c, connections, tally); ++c) {
        int fd = connected_socket(tcp_port);
        if (fd < 0)
            continue;
        ++tally->garbage_connections;
        Bytes stream;
        for (int r = 0; r < records; ++r) {
            Bytes body(random() % 600);
            for (auto &b : body)
                b = static_cast<uint8_t>(random());
            if (r % 2 == 1)
                body =
                    cat({call_message(random(), kLoadProgram, kLoadVersion, random() % 6), body});
            stream = cat({stream, record(body)});
            ++tally->garbage_records;
        }
        uint32_t xid = 0x66000000u + static_cast<uint32_t>(c);
        stream = cat({stream, record(echo_call(xid, 100))});
        send_all(fd, stream);
        Bytes reply;
        long long deadline = steady_ms() + 10000;
        while (steady_ms() < deadline && receive_record(fd, &reply, 10000)) {
            if (reply.size() >= 4 && unit_at(reply, 0) == xid) {
                ++tally->answered_after_garbage;
                break;
            }
        }
        ::close(fd);
    }
    return 0;
}

// Datagrams no server should answer with anything but an error or silence: short ones,
// random ones, calls cut short, of another RPC version, replies, credentials longer than
// the datagram, and echo calls whose byte count is far beyond the data.
Bytes malformed_datagram(int i, std::mt19937 &random) {
    Bytes call = echo_call(static_cast<uint32_t>(i), 64);
    switch (i % 7) {
    case 0:
        return Bytes(random() % 16, 0xEE);
    case 1: {
        Bytes bytes(random() % 200);
        for (auto &b : bytes)
            b = static_cast<uint8_t>(random());
        return bytes;
    }
    case 2:
        return Bytes(call.begin(), call.begin() + static_cast<long>(random() % call.size()));
    case 3:
        return cat({unit(static_cast<uint32_t>(i)), unit(0), unit(3),
                    Bytes(call.begin() + 12, call.end())});
    case 4:
        return cat({unit(static_cast<uint32_t>(i)), unit(1), unit(0), Bytes(24, 0)});
    case 5:
        return cat({Bytes(call.begin(), call.begin() + 24), unit(1), unit(0xFFFFFFF0u)});
    default:
        return call_message(i, kLoadProgram, kLoadVersion, kLoadEcho,
                            cat({unit(1), unit(60000), Bytes(16, 0x41)}));
    }
}

int datagram_flood(uint16_t udp_port, int count, FaultTally *tally) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(udp_port);
    std::mt19937 random(13);
    for (int i = 0; keep_injecting(i, count, tally); ++i) {
        Bytes datagram = malformed_datagram(i, random);
        if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to) >= 0)
            ++tally->datagrams;
        if (i % 200 == 199)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    return 0;
}

// Connections that never send a byte, open until the load is over.
int silent_connections(uint16_t tcp_port, int count, FaultTally *tally) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = connected_socket(tcp_port);
        if (fd >= 0) {
            fds.push_back(fd);
            ++tally->silent_connections;
        }
    }
    long long deadline = steady_ms() + 120000;
    while (!tally->load_over && steady_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int fd : fds)
        ::close(fd);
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

    std::vector<pid_t> injectors = {
        spawn([&] { return killed_clients(server_, 20, faults); }),
        spawn([&] { return dropped_connections(server_.tcp_port, 60, faults); }),
        spawn([&] { return garbage_records(server_.tcp_port, 10, 20, faults); }),
        spawn([&] { return datagram_flood(server_.udp_port, 5000, faults); }),
        spawn([&] { return silent_connections(server_.tcp_port, 20, faults); }),
    };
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
    std::printf("faults: %ld clients killed, %ld connections dropped in a header, %ld in a "
                "body, %ld reset, %ld garbage records on %ld connections (%ld good calls answered "
                "after them), "
                "%ld malformed datagrams, %ld silent connections\n",
                faults->killed_clients.load(), faults->dropped_in_header.load(),
                faults->dropped_in_body.load(), faults->reset_connections.load(),
                faults->garbage_records.load(), faults->garbage_connections.load(),
                faults->answered_after_garbage.load(), faults->datagrams.load(),
                faults->silent_connections.load());
}

} // namespace
