// How a server starts, for the example kv_server and for a server whose main corvus-idl
// writes (--server-main), which share the generated NAME_start_serving: the command line,
// the one line printed once serving, a second server refused while the first answers, a
// stale mapping replaced, and the words when no port mapper answers.
#include "tests/support/child_process.h"
#include "tests/tools/daemon_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace corvus::tools_test {
namespace {

using test::child_process;
using test::run_program;
using test::run_result;

struct server_kind {
    const char *name; // the program, and the name its messages begin with
    uint32_t program;
    std::vector<uint32_t> versions;
    const char *served; // the versions as the start line says them
    const char *usage;  // its usage line
};

void PrintTo(const server_kind &kind, std::ostream *os) {
    *os << kind.name;
}

const server_kind kServers[] = {
    {"kv_server",
     536871169u,
     {1},
     "program 536871169 version 1",
     "usage: kv_server [--tls-cert F --tls-key F [--tls-ca F] [--tls-required]] [--help] "
     "[--version]\n"},
    {"idl_stop_server",
     0x20000999u,
     {1, 2},
     "program 536873369 versions 1 and 2",
     "usage: idl_stop_server [--help] [--version]\n"},
};

std::string test_name(const char *program) {
    std::string name;
    bool upper = true;
    for (const char *c = program; *c; ++c) {
        if (*c == '_') {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(*c - 'a' + 'A') : *c;
        upper = false;
    }
    return name;
}

std::string version_text() {
    return std::to_string(CORVUS_VERSION_MAJOR) + "." + std::to_string(CORVUS_VERSION_MINOR) + "." +
           std::to_string(CORVUS_VERSION_PATCH);
}

// ---- The command line ----

struct argument_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    // The whole output with NAME for the program's name, or (ending in "...") its start.
    std::string output;
};

struct server_argument_case {
    server_kind server;
    argument_case arguments;
};

void PrintTo(const server_argument_case &c, std::ostream *os) {
    *os << c.server.name << " " << c.arguments.name;
}

// NAME stands for the program's name, USAGE for its usage line.
std::string with_name(std::string text, const server_kind &server) {
    for (std::size_t at = text.find("USAGE"); at != std::string::npos; at = text.find("USAGE", at))
        text.replace(at, 5, server.usage);
    for (std::size_t at = text.find("NAME"); at != std::string::npos; at = text.find("NAME", at))
        text.replace(at, 4, server.name);
    return text;
}

void expect_output(const run_result &r, const std::string &expected) {
    const std::string ellipsis = "...";
    if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, ellipsis) == 0)
        EXPECT_EQ(r.output.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3))
            << r.output;
    else
        EXPECT_EQ(r.output, expected);
}

const argument_case kServerArguments[] = {
    {"Help", {"--help"}, 0, "USAGEServes ..."},
    {"Version", {"--version"}, 0, "NAME " + version_text() + "\n"},
    {"UnknownOption", {"--bogus"}, 2, "NAME: unknown argument '--bogus'\nUSAGE"},
    {"StrayArgument", {"serve"}, 2, "NAME: unknown argument 'serve'\nUSAGE"},
    {"HelpWithAnUnknownOption", {"--help", "-v"}, 2, "NAME: unknown argument '-v'\nUSAGE"},
};

// kv_server's TLS options: each mistake is a usage error, and a file that cannot be used
// fails the start (status 1) with the library's reason, before anything is registered.
const argument_case kKvServerTlsArguments[] = {
    {"TlsCertWithoutKey",
     {"--tls-cert", "c.pem"},
     2,
     "NAME: --tls-cert and --tls-key go together\nUSAGE"},
    {"TlsKeyWithoutCert",
     {"--tls-key", "k.pem"},
     2,
     "NAME: --tls-cert and --tls-key go together\nUSAGE"},
    {"TlsCaWithoutCert",
     {"--tls-ca", "ca.pem"},
     2,
     "NAME: --tls-ca needs --tls-cert and --tls-key\nUSAGE"},
    {"TlsRequiredWithoutCert",
     {"--tls-required"},
     2,
     "NAME: --tls-required needs --tls-cert and --tls-key\nUSAGE"},
    {"TlsCertWithoutItsFile",
     {"--tls-key", "k.pem", "--tls-cert"},
     2,
     "NAME: --tls-cert needs a file\nUSAGE"},
    {"TlsCaTwice",
     {"--tls-ca", "a.pem", "--tls-ca", "b.pem"},
     2,
     "NAME: --tls-ca given twice\nUSAGE"},
    {"TlsFilesThatAreNot",
     {"--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"},
     1,
     "NAME: cannot offer TLS: ..."},
};

