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

int bound_socket(int type, uint16_t port) {
    int fd = ::socket(AF_INET6, type, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a = loopback6(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    if (type == SOCK_STREAM)
        ::listen(fd, 4);
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in6 a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.sin6_port);
}

std::string uaddr_of_port(uint16_t port) {
    return "::1." + std::to_string(port >> 8) + "." + std::to_string(port & 0xFF);
}

// The port mapper (the suite's scripted one on [::1]:111) and the service, answered on
// threads of their own until stopped (or ten seconds at most).
class ScriptedIpv6Hosts {
  public:
    ScriptedIpv6Hosts(uint32_t low, uint32_t high, bool forge)
        : forge_(forge), service_udp_(bound_socket(SOCK_DGRAM, 0)),
          service_tcp_(bound_socket(SOCK_STREAM, 0)), forger_(bound_socket(SOCK_DGRAM, 0)),
          port_mapper_(AF_INET6, versions_only(low, high, [this](const Bytes &call) {
                           return port_mapper_answer(call);
                       })) {
        if (ready())
            thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedIpv6Hosts() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : {service_udp_, service_tcp_, forger_, connection_})
            if (fd >= 0)
                ::close(fd);
    }
    bool ready() const {
        return port_mapper_.ready() && service_udp_ >= 0 && service_tcp_ >= 0 && forger_ >= 0;
    }
    int queries() { return static_cast<int>(port_mapper_.calls().size()); }
    int forged() const { return forged_; }

  private:
    Bytes port_mapper_answer(const Bytes &call) {
        // GETADDR's binding: prog, vers, then the netid.
        uint32_t program = unit_at(call, kNullCallArguments);
        uint32_t netid_length = unit_at(call, kNullCallArguments + 8);
        std::string netid(call.begin() + kNullCallArguments + 12,
                          call.begin() + kNullCallArguments + 12 + netid_length);
        std::string answer;
        if (program == kProgram && netid == "udp6")
            answer = uaddr_of_port(port_of(service_udp_));
        else if (program == kProgram && netid == "tcp6")
            answer = uaddr_of_port(port_of(service_tcp_));
        return success_reply(call, xdr_text(answer));
    }
    static Bytes service_answer(const Bytes &call, uint32_t offset) {
        return success_reply(call, unit(unit_at(call, kNullCallArguments) + offset));
    }
    void answer_datagram(int fd) {
        uint8_t buffer[2048];
        sockaddr_in6 from{};
        socklen_t from_length = sizeof from;
        ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from),
                                 &from_length);
        if (got < 44)
            return;
        Bytes call(buffer, buffer + got);
        auto *to = reinterpret_cast<sockaddr *>(&from);
        if (forge_) {
            // The same xid, from the same host but another port: first to arrive.
            Bytes fake = service_answer(call, 665);
            ::sendto(forger_, fake.data(), fake.size(), 0, to, from_length);
            ++forged_;
        }
        Bytes reply = service_answer(call, 1);
        ::sendto(fd, reply.data(), reply.size(), 0, to, from_length);
    }
    // One call per record, in one fragment, as the client writes a small one.
    void answer_record() {
        uint8_t buffer[2048];
        ssize_t got = ::recv(connection_, buffer, sizeof buffer, 0);
        if (got <= 4) {
            ::close(connection_);
            connection_ = -1;
            return;
        }
        Bytes call(buffer + 4, buffer + got);
        Bytes reply = service_answer(call, 1);
        Bytes record = cat({unit(0x80000000u | static_cast<uint32_t>(reply.size())), reply});
        ::send(connection_, record.data(), record.size(), MSG_NOSIGNAL);
    }
    void serve() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd fds[3] = {
                {service_udp_, POLLIN, 0}, {service_tcp_, POLLIN, 0}, {connection_, POLLIN, 0}};
            if (::poll(fds, connection_ >= 0 ? 3 : 2, 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                answer_datagram(service_udp_);
            if ((fds[1].revents & POLLIN) && connection_ < 0)
                connection_ = ::accept(service_tcp_, nullptr, nullptr);
            if (connection_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP)))
                answer_record();
        }
    }

    bool forge_;
    int service_udp_ = -1, service_tcp_ = -1, forger_ = -1, connection_ = -1;
    scripted_port_mapper port_mapper_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> forged_{0};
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
