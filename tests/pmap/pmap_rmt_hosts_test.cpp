// Indirect calls and broadcasts across real test hosts: three network namespaces on one
// bridge, made by the test inside its own namespace. Hosts 0 and 1 each run the port
// mapper daemon and a UDP server for the echo program, registered with it; host 2
// broadcasts and calls through them. Every child runs under the hosts' watchdog.
#include "lib/pmap/pmap_internal.h"
#include "tests/support/bridged_hosts.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_platform.h"
#include "tests/support/private_namespace.h"
#include "tests/support/server_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::test {
namespace {

constexpr int kServerHosts = 2;
constexpr int kCallerHost = 2;
constexpr int kStartupWaitMs = 15000;

std::string program_path(const char *name) {
    return std::string(CORVUS_BIN_DIR) + "/" + name;
}

// The port mapper daemon, with its first line (it says it serves) on the pipe.
int run_port_mapper(int ready_fd) {
    ::dup2(ready_fd, 1);
    ::dup2(ready_fd, 2);
    std::string path = program_path("corvus-portmapper");
    char *argv[] = {path.data(), nullptr};
    ::execv(argv[0], argv);
    return 127;
}

// ---- The echo server ------------------------------------------------------------------

// Registers the echo program over UDP with the host's port mapper, writes its port on
// the pipe and serves.
int run_echo_server(int ready_fd) {
    svc_transport *transport = svcudp_create(ANY_SOCKET);
    if (transport == nullptr)
        return 2;
    if (!svc_register(transport, kEchoProgram, kEchoVersion, echo_service, IPPROTO_UDP))
        return 3;
    std::string line = std::to_string(transport->port) + "\n";
    (void)!::write(ready_fd, line.data(), line.size());
    svc_run();
    return 1;
}

// The first line a child writes on its pipe, or "" when none comes in time.
std::string first_line(int fd, int timeout_ms) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry = {fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1)
            return "";
        char c[64];
        ssize_t n = ::read(fd, c, sizeof c);
        if (n <= 0)
            return "";
        line.append(c, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

// ---- What the broadcast heard ----------------------------------------------------------

struct Heard {
    std::string responder;
    uint16_t port;
    int32_t result;
};

std::vector<Heard> heard;

rpc_bool until_both_servers(void *results, sockaddr_in *responder) {
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &responder->sin_addr, text, sizeof text);
    heard.push_back({text, ntohs(responder->sin_port), *static_cast<int32_t *>(results)});
    std::set<std::string> responders;
    for (const Heard &h : heard)
        responders.insert(h.responder);
    return responders.size() == kServerHosts;
}

class AcrossHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        heard.clear();
        if (!in_private_namespace())
            GTEST_SKIP() << "needs the private network namespace of the test command";
        if (!own_network_namespace())
            GTEST_SKIP() << "cannot make a network namespace for the test";
        if (!hosts.create(3)) {
            if (hosts.namespaces_failed())
                GTEST_SKIP() << hosts.error();
            FAIL() << hosts.error();
        }
        for (int host = 0; host < kServerHosts; ++host) {
            std::string serving = start(host, run_port_mapper);
            ASSERT_NE(serving.find("serving"), std::string::npos) << "port mapper " << host;
            std::string port = start(host, run_echo_server);
            ASSERT_FALSE(port.empty()) << "echo server " << host;
            service_port[host] = static_cast<uint16_t>(std::stoi(port));
        }
    }

    void TearDown() override { hosts.stop_children(); }

    // Starts the routine in a child on the host and waits for its first line (the child
    // keeps the alarm and the death signal of spawn across an exec).
    std::string start(int host, int (*routine)(int ready_fd)) {
        int ready[2];
        if (::pipe(ready) != 0)
            return "";
        hosts.spawn(host, [&] { return routine(ready[1]); });
        ::close(ready[1]);
        std::string line = first_line(ready[0], kStartupWaitMs);
        ::close(ready[0]);
        return line;
    }

    bridged_hosts hosts;
    uint16_t service_port[kServerHosts] = {};
};