std::vector<server_argument_case> server_argument_cases() {
    std::vector<server_argument_case> cases;
    for (const server_kind &server : kServers)
        for (const argument_case &arguments : kServerArguments)
            cases.push_back({server, arguments});
    for (const argument_case &arguments : kKvServerTlsArguments)
        cases.push_back({kServers[0], arguments});
    return cases;
}

class ServerArguments : public DaemonFixture,
                        public ::testing::WithParamInterface<server_argument_case> {};

// No port mapper runs: a server that went on to serve would fail to register, print
// that, and exit 1.
TEST_P(ServerArguments, HelpAndVersionExitZeroAndOthersAreUsageErrors) {
    const server_argument_case &c = GetParam();
    std::vector<std::string> argv = {program_path(c.server.name)};
    argv.insert(argv.end(), c.arguments.args.begin(), c.arguments.args.end());
    run_result r = run_program(argv, 10000);
    EXPECT_EQ(r.status, c.arguments.status) << r.output;
    expect_output(r, with_name(c.arguments.output, c.server));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerArguments, ::testing::ValuesIn(server_argument_cases()),
                         [](const auto &info) {
                             return test_name(info.param.server.name) +
                                    std::string(info.param.arguments.name);
                         });

struct example_argument_case {
    const char *program;
    argument_case arguments;
};

void PrintTo(const example_argument_case &c, std::ostream *os) {
    *os << c.program << " " << c.arguments.name;
}

// The example client, and kv_lossy, the example of the simulated network that takes an
// argument (a number of calls).
const std::string kKvClientUsage =
    "usage: kv_client udp|tcp|udp6|tcp6 [host]\n"
    "       kv_client tcp|tcp6 [host] --tls-ca F [--tls-cert F --tls-key F]\n";

