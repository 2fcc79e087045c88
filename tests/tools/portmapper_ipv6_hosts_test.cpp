// corvus-portmapper over IPv6 between two test hosts: network namespaces on one bridge,
// made by the test inside its own namespace, each with an IPv6 unique-local address
// (fd00:198:18::11 and ::12) beside its IPv4 one. Host 0 runs the daemon; host 1 asks it
// over udp6 and tcp6 as a caller elsewhere. Every procedure of versions 3 and 4 gets the
// bytes of RFC 1833 (the cases the simulated port mapper answers over IPv4); SET and
// UNSET are refused from elsewhere and honoured from the daemon's own addresses; the
// version-2 view of the table holds over IPv6; a second local user (nobody) keeps to
// the owner rules over udp6 and tcp6; and clients find IPv6-only services through each
// version, a scripted port mapper standing in for ones of version 3 or 2 only.
#include "tests/support/as_nobody.h"
#include "tests/support/bridged_hosts.h"
#include "tests/support/hex.h"
#include "tests/support/private_namespace.h"
#include "tests/support/processes.h"
#include "tests/support/rpcb_wire_cases.h"
#include "tests/support/scripted_port_mapper.h"
#include "tests/support/svc_services.h"

#include <corvus/rpcb.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvus::test {
namespace {

constexpr int kDaemonHost = 0;
constexpr int kCallerHost = 1;
constexpr uint32_t kProgram = 0x20000999;
constexpr int kNoAnswerWaitMs = 300;

// The hexadecimal XDR string of a text: its length, then its bytes padded to a unit.
std::string xdr_string_hex(const std::string &text) {
    Bytes body = cat({unit(static_cast<uint32_t>(text.size())), raw(text)});
    body.resize((body.size() + 3) / 4 * 4, 0);
    return to_hex_units(body.data(), body.size());
}

// A universal address of port 111.
std::string uaddr_111(const std::string &address) {
    return address + ".0.111";
}

sockaddr_in6 ipv6(const std::string &text, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
    return a;
}

sockaddr_in ipv4(const std::string &text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text.c_str(), &a.sin_addr);
    return a;
}

// Everything that arrives on the socket within wait_ms, and what follows at once; for a
// stream, until a last fragment is whole.
std::string receive_units(int fd, int wait_ms, bool stream) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1)
            break;
        char buffer[8192];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
        if (!stream)
            break;
        // Whole when the fragments so far end with a last one.
        std::size_t at = 0;
        bool last = false;
        while (!last && got.size() - at >= 4) {
            auto byte = [&](std::size_t i) { return static_cast<uint32_t>(uint8_t(got[at + i])); };
            uint32_t header = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
            last = (header & 0x80000000u) != 0;
            at += 4 + (header & 0x7FFFFFFFu);
        }
        if (last && at <= got.size())
            break;
    }
    return to_hex_units(got.data(), got.size());
}

// One datagram to the port mapper at `to` from a new socket of the thread's namespace; the
// answer as XDR units, "" when none comes within wait_ms.
std::string ask_udp6(const sockaddr_in6 &to, const std::string &call, int wait_ms) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    Bytes bytes = hex(call);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    std::string answer = receive_units(fd, wait_ms, false);
    ::close(fd);
    return answer;
}

// The call as one record over a new connection; the answer as XDR units, record marks
// included, "" when nothing comes within wait_ms.
std::string ask_tcp6(const sockaddr_in6 &to, const std::string &call, int wait_ms) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    Bytes bytes = hex(call);
    Bytes record = cat({unit(0x80000000u | static_cast<uint32_t>(bytes.size())), bytes});
    ::send(fd, record.data(), record.size(), MSG_NOSIGNAL);
    std::string answer = receive_units(fd, wait_ms, true);
    ::close(fd);
    return answer;
}

// The answer as one record: its fragment header, then the answer ("" stays "").
std::string as_record(const std::string &answer) {
    if (answer.empty())
        return "";
    uint32_t length = static_cast<uint32_t>(hex(answer).size());
    return hex_units(unit_hex(0x80000000u | length) + answer);
}

