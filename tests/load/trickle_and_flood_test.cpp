// A kept TCP client of a real svc_run server in the test's private namespace, calling all
// along while 300 connections trickle a byte a second into records they never finish and,
// once their records are 3 s old, an accept flood of empty connections fills the server
// beyond its bound (a limit of 512 descriptors: some 430 connections). Room is made from
// the trickling ones, whose records are incomplete the longest; the kept client, which
// completed a call a moment ago, loses none of its calls. The attackers come from another
// address, where the source that holds the most connections gives way, and from the
// client's own address, where the order among its connections alone decides.
#include "tests/support/load_server.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_namespace.h"
#include "tests/support/processes.h"
#include "tests/support/rpc_records.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace corvus::test;

namespace {

using std::chrono::milliseconds;

constexpr int kTricklers = 300;
constexpr int kFloodPerSecond = 150;
constexpr long kFloodStartsMs = 3200;
constexpr long kFloodEndsMs = 5200;

int connect_from(const char *source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct AttackCase {
    const char *name;
    const char *attacker;
};

void PrintTo(const AttackCase &c, std::ostream *out) {
    *out << c.name;
}

class TrickleAndFlood : public ::testing::TestWithParam<AttackCase> {
  protected:
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "needs the private network namespace of the test command";
        if (!allow_own_descriptors(2048))
            GTEST_SKIP() << "the test needs 2048 descriptors of its own";
        server_.descriptor_limit = 512;
        ASSERT_TRUE(server_.start());
    }
    LoadServer server_;
};

TEST_P(TrickleAndFlood, KeptClientLosesNoCall) {
    const char *attacker = GetParam().attacker;
    uint16_t port = server_.tcp_port;
    long long start = steady_ms();
    auto elapsed = [start] { return static_cast<long>(steady_ms() - start); };

    // The kept client: one connection, a call every 20 ms until the attack is over.
    std::atomic<int> calls{0}, failures{0};
    std::thread kept([&] {
        int16_t socket = ANY_SOCKET;
        rpc_client *client = load_client(true, loopback(port), &socket);
        if (!client) {
            failures = 1;
            return;
        }
        while (elapsed() < kFloodEndsMs + 1000) {
            rpc_status status = client->ops->call(client, kLoadNull, XDR_FILTER(xdr_void), nullptr,
                                                  XDR_FILTER(xdr_void), nullptr, {5, 0});
            ++calls;
            if (status != RPC_SUCCESS)
                ++failures;
            std::this_thread::sleep_for(milliseconds(20));
        }
        client->ops->destroy(client);
        ::close(socket);
    });

    // The tricklers: the first byte of a record at once, then one a second.
    Bytes call = record(echo_call(0x99, 40));
    std::vector<int> tricklers;
    for (int i = 0; i < kTricklers; ++i)
        if (int fd = connect_from(attacker, port); fd >= 0)
            tricklers.push_back(fd);
    std::vector<int> flood;
    for (size_t sent = 0; elapsed() < kFloodEndsMs;) {
        if (elapsed() / 1000 >= static_cast<long>(sent) && sent + 1 < call.size()) {
            for (int fd : tricklers)
                ::send(fd, &call[sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ++sent;
        }
        long due = (elapsed() - kFloodStartsMs) * kFloodPerSecond / 1000;
        while (elapsed() >= kFloodStartsMs && static_cast<long>(flood.size()) < due)
            if (int fd = connect_from(attacker, port); fd >= 0)
                flood.push_back(fd);
            else
                break;
        std::this_thread::sleep_for(milliseconds(5));
    }
    kept.join();

    int closed = 0;
    for (int fd : tricklers)
        closed += closed_by_peer(fd) ? 1 : 0;
    for (int fd : tricklers)
        ::close(fd);
    for (int fd : flood)
        ::close(fd);
    EXPECT_EQ(failures, 0) << "of " << calls << " calls";
    EXPECT_GE(calls, 100);
    EXPECT_GE(flood.size(), 250u);
    EXPECT_GE(closed, 100) << "the trickling connections made the room";
    EXPECT_TRUE(server_.alive());
}

INSTANTIATE_TEST_SUITE_P(Load, TrickleAndFlood,
                         ::testing::Values(AttackCase{"FromAnotherAddress", "127.0.0.2"},
                                           AttackCase{"FromTheClientsOwnAddress", "127.0.0.1"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