const example_argument_case kExampleArguments[] = {
    {"kv_client", {"Help", {"--help"}, 0, kKvClientUsage + "Stores two entries ..."}},
    {"kv_client", {"Version", {"--version"}, 0, "kv_client " + version_text() + "\n"}},
    {"kv_client", {"NoArguments", {}, 2, kKvClientUsage}},
    {"kv_client", {"UnknownPath", {"sctp"}, 2, kKvClientUsage}},
    {"kv_client", {"TooMany", {"udp", "127.0.0.1", "more"}, 2, kKvClientUsage}},
    {"kv_client", {"VersionWithMore", {"--version", "udp"}, 2, kKvClientUsage}},
    {"kv_client",
     {"UnknownHost",
      {"udp", "no.such.host.invalid"},
      1,
      "kv_client: unknown host 'no.such.host.invalid'\n"}},
    // The TLS options: each mistake is a usage error, and none makes a call.
    {"kv_client",
     {"TlsOverUdp",
      {"udp", "--tls-ca", "ca.pem"},
      2,
      "kv_client: --tls-ca needs tcp or tcp6: TLS runs on TCP only\n" + kKvClientUsage}},
    {"kv_client",
     {"TlsCaWithoutItsFile",
      {"tcp", "--tls-ca"},
      2,
      "kv_client: --tls-ca needs a file\n" + kKvClientUsage}},
    {"kv_client",
     {"TlsCaTwice",
      {"tcp", "--tls-ca", "a.pem", "--tls-ca", "b.pem"},
      2,
      "kv_client: --tls-ca given twice\n" + kKvClientUsage}},
    {"kv_client",
     {"TlsCertWithoutKey",
      {"tcp", "--tls-ca", "ca.pem", "--tls-cert", "c.pem"},
      2,
      "kv_client: --tls-cert and --tls-key go together\n" + kKvClientUsage}},
    {"kv_client",
     {"TlsCertWithoutCa",
      {"tcp", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
      2,
      "kv_client: --tls-cert needs --tls-ca (the client's certificate is only sent over "
      "TLS)\n" +
          kKvClientUsage}},
    {"kv_client",
     {"TlsWithTooMany", {"tcp", "127.0.0.1", "more", "--tls-ca", "ca.pem"}, 2, kKvClientUsage}},
    // An IPv4 address is no host of an IPv6 netid.
    {"kv_client",
     {"Ipv4AddressForUdp6", {"udp6", "127.0.0.1"}, 1, "kv_client: unknown host '127.0.0.1'\n"}},
    {"kv_lossy", {"Help", {"--help"}, 0, "usage: kv_lossy [calls]\nStores and reads back ..."}},
    {"kv_lossy", {"Version", {"--version"}, 0, "kv_lossy " + version_text() + "\n"}},
    {"kv_lossy", {"ACount", {"3"}, 0, "kv_lossy: seed 20, 6 of 6 calls completed\n..."}},
    {"kv_lossy",
     {"NotANumber",
      {"--bogus"},
      2,
      "kv_lossy: '--bogus' is not a number of calls from 1 to 100000\nusage: kv_lossy [calls]\n"}},
    {"kv_lossy",
     {"Zero",
      {"0"},
      2,
      "kv_lossy: '0' is not a number of calls from 1 to 100000\nusage: kv_lossy [calls]\n"}},
    {"kv_lossy",
     {"TooMany",
      {"100001"},
      2,
      "kv_lossy: '100001' is not a number of calls from 1 to 100000\nusage: kv_lossy [calls]\n"}},
    {"kv_lossy", {"TwoArguments", {"1", "2"}, 2, "usage: kv_lossy [calls]\n"}},
};

class ExampleArguments : public DaemonFixture,
                         public ::testing::WithParamInterface<example_argument_case> {};

TEST_P(ExampleArguments, HelpAndVersionExitZeroAndUsageErrorsTwo) {
    const argument_case &c = GetParam().arguments;
    // kv_lossy's run is the one of its default seed.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "CORVUS_SIM_SEED",
                                     program_path(GetParam().program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    run_result r = run_program(argv, 10000);
    EXPECT_EQ(r.status, c.status) << r.output;
    expect_output(r, c.output);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExampleArguments, ::testing::ValuesIn(kExampleArguments),
                         [](const auto &info) {
                             return test_name(info.param.program) +
                                    std::string(info.param.arguments.name);
                         });

// ---- Starting ----

// The program's mappings in the port mapper's table: (version, protocol) to port.
using mappings = std::map<std::pair<uint32_t, uint32_t>, uint32_t>;

mappings mapped(uint32_t program) {
    mappings found;
    for (const pmap &m : listing_over_tcp("127.0.0.1"))
        if (m.prog == program)
            found[{m.vers, m.prot}] = m.port;
    return found;
}

// Every version mapped to one UDP and one TCP port, as one server maps them.
mappings mapped_to(const server_kind &kind, uint32_t udp_port, uint32_t tcp_port) {
    mappings expected;
    for (uint32_t version : kind.versions) {
        expected[{version, IPPROTO_UDP}] = udp_port;
        expected[{version, IPPROTO_TCP}] = tcp_port;
    }
    return expected;
}

rpc_status null_call(uint32_t program, uint32_t version) {
    return udp_call(ipv4("127.0.0.1", 0), program, version, 0, XDR_FILTER(xdr_void), nullptr,
                    XDR_FILTER(xdr_void), nullptr);
}

class ServerStart : public DaemonFixture, public ::testing::WithParamInterface<server_kind> {
  protected:
    const server_kind &kind() const { return GetParam(); }

    std::unique_ptr<child_process> start_server() {
        auto server =
            std::make_unique<child_process>(std::vector<std::string>{program_path(kind().name)});
        EXPECT_TRUE(server->wait_for_line(": serving program", 10000)) << server->output();
        if (serves_ipv6()) {
            EXPECT_TRUE(server->wait_for_line(": IPv6: ", 10000)) << server->output();
        }
        return server;
    }

    // kv_server serves udp6 and tcp6 beside udp and tcp, and says so in a second line.
    bool serves_ipv6() const { return kind().name == std::string("kv_server"); }

    // That line, as the output holds it, once checked that it names two ports, both
    // mapped; empty for the other servers.
    std::string ipv6_line(const std::string &output) const {
        if (!serves_ipv6())
            return "";
        static const std::regex line("kv_server: IPv6: serving on UDP port [0-9]+ and TCP port "
                                     "[0-9]+ \\(udp6 mapped, tcp6 mapped\\)\n");
        std::smatch found;
        return std::regex_search(output, found, line) ? found.str() : "(no IPv6 line)\n";
    }

    // The line a server prints once it serves at these ports.
    std::string start_line(uint32_t udp_port, uint32_t tcp_port) const {
        return std::string(kind().name) + ": serving " + kind().served + " on UDP port " +
               std::to_string(udp_port) + " and TCP port " + std::to_string(tcp_port) + "\n";
    }

    // The ports the server's start line names, checked against the port mapper's table.
    std::pair<uint32_t, uint32_t> served_ports(const std::string &output) {
        mappings now = mapped(kind().program);
        uint32_t udp = now[{kind().versions[0], IPPROTO_UDP}];
        uint32_t tcp = now[{kind().versions[0], IPPROTO_TCP}];
        EXPECT_EQ(now, mapped_to(kind(), udp, tcp));
        EXPECT_NE(output.find(start_line(udp, tcp)), std::string::npos) << output;
        return {udp, tcp};
    }

    void expect_every_version_answers() {
        for (uint32_t version : kind().versions)
            EXPECT_EQ(null_call(kind().program, version), RPC_SUCCESS) << "version " << version;
    }

    // What a server prints when it stops on SIGTERM, after what it printed before.
    std::string stop_words() const {
        return kind().name == std::string("kv_server") ? "kv_server: stopped\n" : "";
    }
};

TEST_P(ServerStart, PrintsOneLineNamingTheVersionsAndThePortsItMapped) {
    start_daemon();
    auto server = start_server();
    auto [udp, tcp] = served_ports(server->output());
    std::string started = start_line(udp, tcp) + ipv6_line(server->output());
    EXPECT_EQ(server->output(), started);
    expect_every_version_answers();
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->output(), started + stop_words());
    EXPECT_EQ(mapped(kind().program), mappings{});
}

// The second finds the first's mapping answered and leaves it alone: the first still
// serves every version where it did, and withdraws its mappings when it stops.
TEST_P(ServerStart, ASecondServerIsRefusedWhileTheFirstAnswers) {
    start_daemon();
    auto first = start_server();
    auto [udp, tcp] = served_ports(first->output());

    run_result second = run_program({program_path(kind().name)}, 20000);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.output, std::string(kind().name) + ": program " +
                                 std::to_string(kind().program) + " version " +
                                 std::to_string(kind().versions[0]) +
                                 " is already served on UDP port " + std::to_string(udp) +
                                 " (by another process); not starting\n");

    EXPECT_EQ(mapped(kind().program), mapped_to(kind(), udp, tcp));
    expect_every_version_answers();
    std::string started = start_line(udp, tcp) + ipv6_line(first->output());
    EXPECT_EQ(first->stop(), 0);
    EXPECT_EQ(first->output(), started + stop_words());
    EXPECT_EQ(mapped(kind().program), mappings{});
}

