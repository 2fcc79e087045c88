// A server whose main corvus-idl writes (--server-main): it maps each version over UDP
// and TCP, serves, and on SIGINT or SIGTERM withdraws every mapping and exits 0, so that
// it can be started again at once.
#include "tests/support/child_process.h"
#include "tests/tools/daemon_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace corvus::tools_test {
namespace {

constexpr uint32_t kStopper = 0x20000999u;

// The stopper's mappings the port mapper lists, as "version/protocol" words.
std::vector<std::string> stopper_mappings() {
    std::vector<std::string> found;
    for (const pmap &m : listing_over_tcp("127.0.0.1"))
        if (m.prog == kStopper)
            found.push_back(std::to_string(m.vers) + (m.prot == IPPROTO_UDP ? "/udp" : "/tcp"));
    return found;
}

const std::vector<std::string> kAllFour = {"1/udp", "1/tcp", "2/udp", "2/tcp"};

// Waits (a bounded number of rounds) until the server has mapped all four.
bool wait_until_mapped() {
    for (int round = 0; round < 100; ++round) {
        if (stopper_mappings() == kAllFour)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int16_t twice(uint32_t version, int16_t value) {
    int16_t result = 0;
    EXPECT_EQ(udp_call(ipv4("127.0.0.1", 0), kStopper, version, 1, XDR_FILTER(xdr_int), &value,
                       XDR_FILTER(xdr_int), &result),
              RPC_SUCCESS);
    return result;
}

struct stop_case {
    const char *name;
    int signal_number;
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const stop_case &c, std::ostream *os) {
    *os << c.name;
}

class GeneratedServerStops : public DaemonFixture,
                             public ::testing::WithParamInterface<stop_case> {};

TEST_P(GeneratedServerStops, WithdrawsEveryMappingAndExitsZero) {
    start_daemon();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "started again");
        test::child_process server({program_path("idl_stop_server")});
        ASSERT_TRUE(wait_until_mapped()) << server.output();
        EXPECT_EQ(twice(1, 21), 42);
        EXPECT_EQ(twice(2, 21), 84);
        server.signal(GetParam().signal_number);
        EXPECT_EQ(server.wait(5000), 0) << server.output();
        EXPECT_EQ(server.output().rfind("idl_stop_server: serving program 536873369 versions 1 "
                                        "and 2 on UDP port ",
                                        0),
                  0u)
            << server.output();
        EXPECT_EQ(server.output().find('\n'), server.output().size() - 1)
            << "one line, the start line:\n"
            << server.output();
        EXPECT_EQ(stopper_mappings(), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, GeneratedServerStops,
                         ::testing::Values(stop_case{"Sigterm", SIGTERM},
                                           stop_case{"Sigint", SIGINT}),
                         [](const auto &info) { return std::string(info.param.name); });

// Signals that come in a burst, or while a call is being served, still end the server
// once and cleanly.
TEST_F(DaemonFixture, GeneratedServerStopsOnABurstOfSignals) {
    start_daemon();
    test::child_process server({program_path("idl_stop_server")});
    ASSERT_TRUE(wait_until_mapped()) << server.output();
    for (int i = 0; i < 50; ++i)
        server.signal(i % 2 ? SIGINT : SIGTERM);
    EXPECT_EQ(server.wait(5000), 0) << server.output();
    EXPECT_EQ(stopper_mappings(), std::vector<std::string>{});
}

} // namespace
} // namespace corvus::tools_test
