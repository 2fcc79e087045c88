// Clients by netid over IPv6 on ::1, in the test's own network namespace: a scripted
// port mapper on [::1]:111 (versions 2 to 4, or version 2 only) and a scripted service on
// UDP and TCP; a forged reply from another port of ::1 is not taken. And the reply check
// of the clients, address by address, scope included.
#include <corvus/rpcb.h>

#include "lib/clnt/clnt_internal.h"
#include "tests/support/hex.h"
#include "tests/support/private_namespace.h"
#include "tests/support/rpc_replies.h"
#include "tests/support/scripted_port_mapper.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace corvus::test;

namespace {

constexpr uint32_t kProgram = 0x20000098;
constexpr uint32_t kVersion = 1;

sockaddr_in6 loopback6(uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    return a;
}

// The port mapper and the service on ::1, answered on a thread of their own until stopped
// (or ten seconds at most).
class ScriptedIpv6Hosts : public scripted_port_mapper {
  public:
    ScriptedIpv6Hosts(uint32_t low, uint32_t high, bool forge)
        : scripted_port_mapper({"", "::1"}, kProgram, low, high, forge) {}
};

class NetidClientIpv6 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "IPv6 loopback traffic runs only inside a private network namespace";
        rpc_cerr = {};
    }
    void TearDown() override {
        if (socket_ >= 0)
            ::close(socket_);
    }
    // Calls procedure 1 with 41: the service answers 42.
    static int32_t call_once(rpc_client *client) {
        int32_t in = 41, out = 0;
        rpc_status status = client->ops->call(client, 1, XDR_FILTER(xdr_long), &in,
                                              XDR_FILTER(xdr_long), &out, {5, 0});
        EXPECT_EQ(status, RPC_SUCCESS);
        return out;
    }
    int16_t socket_ = ANY_SOCKET;
};

TEST_F(NetidClientIpv6, Udp6FindsTheServiceThroughVersion4AndTakesOnlyTheServersReply) {
    ScriptedIpv6Hosts hosts(2, 4, true);
    ASSERT_TRUE(hosts.ready());
    rpc_client *client = clnt_netid_create("::1", kProgram, kVersion, "udp6", {1, 0}, &socket_);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(hosts.queries(), 1);
    EXPECT_EQ(call_once(client), 42);
    EXPECT_EQ(hosts.forged(), 1);
    client->ops->destroy(client);
}

TEST_F(NetidClientIpv6, Tcp6FindsTheServiceAndCallsOverTheConnection) {
    ScriptedIpv6Hosts hosts(2, 4, false);
    ASSERT_TRUE(hosts.ready());
    rpc_client *client = clnt_netid_create("::1", kProgram, kVersion, "tcp6", {1, 0}, &socket_);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(call_once(client), 42);
    EXPECT_EQ(call_once(client), 42);
    client->ops->destroy(client);
}

// Version 2 has no room for an IPv6 address: against a port mapper of version 2 only,
// an IPv6 netid is not found, and GETPORT is not asked.
TEST_F(NetidClientIpv6, Udp6AgainstAVersion2PortMapperFailsWithItsMismatch) {
    ScriptedIpv6Hosts hosts(2, 2, false);
    ASSERT_TRUE(hosts.ready());
    EXPECT_EQ(clnt_netid_create("::1", kProgram, kVersion, "udp6", {1, 0}, &socket_), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
    EXPECT_EQ(rpc_cerr.error.status, RPC_PROGRAM_MISMATCH);
    EXPECT_EQ(rpc_cerr.error.low, 2u);
    EXPECT_EQ(rpc_cerr.error.high, 2u);
    EXPECT_EQ(hosts.queries(), 1);
}

TEST_F(NetidClientIpv6, NothingMappedIsProgNotRegistered) {
    ScriptedIpv6Hosts hosts(2, 4, false);
    ASSERT_TRUE(hosts.ready());
    EXPECT_EQ(clnt_netid_create("::1", kProgram + 1, kVersion, "udp6", {1, 0}, &socket_), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_PROG_NOT_REGISTERED);
}

// ---- Which datagrams are the server's -------------------------------------------------

struct Sender {
    const char *name;
    const char *address;
    uint16_t port;
    uint32_t scope;
    bool taken;
};

void PrintTo(const Sender &c, std::ostream *out) {
    *out << c.name;
}

class ReplySender : public ::testing::TestWithParam<Sender> {};

TEST_P(ReplySender, IsTheServerOnlyWithTheSameAddressPortAndScope) {
    sockaddr_in6 server{};
    server.sin6_family = AF_INET6;
    server.sin6_port = htons(2049);
    server.sin6_scope_id = 2;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &server.sin6_addr), 1);
    sockaddr_in6 from = server;
    from.sin6_port = htons(GetParam().port);
    from.sin6_scope_id = GetParam().scope;
    ASSERT_EQ(inet_pton(AF_INET6, GetParam().address, &from.sin6_addr), 1);
    EXPECT_EQ(corvus::sent_by(corvus::ipv6_endpoint(server), corvus::ipv6_endpoint(from)),
              GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplySender,
                         ::testing::Values(Sender{"TheServer", "fe80::1", 2049, 2, true},
                                           Sender{"AnotherPort", "fe80::1", 2050, 2, false},
                                           Sender{"AnotherAddress", "fe80::2", 2049, 2, false},
                                           Sender{"SameAddressOnAnotherInterface", "fe80::1", 2049,
                                                  3, false},
                                           Sender{"NoScope", "fe80::1", 2049, 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReplySenderFamily, AnIpv4ReplyIsNoIpv6ServersAndAShortAddressNoOnesAtAll) {
    sockaddr_in6 server = loopback6(2049);
    corvus::server_endpoint from = corvus::ipv6_endpoint(server);
    from.length = sizeof(sockaddr_in6) - 1;
    EXPECT_FALSE(corvus::sent_by(corvus::ipv6_endpoint(server), from));
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(2049);
    EXPECT_FALSE(corvus::sent_by(corvus::ipv6_endpoint(server), corvus::ipv4_endpoint(v4)));
    EXPECT_FALSE(corvus::sent_by(corvus::ipv4_endpoint(v4), corvus::ipv6_endpoint(server)));
}

} // namespace