// The first line a child writes on its pipe, or "" when none comes in time.
std::string first_line(int fd, int timeout_ms) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1)
            return "";
        char c[256];
        ssize_t n = ::read(fd, c, sizeof c);
        if (n <= 0)
            return "";
        line.append(c, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

// One call through a client by netid to the port mapper of `host` (found through its
// own mapping on that netid). The call's status; RPC_FAILED when no client was made.
rpc_status port_mapper_call(const std::string &host, const char *netid, uint32_t version,
                            uint32_t procedure, xdr_filter encode, void *args, xdr_filter decode,
                            void *results) {
    int16_t socket = ANY_SOCKET;
    rpc_client *client =
        clnt_netid_create(host.c_str(), PMAP_PROG, version, netid, {1, 0}, &socket);
    if (!client)
        return RPC_FAILED;
    rpc_status status = client->ops->call(client, procedure, encode, args, decode, results, {3, 0});
    client->ops->destroy(client);
    ::close(socket);
    return status;
}

// SET or UNSET of a binding by version 4; the answer, 0 when the call failed.
rpc_bool change(const std::string &host, const char *netid, uint32_t procedure, uint32_t program,
                uint32_t version, const char *binding_netid, const char *address,
                const char *owner = "") {
    rpcb binding{program, version, const_cast<char *>(binding_netid), const_cast<char *>(address),
                 const_cast<char *>(owner)};
    rpc_bool result = 0;
    rpc_status status = port_mapper_call(host, netid, RPCB_VERS4, procedure, XDR_FILTER(xdr_rpcb),
                                         &binding, XDR_FILTER(xdr_bool), &result);
    return status == RPC_SUCCESS ? result : 0;
}

// GETADDR of (program, version, netid) by the version given; "(failed)" when the call
// failed.
std::string getaddr(const std::string &host, const char *netid, uint32_t version, uint32_t program,
                    uint32_t program_version, const char *binding_netid) {
    rpcb binding{program, program_version, const_cast<char *>(binding_netid),
                 const_cast<char *>(""), const_cast<char *>("")};
    char *text = nullptr;
    rpc_status status =
        port_mapper_call(host, netid, version, RPCBPROC_GETADDR, XDR_FILTER(xdr_rpcb), &binding,
                         XDR_FILTER(xdr_wrapstring), &text);
    std::string answer = status == RPC_SUCCESS ? (text ? text : "") : "(failed)";
    xdr_free(XDR_FILTER(xdr_wrapstring), &text);
    return answer;
}

// The owner the version-4 listing gives (program, version, netid) through tcp6; "" when
// it is not listed.
std::string listed_owner(const std::string &host, uint32_t program, uint32_t version,
                         const char *netid) {
    rpcblist *list = nullptr;
    std::string owner;
    if (port_mapper_call(host, "tcp6", RPCB_VERS4, RPCBPROC_DUMP, XDR_FILTER(xdr_void), nullptr,
                         XDR_FILTER(xdr_rpcblist), &list) == RPC_SUCCESS)
        for (rpcblist *e = list; e; e = e->rpcb_next)
            if (e->rpcb_map.r_prog == program && e->rpcb_map.r_vers == version &&
                std::string(e->rpcb_map.r_netid) == netid)
                owner = e->rpcb_map.r_owner;
    xdr_free(XDR_FILTER(xdr_rpcblist), &list);
    return owner;
}

// The two hosts and the daemon on host 0, shared by the cases of a suite.
struct two_hosts {
    bridged_hosts hosts;
    std::string error;
    bool skip = false;

    bool start() {
        if (!in_private_namespace() || !own_network_namespace()) {
            skip = true;
            error = "needs the private network namespace of the test command";
            return false;
        }
        if (!hosts.create(2, true)) {
            skip = hosts.namespaces_failed();
            error = hosts.error();
            return false;
        }
        int ready[2];
        if (::pipe(ready) != 0)
            return false;
        hosts.spawn(kDaemonHost, [&] {
            ::dup2(ready[1], 1);
            ::dup2(ready[1], 2);
            std::string path = std::string(CORVUS_BIN_DIR) + "/corvus-portmapper";
            char *argv[] = {path.data(), nullptr};
            ::execv(argv[0], argv);
            return 127;
        });
        ::close(ready[1]);
        std::string line = first_line(ready[0], 10000);
        ::close(ready[0]);
        if (line.find("serving") == std::string::npos ||
            line.find("udp6 and tcp6") == std::string::npos) {
            error = "the daemon did not start on IPv6: " + line;
            return false;
        }
        return true;
    }
};

std::unique_ptr<two_hosts> shared;

class Ipv6HostsBase {
  protected:
    static void start_hosts() {
        shared = std::make_unique<two_hosts>();
        if (!shared->start() && !shared->skip)
            ADD_FAILURE() << shared->error;
    }
    static void stop_hosts() { shared.reset(); }
    // False (the test skipped or failed) when the hosts could not be made.
    static bool hosts_ready() { return shared && shared->error.empty(); }

    static std::string daemon6() { return bridged_hosts::address6(kDaemonHost); }
    static std::string daemon4() { return bridged_hosts::address(kDaemonHost); }
    static sockaddr_in6 daemon_at() { return ipv6(daemon6(), 111); }
    static void inside(int host, const std::function<void()> &fn) {
        shared->hosts.inside(host, fn);
    }
};

// ---- Every procedure of versions 3 and 4, byte for byte ---------------------------------

// The simulated port mapper's cases over IPv4, asked over udp6 or tcp6 by a caller
// elsewhere. Its listings (DUMP, GETADDRLIST) hold the udp6 and tcp6 entries too: they
// have cases of their own below. A wildcard mapping is answered at the address the call
// reached only in the netid's family: asked over IPv6 about "udp" or "tcp", the mapping
// as held ("0.0.0.0.0.111"); an empty netid asks about the netid the call came on, udp6
// or tcp6.
struct Ipv6WireCase {
    WireCase wire;
    const char *netid;
};

void PrintTo(const Ipv6WireCase &c, std::ostream *out) {
    *out << c.wire.name << " over " << c.netid;
}

std::vector<Ipv6WireCase> ipv6_wire_cases() {
    std::vector<Ipv6WireCase> cases;
    for (const char *netid : {"udp6", "tcp6"})
        for (const WireCase &c : kRpcbCases) {
            std::string name = c.name;
            if (name == "v3_dump" || name == "v4_getaddrlist_of_itself")
                continue;
            cases.push_back({c, netid});
        }
    return cases;
}

// The IPv4 case's answer for a caller of the daemon over IPv6.
std::string ipv6_answer(const WireCase &c, const char *netid) {
    std::string answer = c.udp_answer && std::string(netid) == "udp6" ? c.udp_answer : c.answer;
    const std::string at_a = S_A_111;
    // An empty netid is udp6 or tcp6 here: the daemon's own IPv6 address.
    std::string replacement = std::string(c.name) == "v3_getaddr_with_empty_netid"
                                  ? xdr_string_hex(uaddr_111(bridged_hosts::address6(kDaemonHost)))
                                  : xdr_string_hex("0.0.0.0.0.111");
    for (std::size_t at = answer.find(at_a); at != std::string::npos;
         at = answer.find(at_a, at + replacement.size() + 1))
        answer.replace(at, at_a.size(), replacement + " ");
    return answer.empty() ? answer : hex_units(answer);
}

class PortmapperIpv6Wire : public Ipv6HostsBase, public ::testing::TestWithParam<Ipv6WireCase> {
  protected:
    static void SetUpTestSuite() { start_hosts(); }
    static void TearDownTestSuite() { stop_hosts(); }
    void SetUp() override {
        if (!hosts_ready())
            GTEST_SKIP() << (shared ? shared->error : "");
    }
};

TEST_P(PortmapperIpv6Wire, AnswersACallerElsewhereWithTheseBytes) {
    const Ipv6WireCase &c = GetParam();
    std::string expected = ipv6_answer(c.wire, c.netid);
    bool udp = std::string(c.netid) == "udp6";
    int wait = expected.empty() ? kNoAnswerWaitMs : 2000;
    std::string answer;
    inside(kCallerHost, [&] {
        answer = udp ? ask_udp6(daemon_at(), c.wire.call, wait)
                     : ask_tcp6(daemon_at(), c.wire.call, wait);
    });
    EXPECT_EQ(answer, udp ? expected : as_record(expected));
}

INSTANTIATE_TEST_SUITE_P(Calls, PortmapperIpv6Wire, ::testing::ValuesIn(ipv6_wire_cases()),
                         [](const ::testing::TestParamInfo<Ipv6WireCase> &info) {
                             return std::string(info.param.wire.name) + "_over_" + info.param.netid;
                         });

// ---- The daemon between the hosts --------------------------------------------------------

class PortmapperIpv6Hosts : public Ipv6HostsBase, public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_hosts(); }
    static void TearDownTestSuite() { stop_hosts(); }
    void SetUp() override {
        if (!hosts_ready())
            GTEST_SKIP() << (shared ? shared->error : "");
    }
    void TearDown() override {
        // What a case mapped goes again (from the daemon's host, as root).
        if (hosts_ready())
            inside(kDaemonHost, [&] {
                for (uint32_t program : mapped)
                    for (uint32_t version = 1; version <= 3; ++version)
                        change("::1", "udp6", RPCBPROC_UNSET, program, version, "", "");
            });
    }
    std::vector<uint32_t> mapped;
};

