// Indirect calls and broadcasts across real test hosts: three network namespaces on one
// bridge, made by the test inside its own namespace. Hosts 0 and 1 each run a port
// mapper and a UDP server for the echo program; host 2 broadcasts and calls through them.
#include "pmap/pmap_internal.h"
#include "tests/support/bridged_hosts.h"
#include "tests/support/fake_platform.h"
#include "tests/support/private_namespace.h"
#include "tests/support/rpc_replies.h"
#include "tests/support/server_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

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

// ---- A scripted port mapper ----------------------------------------------------------
//
// Just enough of the port mapper for these tests, on plain host sockets: SET and UNSET
// from the local server, GETPORT, and CALLIT forwarded over UDP to the mapped local
// program. A CALLIT that cannot be forwarded is not answered, as a broadcast needs.

struct mapper_state {
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> udp_ports;
};

// Offset of the arguments of a call: past the header units and both credentials.
size_t arguments_offset(const Bytes &call) {
    size_t offset = 24;
    for (int i = 0; i < 2; ++i)
        offset += 8 + (unit_at(call, offset + 4) + 3) / 4 * 4;
    return offset;
}

// Calls the program on this host and returns its results, or nothing when the call got
// no successful answer within two seconds.
bool forward(uint32_t port, uint32_t prog, uint32_t vers, uint32_t proc, const Bytes &args,
             Bytes *results) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in target = loopback(static_cast<uint16_t>(port));
    Bytes call = call_message(0x5A5A0001, prog, vers, proc, args);
    bool answered = false;
    if (fd >= 0 && ::sendto(fd, call.data(), call.size(), 0, reinterpret_cast<sockaddr *>(&target),
                            sizeof target) == static_cast<ssize_t>(call.size())) {
        pollfd entry = {fd, POLLIN, 0};
        uint8_t buffer[9000];
        ssize_t n = ::poll(&entry, 1, 2000) == 1 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
        Bytes reply(buffer, buffer + (n > 0 ? n : 0));
        // xid, REPLY, MSG_ACCEPTED, verifier, SUCCESS, then the results
        size_t status_at = 20 + (unit_at(reply, 16) + 3) / 4 * 4;
        if (n >= 24 && unit_at(reply, 0) == 0x5A5A0001 && unit_at(reply, 4) == 1 &&
            unit_at(reply, 8) == 0 && unit_at(reply, status_at) == 0) {
            results->assign(reply.begin() + static_cast<long>(status_at + 4), reply.end());
            answered = true;
        }
    }
    if (fd >= 0)
        ::close(fd);
    return answered;
}

// The reply to one call, empty when it is not answered.
Bytes serve(mapper_state &state, const Bytes &call) {
    if (call.size() < 40 || unit_at(call, 4) != 0 || unit_at(call, 12) != PMAP_PROG)
        return {};
    size_t args = arguments_offset(call);
    uint32_t a = unit_at(call, args), b = unit_at(call, args + 4);
    uint32_t c = unit_at(call, args + 8), d = unit_at(call, args + 12);
    switch (unit_at(call, 20)) {
    case PMAPPROC_NULL:
        return success_reply(call, {});
    case PMAPPROC_SET:
        if (c == IPPROTO_UDP)
            state.udp_ports[{a, b}] = d;
        return success_reply(call, unit(1));
    case PMAPPROC_UNSET:
        state.udp_ports.erase({a, b});
        return success_reply(call, unit(1));
    case PMAPPROC_GETPORT:
        return success_reply(call, unit(c == IPPROTO_UDP ? state.udp_ports[{a, b}] : 0));
    case PMAPPROC_CALLIT: {
        auto mapped = state.udp_ports.find({a, b});
        if (mapped == state.udp_ports.end())
            return {};
        uint32_t length = d;
        if (args + 16 + length > call.size())
            return {};
        Bytes arguments(call.begin() + static_cast<long>(args + 16),
                        call.begin() + static_cast<long>(args + 16 + length));
        Bytes results;
        if (!forward(mapped->second, a, b, c, arguments, &results))
            return {};
        return success_reply(call, cat({unit(mapped->second),
                                        unit(static_cast<uint32_t>(results.size())), results}));
    }
    default:
        return {};
    }
}

// Binds UDP port 111 on every address of the host, says so on the pipe, and serves.
int run_scripted_port_mapper(int ready_fd) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = ipv4("0.0.0.0", PMAP_PORT);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
        return 2;
    (void)!::write(ready_fd, "ready\n", 6);
    mapper_state state;
    uint8_t buffer[9000];
    for (;;) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from),
                               &from_length);
        if (n < 0)
            continue;
        Bytes reply = serve(state, Bytes(buffer, buffer + n));
        if (!reply.empty())
            ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                     from_length);
    }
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
            ASSERT_EQ(start(host, run_scripted_port_mapper), "ready") << "port mapper " << host;
            std::string port = start(host, run_echo_server);
            ASSERT_FALSE(port.empty()) << "echo server " << host;
            service_port[host] = static_cast<uint16_t>(std::stoi(port));
        }
    }

    void TearDown() override { hosts.stop_children(); }

    // Starts the routine in a child on the host and waits for its first line.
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

} // namespace
} // namespace corvus::test