// The caller's host has one broadcast network: its link's. Loopback cannot broadcast.
TEST_F(AcrossHosts, CallersTableHoldsItsLinksBroadcastAddress) {
    std::vector<uint32_t> table;
    hosts.inside(kCallerHost, [&] {
        int16_t s = platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        uint32_t entries[MAX_BROADCAST_ADDRESSES];
        alignas(ifreq_record) char buffer[BROADCAST_MESSAGE_SIZE];
        uint16_t count = get_broadcast_addresses(entries, s, buffer);
        platform_soclose(s);
        table.assign(entries, entries + count);
    });
    EXPECT_EQ(table, std::vector<uint32_t>{ipv4(bridged_hosts::kBroadcastAddress).sin_addr.s_addr});
}

// Both servers answer the first pass; each answer carries the responder's own address and
// the echo program's port on that host.
TEST_F(AcrossHosts, BroadcastHearsBothServersWithTheirOwnAddressesAndPorts) {
    int32_t argument = 41, result = 0;
    rpc_status status = RPC_FAILED;
    auto started = std::chrono::steady_clock::now();
    hosts.inside(kCallerHost, [&] {
        status = clnt_broadcast(kEchoProgram, kEchoVersion, kAddOne, XDR_FILTER(xdr_long),
                                &argument, XDR_FILTER(xdr_long), &result, until_both_servers);
    });
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(status, RPC_SUCCESS);
    EXPECT_LT(took, std::chrono::seconds(4)); // within the first pass
    std::map<std::string, uint16_t> ports;
    for (const Heard &h : heard) {
        EXPECT_EQ(h.result, 42);
        ports[h.responder] = h.port;
    }
    EXPECT_EQ(ports, (std::map<std::string, uint16_t>{
                         {bridged_hosts::address(0), service_port[0]},
                         {bridged_hosts::address(1), service_port[1]},
                     }));
}

TEST_F(AcrossHosts, RemoteCallThroughOneHostsPortMapperReturnsResultsAndPort) {
    for (int host = 0; host < kServerHosts; ++host) {
        sockaddr_in server = ipv4(bridged_hosts::address(host).c_str());
        int32_t argument = 100 * host, result = 0;
        uint32_t port = 0;
        rpc_status status = RPC_FAILED;
        hosts.inside(kCallerHost, [&] {
            status =
                pmap_rmtcall(&server, kEchoProgram, kEchoVersion, kAddOne, XDR_FILTER(xdr_long),
                             &argument, XDR_FILTER(xdr_long), &result, {10, 0}, &port);
        });
        ASSERT_EQ(status, RPC_SUCCESS) << "host " << host;
        EXPECT_EQ(result, 100 * host + 1);
        EXPECT_EQ(port, service_port[host]);
        EXPECT_EQ(server.sin_port, 0);
    }
}

// ---- A server host with a second address ---------------------------------------------

// Beside host 0's own address on its link (198.18.0.11), set aside for tests too.
constexpr const char *kSecondAddress = "198.18.0.50";

// What the caller got from host 0 at its second address, and from a broadcast.
struct SecondAddressCalls {
    uint16_t getport = 0;
    rpc_status direct = RPC_FAILED;
    int32_t direct_result = 0;
    rpc_status indirect = RPC_FAILED;
    int32_t indirect_result = 0;
    uint32_t indirect_port = 0;
    rpc_status broadcast = RPC_FAILED;
};

class SecondAddress : public AcrossHosts {
  protected:
    void SetUp() override {
        AcrossHosts::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        bool added = false;
        hosts.inside(0, [&] {
            added = run_quietly(std::string("ip addr add ") + kSecondAddress + "/32 dev eth0");
        });
        ASSERT_TRUE(added) << "cannot add " << kSecondAddress << " to host 0";
    }

