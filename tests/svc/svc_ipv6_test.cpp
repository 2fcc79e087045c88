// Server transports by netid over IPv6 (and IPv4 beside them), served by svc_run in a
// child process inside the test's own network namespace: round trips over udp6 and
// tcp6, the addresses a call tells (svc_get_call_addresses), UDP answers from the IPv6
// address called (a second address on lo, a link-local one with its scope), IPv6
// sockets beside IPv4 ones on the same port, and the per-source bound of a tcp6
// listener.
#include <corvus/rpcb.h>
#include <corvus/svc_control.h>

#include "lib/clnt/clnt_internal.h"
#include "tests/support/private_namespace.h"
#include "tests/support/server_calls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace corvus;
using namespace corvus::test;

namespace {

const timeval kRetryWait = {1, 0};
const timeval kTotalTimeout = {5, 0};

// A second program on the same transports: procedure 1 answers with how the call
// arrived, "netid remote-uaddr local-uaddr" (local "-" when not known); procedure 2 the
// same, through a deferred answer given at once.
constexpr uint32_t kAddressProgram = 0x20000151u;
constexpr uint32_t kAddressVersion = 1;

std::string uaddr_of(const sockaddr_storage &address, uint16_t length) {
    char text[RPCB_INET_UADDR_SIZE];
    if (length == 0 ||
        !rpcb_taddr2uaddr(reinterpret_cast<const sockaddr *>(&address), length, text, sizeof text))
        return "-";
    return text;
}

std::string how_it_arrived(svc_transport *transport) {
    svc_call_addresses addresses{};
    const rpcb_transport *netid = svc_transport_netid(transport);
    if (!netid || !svc_get_call_addresses(transport, &addresses))
        return "?";
    return std::string(netid->netid) + " " + uaddr_of(addresses.remote, addresses.remote_length) +
           " " + uaddr_of(addresses.local, addresses.local_length);
}

rpc_bool xdr_text(xdr_stream *s, char **text) {
    return xdr_string(s, text, 200);
}

void address_service(svc_request *request, svc_transport *transport) {
    std::string answer = how_it_arrived(transport);
    char *text = answer.data();
    if (request->procedure == 1) {
        svc_sendreply(transport, XDR_FILTER(xdr_text), &text);
    } else if (request->procedure == 2) {
        svc_deferred later{};
        if (svc_defer_reply(transport, &later))
            svc_deferred_reply(later, XDR_FILTER(xdr_text), &text);
    } else {
        svcerr_noproc(transport);
    }
}

sockaddr_in6 ipv6_address(const char *text, uint16_t port, uint32_t scope = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_scope_id = scope;
    ::inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

sockaddr_in ipv4_address(const char *text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

server_endpoint endpoint(const char *text, uint16_t port, uint32_t scope = 0) {
    if (std::strchr(text, ':'))
        return ipv6_endpoint(ipv6_address(text, port, scope));
    return ipv4_endpoint(ipv4_address(text, port));
}

std::string port_part(uint16_t port) {
    return "." + std::to_string(port >> 8) + "." + std::to_string(port & 0xFF);
}

// The test's own namespace, with fd00::50 on lo beside ::1; the server a child process
// in svc_run over the transports made before the fork (this process closes its copies).
class Ipv6Serving : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!own_network_namespace())
            GTEST_SKIP() << "needs a network namespace of the test's own";
        int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 loopback = ipv6_address("::1", 0);
        bool has_ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr *>(&loopback),
                                             sizeof loopback) == 0;
        if (probe >= 0)
            ::close(probe);
        if (!has_ipv6)
            GTEST_SKIP() << "no IPv6 on this host";
        ASSERT_TRUE(run_quietly("ip -6 addr add fd00::50/128 dev lo nodad"));
    }
    void TearDown() override {
        for (rpc_client *client : clients_)
            client->ops->destroy(client);
        for (int16_t s : client_sockets_)
            ::close(s);
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
        for (svc_transport *t : transports_)
            t->ops->destroy(t);
    }

    svc_transport *make(const char *netid, const sockaddr *address = nullptr, uint16_t length = 0) {
        svc_transport *t = svc_netid_create(netid, address, length, 0, 0);
        if (t)
            transports_.push_back(t);
        return t;
    }

    // Serves every transport made so far in a child process.
    void serve() {
        server_ = ::fork();
        if (server_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (svc_transport *t : transports_) {
                svc_register(t, kEchoProgram, kEchoVersion, echo_service, 0);
                svc_register(t, kAddressProgram, kAddressVersion, address_service, 0);
            }
            svc_run();
            ::_exit(1);
        }
        for (svc_transport *t : transports_)
            t->ops->destroy(t);
        transports_.clear();
    }

    rpc_client *client(const char *netid, const server_endpoint &server,
                       uint32_t program = kEchoProgram, uint32_t version = kEchoVersion,
                       int16_t socket = ANY_SOCKET) {
        rpc_client *c = std::strncmp(netid, "udp", 3) == 0
                            ? clntudp_endpoint_create(server, program, version, kRetryWait, &socket,
                                                      DEFAULT_MESSAGE_SIZE, DEFAULT_MESSAGE_SIZE,
                                                      own_socket::unconnected)
                            : clnttcp_endpoint_create(server, program, version, &socket, 0, 0, -1);
        if (c) {
            clients_.push_back(c);
            client_sockets_.push_back(socket);
        }
        return c;
    }

    static rpc_status add_one(rpc_client *c, int32_t n, int32_t *result) {
        return c->ops->call(c, kAddOne, XDR_FILTER(xdr_long), &n, XDR_FILTER(xdr_long), result,
                            kTotalTimeout);
    }

    // How the address program saw a call through the client (procedure 1 or 2).
    static std::string arrival(rpc_client *c, uint32_t procedure = 1) {
        char *text = nullptr;
        rpc_status status = c->ops->call(c, procedure, XDR_FILTER(xdr_void), nullptr,
                                         XDR_FILTER(xdr_text), &text, kTotalTimeout);
        std::string seen =
            status == RPC_SUCCESS && text ? text : "status " + std::to_string(status);
        if (text)
            c->ops->free_results(c, XDR_FILTER(xdr_text), &text);
        return seen;
    }

    // The local port of a client's socket, as the server sees its caller.
    static uint16_t client_port(int16_t socket) {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        ::getsockname(socket, reinterpret_cast<sockaddr *>(&a), &length);
        return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    }

    pid_t server_ = -1;
    std::vector<svc_transport *> transports_;
    std::vector<rpc_client *> clients_;
    std::vector<int16_t> client_sockets_;
};

