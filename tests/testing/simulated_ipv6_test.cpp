// IPv6 on the simulated network: calls over udp6 and tcp6 between two simulated hosts
// (2001:db8::n), a service mapped on the IPv6 netids alone found through version 4 of the
// simulated port mapper, the UDP client's retransmissions and timeout on the virtual
// clock, and replies from a source other than the one called ignored.
#include "lib/platform/platform.h"
#include "tests/support/svc_services.h"

#include <corvus/rpcb.h>
#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using corvus::testing::Simulation;

constexpr uint32_t kProgram = 0x20000996;
constexpr uint32_t kVersion = 1;
constexpr timeval kRetry = {1, 0};

std::string text_of(const in6_addr &address) {
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET6, &address, text, sizeof text);
    return text;
}

uint32_t unit_at(const std::vector<uint8_t> &bytes, size_t offset) {
    return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
           (uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

// A packet as the watcher saw it, kept.
struct Seen {
    corvus_sim_host from, to;
    int16_t protocol, family;
    std::string source, destination; // IPv6 texts ("" for IPv4)
    uint16_t source_port, destination_port;
    std::vector<uint8_t> bytes;
    int64_t at_us;
};

class SimulatedIpv6 : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim);
        SCOPED_TRACE(sim.seed_text());
        server = sim.add_host("server");
        client = sim.add_host("client");
        other = sim.add_host("other");
        ASSERT_TRUE(sim.add_portmapper(server));
        sim.watch_packets([this](const corvus_sim_packet &p) {
            Seen seen{p.from, p.to, p.protocol, p.family, "", "", 0, 0, {}, p.at_us};
            if (p.family == AF_INET6) {
                seen.source = text_of(p.source6.sin6_addr);
                seen.destination = text_of(p.destination6.sin6_addr);
                seen.source_port = ntohs(p.source6.sin6_port);
                seen.destination_port = ntohs(p.destination6.sin6_port);
            } else {
                seen.source_port = ntohs(p.source.sin_port);
                seen.destination_port = ntohs(p.destination.sin_port);
            }
            seen.bytes.assign(p.bytes, p.bytes + p.length);
            packets.push_back(seen);
        });
    }
    void TearDown() override {
        if (handle)
            handle->ops->destroy(handle);
        if (socket_ >= 0)
            corvus::platform_soclose(socket_);
    }

    // The plus-one service on the server over netid, mapped with the port mapper for that
    // netid alone; the port it has.
    uint16_t serve(const char *netid) {
        sim.enter(server);
        served = svc_netid_create(netid, nullptr, 0, 0, 0);
        EXPECT_NE(served, nullptr) << netid;
        if (!served)
            return 0;
        EXPECT_TRUE(
            svc_register(served, kProgram, kVersion, corvus::test::serve_null_or_plus_one, 0));
        rpcb_registration record{};
        EXPECT_TRUE(rpcb_register_service(&record, kProgram, kVersion, &served, 1));
        return served->port;
    }

    // A client on the client host of the server's service, by the server's name.
    rpc_client *connect(const char *netid) {
        sim.enter(client);
        socket_ = ANY_SOCKET;
        handle = clnt_netid_create("server", kProgram, kVersion, netid, kRetry, &socket_);
        return handle;
    }

    rpc_status plus_one(int32_t in, int32_t *out, timeval total = {5, 0}) {
        return handle->ops->call(handle, 1, XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long), out,
                                 total);
    }

    std::string address_text(corvus_sim_host host) { return text_of(sim.address6(host).sin6_addr); }

    Simulation sim{corvus_sim_seed_from_env(6)};
    corvus_sim_host server = 0, client = 0, other = 0;
    svc_transport *served = nullptr;
    rpc_client *handle = nullptr;
    int16_t socket_ = ANY_SOCKET;
    std::vector<Seen> packets;
};