// The daemon's own entries on udp6 and tcp6 are answered at the IPv6 address the call
// reached, by GETADDR and GETVERSADDR, over either IPv6 netid; a version it does not
// serve is not mapped.
TEST_F(PortmapperIpv6Hosts, ItsOwnIpv6EntriesAreAnsweredAtTheAddressReached) {
    const std::string at = REPLY_HEAD "00000000 " + xdr_string_hex(uaddr_111(daemon6()));
    struct asked {
        const char *name;
        std::string call;
        std::string answer;
    };
    const asked cases[] = {
        {"v3 GETADDR of itself on udp6",
         V3_HEAD "00000003" NULL_AUTH "000186a0 00000003 " + xdr_string_hex("udp6") +
             S_EMPTY S_EMPTY,
         at},
        {"v4 GETVERSADDR of itself on tcp6",
         V4_HEAD "00000009" NULL_AUTH "000186a0 00000004 " + xdr_string_hex("tcp6") +
             S_EMPTY S_EMPTY,
         at},
        {"v4 GETADDR of version 2 on udp6",
         V4_HEAD "00000003" NULL_AUTH "000186a0 00000002 " + xdr_string_hex("udp6") +
             S_EMPTY S_EMPTY,
         at},
        {"v4 GETADDR of version 5 on tcp6",
         V4_HEAD "00000003" NULL_AUTH "000186a0 00000005 " + xdr_string_hex("tcp6") +
             S_EMPTY S_EMPTY,
         REPLY_HEAD "00000000 00000000"},
    };
    for (const asked &c : cases) {
        std::string over_udp, over_tcp;
        inside(kCallerHost, [&] {
            over_udp = ask_udp6(daemon_at(), c.call, 2000);
            over_tcp = ask_tcp6(daemon_at(), c.call, 2000);
        });
        EXPECT_EQ(over_udp, hex_units(c.answer)) << c.name;
        EXPECT_EQ(over_tcp, as_record(c.answer)) << c.name;
    }
}

