// Client handles on several threads at once, over real sockets in a network namespace of
// the test's own: each thread makes its own UDP or TCP client through the port mapper,
// fails a creation of its own, and makes its calls, some with a UNIX credential of its
// own. Every call must come back with its own result and every failed creation with its
// own reason. The test command also runs this test alone in a ThreadSanitizer build, which
// reports any state two of these threads touch without order.
//
// The peers here (a port mapper, a UDP and a TCP service) are plain host sockets in a
// thread of their own, so that only the library's client side runs on several threads.
#include <corvus/corvus.h>

#include "tests/support/hex.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_namespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::test {
namespace {

constexpr uint32_t kProgram = 0x20000321;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kUnregistered = kProgram + 1;
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 200;
// Every wait of the peer is bounded; the whole test ends within it in any case.
constexpr auto kPeerLifetime = std::chrono::seconds(60);

uint32_t load(const uint8_t *p) {
    uint32_t raw;
    std::memcpy(&raw, p, 4);
    return ntohl(raw);
}

void store(Bytes &bytes, uint32_t value) {
    Bytes u = unit(value);
    bytes.insert(bytes.end(), u.begin(), u.end());
}

// A call's procedure and its first three argument units (0 where there are fewer),
// found past the credential and verifier whatever their sizes. Nothing when it is no
// whole call.
struct Call {
    uint32_t xid, program, procedure;
    uint32_t arguments[3];
};
std::optional<Call> parse_call(const uint8_t *bytes, size_t size) {
    size_t at = 24;
    for (int i = 0; i < 2; ++i) {
        if (size < at + 8)
            return std::nullopt;
        at += 8 + ((load(bytes + at + 4) + 3u) & ~3u);
    }
    if (size < at)
        return std::nullopt;
    Call call = {load(bytes), load(bytes + 12), load(bytes + 20), {0, 0, 0}};
    for (size_t i = 0; i < 3 && size >= at + 4 * (i + 1); ++i)
        call.arguments[i] = load(bytes + at + 4 * i);
    return call;
}

Bytes success(uint32_t xid, uint32_t result) {
    Bytes reply;
    for (uint32_t unit : {xid, 1u, 0u, 0u, 0u, 0u, result})
        store(reply, unit);
    return reply;
}

// The port mapper on 127.0.0.1:111 and the program's UDP and TCP services. The services
// add the procedure number to their argument.
class Peers {
  public:
    Peers()
        : port_mapper_(bound_socket(SOCK_DGRAM, 111)), udp_(bound_socket(SOCK_DGRAM, 0)),
          tcp_(listening_socket()) {
        if (!ready())
            return;
        threads_.emplace_back([this] { serve_datagrams(); });
        threads_.emplace_back([this] { accept_connections(); });
    }
    ~Peers() {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
        for (int fd : {port_mapper_, udp_, tcp_})
            if (fd >= 0)
                ::close(fd);
    }

    bool ready() const { return port_mapper_ >= 0 && udp_ >= 0 && tcp_ >= 0; }

  private:
    bool running() const { return !stop_ && std::chrono::steady_clock::now() < end_; }

    // The port mapper's GETPORT carries program, version and protocol.
    uint32_t answer(const Call &call) {
        if (call.program != 100000)
            return call.arguments[0] + call.procedure;
        if (call.arguments[0] != kProgram)
            return 0; // not registered
        return port_of(call.arguments[2] == IPPROTO_TCP ? tcp_ : udp_);
    }