// A server killed with SIGKILL leaves its mappings behind, at ports where nothing listens
// any more: the next server says so, replaces them, and serves.
TEST_P(ServerStart, ReplacesTheMappingsOfAKilledServer) {
    start_daemon();
    auto killed = start_server();
    auto [old_udp, old_tcp] = served_ports(killed->output());
    killed->signal(SIGKILL);
    EXPECT_EQ(killed->wait(5000), 128 + SIGKILL);
    ASSERT_EQ(mapped(kind().program), mapped_to(kind(), old_udp, old_tcp));

    auto next = start_server();
    auto [udp, tcp] = served_ports(next->output());
    std::string expected;
    for (uint32_t version : kind().versions)
        expected += std::string(kind().name) + ": program " + std::to_string(kind().program) +
                    " version " + std::to_string(version) + " is mapped to UDP port " +
                    std::to_string(old_udp) + " and TCP port " + std::to_string(old_tcp) +
                    ", where nothing answers for it; replacing that stale mapping\n";
    EXPECT_EQ(next->output(), expected + start_line(udp, tcp) + ipv6_line(next->output()));
    expect_every_version_answers();
    EXPECT_EQ(next->stop(), 0);
}

// A server that still holds its ports but no longer answers (stopped with SIGSTOP here)
// is taken for gone once each call has waited 2 s: its mappings are replaced, and a
// version mapped to the same ports is not called again.
TEST_P(ServerStart, ReplacesAServerThatNoLongerAnswers) {
    start_daemon();
    auto stopped = start_server();
    auto [old_udp, old_tcp] = served_ports(stopped->output());
    stopped->signal(SIGSTOP);

    auto next = start_server();
    auto [udp, tcp] = served_ports(next->output());
    std::string expected;
    for (uint32_t version : kind().versions)
        expected += std::string(kind().name) + ": program " + std::to_string(kind().program) +
                    " version " + std::to_string(version) + " is mapped to UDP port " +
                    std::to_string(old_udp) + " and TCP port " + std::to_string(old_tcp) +
                    ", where nothing answers for it; replacing that stale mapping\n";
    EXPECT_EQ(next->output(), expected + start_line(udp, tcp) + ipv6_line(next->output()));
    expect_every_version_answers();
    // Stopped for good: let go on, it would withdraw the new server's mappings.
    stopped->signal(SIGKILL);
    EXPECT_EQ(stopped->wait(5000), 128 + SIGKILL);
    EXPECT_EQ(next->stop(), 0);
}