    // The echo program's own UDP transport, called straight at the second address.
    static rpc_status call_echo_directly(uint16_t port, int32_t argument, int32_t *result) {
        sockaddr_in server = ipv4(kSecondAddress, port);
        int16_t socket = ANY_SOCKET;
        rpc_client *client = clntudp_create(&server, kEchoProgram, kEchoVersion, {1, 0}, &socket);
        if (!client)
            return rpc_cerr.status;
        rpc_status status = client->ops->call(client, kAddOne, XDR_FILTER(xdr_long), &argument,
                                              XDR_FILTER(xdr_long), result, {4, 0});
        client->ops->destroy(client);
        ::close(socket);
        return status;
    }

    SecondAddressCalls calls_from_the_caller() {
        SecondAddressCalls c;
        hosts.inside(kCallerHost, [&] {
            sockaddr_in second = ipv4(kSecondAddress);
            c.getport = pmap_getport(&second, kEchoProgram, kEchoVersion, IPPROTO_UDP);
            c.direct = call_echo_directly(service_port[0], 41, &c.direct_result);
            int32_t argument = 7;
            c.indirect = pmap_rmtcall(&second, kEchoProgram, kEchoVersion, kAddOne,
                                      XDR_FILTER(xdr_long), &argument, XDR_FILTER(xdr_long),
                                      &c.indirect_result, {4, 0}, &c.indirect_port);
            int32_t broadcast_result = 0;
            c.broadcast =
                clnt_broadcast(kEchoProgram, kEchoVersion, kAddOne, XDR_FILTER(xdr_long), &argument,
                               XDR_FILTER(xdr_long), &broadcast_result, until_both_servers);
        });
        return c;
    }
};

// The caller takes replies only from the address it called. The echo server's transport
// and the port mapper daemon (GETPORT, CALLIT) answer from the second address, which
// the call reached, not from the host's own; a broadcast still hears host 0 from its own
// address, which is the one on the link the broadcast came in on.
TEST_F(SecondAddress, CallsToItAreAnsweredFromItAndABroadcastStillHearsEveryHost) {
    SecondAddressCalls c = calls_from_the_caller();
    EXPECT_EQ(c.getport, service_port[0]);
    EXPECT_EQ(c.direct, RPC_SUCCESS);
    EXPECT_EQ(c.direct_result, 42);
    EXPECT_EQ(c.indirect, RPC_SUCCESS);
    EXPECT_EQ(c.indirect_result, 8);
    EXPECT_EQ(c.indirect_port, service_port[0]);
    ASSERT_EQ(c.broadcast, RPC_SUCCESS);
    std::set<std::string> responders;
    for (const Heard &h : heard)
        responders.insert(h.responder);
    EXPECT_EQ(responders,
              (std::set<std::string>{bridged_hosts::address(0), bridged_hosts::address(1)}));
}

// One row of corvus-info's broadcast table: the address and the port, right-aligned.
std::string info_row(const std::string &address, uint16_t port) {
    char row[64];
    std::snprintf(row, sizeof row, "%15s  %5u\n", address.c_str(), static_cast<unsigned>(port));
    return row;
}

// corvus-info broadcast from the caller's host prints each server as it answers, with the
// echo program's port there. It would listen on for the rest of the 54 s (ending by
// itself); the test stops it once both have answered.
TEST_F(AcrossHosts, InfoBroadcastPrintsEachServerWithTheProgramsPortAsItAnswers) {
    std::unique_ptr<child_process> info;
    hosts.inside(kCallerHost, [&] {
        info = std::make_unique<child_process>(
            std::vector<std::string>{program_path("corvus-info"), "broadcast",
                                     std::to_string(kEchoProgram), std::to_string(kEchoVersion)});
    });
    ASSERT_TRUE(info->started());
    for (int host = 0; host < kServerHosts; ++host)
        EXPECT_TRUE(info->wait_for_line(bridged_hosts::address(host), 4000))
            << "host " << host << " in:\n"
            << info->output();
    std::string output = info->output();
    info->stop();
    std::string first = info_row(bridged_hosts::address(0), service_port[0]);
    std::string second = info_row(bridged_hosts::address(1), service_port[1]);
    std::string header = "        address   port\n";
    EXPECT_TRUE(output == header + first + second || output == header + second + first) << output;
}

} // namespace
} // namespace corvus::test
