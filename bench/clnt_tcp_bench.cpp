// TCP calls over the loopback interface, against an answering thread on the other end of
// the connection: one call and its reply, and a batch of calls sent together with the
// one call that flushes them. Runs only in the private network namespace:
// scripts/in_netns.sh build/default/bench/corvus_bench
#include <corvus/corvus.h>

#include "tests/support/private_namespace.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t kAnswered = 1; // calls of this procedure get a reply
constexpr uint32_t kBatched = 2;  // calls of this one are only taken in

uint32_t unit_at(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Accepts one connection and answers every record of procedure kAnswered with an
// accepted SUCCESS reply whose result is the call's first argument unit. Records are
// taken as one fragment each, as the client sends them.
class RecordPeer {
  public:
    RecordPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        address_ = address;
        thread_ = std::thread([this] { run(); });
    }
    ~RecordPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    sockaddr_in address() const { return address_; }

  private:
    void run() {
        int connection = -1;
        std::vector<unsigned char> input;
        while (!stop_) {
            pollfd fd = {connection < 0 ? listener_ : connection, POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0)
                continue;
            if (connection < 0) {
                connection = ::accept(listener_, nullptr, nullptr);
                continue;
            }
            unsigned char buffer[65536];
            ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            input.insert(input.end(), buffer, buffer + n);
            answer_whole_records(connection, input);
        }
        if (connection >= 0)
            ::close(connection);
    }

    static void answer_whole_records(int connection, std::vector<unsigned char> &input) {
        std::vector<unsigned char> replies;
        size_t at = 0;
        while (input.size() - at >= 4) {
            size_t length = unit_at(&input[at]) & 0x7FFFFFFFu;
            if (input.size() - at - 4 < length)
                break;
            const unsigned char *call = &input[at + 4];
            if (length >= 44 && unit_at(call + 20) == kAnswered) {
                unsigned char reply[32] = {0x80, 0, 0, 28};
                std::memcpy(reply + 4, call, 4);
                reply[11] = 1; // REPLY; MSG_ACCEPTED, AUTH_NULL, SUCCESS are 0
                std::memcpy(reply + 28, call + 40, 4);
                replies.insert(replies.end(), reply, reply + sizeof reply);
            }
            at += 4 + length;
        }
        input.erase(input.begin(), input.begin() + static_cast<long>(at));
        if (!replies.empty())
            ::send(connection, replies.data(), replies.size(), MSG_NOSIGNAL);
    }

    int listener_;
    sockaddr_in address_{};
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

rpc_status answered_call(rpc_client *client, uint32_t argument) {
    uint32_t result = 0;
    rpc_status status = client->ops->call(client, kAnswered, XDR_FILTER(xdr_u_long), &argument,
                                          XDR_FILTER(xdr_u_long), &result, {5, 0});
    if (status == RPC_SUCCESS && result != argument)
        return RPC_CANT_DECODE_RESULTS;
    return status;
}

void run_tcp_benchmark(benchmark::State &state, int batched_per_call) {
    if (!corvus::test::in_private_namespace()) {
        state.SkipWithError("runs only inside a private network namespace");
        return;
    }
    RecordPeer peer;
    sockaddr_in address = peer.address();
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clnttcp_create(&address, 0x20000099, 1, &socket, 0, 0);
    uint32_t argument = 7;
    for (auto _ : state) {
        bool failed = false;
        for (int i = 0; i < batched_per_call && !failed; ++i)
            failed = client->ops->call(client, kBatched, XDR_FILTER(xdr_u_long), &argument, nullptr,
                                       nullptr, {0, 0}) != RPC_SUCCESS;
        if (failed || answered_call(client, argument) != RPC_SUCCESS) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (batched_per_call + 1));
    client->ops->destroy(client);
    ::close(socket);
}

void BM_TcpCallOverLoopback(benchmark::State &state) {
    run_tcp_benchmark(state, 0);
}
BENCHMARK(BM_TcpCallOverLoopback)->UseRealTime();

// Items are calls: the batch and the call that flushes it. 50 calls of 48 bytes fit the
// 4000-byte send area and leave in one write; 100 take two, and the second waits for the
// peer's acknowledgement of the first (the socket keeps its default small-segment delay).
void BM_TcpBatchedCallsOverLoopback(benchmark::State &state) {
    run_tcp_benchmark(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_TcpBatchedCallsOverLoopback)->Arg(49)->Arg(99)->UseRealTime();

} // namespace