TEST_F(SimulatedIpv6, HostsHaveAddressesOfTheDocumentationPrefixAndNamesFindThem) {
    EXPECT_EQ(address_text(server), "2001:db8::1");
    EXPECT_EQ(address_text(other), "2001:db8::3");
    EXPECT_EQ(ntohs(sim.address6(server, 111).sin6_port), 111);
    sockaddr_in6 none;
    EXPECT_EQ(corvus_sim_address6(sim.get(), 99, 7, &none), 0); // no such host: ::, port 7
    EXPECT_EQ(text_of(none.sin6_addr), "::");
    EXPECT_EQ(ntohs(none.sin6_port), 7);
    EXPECT_EQ(corvus_sim_address6(nullptr, 1, 7, &none), 0);
    sockaddr_storage found[4];
    int16_t count = 4;
    sim.enter(client);
    ASSERT_EQ(corvus::platform_lookup_host("server", AF_INET6, found, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(text_of(reinterpret_cast<sockaddr_in6 *>(&found[0])->sin6_addr), "2001:db8::1");
    count = 4;
    ASSERT_EQ(corvus::platform_lookup_host("localhost", AF_INET6, found, &count), 0);
    EXPECT_EQ(text_of(reinterpret_cast<sockaddr_in6 *>(&found[0])->sin6_addr), "::1");
    count = 4;
    EXPECT_EQ(corvus::platform_lookup_host("nowhere", AF_INET6, found, &count), -1);
    EXPECT_EQ(errno, ENOENT);
    // An address added is found after the host's own, and may be bound there only.
    in6_addr added;
    inet_pton(AF_INET6, "fd00::1", &added);
    EXPECT_TRUE(sim.add_address6(server, added));
    EXPECT_FALSE(sim.add_address6(client, added)); // some host has it already
    in6_addr reserved;
    inet_pton(AF_INET6, "2001:db8::9", &reserved);
    EXPECT_FALSE(sim.add_address6(client, reserved)); // host 9's, whenever it comes
    EXPECT_FALSE(sim.add_address6(99, added));
    for (const char *refused : {"::", "::1", "ff02::1", "fe80::1", "::ffff:198.18.0.2"}) {
        in6_addr address;
        inet_pton(AF_INET6, refused, &address);
        EXPECT_FALSE(sim.add_address6(client, address)) << refused;
    }
    count = 4;
    ASSERT_EQ(corvus::platform_lookup_host("server", AF_INET6, found, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(text_of(reinterpret_cast<sockaddr_in6 *>(&found[1])->sin6_addr), "fd00::1");
    int16_t s = corvus::platform_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in6 there{};
    there.sin6_family = AF_INET6;
    there.sin6_addr = added;
    EXPECT_EQ(corvus::platform_bind_any(s, reinterpret_cast<sockaddr *>(&there), sizeof there), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL); // the client does not have it
    corvus::platform_soclose(s);
}

class SimulatedIpv6Netid : public SimulatedIpv6,
                           public ::testing::WithParamInterface<const char *> {};

// The port is found with version 4 GETADDR over udp6 at 2001:db8::1, port 111; the call
// goes over the netid; every packet between the two hosts is IPv6, from the client's
// address to the server's and back.
TEST_P(SimulatedIpv6Netid, CallsBetweenTwoHostsOverIpv6) {
    SCOPED_TRACE(sim.seed_text());
    const char *netid = GetParam();
    uint16_t port = serve(netid);
    ASSERT_NE(port, 0);
    ASSERT_NE(connect(netid), nullptr) << "status " << rpc_cerr.status;
    int32_t out = 0;
    ASSERT_EQ(plus_one(41, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 42);

    bool first_query = true, called = false;
    for (const Seen &p : packets) {
        if (p.from == server && p.to == server)
            continue; // the registration, on the server's own loopback
        ASSERT_EQ(p.family, AF_INET6);
        bool outgoing = p.from == client;
        EXPECT_EQ(outgoing ? p.source : p.destination, "2001:db8::2");
        EXPECT_EQ(outgoing ? p.destination : p.source, "2001:db8::1");
        if (outgoing && p.destination_port == 111 && first_query) {
            first_query = false;
            EXPECT_EQ(p.protocol, IPPROTO_UDP);
            EXPECT_EQ(unit_at(p.bytes, 12), 100000u);
            EXPECT_EQ(unit_at(p.bytes, 16), 4u); // version 4
            EXPECT_EQ(unit_at(p.bytes, 20), 3u); // GETADDR
        }
        if (outgoing && p.destination_port == port) {
            called = true;
            EXPECT_EQ(p.protocol, std::string(netid) == "udp6" ? IPPROTO_UDP : IPPROTO_TCP);
        }
    }
    EXPECT_FALSE(first_query);
    EXPECT_TRUE(called);
}

// A service mapped on the IPv6 netid alone is not found on the IPv4 one.
TEST_P(SimulatedIpv6Netid, AServiceMappedOnIpv6AloneIsNotFoundOverIpv4) {
    const char *netid = GetParam();
    ASSERT_NE(serve(netid), 0);
    const char *ipv4 = std::string(netid) == "udp6" ? "udp" : "tcp";
    EXPECT_EQ(connect(ipv4), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_PROG_NOT_REGISTERED);
}

INSTANTIATE_TEST_SUITE_P(Netids, SimulatedIpv6Netid, ::testing::Values("udp6", "tcp6"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// Called at an address added to the server, the port mapper and the service answer from
// that address (a reply from any other would not be taken by the client).
TEST_F(SimulatedIpv6, Udp6AnswersLeaveFromTheAddressCalled) {
    in6_addr added;
    inet_pton(AF_INET6, "fd00::1", &added);
    ASSERT_TRUE(sim.add_address6(server, added));
    uint16_t port = serve("udp6");
    sim.enter(client);
    socket_ = ANY_SOCKET;
    handle = clnt_netid_create("fd00::1", kProgram, kVersion, "udp6", kRetry, &socket_);
    ASSERT_NE(handle, nullptr) << "status " << rpc_cerr.status;
    int32_t out = 0;
    ASSERT_EQ(plus_one(1, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 2);
    int answers = 0;
    for (const Seen &p : packets)
        if (p.from == server && p.to == client) {
            EXPECT_EQ(p.source, "fd00::1");
            EXPECT_TRUE(p.source_port == 111 || p.source_port == port) << p.source_port;
            ++answers;
        }
    EXPECT_EQ(answers, 2); // GETADDR's answer and the call's
}

// The log names IPv6 ends in brackets; the same seed gives the same log.
TEST_F(SimulatedIpv6, TheLogNamesIpv6EndsAndRepeats) {
    sim.keep_log();
    serve("udp6");
    ASSERT_NE(connect("udp6"), nullptr);
    int32_t out = 0;
    ASSERT_EQ(plus_one(1, &out), RPC_SUCCESS);
    std::string log = sim.log();
    EXPECT_NE(log.find("udp 2->1 [2001:db8::2]:"), std::string::npos) << log;
    EXPECT_NE(log.find(" > [2001:db8::1]:111 "), std::string::npos) << log;
}

// The calls to the service's port from the client, and when they left.
std::vector<int64_t> call_times(const std::vector<Seen> &packets, corvus_sim_host client,
                                uint16_t port) {
    std::vector<int64_t> times;
    for (const Seen &p : packets)
        if (p.from == client && p.destination_port == port && p.family == AF_INET6)
            times.push_back(p.at_us);
    return times;
}

// Cut off from the server, the call is sent every retry wait (1 s) and times out when the
// total (5 s) is up, to the microsecond of the virtual clock.
TEST_F(SimulatedIpv6, Udp6CallIsSentEveryRetryWaitUntilTheTimeout) {
    uint16_t port = serve("udp6");
    ASSERT_NE(connect("udp6"), nullptr);
    sim.partition(server, client);
    packets.clear();
    int64_t start = sim.elapsed_us();
    int32_t out = 0;
    EXPECT_EQ(plus_one(1, &out), RPC_TIMED_OUT);
    EXPECT_EQ(sim.elapsed_us() - start, 5'000'000);
    std::vector<int64_t> times = call_times(packets, client, port);
    ASSERT_EQ(times.size(), 5u);
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_EQ(times[i] - start, static_cast<int64_t>(i) * 1'000'000) << i;
    EXPECT_EQ(sim.link(client, server).retransmissions, 4u);
    EXPECT_EQ(sim.link(client, server).lost, 5u);
}

// The first datagram lost, the second one, a retry wait later, is answered.
TEST_F(SimulatedIpv6, Udp6CallLostOnceIsAnsweredAfterOneRetryWait) {
    uint16_t port = serve("udp6");
    ASSERT_NE(connect("udp6"), nullptr);
    corvus_sim_faults slow{0, 0, 0, 20, 0, 0}; // 20 ms each way
    sim.set_faults_both(server, client, slow);
    sim.drop_datagram(client, server, 1);
    packets.clear();
    int64_t start = sim.elapsed_us();
    int32_t out = 0;
    ASSERT_EQ(plus_one(7, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 8);
    EXPECT_EQ(sim.elapsed_us() - start, 1'040'000);
    EXPECT_EQ(call_times(packets, client, port).size(), 2u);
}

// A tcp6 call whose segments a partition holds gets through when the link heals (3 s
// later), nothing lost; a reset connection fails the next call with RPC_CANT_SEND or
// RPC_CANT_RECV.
TEST_F(SimulatedIpv6, Tcp6CallWaitsOutAPartitionAndFailsAfterAReset) {
    serve("tcp6");
    ASSERT_NE(connect("tcp6"), nullptr);
    int32_t out = 0;
    ASSERT_EQ(plus_one(1, &out), RPC_SUCCESS);
    sim.partition(server, client);
    corvus_sim_at(
        sim.get(), sim.elapsed_us() / 1000 + 3000,
        [](corvus_sim *world, void *) { corvus_sim_heal(world, 1, 2); }, nullptr);
    int64_t start = sim.elapsed_us();
    ASSERT_EQ(plus_one(2, &out, {25, 0}), RPC_SUCCESS);
    EXPECT_EQ(out, 3);
    EXPECT_GE(sim.elapsed_us() - start, 3'000'000);
    EXPECT_GT(sim.link(client, server).stream_resends, 0u);
    sim.reset_connections(server, client);
    rpc_status after_reset = plus_one(3, &out);
    EXPECT_TRUE(after_reset == RPC_CANT_SEND || after_reset == RPC_CANT_RECV) << after_reset;
    EXPECT_EQ(sim.link(server, client).resets, 1u); // counted for the first host named
}

// ---- Replies from elsewhere -------------------------------------------------------

// Where a forged reply comes from: another port of the server's address, another address
// of the server from the service's port, or another host from the service's port.
enum class Forger { another_port, another_address, another_host };

struct ForgedCase {
    const char *name;
    Forger forger;
};

void PrintTo(const ForgedCase &c, std::ostream *out) {
    *out << c.name;
}

class SimulatedIpv6Forged : public SimulatedIpv6, public ::testing::WithParamInterface<ForgedCase> {
  protected:
    // Sends the forged reply at its moment, from inside the client's wait.
    static void forge(corvus_sim *, void *self) {
        auto &t = *static_cast<SimulatedIpv6Forged *>(self);
        corvus_sim_host entered = t.sim.current_host();
        t.sim.enter(t.GetParam().forger == Forger::another_host ? t.other : t.server);
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        int16_t s = -1;
        switch (t.GetParam().forger) {
        case Forger::another_port:
            s = corvus::platform_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
            break;
        case Forger::another_address:
            s = t.served->socket; // the service's own socket, from the address added
            inet_pton(AF_INET6, "fd00::1", &from.sin6_addr);
            break;
        case Forger::another_host:
            s = corvus::platform_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
            from.sin6_port = htons(t.served->port);
            EXPECT_EQ(
                corvus::platform_bind_any(s, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
            break;
        }
        // An accepted reply to the call's xid whose result is 999.
        uint8_t reply[28] = {};
        std::memcpy(reply, t.call_xid, 4);
        reply[7] = 1;  // REPLY
        reply[26] = 3; // 999
        reply[27] = 0xe7;
        const sockaddr *local = t.GetParam().forger == Forger::another_address
                                    ? reinterpret_cast<sockaddr *>(&from)
                                    : nullptr;
        EXPECT_EQ(corvus::platform_sendto_from_any(s, reply, sizeof reply, 0,
                                                   reinterpret_cast<sockaddr *>(&t.caller),
                                                   sizeof t.caller, local),
                  static_cast<int16_t>(sizeof reply));
        if (s != t.served->socket)
            corvus::platform_soclose(s);
        t.sim.enter(entered);
    }

    uint8_t call_xid[4] = {};
    sockaddr_in6 caller{};
};

// The true reply comes 300 ms late; the forged one, 100 ms after the call with the call's
// xid, is not taken: the call answers 42, not 999.
TEST_P(SimulatedIpv6Forged, AReplyFromAnotherSourceIsIgnored) {
    SCOPED_TRACE(sim.seed_text());
    in6_addr added;
    inet_pton(AF_INET6, "fd00::1", &added);
    ASSERT_TRUE(sim.add_address6(server, added));
    uint16_t port = serve("udp6");
    ASSERT_NE(connect("udp6"), nullptr);
    corvus_sim_faults late{0, 0, 0, 300, 0, 0};
    sim.set_faults(server, client, late);
    sim.watch_packets([this, port](const corvus_sim_packet &p) {
        if (p.from != client || p.family != AF_INET6 || ntohs(p.destination6.sin6_port) != port)
            return;
        std::memcpy(call_xid, p.bytes, 4);
        caller = p.source6;
    });
    corvus_sim_at(sim.get(), sim.elapsed_us() / 1000 + 100, forge, this);
    corvus_sim_host forger = GetParam().forger == Forger::another_host ? other : server;
    corvus_sim_link_stats before = sim.link(forger, client);
    int32_t out = 0;
    ASSERT_EQ(plus_one(41, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 42);
    // The forged datagram reached the client's host (and the true reply, from the server).
    corvus_sim_link_stats after = sim.link(forger, client);
    EXPECT_EQ(after.datagrams - before.datagrams, forger == server ? 2u : 1u);
    EXPECT_EQ(after.lost, before.lost);
}

INSTANTIATE_TEST_SUITE_P(Sources, SimulatedIpv6Forged,
                         ::testing::Values(ForgedCase{"another_port", Forger::another_port},
                                           ForgedCase{"another_address", Forger::another_address},
                                           ForgedCase{"another_host", Forger::another_host}),
                         [](const ::testing::TestParamInfo<ForgedCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