// A mapping to a port where another program answers now (here the port mapper's own,
// which knows no other program) is as stale as one to a port where nothing listens.
TEST_P(ServerStart, ReplacesAMappingToAPortWhereAnotherProgramAnswers) {
    start_daemon();
    ASSERT_TRUE(pmap_set(kind().program, kind().versions[0], IPPROTO_UDP, PMAP_PORT));
    auto server = start_server();
    auto [udp, tcp] = served_ports(server->output());
    EXPECT_EQ(server->output(), std::string(kind().name) + ": program " +
                                    std::to_string(kind().program) + " version " +
                                    std::to_string(kind().versions[0]) +
                                    " is mapped to UDP port 111, where nothing answers for it;"
                                    " replacing that stale mapping\n" +
                                    start_line(udp, tcp) + ipv6_line(server->output()));
    expect_every_version_answers();
    EXPECT_EQ(server->stop(), 0);
}

// The library's own words for the failed registration come first, unchanged; then the
// server's, which say what is missing and why.
TEST_P(ServerStart, WithoutAPortMapperSaysThatNoneAnswersAndWhy) {
    run_result r = run_program({program_path(kind().name)}, 20000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              std::string("Cannot register service: RPC_CANT_RECV; errno = RPC_CANTRECV\n") +
                  kind().name +
                  ": no port mapper answers on this machine (UDP port 111: Connection"
                  " refused); is corvus-portmapper running?\n");
}

// In a namespace of its own whose loopback is down the machine has no address to ask a
// port mapper at; the library then prints nothing of its own.
TEST_P(ServerStart, WithNoInterfaceUpSaysThatNoPortMapperCanBeReached) {
    if (::access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs unshare(1)";
    run_result r = run_program({"/usr/bin/unshare", "-n", program_path(kind().name)}, 20000);
    if (r.output.rfind("unshare:", 0) == 0)
        GTEST_SKIP() << r.output;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, std::string(kind().name) +
                            ": no network interface of this machine is up with an IPv4"
                            " address, so no port mapper can be reached\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerStart, ::testing::ValuesIn(kServers),
                         [](const auto &info) { return test_name(info.param.name); });

} // namespace
} // namespace corvus::tools_test