    void serve_datagrams() {
        while (running()) {
            pollfd fds[2] = {{port_mapper_, POLLIN, 0}, {udp_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0)
                continue;
            for (const pollfd &fd : fds) {
                if (!(fd.revents & POLLIN))
                    continue;
                uint8_t buffer[1500];
                sockaddr_in from{};
                socklen_t from_length = sizeof from;
                ssize_t n = ::recvfrom(fd.fd, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr *>(&from), &from_length);
                std::optional<Call> call = n > 0 ? parse_call(buffer, n) : std::nullopt;
                if (!call)
                    continue;
                Bytes reply = success(call->xid, answer(*call));
                ::sendto(fd.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                         from_length);
            }
        }
    }

    void accept_connections() {
        while (running()) {
            pollfd fd = {tcp_, POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0)
                continue;
            int connection = ::accept(tcp_, nullptr, nullptr);
            if (connection >= 0)
                threads_connections_.emplace_back(
                    [this, connection] { serve_records(connection); });
        }
        for (std::thread &t : threads_connections_)
            t.join();
    }

    void serve_records(int fd) {
        Bytes call_bytes;
        while (running() && receive_record(fd, &call_bytes, 10000)) {
            std::optional<Call> call = parse_call(call_bytes.data(), call_bytes.size());
            if (!call)
                break;
            Bytes reply = success(call->xid, answer(*call));
            Bytes framed;
            store(framed, 0x80000000u | static_cast<uint32_t>(reply.size()));
            framed.insert(framed.end(), reply.begin(), reply.end());
            if (!send_all(fd, framed))
                break;
        }
        ::close(fd);
    }

    int port_mapper_, udp_, tcp_;
    std::atomic<bool> stop_{false};
    const std::chrono::steady_clock::time_point end_ =
        std::chrono::steady_clock::now() + kPeerLifetime;
    std::vector<std::thread> threads_;
    std::vector<std::thread> threads_connections_; // only accept_connections touches it
};

struct Tally {
    int right = 0;
    std::vector<std::string> wrong;
};

// One thread's work: a failed creation whose reason must be this thread's, then a
// client of its own and its calls.
void client_thread(int index, Tally *tally) {
    const bool tcp = index % 2 == 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int16_t socket = ANY_SOCKET;
    auto make = [&](uint32_t program) {
        socket = ANY_SOCKET;
        address.sin_port = 0;
        return tcp ? clnttcp_create(&address, program, kVersion, &socket, 0, 0)
                   : clntudp_create(&address, program, kVersion, {1, 0}, &socket);
    };
    rpc_cerr = {};
    if (make(kUnregistered) != nullptr || rpc_cerr.status != RPC_PROG_NOT_REGISTERED)
        tally->wrong.push_back("a creation for a program not registered: status " +
                               std::to_string(rpc_cerr.status));
    rpc_client *client = make(kProgram);
    if (client == nullptr) {
        tally->wrong.push_back("no client: status " + std::to_string(rpc_cerr.status));
        return;
    }
    rpc_auth *unix_auth = nullptr;
    if (index % 4 >= 2)
        client->auth = unix_auth = authunix_create_default();
    for (int k = 0; k < kCallsPerThread; ++k) {
        uint32_t procedure = 1 + static_cast<uint32_t>(k % 3);
        uint32_t argument = static_cast<uint32_t>(index) * 100000u + static_cast<uint32_t>(k);
        uint32_t result = 0;
        rpc_status status = client->ops->call(client, procedure, XDR_FILTER(xdr_u_long), &argument,
                                              XDR_FILTER(xdr_u_long), &result, {10, 0});
        if (status == RPC_SUCCESS && result == argument + procedure)
            ++tally->right;
        else
            tally->wrong.push_back("call " + std::to_string(k) + ": status " +
                                   std::to_string(status) + ", result " + std::to_string(result));
    }
    client->ops->destroy(client);
    if (unix_auth != nullptr)
        unix_auth->ops->destroy(unix_auth);
    ::close(socket);
}

TEST(ClientsOnThreads, DistinctHandlesOnDistinctThreadsEachGetTheirOwnResults) {
    if (!own_network_namespace())
        GTEST_SKIP() << "needs the private network namespace of the test command";
    Peers peers;
    ASSERT_TRUE(peers.ready()) << "port 111 could not be bound";
    std::vector<Tally> tallies(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(client_thread, i, &tallies[i]);
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(tallies[i].right, kCallsPerThread) << "thread " << i;
        for (const std::string &what : tallies[i].wrong)
            ADD_FAILURE() << "thread " << i << ": " << what;
    }
}

} // namespace
} // namespace corvus::test

// The first arrays of the process, on eight threads at once: each thread's first
// xdr_vector may be the one that chooses the kernels, and every one must move its own
// elements. Under ThreadSanitizer, the choice must be made without a race.
TEST(ArraysOnThreads, TheFirstRunsChooseTheKernelsWithoutARace) {
    constexpr int kThreads = 8;
    constexpr uint16_t kCount = 1000;
    std::atomic<int> ready{0};
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<int32_t> values(kCount), decoded(kCount);
            for (uint16_t i = 0; i < kCount; ++i)
                values[i] = t * 100000 + i;
            std::vector<char> wire(4 * kCount);
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            xdr_stream s;
            xdrmem_create(&s, wire.data(), static_cast<uint16_t>(wire.size()), XDR_DIR_ENCODE);
            bool ok = xdr_vector(&s, reinterpret_cast<char *>(values.data()), kCount, 4,
                                 XDR_FILTER(xdr_long));
            ok = ok && static_cast<uint8_t>(wire[3]) == static_cast<uint8_t>(t * 100000);
            xdrmem_create(&s, wire.data(), static_cast<uint16_t>(wire.size()), XDR_DIR_DECODE);
            ok = ok && xdr_vector(&s, reinterpret_cast<char *>(decoded.data()), kCount, 4,
                                  XDR_FILTER(xdr_long));
            if (ok && decoded == values)
                right.fetch_add(1);
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(right.load(), kThreads);
}