// A second IPv6 address of the daemon's host: a datagram to it is answered from it (the
// client takes replies only from the address it called) and a wildcard mapping at it.
TEST_F(PortmapperIpv6Hosts, ACallToASecondIpv6AddressIsAnsweredFromItAndAtIt) {
    const std::string second = "fd00:198:18::50";
    bool added = false;
    inside(kDaemonHost,
           [&] { added = run_quietly("ip -6 addr add " + second + "/64 dev eth0 nodad"); });
    ASSERT_TRUE(added);
    std::string over_udp6, over_tcp6;
    inside(kCallerHost, [&] {
        over_udp6 = getaddr(second, "udp6", RPCB_VERS4, PMAP_PROG, RPCB_VERS4, "udp6");
        over_tcp6 = getaddr(second, "tcp6", RPCB_VERS4, PMAP_PROG, RPCB_VERS4, "tcp6");
    });
    inside(kDaemonHost, [&] { run_quietly("ip -6 addr del " + second + "/64 dev eth0"); });
    EXPECT_EQ(over_udp6, uaddr_111(second));
    EXPECT_EQ(over_tcp6, uaddr_111(second));
}

// Versions 3 and 4 list the daemon on all four netids: udp and tcp as held (the caller
// came over IPv6), udp6 and tcp6 at the address reached. Over TCP to a caller elsewhere,
// over UDP not (the listing is for local callers).
TEST_F(PortmapperIpv6Hosts, TheListingHoldsItsOwnEntriesOnAllFourNetids) {
    const std::string any = xdr_string_hex("0.0.0.0.0.111");
    const std::string at = xdr_string_hex(uaddr_111(daemon6()));
    auto element = [](int version, const std::string &netid, const std::string &address) {
        return "00000001 000186a0 0000000" + std::to_string(version) + " " + xdr_string_hex(netid) +
               address + S_ZERO;
    };
    std::string listing = REPLY_HEAD "00000000 ";
    for (int version : {2, 3, 4})
        listing += element(version, "udp", any) + element(version, "tcp", any);
    for (int version : {2, 3, 4})
        listing += element(version, "udp6", at) + element(version, "tcp6", at);
    listing += "00000000";
    std::string over_tcp, over_udp;
    inside(kCallerHost, [&] {
        over_tcp = ask_tcp6(daemon_at(), V4_HEAD "00000004" NULL_AUTH, 2000);
        over_udp = ask_udp6(daemon_at(), V3_HEAD "00000004" NULL_AUTH, kNoAnswerWaitMs);
    });
    EXPECT_EQ(over_tcp, as_record(listing));
    EXPECT_EQ(over_udp, "");
}