rpc_bool long_result_bytes(xdr_stream *s, void *object, uint16_t) {
    auto *bytes = static_cast<std::vector<char> *>(object);
    return xdr_opaque(s, bytes->data(), static_cast<uint16_t>(bytes->size()));
}

// ---- Round trips on every netid ----------------------------------------------------

struct NetidCase {
    const char *netid;
    const char *address; // the server's, as the client calls it
    const char *name;
};

void PrintTo(const NetidCase &c, std::ostream *out) {
    *out << c.name;
}

class NetidRoundTrip : public Ipv6Serving, public ::testing::WithParamInterface<NetidCase> {};

// The calls of a small service (nothing, a number, 8000 bytes of results, an unknown
// procedure) and what the call tells of its addresses, answered at once and deferred.
TEST_P(NetidRoundTrip, EveryCallIsAnsweredAndTellsItsAddresses) {
    const NetidCase &param = GetParam();
    svc_transport *t = make(param.netid);
    ASSERT_NE(t, nullptr) << std::strerror(errno);
    ASSERT_NE(t->port, 0);
    ASSERT_STREQ(svc_transport_netid(t)->netid, param.netid);
    char uaddr[RPCB_INET_UADDR_SIZE];
    ASSERT_TRUE(svc_transport_uaddr(t, uaddr, sizeof uaddr));
    bool ipv6 = std::strchr(param.address, ':') != nullptr;
    EXPECT_EQ(uaddr, (ipv6 ? "::" : "0.0.0.0") + port_part(t->port));
    uint16_t port = t->port;
    serve();

    rpc_client *c = client(param.netid, endpoint(param.address, port));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ops->call(c, kNullProcedure, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void),
                           nullptr, kTotalTimeout),
              RPC_SUCCESS);
    int32_t result = 0;
    EXPECT_EQ(add_one(c, 41, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 42);
    int32_t n = 8000;
    std::vector<char> bytes(8000, 0);
    EXPECT_EQ(c->ops->call(c, kLongResult, XDR_FILTER(xdr_long), &n, long_result_bytes, &bytes,
                           kTotalTimeout),
              RPC_SUCCESS);
    EXPECT_EQ(bytes, std::vector<char>(8000, 0x5A));
    EXPECT_EQ(c->ops->call(c, 99, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void), nullptr,
                           kTotalTimeout),
              RPC_UNKNOWN_PROCEDURE);

    rpc_client *a =
        client(param.netid, endpoint(param.address, port), kAddressProgram, kAddressVersion);
    ASSERT_NE(a, nullptr);
    std::string seen = arrival(a, 1); // a UDP client's socket is bound by its first send
    std::string expected = std::string(param.netid) + " " + param.address +
                           port_part(client_port(client_sockets_.back())) + " " + param.address +
                           port_part(port);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(arrival(a, 2), expected);
}

