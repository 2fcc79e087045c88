// Many calls through one client and one server process: neither heap may grow with the
// calls made, and both come back to where they started when the client is gone. The
// server's heap is read through its statistics procedure, the client's through the
// counting platform table.
#include "tests/support/counting_platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/load_server.h"
#include "tests/support/private_namespace.h"
#include "tests/support/processes.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>

#include <unistd.h>

using namespace corvus::test;

namespace {

// Half the calls over UDP, half over TCP (a few seconds each, in the sanitizer build too).
constexpr int kCalls = 100000;
constexpr int kCheckEvery = 10000;

struct Carrier {
    const char *name;
    bool tcp;
};

void PrintTo(const Carrier &carrier, std::ostream *out) {
    *out << carrier.name;
}

class HeapUnderCalls : public ::testing::TestWithParam<Carrier> {
  protected:
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "needs the private network namespace of the test command";
        ASSERT_TRUE(server_.start());
    }

    rpc_client *connect(int16_t *socket) {
        bool tcp = GetParam().tcp;
        return load_client(tcp, loopback(tcp ? server_.tcp_port : server_.udp_port), socket);
    }

    LoadServer server_;
};

TEST_P(HeapUnderCalls, StaysWhereItStarted) {
    CountingPlatform counting;
    ServerStats server_at_start{};
    ASSERT_TRUE(server_stats(server_.udp_port, &server_at_start));
    long client_at_start = CountingPlatform::live_allocations();
    int16_t socket = ANY_SOCKET;
    rpc_client *client = connect(&socket);
    ASSERT_NE(client, nullptr);

    // The first call makes what the server keeps for a connection.
    ASSERT_TRUE(echo_is_right(client, 0, {}, {20, 0}));
    ServerStats server_with_client{};
    ASSERT_TRUE(server_stats(server_.udp_port, &server_with_client));
    long client_with_handle = CountingPlatform::live_allocations();
    long long started = steady_ms();
    int right = 1;
    for (int call = 1; call < kCalls / 2; ++call) {
        auto tag = static_cast<uint32_t>(call);
        std::vector<char> bytes(static_cast<size_t>(call % 1024), static_cast<char>(call));
        if (echo_is_right(client, tag, bytes, {20, 0}))
            ++right;
        if (call % kCheckEvery != 0)
            continue;
        ServerStats now{};
        ASSERT_TRUE(server_stats(server_.udp_port, &now));
        ASSERT_EQ(now.live_allocations, server_with_client.live_allocations) << "call " << call;
        ASSERT_EQ(CountingPlatform::live_allocations(), client_with_handle) << "call " << call;
    }
    long long elapsed_ms = steady_ms() - started;
    EXPECT_EQ(right, kCalls / 2);
    client->ops->destroy(client);
    ::close(socket);

    EXPECT_EQ(CountingPlatform::live_allocations(), client_at_start);
    ServerStats at_end{};
    EXPECT_TRUE(server_returns_to(server_.udp_port, server_at_start, 10000, &at_end))
        << "heap " << server_at_start.live_allocations << " -> " << at_end.live_allocations;
    std::printf("memory over %s: %d calls in %lld ms; client heap %ld blocks with its handle, "
                "server heap %d blocks, %d while connected\n",
                GetParam().name, kCalls / 2, elapsed_ms, client_with_handle - client_at_start,
                server_at_start.live_allocations, server_with_client.live_allocations);
}

INSTANTIATE_TEST_SUITE_P(OneClientOneServer, HeapUnderCalls,
                         ::testing::Values(Carrier{"Udp", false}, Carrier{"Tcp", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