// GETADDRLIST: every address of (100000, 4), with its netid, semantics, family and
// protocol.
TEST_F(PortmapperIpv6Hosts, GetaddrlistGivesEveryNetidOfThePair) {
    const std::string any = xdr_string_hex("0.0.0.0.0.111");
    const std::string at = xdr_string_hex(uaddr_111(daemon6()));
    auto entry = [](const std::string &address, const char *netid, int semantics,
                    const char *family, const char *protocol) {
        return "00000001 " + address + xdr_string_hex(netid) + unit_hex(semantics) + " " +
               xdr_string_hex(family) + xdr_string_hex(protocol);
    };
    std::string list = REPLY_HEAD "00000000 " + entry(any, "udp", 1, "inet", "udp") +
                       entry(any, "tcp", 3, "inet", "tcp") + entry(at, "udp6", 1, "inet6", "udp") +
                       entry(at, "tcp6", 3, "inet6", "tcp") + "00000000";
    std::string answer;
    inside(kCallerHost, [&] {
        answer = ask_tcp6(daemon_at(),
                          V4_HEAD "0000000b" NULL_AUTH "000186a0 00000004 " S_EMPTY S_EMPTY S_EMPTY,
                          2000);
    });
    EXPECT_EQ(answer, as_record(list));
}

// SET and UNSET over IPv6: refused from the other host, over udp6 and tcp6; honoured
// from the daemon's host through its own unique-local address, as through ::1.
TEST_F(PortmapperIpv6Hosts, SetAndUnsetAreHonouredOnlyFromTheDaemonsOwnAddresses) {
    mapped.push_back(kProgram);
    rpc_bool from_elsewhere[4] = {1, 1, 1, 1};
    inside(kCallerHost, [&] {
        from_elsewhere[0] = change(daemon6(), "udp6", RPCBPROC_SET, kProgram, 1, "udp6", "::.8.1");
        from_elsewhere[1] = change(daemon6(), "tcp6", RPCBPROC_SET, kProgram, 1, "tcp6", "::.8.1");
    });
    EXPECT_EQ(from_elsewhere[0], 0);
    EXPECT_EQ(from_elsewhere[1], 0);
    rpc_bool own_address = 0;
    inside(kDaemonHost, [&] {
        own_address = change(daemon6(), "udp6", RPCBPROC_SET, kProgram, 1, "udp6", "::.8.1");
    });
    EXPECT_EQ(own_address, 1) << "the daemon's own IPv6 address is local";
    inside(kCallerHost, [&] {
        from_elsewhere[2] = change(daemon6(), "udp6", RPCBPROC_UNSET, kProgram, 1, "", "");
        from_elsewhere[3] = change(daemon6(), "tcp6", RPCBPROC_UNSET, kProgram, 1, "", "");
    });
    EXPECT_EQ(from_elsewhere[2], 0);
    EXPECT_EQ(from_elsewhere[3], 0);
    std::string found;
    inside(kCallerHost,
           [&] { found = getaddr(daemon6(), "udp6", RPCB_VERS4, kProgram, 1, "udp6"); });
    EXPECT_EQ(found, daemon6() + ".8.1") << "still mapped, answered at the address reached";
}

