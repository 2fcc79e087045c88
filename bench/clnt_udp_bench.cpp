// One UDP call and its reply over the loopback interface, against an answering thread
// that echoes the argument: the round trip a caller sees, kernel included. Runs only in
// the private network namespace: scripts/in_netns.sh build/default/bench/corvus_bench
#include <corvus/corvus.h>

#include "tests/support/private_namespace.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Answers every call with an accepted SUCCESS reply whose result is the call's first
// argument unit (the xid kept, an AUTH_NULL verifier).
class EchoPeer {
  public:
    EchoPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        address_ = address;
        thread_ = std::thread([this] { run(); });
    }
    ~EchoPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    sockaddr_in address() const { return address_; }

  private:
    void run() {
        unsigned char call[1500], reply[28] = {};
        while (!stop_) {
            pollfd fd = {fd_, POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            ssize_t n = ::recvfrom(fd_, call, sizeof call, 0, reinterpret_cast<sockaddr *>(&from),
                                   &from_length);
            if (n < 44)
                continue;
            std::memcpy(reply, call, 4);
            reply[7] = 1;                          // REPLY; MSG_ACCEPTED, AUTH_NULL, SUCCESS are 0
            std::memcpy(reply + 24, call + 40, 4); // the result
            ::sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), from_length);
        }
    }

    int fd_;
    sockaddr_in address_{};
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

void BM_UdpCallOverLoopback(benchmark::State &state) {
    if (!corvus::test::in_private_namespace()) {
        state.SkipWithError("runs only inside a private network namespace");
        return;
    }
    EchoPeer peer;
    sockaddr_in address = peer.address();
    int16_t socket = ANY_SOCKET;
    timeval wait = {5, 0};
    rpc_client *client = clntudp_create(&address, 0x20000099, 1, wait, &socket);
    uint32_t argument = 7, result = 0;
    for (auto _ : state) {
        rpc_status status = client->ops->call(client, 1, XDR_FILTER(xdr_u_long), &argument,
                                              XDR_FILTER(xdr_u_long), &result, {5, 0});
        if (status != RPC_SUCCESS || result != argument) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    client->ops->destroy(client);
    ::close(socket);
}
BENCHMARK(BM_UdpCallOverLoopback)->UseRealTime();

} // namespace