INSTANTIATE_TEST_SUITE_P(Netids, NetidRoundTrip,
                         ::testing::Values(NetidCase{"udp6", "::1", "Udp6"},
                                           NetidCase{"tcp6", "::1", "Tcp6"},
                                           NetidCase{"udp", "127.0.0.1", "Udp"},
                                           NetidCase{"tcp", "127.0.0.1", "Tcp"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- UDP answers from the address called ---------------------------------------------

// A UDP socket bound to ::1: the host would answer it from ::1 whatever address it called.
int16_t socket_on_loopback() {
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 loopback = ipv6_address("::1", 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback) == 0)
        return static_cast<int16_t>(fd);
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// A transport on :: answers each call from the address it reached: the second address of
// lo as well as ::1, at once and deferred, to a caller on ::1 (for which the host's own
// choice of source would be ::1). The client takes answers only from the address it
// called, so each answer shows it.
TEST_F(Ipv6Serving, UdpAnswersLeaveFromTheIpv6AddressCalled) {
    svc_transport *t = make("udp6");
    ASSERT_NE(t, nullptr);
    uint16_t port = t->port;
    serve();
    for (const char *address : {"fd00::50", "::1"}) {
        int16_t own = socket_on_loopback();
        ASSERT_GE(own, 0);
        rpc_client *a =
            client("udp6", endpoint(address, port), kAddressProgram, kAddressVersion, own);
        ASSERT_NE(a, nullptr);
        std::string local = std::string(address) + port_part(port);
        EXPECT_NE(arrival(a, 1).find(" " + local), std::string::npos) << arrival(a, 1);
        EXPECT_NE(arrival(a, 2).find(" " + local), std::string::npos) << arrival(a, 2);
    }
}

// A link-local address answers from itself and out of its own interface: the reply
// carries the scope the call came in on.
TEST_F(Ipv6Serving, UdpAnswersToALinkLocalAddressKeepItsScope) {
    if (!run_quietly("ip link add cv0 type veth peer name cv1"))
        GTEST_SKIP() << "no veth links here";
    ASSERT_TRUE(run_quietly("ip link set cv0 up && ip link set cv1 up"));
    ASSERT_TRUE(run_quietly("ip -6 addr add fe80::50/64 dev cv0 nodad"));
    uint32_t scope = if_nametoindex("cv0");
    ASSERT_NE(scope, 0u);
    svc_transport *t = make("udp6");
    ASSERT_NE(t, nullptr);
    uint16_t port = t->port;
    serve();
    rpc_client *a =
        client("udp6", endpoint("fe80::50", port, scope), kAddressProgram, kAddressVersion);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(arrival(a, 1).find(" fe80::50" + port_part(port)), std::string::npos)
        << arrival(a, 1);
    rpc_client *c = client("udp6", endpoint("fe80::50", port, scope));
    ASSERT_NE(c, nullptr);
    int32_t result = 0;
    EXPECT_EQ(add_one(c, 1, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 2);
}

// A transport bound to one IPv6 address is reached there, and tells that address.
TEST_F(Ipv6Serving, TransportOnAGivenAddressIsReachedThere) {
    sockaddr_in6 at = ipv6_address("fd00::50", 0);
    svc_transport *t = make("tcp6", reinterpret_cast<sockaddr *>(&at), sizeof at);
    ASSERT_NE(t, nullptr);
    char uaddr[RPCB_INET_UADDR_SIZE];
    ASSERT_TRUE(svc_transport_uaddr(t, uaddr, sizeof uaddr));
    EXPECT_EQ(std::string(uaddr), "fd00::50" + port_part(t->port));
    uint16_t port = t->port;
    serve();
    rpc_client *c = client("tcp6", endpoint("fd00::50", port));
    ASSERT_NE(c, nullptr);
    int32_t result = 0;
    EXPECT_EQ(add_one(c, 6, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 7);
}

// A connected IPv6 socket handed to svcfd_create is served, and its calls tell the
// connection's local IPv6 address in full.
TEST_F(Ipv6Serving, ConnectionOfSvcfdCreateOnAnIpv6SocketTellsItsLocalAddress) {
    int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 at = ipv6_address("fd00::50", 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &length);
    int caller = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(accepted, 0);
    svc_transport *t = svcfd_create(static_cast<int16_t>(accepted), 0, 0);
    ASSERT_NE(t, nullptr);
    transports_.push_back(t);
    uint16_t port = ntohs(at.sin6_port);
    serve();
    Bytes call = call_bytes(9, 1, {}, kAddressProgram, kAddressVersion);
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(call.size()));
    std::vector<uint8_t> record(4);
    std::memcpy(record.data(), &mark, 4);
    record.insert(record.end(), call.begin(), call.end());
    ASSERT_EQ(::send(caller, record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
    pollfd p{caller, POLLIN, 0};
    char reply[256] = {};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ssize_t got = ::recv(caller, reply, sizeof reply - 1, 0);
    ::close(caller);
    ASSERT_GT(got, 32);
    std::string text(reply + 32, static_cast<size_t>(got) - 32); // past the mark, header, length
    EXPECT_NE(text.find(" fd00::50" + port_part(port)), std::string::npos) << text;
}

// ---- IPv6 beside IPv4 on one port ----------------------------------------------------

class BesideIpv4 : public Ipv6Serving, public ::testing::WithParamInterface<const char *> {};

// The IPv6 transport takes IPv6 alone, so the IPv4 one binds the same port; each family's
// calls reach its own transport.
TEST_P(BesideIpv4, Ipv4TransportTakesTheSamePortAndEachFamilyReachesItsOwn) {
    std::string protocol = GetParam();
    svc_transport *six = make((protocol + "6").c_str());
    ASSERT_NE(six, nullptr);
    uint16_t port = six->port;
    sockaddr_in same = ipv4_address("0.0.0.0", port);
    svc_transport *four = make(protocol.c_str(), reinterpret_cast<sockaddr *>(&same), sizeof same);
    ASSERT_NE(four, nullptr) << std::strerror(errno);
    EXPECT_EQ(four->port, port);
    serve();
    rpc_client *over6 =
        client((protocol + "6").c_str(), endpoint("::1", port), kAddressProgram, kAddressVersion);
    rpc_client *over4 =
        client(protocol.c_str(), endpoint("127.0.0.1", port), kAddressProgram, kAddressVersion);
    ASSERT_NE(over6, nullptr);
    ASSERT_NE(over4, nullptr);
    EXPECT_EQ(arrival(over6).rfind(protocol + "6 ::1.", 0), 0u) << arrival(over6);
    EXPECT_EQ(arrival(over4).rfind(protocol + " 127.0.0.1.", 0), 0u) << arrival(over4);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BesideIpv4, ::testing::Values("udp", "tcp"),
                         [](const auto &info) { return std::string(info.param); });

// A second IPv6 transport on a port taken is refused with the host's reason.
TEST_F(Ipv6Serving, PortTakenIsRefusedWithItsReason) {
    svc_transport *first = make("udp6");
    ASSERT_NE(first, nullptr);
    sockaddr_in6 same = ipv6_address("::", first->port);
    errno = 0;
    EXPECT_EQ(make("udp6", reinterpret_cast<sockaddr *>(&same), sizeof same), nullptr);
    EXPECT_EQ(errno, EADDRINUSE);
    sockaddr_in wrong = ipv4_address("127.0.0.1", 0);
    errno = 0;
    EXPECT_EQ(make("udp6", reinterpret_cast<sockaddr *>(&wrong), sizeof wrong), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    errno = 0;
    EXPECT_EQ(make("udp6", reinterpret_cast<sockaddr *>(&same), sizeof same - 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(make("sctp6"), nullptr);
    EXPECT_EQ(errno, EPROTONOSUPPORT);
}

// ---- The bound per source on a tcp6 listener ----------------------------------------

// A TCP connection from the source address given, connected to [::1]:port.
int connect_from(const char *source, uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 from = ipv6_address(source, 0);
    sockaddr_in6 to = ipv6_address("::1", port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a null call on the connection is answered (a whole reply record comes back).
bool answered(int fd, uint32_t xid) {
    Bytes call = call_bytes(xid, kNullProcedure);
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(call.size()));
    std::vector<uint8_t> record(4);
    std::memcpy(record.data(), &mark, 4);
    record.insert(record.end(), call.begin(), call.end());
    if (::send(fd, record.data(), record.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(record.size()))
        return false;
    pollfd p{fd, POLLIN, 0};
    uint8_t reply[64];
    return ::poll(&p, 1, 5000) == 1 && ::recv(fd, reply, sizeof reply, 0) >= 28;
}

// Whether the server closes the connection (within the safety margin).
bool closed_by_server(int fd) {
    pollfd p{fd, POLLIN, 0};
    uint8_t byte;
    return ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
}

struct SourceBoundCase {
    int16_t room;
    bool newest_refused; // else the oldest gives way
    const char *name;
};

void PrintTo(const SourceBoundCase &c, std::ostream *out) {
    *out << c.name;
}

class Ipv6SourceBound : public Ipv6Serving,
                        public ::testing::WithParamInterface<SourceBoundCase> {};

// One connection per source: a second one from ::1 is refused, or pushes out the first,
// as the listener's limits say; a connection from fd00::50, another source, is served
// all the same.
TEST_P(Ipv6SourceBound, SecondConnectionFromOneAddressMeetsTheBound) {
    svc_transport *listener = make("tcp6");
    ASSERT_NE(listener, nullptr);
    svc_limits limits{};
    ASSERT_EQ(xprt_get_limits(listener, &limits), SVC_LIMITS_SET);
    limits.per_source_max = 1;
    limits.room = GetParam().room;
    ASSERT_EQ(xprt_set_limits(listener, &limits), SVC_LIMITS_SET);
    svc_limits read_back{};
    ASSERT_EQ(xprt_get_limits(listener, &read_back), SVC_LIMITS_SET);
    EXPECT_EQ(read_back.per_source_max, 1);
    uint16_t port = listener->port;
    serve();

    int first = connect_from("::1", port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(answered(first, 1));
    int second = connect_from("::1", port);
    ASSERT_GE(second, 0);
    int other = connect_from("fd00::50", port);
    ASSERT_GE(other, 0);
    if (GetParam().newest_refused) {
        EXPECT_TRUE(closed_by_server(second));
        EXPECT_TRUE(answered(first, 2));
    } else {
        EXPECT_TRUE(answered(second, 3));
        EXPECT_TRUE(closed_by_server(first));
    }
    EXPECT_TRUE(answered(other, 4));
    for (int fd : {first, second, other})
        ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, Ipv6SourceBound,
    ::testing::Values(SourceBoundCase{SVC_ROOM_REFUSE, true, "RefuseTheNewest"},
                      SourceBoundCase{SVC_ROOM_BUSIEST_SOURCE, false, "OldestGivesWay"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