// One table: a version-4 SET on udp is version 2's mapping, a version-2 SET on tcp is
// seen by versions 3 and 4 over IPv6, and a udp6 binding is not seen by version 2.
TEST_F(PortmapperIpv6Hosts, VersionTwoSeesTheIpv4MappingsOfVersionsThreeAndFourAndBack) {
    mapped = {kProgram, kProgram + 1};
    inside(kDaemonHost, [&] {
        EXPECT_EQ(change("::1", "udp6", RPCBPROC_SET, kProgram, 1, "udp", "0.0.0.0.8.1"), 1);
        EXPECT_EQ(change("::1", "udp6", RPCBPROC_SET, kProgram, 3, "udp6", "::.8.5"), 1);
        EXPECT_TRUE(pmap_set(kProgram + 1, 2, IPPROTO_TCP, 0x803));
    });
    uint16_t v2_udp = 0, v2_udp6 = 1;
    std::string v3_tcp_over_ipv6, v3_tcp_over_ipv4, v4_udp6;
    inside(kCallerHost, [&] {
        sockaddr_in there = ipv4(daemon4(), 0);
        v2_udp = pmap_getport(&there, kProgram, 1, IPPROTO_UDP);
        v2_udp6 = pmap_getport(&there, kProgram, 3, IPPROTO_UDP);
        v3_tcp_over_ipv6 = getaddr(daemon6(), "udp6", RPCB_VERS, kProgram + 1, 2, "tcp");
        v3_tcp_over_ipv4 = getaddr(daemon4(), "tcp", RPCB_VERS, kProgram + 1, 2, "tcp");
        v4_udp6 = getaddr(daemon6(), "tcp6", RPCB_VERS4, kProgram, 3, "udp6");
    });
    EXPECT_EQ(v2_udp, 0x801);
    EXPECT_EQ(v2_udp6, 0) << "version 2 sees no udp6 mapping";
    EXPECT_EQ(v3_tcp_over_ipv6, "0.0.0.0.8.3") << "an IPv4 wildcard, asked over IPv6: as held";
    EXPECT_EQ(v3_tcp_over_ipv4, daemon4() + ".8.3");
    EXPECT_EQ(v4_udp6, daemon6() + ".8.5");
}

// A second local user, nobody, over udp6 and tcp6 to ::1: what it sets is its own
// (listed as 65534 whatever r_owner it claims), it cannot take or remove root's mapping
// of a port still served, nor map a port below 1024; it removes its own.
TEST_F(PortmapperIpv6Hosts, ASecondLocalUserKeepsToTheOwnerRulesOverUdp6AndTcp6) {
    if (!can_become_nobody())
        GTEST_SKIP() << "only root can act as another user";
    mapped = {kProgram, kProgram + 1};
    int served = -1;
    uint16_t served_port = 0;
    inside(kDaemonHost, [&] {
        served = ::socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 at = ipv6("::1", 0);
        ::bind(served, reinterpret_cast<sockaddr *>(&at), sizeof at);
        socklen_t length = sizeof at;
        ::getsockname(served, reinterpret_cast<sockaddr *>(&at), &length);
        served_port = ntohs(at.sin6_port);
        std::string uaddr =
            "::1." + std::to_string(served_port >> 8) + "." + std::to_string(served_port & 0xFF);
        EXPECT_EQ(change("::1", "udp6", RPCBPROC_SET, kProgram + 1, 1, "udp6", uaddr.c_str()), 1);
    });
    message_pipe steps, go;
    pid_t child = -1;
    inside(kDaemonHost, [&] {
        child = spawn_as_nobody([&] {
            steps.send(change("::1", "udp6", RPCBPROC_SET, kProgram, 1, "udp6", "::1.8.7", "0"));
            steps.send(change("::1", "tcp6", RPCBPROC_SET, kProgram, 2, "tcp6", "::1.8.7"));
            steps.send(change("::1", "tcp6", RPCBPROC_UNSET, kProgram + 1, 1, "udp6", ""));
            steps.send(change("::1", "udp6", RPCBPROC_SET, kProgram + 1, 1, "udp6", "::1.8.9"));
            steps.send(change("::1", "udp6", RPCBPROC_SET, kProgram, 3, "udp6", "::1.0.200"));
            if (!go.receive(10000))
                return 2;
            steps.send(change("::1", "tcp6", RPCBPROC_UNSET, kProgram, 1, "udp6", ""));
            steps.send(change("::1", "udp6", RPCBPROC_UNSET, kProgram, 2, "", ""));
            return 0;
        });
    });
    ASSERT_GT(child, 0);
    const char *first[] = {"SET over udp6", "SET over tcp6", "UNSET of root's over tcp6",
                           "SET over root's over udp6", "SET of a port below 1024"};
    const uint32_t expected[] = {1, 1, 0, 0, 0};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(steps.receive(5000), std::optional<uint32_t>(expected[i])) << first[i];
    std::string owners[3];
    inside(kDaemonHost, [&] {
        owners[0] = listed_owner("::1", kProgram, 1, "udp6");
        owners[1] = listed_owner("::1", kProgram, 2, "tcp6");
        owners[2] = listed_owner("::1", kProgram + 1, 1, "udp6");
    });
    EXPECT_EQ(owners[0], "65534") << "the kernel's word, not the r_owner \"0\" it sent";
    EXPECT_EQ(owners[1], "65534");
    EXPECT_EQ(owners[2], "0");
    go.send(1);
    EXPECT_EQ(steps.receive(5000), std::optional<uint32_t>(1)) << "UNSET of its own over tcp6";
    EXPECT_EQ(steps.receive(5000), std::optional<uint32_t>(1)) << "UNSET of its own over udp6";
    EXPECT_TRUE(wait_all({child}, 10000));
    ::close(served);
}

