// Hostile and careless peers against a real svc_run server in the test's private
// namespace, run under a descriptor limit of 64: a scanner's line of text, half a record,
// a trickle, a caller that pipelines calls and never reads, more idle connections than
// the server has descriptors, and connections reset before they are accepted. While each
// goes on, fresh UDP and TCP calls are answered within a fraction of a second; afterwards
// the server's descriptors, heap and transports are back where they started.
#include "tests/support/load_server.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_namespace.h"
#include "tests/support/processes.h"
#include "tests/support/rpc_records.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace corvus::test;

namespace {

// Runs one parameterized test over a table of peers, each a name and a function that misbehaves
// toward the server's TCP port. The fixture starts the server and records its statistics and
// descriptor count before a peer touches it. The test then starts the peer, times fresh calls
// beside it, stops it and compares the server with that record. A peer_state links table and test:
// sockets and a worker thread put there by the peer are stopped, joined and closed by the test.
constexpr long kAnsweredWithinMs = 500;

// The descriptors a process holds open.
int open_descriptors(pid_t pid) {
    // Linux lists one entry here per open descriptor. The descriptor opendir itself takes belongs
    // to the test process, so it does not inflate the count for a separate server process.
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count;
}

// What a peer leaves open while the calls beside it are timed; closed afterwards.
struct peer_state {
    std::vector<int> fds;
    std::thread worker;
    // Set by the test thread and polled by the worker between steps, hence atomic.
    std::atomic<bool> stop{false};
};

// start has to return soon, because the timed calls begin only after it; anything lasting runs on
// the state's worker.
struct HostilePeer {
    const char *name;
    std::function<void(uint16_t port, peer_state &)> start;
};

void PrintTo(const HostilePeer &peer, std::ostream *out) {
    *out << peer.name;
}

Bytes whole_call() {
    return record(echo_call(0x99, 40));
}

std::vector<HostilePeer> hostile_peers() {
    return {
        {"LineOfText",
         [](uint16_t port, peer_state &p) {
             int fd = connected_socket(port);
             send_all(fd, raw("GET / HTTP/1.0\r\n\r\n"));
             p.fds.push_back(fd);
         }},
        {"HalfARecord",
         [](uint16_t port, peer_state &p) {
             Bytes call = whole_call();
             int fd = connected_socket(port);
             // Cuts the record after 30 bytes and leaves the socket open, so the server sees
             // neither the rest nor an end of stream.
             send_all(fd, Bytes(call.begin(), call.begin() + 30));
             p.fds.push_back(fd);
         }},
        {"Trickle",
         [](uint16_t port, peer_state &p) {
             int fd = connected_socket(port);
             p.fds.push_back(fd);
             p.worker = std::thread([fd, &p] {
                 Bytes call = whole_call();
                 for (size_t i = 0; i < call.size() && !p.stop; ++i) {
                     send_all(fd, Bytes{call[i]});
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 }
             });
         }},
        {"PipelinesAndNeverReads",
         [](uint16_t port, peer_state &p) {
             int fd = ::socket(AF_INET, SOCK_STREAM, 0);
             // Set before connecting, since TCP settles its window scaling in the handshake. With
             // so little room and no reads, replies to the 4000-byte echoes soon back up on the
             // server's side.
             int small = 4096;
             ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
             sockaddr_in to = loopback(port);
             ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
             p.fds.push_back(fd);
             p.worker = std::thread([fd, &p] {
                 Bytes call = record(echo_call(0x98, 4000));
                 for (int i = 0; i < 3000 && !p.stop; ++i)
                     if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
             });
         }},
        {"MoreIdleConnectionsThanDescriptors",
         [](uint16_t port, peer_state &p) {
             // 100 connections against a limit of 64 descriptors, so the server cannot hold them
             // all at once.
             for (int i = 0; i < 100; ++i)
                 p.fds.push_back(connected_socket(port));
         }},
        {"ResetsBeforeAccept",
         [](uint16_t port, peer_state &p) {
             p.worker = std::thread([port, &p] {
                 for (int i = 0; i < 200 && !p.stop; ++i) {
                     int fd = connected_socket(port);
                     // Lingering on with a zero timeout makes close send a reset instead of an
                     // orderly shutdown.
                     linger reset{1, 0};
                     ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                     ::close(fd);
                 }
             });
         }},
    };
}

class HostilePeers : public ::testing::TestWithParam<HostilePeer> {
  protected:
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "needs the private network namespace of the test command";
        // Has to be set before start to apply to the server being launched.
        server_.descriptor_limit = 64;
        ASSERT_TRUE(server_.start());
        ASSERT_TRUE(server_stats(server_.udp_port, &at_start_));
        descriptors_at_start_ = open_descriptors(server_.pid);
    }
    LoadServer server_;
    ServerStats at_start_{};
    int descriptors_at_start_ = 0;
};

// One fresh call over UDP or TCP; how long it took, or -1 when it failed.
long timed_call(bool tcp, uint16_t port) {
    // Taken before the client is made, so a TCP call's time includes connecting.
    long long started = steady_ms();
    int16_t socket = ANY_SOCKET;
    rpc_client *client = load_client(tcp, loopback(port), &socket);
    if (!client)
        return -1;
    // The 5 s timeout is ten times the allowed 500 ms, so a slow answer is reported with its
    // measured time and not as a failed call.
    rpc_status status = client->ops->call(client, kLoadNull, XDR_FILTER(xdr_void), nullptr,
                                          XDR_FILTER(xdr_void), nullptr, {5, 0});
    client->ops->destroy(client);
    ::close(socket);
    return status == RPC_SUCCESS ? static_cast<long>(steady_ms() - started) : -1;
}

TEST_P(HostilePeers, HoldUpNoCallAndLeaveNothingBehind) {
    peer_state peer;
    GetParam().start(server_.tcp_port, peer);
    for (int i = 0; i < 10; ++i) {
        long udp = timed_call(false, server_.udp_port);
        long tcp = timed_call(true, server_.tcp_port);
        // Checked apart from the upper bound, because a failed call's -1 would pass as less than
        // 500. These are EXPECTs so that a failure still reaches the join below; destroying a
        // joinable std::thread terminates the process.
        EXPECT_GE(udp, 0) << "UDP call " << i;
        EXPECT_LT(udp, kAnsweredWithinMs) << "UDP call " << i;
        EXPECT_GE(tcp, 0) << "TCP call " << i;
        EXPECT_LT(tcp, kAnsweredWithinMs) << "TCP call " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(server_.alive());
    // Stop, join, then close: a worker still sending after the close could write to a reused
    // descriptor number.
    peer.stop = true;
    if (peer.worker.joinable())
        peer.worker.join();
    for (int fd : peer.fds)
        if (fd >= 0)
            ::close(fd);
    ServerStats now{};
    EXPECT_TRUE(server_returns_to(server_.udp_port, at_start_, 10000, &now))
        << "heap " << at_start_.live_allocations << " -> " << now.live_allocations
        << ", transports " << at_start_.registered << " -> " << now.registered;
    // Read after the wait above, which gives the server time to drop the connections just closed.
    EXPECT_EQ(open_descriptors(server_.pid), descriptors_at_start_);
}

// The peer's name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(AgainstSvcRun, HostilePeers, ::testing::ValuesIn(hostile_peers()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