// A program on the daemon's host whose answer is many times its call: forwarded by
// INDIRECT, its answer goes over udp6 only to a local caller (here the daemon's host
// through its own unique-local address), over tcp6 to the caller elsewhere too.
TEST_F(PortmapperIpv6Hosts, AForwardedAnswerOverUdp6IsBoundedForCallersElsewhere) {
    mapped.push_back(kProgram);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t loud = shared->hosts.spawn(kDaemonHost, [&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at = ipv4("127.0.0.1", 0);
        socklen_t length = sizeof at;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length) != 0)
            return 2;
        std::string line = std::to_string(ntohs(at.sin_port)) + "\n";
        (void)!::write(ready[1], line.data(), line.size());
        for (;;) {
            unsigned char call[512];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            ssize_t n = ::recvfrom(fd, call, sizeof call, 0, reinterpret_cast<sockaddr *>(&from),
                                   &from_length);
            if (n < 4)
                continue;
            // The call's xid, an accepted SUCCESS with the null verifier, 200 bytes.
            Bytes reply = cat({Bytes(call, call + 4),
                               hex("00000001 00000000 00000000 00000000 "
                                   "00000000 000000c8"),
                               Bytes(200, 0x55)});
            ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                     from_length);
        }
    });
    ASSERT_GT(loud, 0);
    ::close(ready[1]);
    std::string port = first_line(ready[0], 5000);
    ::close(ready[0]);
    ASSERT_FALSE(port.empty());
    uint16_t loud_port = static_cast<uint16_t>(std::stoi(port));
    std::string uaddr =
        "127.0.0.1." + std::to_string(loud_port >> 8) + "." + std::to_string(loud_port & 0xFF);
    inside(kDaemonHost, [&] {
        EXPECT_EQ(change("::1", "udp6", RPCBPROC_SET, kProgram, 1, "udp", uaddr.c_str()), 1);
    });
    const std::string indirect =
        V4_HEAD "0000000a" NULL_AUTH + unit_hex(kProgram) + " 00000001 00000000 00000000";
    std::string elsewhere_udp, elsewhere_tcp, local_udp;
    inside(kCallerHost, [&] {
        elsewhere_udp = ask_udp6(daemon_at(), indirect, 500);
        elsewhere_tcp = ask_tcp6(daemon_at(), indirect, 2000);
    });
    inside(kDaemonHost, [&] { local_udp = ask_udp6(daemon_at(), indirect, 2000); });
    // The remote call result: the program's universal address and its results as counted
    // bytes (204: the program's own count of 200, and the 200 bytes).
    std::string answer =
        hex_units(REPLY_HEAD "00000000 " + xdr_string_hex(uaddr) + "000000cc 000000c8" +
                  to_hex_units(Bytes(200, 0x55).data(), 200));
    EXPECT_EQ(elsewhere_udp, "") << "more than twice the call, to a caller elsewhere";
    EXPECT_EQ(elsewhere_tcp, as_record(answer));
    EXPECT_EQ(local_udp, answer);
    ::kill(loud, SIGKILL);
    wait_all({loud}, 5000);
}

// A service on udp6 and tcp6 alone, registered with version-4 SET: a client elsewhere
// finds it through the daemon and calls it; version 2 has no room for it.
TEST_F(PortmapperIpv6Hosts, AClientElsewhereFindsAnIpv6OnlyServiceThroughVersionFour) {
    mapped.push_back(kProgram);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t server = shared->hosts.spawn(kDaemonHost, [&] {
        svc_transport *transports[2] = {svc_netid_create("udp6", nullptr, 0, 0, 0),
                                        svc_netid_create("tcp6", nullptr, 0, 0, 0)};
        if (!transports[0] || !transports[1])
            return 2;
        for (svc_transport *t : transports)
            if (!svc_register(t, kProgram, 1, serve_null_or_plus_one, 0))
                return 3;
        rpcb_registration record{};
        if (!rpcb_register_service(&record, kProgram, 1, transports, 2))
            return 4;
        (void)!::write(ready[1], "ready\n", 6);
        svc_run();
        return 1;
    });
    ASSERT_GT(server, 0);
    ::close(ready[1]);
    ASSERT_EQ(first_line(ready[0], 5000), "ready");
    ::close(ready[0]);
    for (const char *netid : {"udp6", "tcp6"}) {
        rpc_status status = RPC_FAILED;
        int32_t in = 41, out = 0;
        inside(kCallerHost, [&] {
            int16_t socket = ANY_SOCKET;
            rpc_client *client =
                clnt_netid_create(daemon6().c_str(), kProgram, 1, netid, {1, 0}, &socket);
            if (!client)
                return;
            status = client->ops->call(client, 1, XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long),
                                       &out, {3, 0});
            client->ops->destroy(client);
            ::close(socket);
        });
        EXPECT_EQ(status, RPC_SUCCESS) << netid;
        EXPECT_EQ(out, 42) << netid;
    }
    uint16_t v2 = 1;
    inside(kCallerHost, [&] {
        sockaddr_in there = ipv4(daemon4(), 0);
        v2 = pmap_getport(&there, kProgram, 1, IPPROTO_UDP);
    });
    EXPECT_EQ(v2, 0);
    ::kill(server, SIGKILL);
    wait_all({server}, 5000);
}

// Port mappers of version 3 only and of version 2 only (scripted, on the caller's
// neighbour): the client falls back to version 3 for udp6 and tcp6; against version 2
// alone it finds udp and tcp by GETPORT, and udp6 not at all (version 2 cannot say).
TEST_F(PortmapperIpv6Hosts, AClientFallsBackThroughVersionThreeAndTwo) {
    const scripted_addresses there{bridged_hosts::address(kCallerHost),
                                   bridged_hosts::address6(kCallerHost)};
    auto call_through = [&](const std::string &host, const char *netid, int *queries, uint32_t low,
                            uint32_t high) {
        std::unique_ptr<scripted_port_mapper> scripted;
        inside(kCallerHost, [&] {
            scripted = std::make_unique<scripted_port_mapper>(there, kProgram, low, high);
        });
        EXPECT_TRUE(scripted->ready());
        int32_t in = 41, out = 0;
        rpc_status status = RPC_FAILED;
        inside(kDaemonHost, [&] {
            int16_t socket = ANY_SOCKET;
            rpc_client *client =
                clnt_netid_create(host.c_str(), kProgram, 1, netid, {1, 0}, &socket);
            if (!client) {
                status = rpc_cerr.status;
                return;
            }
            status = client->ops->call(client, 1, XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long),
                                       &out, {3, 0});
            client->ops->destroy(client);
            ::close(socket);
        });
        *queries = scripted->queries();
        return status == RPC_SUCCESS && out != 42 ? static_cast<rpc_status>(RPC_FAILED) : status;
    };
    int queries = 0;
    for (const char *netid : {"udp6", "tcp6"}) {
        EXPECT_EQ(call_through(there.ipv6, netid, &queries, 3, 3), RPC_SUCCESS) << netid;
        EXPECT_EQ(queries, 2) << netid << ": version 4, then 3";
    }
    for (const char *netid : {"udp", "tcp"}) {
        EXPECT_EQ(call_through(there.ipv4, netid, &queries, 2, 2), RPC_SUCCESS) << netid;
        EXPECT_EQ(queries, 2) << netid << ": version 4, then 2 (the range holds no 3)";
    }
    EXPECT_EQ(call_through(there.ipv6, "udp6", &queries, 2, 2), RPC_PMAP_FAILURE);
    EXPECT_EQ(queries, 1);
}

} // namespace
} // namespace corvus::test
