// The packet watcher of corvus/testing.h: the exact bytes of calls and replies as they
// are sent (RFC 1057 messages, over TCP in RFC 1057 records), the fate drawn for each
// datagram, broadcasts once per host, a watcher that stops itself, and a watcher that
// reads the world.
#include "lib/platform/platform.h"
#include "tests/support/hex.h"
#include "tests/support/rpc_records.h"
#include "tests/support/svc_services.h"

#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using corvus::test::Bytes;
using corvus::test::hex;
using corvus::test::hex_units;
using corvus::test::to_hex_units;
using corvus::test::unit_hex;
using corvus::testing::Simulation;

constexpr uint32_t kProgram = 0x20000999;
constexpr uint32_t kVersion = 1;
constexpr timeval kRetry = {1, 0};
constexpr timeval kTotal = {10, 0};

// What the watcher was told of one packet, kept past the call.
struct Seen {
    corvus_sim_host from, to;
    int16_t protocol, lost, duplicated;
    uint32_t source_address, destination_address; // host order
    uint16_t source_port, destination_port;
    Bytes bytes;
    int64_t at_us;

    std::string units() const { return to_hex_units(bytes.data(), bytes.size()); }
    // The xid, as the hexadecimal text of its unit.
    std::string xid() const { return bytes.size() < 4 ? "" : to_hex_units(bytes.data(), 4); }
};

Seen seen_of(const corvus_sim_packet &p) {
    return Seen{p.from,
                p.to,
                p.protocol,
                p.lost,
                p.duplicated,
                ntohl(p.source.sin_addr.s_addr),
                ntohl(p.destination.sin_addr.s_addr),
                ntohs(p.source.sin_port),
                ntohs(p.destination.sin_port),
                Bytes(p.bytes, p.bytes + p.length),
                p.at_us};
}

constexpr uint32_t kAlpha = 0xC6120001; // 198.18.0.1
constexpr uint32_t kBeta = 0xC6120002;

class PacketWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim);
        a = sim.add_host("alpha");
        b = sim.add_host("beta");
        sim.watch_packets([this](const corvus_sim_packet &p) { seen.push_back(seen_of(p)); });
    }
    void TearDown() override {
        // A test's watcher may hold what its body held; the unregistering below sends.
        sim.watch_packets({});
        for (rpc_client *c : clients)
            c->ops->destroy(c);
        for (svc_transport *t : transports)
            t->ops->destroy(t);
        svc_unregister(kProgram, kVersion);
    }

    // The packets seen from -> to.
    std::vector<Seen> between(corvus_sim_host from, corvus_sim_host to) const {
        std::vector<Seen> found;
        for (const Seen &s : seen)
            if (s.from == from && s.to == to)
                found.push_back(s);
        return found;
    }

    void delay_both_ways(int32_t milliseconds) {
        corvus_sim_faults slow{};
        slow.delay_ms = milliseconds;
        sim.set_faults_both(a, b, slow);
    }

    // A datagram socket of host h bound to port (0: an ephemeral one).
    int16_t udp_socket(corvus_sim_host h, uint16_t port = 0) {
        sim.enter(h);
        int16_t s = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in any = sim.address(h, port);
        any.sin_addr.s_addr = 0;
        corvus::platform_bind(s, &any, sizeof any);
        return s;
    }

    void send_to(int16_t s, uint32_t address, uint16_t port, const std::string &text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(address);
        to.sin_port = htons(port);
        ASSERT_EQ(corvus::platform_sendto(s, text.data(), static_cast<uint16_t>(text.size()), 0,
                                          &to, sizeof to),
                  static_cast<int16_t>(text.size()));
    }

    // A server of corvus::test::serve_null_or_plus_one on a, over UDP or TCP, registered with
    // protocol 0.
    uint16_t serve(bool tcp) {
        sim.enter(a);
        svc_transport *t = tcp ? svctcp_create(ANY_SOCKET, 0, 0) : svcudp_create(ANY_SOCKET);
        EXPECT_TRUE(t);
        transports.push_back(t);
        EXPECT_TRUE(svc_register(t, kProgram, kVersion, corvus::test::serve_null_or_plus_one, 0));
        return t->port;
    }

    // A client on b of the server at port on a.
    rpc_client *client_of(uint16_t port, bool tcp) {
        sim.enter(b);
        sockaddr_in server = sim.address(a, port);
        int16_t socket = ANY_SOCKET;
        rpc_client *client = tcp ? clnttcp_create(&server, kProgram, kVersion, &socket, 0, 0)
                                 : clntudp_create(&server, kProgram, kVersion, kRetry, &socket);
        if (client)
            clients.push_back(client);
        return client;
    }

    rpc_status call_plus_one(rpc_client *client, int32_t value, timeval total = kTotal) {
        int32_t result = 0;
        rpc_status status = client->ops->call(client, 1, XDR_FILTER(xdr_long), &value,
                                              XDR_FILTER(xdr_long), &result, total);
        EXPECT_TRUE(status != RPC_SUCCESS || result == value + 1);
        return status;
    }

    Simulation sim{7};
    corvus_sim_host a = 0, b = 0;
    std::vector<Seen> seen;
    std::vector<svc_transport *> transports;
    std::vector<rpc_client *> clients;
};

// The call of procedure 1 with the argument 41 after its xid: CALL, RPC version 2, the
// program, version 1, procedure 1, null credential and verifier, then 41.
#define CALL_OF_41                                                                                 \
    "00000000 00000002 20000999 00000001 00000001 00000000 00000000 00000000 00000000 00000029"
// Its reply after the xid: REPLY, MSG_ACCEPTED, the null verifier, SUCCESS, then 42.
#define REPLY_OF_42 "00000001 00000000 00000000 00000000 00000000 0000002a"

TEST_F(PacketWatch, AUdpCallAndItsReplyAreSeenByteForByteAsTheyAreSent) {
    delay_both_ways(30);
    uint16_t port = serve(false);
    rpc_client *client = client_of(port, false);
    ASSERT_TRUE(client);
    ASSERT_EQ(call_plus_one(client, 41), RPC_SUCCESS);
    ASSERT_EQ(seen.size(), 2u);
    const Seen &call = seen[0], &reply = seen[1];
    EXPECT_EQ(call.units(), hex_units(call.xid() + CALL_OF_41));
    EXPECT_EQ(reply.units(), hex_units(call.xid() + REPLY_OF_42));
    EXPECT_EQ(call.protocol, IPPROTO_UDP);
    EXPECT_EQ(call.from, b);
    EXPECT_EQ(call.to, a);
    EXPECT_EQ(call.source_address, kBeta);
    EXPECT_EQ(call.destination_address, kAlpha);
    EXPECT_EQ(call.destination_port, port);
    EXPECT_EQ(call.at_us, 0);
    EXPECT_EQ(reply.from, a);
    EXPECT_EQ(reply.to, b);
    EXPECT_EQ(reply.source_address, kAlpha);
    EXPECT_EQ(reply.source_port, port);
    EXPECT_EQ(reply.destination_address, kBeta);
    EXPECT_EQ(reply.destination_port, call.source_port);
    EXPECT_EQ(reply.at_us, 30000); // sent as the call arrived
    for (const Seen &s : seen) {
        EXPECT_EQ(s.lost, 0);
        EXPECT_EQ(s.duplicated, 0);
    }
}

TEST_F(PacketWatch, RetransmissionsCarryTheSameXidAndBytesAndTheLostOnesAreToldSo) {
    uint16_t port = serve(false);
    corvus_sim_drop_datagram(sim.get(), b, a, 1); // the first call
    corvus_sim_drop_datagram(sim.get(), a, b, 1); // the reply to the second
    rpc_client *client = client_of(port, false);
    ASSERT_TRUE(client);
    ASSERT_EQ(call_plus_one(client, 41), RPC_SUCCESS);
    std::vector<Seen> calls = between(b, a), replies = between(a, b);
    ASSERT_EQ(calls.size(), 3u);
    ASSERT_EQ(replies.size(), 2u);
    const std::string xid = calls[0].xid();
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].units(), hex_units(xid + CALL_OF_41)) << i;
        EXPECT_EQ(calls[i].at_us, int64_t(i) * 1000000) << i; // the retry wait: 1 s
        EXPECT_EQ(calls[i].lost, i == 0 ? 1 : 0) << i;
    }
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].units(), hex_units(xid + REPLY_OF_42)) << i;
        EXPECT_EQ(replies[i].lost, i == 0 ? 1 : 0) << i;
    }
    EXPECT_EQ(sim.link(b, a).retransmissions, 2u);
}

// A datagram from a to port 2000 of b (or of an address no host has) under one fault.
struct Fate {
    const char *name;
    void (*fault)(Simulation &sim);
    uint32_t to_address;
    corvus_sim_host to;
    int16_t lost, duplicated;
    uint32_t received; // datagrams b's socket receives
};

void PrintTo(const Fate &fate, std::ostream *out) {
    *out << fate.name;
}

class PacketFate : public PacketWatch, public ::testing::WithParamInterface<Fate> {};

TEST_P(PacketFate, IsToldAsTheDatagramIsSent) {
    const Fate &fate = GetParam();
    int16_t receiver = udp_socket(b, 2000);
    int16_t sender = udp_socket(a);
    fate.fault(sim);
    send_to(sender, fate.to_address, 2000, "datagram");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].to, fate.to);
    EXPECT_EQ(seen[0].destination_address, fate.to_address);
    EXPECT_EQ(seen[0].lost, fate.lost);
    EXPECT_EQ(seen[0].duplicated, fate.duplicated);
    EXPECT_EQ(seen[0].units(), hex_units("64617461 6772616d")); // "datagram"
    sim.enter(b);
    uint32_t received = 0;
    char buffer[16];
    for (int16_t ready[1] = {receiver}; corvus::platform_select(ready, 1, 0, 0, 1000) == 1;
         ready[0] = receiver)
        received += corvus::platform_recv(receiver, buffer, sizeof buffer, 0) == 8;
    EXPECT_EQ(received, fate.received);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PacketFate,
    ::testing::Values(
        Fate{"none", [](Simulation &) {}, kBeta, 2, 0, 0, 1},
        Fate{"scripted_drop", [](Simulation &s) { s.drop_datagram(1, 2, 1); }, kBeta, 2, 1, 0, 0},
        Fate{"partition", [](Simulation &s) { s.partition_one_way(1, 2); }, kBeta, 2, 1, 0, 0},
        Fate{"loss",
             [](Simulation &s) {
                 corvus_sim_faults all_lost{};
                 all_lost.loss_permille = 1000;
                 s.set_faults(1, 2, all_lost);
             },
             kBeta, 2, 1, 0, 0},
        Fate{"duplication",
             [](Simulation &s) {
                 corvus_sim_faults twice{};
                 twice.duplicate_permille = 1000;
                 s.set_faults(1, 2, twice);
             },
             kBeta, 2, 0, 1, 2},
        Fate{"no_such_host", [](Simulation &) {}, 0xC6120009, 0, 1, 0, 0}),
    [](const ::testing::TestParamInfo<Fate> &info) { return std::string(info.param.name); });

// Datagrams on a link that loses and duplicates at random: the fates told add up to the
// link's counts, and the run is the run unwatched.
std::string lossy_run(bool watched, uint32_t *lost_told, uint32_t *duplicated_told,
                      corvus_sim_link_stats *stats) {
    Simulation sim(11);
    sim.keep_log();
    corvus_sim_host a = sim.add_host("a"), b = sim.add_host("b");
    corvus_sim_faults lossy{};
    lossy.loss_permille = 300;
    lossy.duplicate_permille = 300;
    lossy.delay_ms = 2;
    lossy.jitter_ms = 3;
    sim.set_faults(a, b, lossy);
    *lost_told = *duplicated_told = 0;
    if (watched)
        sim.watch_packets([&](const corvus_sim_packet &p) {
            *lost_told += p.lost;
            *duplicated_told += p.duplicated;
        });
    sim.enter(a);
    int16_t s = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in to = sim.address(b, 2000);
    for (int i = 0; i < 300; ++i)
        corvus::platform_sendto(s, "datagram", 8, 0, &to, sizeof to);
    sim.run_for(100);
    *stats = sim.link(a, b);
    return sim.log();
}

TEST(PacketWatchOnALossyLink, TheFatesToldAreTheLinksCountsAndWatchingChangesNoDraw) {
    uint32_t lost = 0, duplicated = 0, unused = 0;
    corvus_sim_link_stats watched{}, unwatched{};
    std::string log = lossy_run(true, &lost, &duplicated, &watched);
    EXPECT_EQ(lossy_run(false, &unused, &unused, &unwatched), log);
    EXPECT_EQ(lost, watched.lost);
    EXPECT_EQ(duplicated, watched.duplicated);
    EXPECT_GT(lost, 0u);
    EXPECT_GT(duplicated, 0u);
}

TEST_F(PacketWatch, TcpRecordsAreSeenInTheirWritesWithTheRecordMarkAndResentSegmentsOnce) {
    delay_both_ways(10);
    uint16_t port = serve(true);
    rpc_client *client = client_of(port, true);
    ASSERT_TRUE(client);
    ASSERT_EQ(call_plus_one(client, 41), RPC_SUCCESS);
    std::vector<Seen> calls = between(b, a), replies = between(a, b);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(replies.size(), 1u);
    const std::string xid = to_hex_units(calls[0].bytes.data() + 4, 4);
    // The last-fragment flag and the length, 44 and 28 bytes.
    EXPECT_EQ(calls[0].units(), hex_units("8000002c " + xid + CALL_OF_41));
    EXPECT_EQ(replies[0].units(), hex_units("8000001c " + xid + REPLY_OF_42));
    EXPECT_EQ(calls[0].protocol, IPPROTO_TCP);
    EXPECT_EQ(calls[0].source_address, kBeta);
    EXPECT_EQ(calls[0].destination_address, kAlpha);
    EXPECT_EQ(calls[0].destination_port, port);
    EXPECT_EQ(replies[0].source_port, port);
    EXPECT_EQ(replies[0].destination_port, calls[0].source_port);
    EXPECT_EQ(replies[0].at_us, 10000);
    // A call whose segment is lost nine times is seen once, as it entered the stream.
    corvus_sim_faults lossy{};
    lossy.delay_ms = 10;
    lossy.loss_permille = 1000;
    sim.set_faults(b, a, lossy);
    ASSERT_EQ(call_plus_one(client, 41, timeval{200, 0}), RPC_SUCCESS);
    EXPECT_EQ(sim.link(b, a).stream_resends, 9u);
    calls = between(b, a);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].lost, 0);
    EXPECT_NE(calls[1].units(), calls[0].units()); // a new xid
    EXPECT_EQ(calls[1].bytes.size(), 48u);
}

TEST_F(PacketWatch, ABroadcastIsSeenOnceForEachHostItGoesTo) {
    corvus_sim_host c = sim.add_host("gamma");
    sim.partition(a, c);
    int16_t s = udp_socket(a);
    const int16_t on = 1;
    ASSERT_EQ(
        corvus::platform_setsockopt(s, corvus::kSOL_SOCKET, corvus::kSO_BROADCAST, &on, sizeof on),
        0);
    send_to(s, 0xFFFFFFFF, 2000, "all");
    ASSERT_EQ(seen.size(), 3u);
    for (int h = 1; h <= 3; ++h) {
        const Seen &one = seen[static_cast<size_t>(h - 1)];
        EXPECT_EQ(one.from, a);
        EXPECT_EQ(one.to, h);
        EXPECT_EQ(one.destination_address, 0xFFFFFFFFu);
        EXPECT_EQ(one.source_address, kAlpha);
        EXPECT_EQ(one.lost, h == c ? 1 : 0) << h; // cut off
        EXPECT_EQ(one.units(), hex_units("616c6c")) << h;
    }
    EXPECT_EQ(sim.totals().datagrams, 3u);
}

TEST_F(PacketWatch, ThePortMappersTrafficAndAHostsTrafficToItselfAreSeen) {
    ASSERT_TRUE(sim.add_portmapper(a));
    sim.enter(a);
    svc_transport *t = svcudp_create(ANY_SOCKET);
    ASSERT_TRUE(t);
    transports.push_back(t);
    // The registration goes from a to its own port mapper.
    ASSERT_TRUE(
        svc_register(t, kProgram, kVersion, corvus::test::serve_null_or_plus_one, IPPROTO_UDP));
    std::vector<Seen> own = between(a, a);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].destination_address, kAlpha); // get_myaddress
    EXPECT_EQ(own[0].destination_port, 111);
    // SET of the program, version 1, UDP, the port: answered TRUE.
    EXPECT_EQ(own[0].units(), hex_units(own[0].xid() +
                                        "00000000 00000002 000186a0 00000002 00000001"
                                        "00000000 00000000 00000000 00000000"
                                        "20000999 00000001 00000011" +
                                        unit_hex(t->port)));
    EXPECT_EQ(own[1].units(), hex_units(own[0].xid() + "00000001 00000000 00000000 00000000"
                                                       "00000000 00000001"));
    EXPECT_EQ(own[1].source_port, 111);
    seen.clear();
    // A client on b asks a's port mapper for the port (GETPORT), then calls.
    rpc_client *client = client_of(0, false);
    ASSERT_TRUE(client);
    ASSERT_EQ(call_plus_one(client, 41), RPC_SUCCESS);
    std::vector<Seen> asked = between(b, a), answered = between(a, b);
    ASSERT_EQ(asked.size(), 2u);
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(asked[0].destination_port, 111);
    EXPECT_EQ(asked[0].units(),
              hex_units(asked[0].xid() + "00000000 00000002 000186a0 00000002 00000003"
                                         "00000000 00000000 00000000 00000000"
                                         "20000999 00000001 00000011 00000000"));
    EXPECT_EQ(answered[0].units(),
              hex_units(asked[0].xid() + "00000001 00000000 00000000 00000000 00000000" +
                        unit_hex(t->port)));
    EXPECT_EQ(asked[1].destination_port, t->port);
    sim.enter(a);
    EXPECT_TRUE(pmap_unset(kProgram, kVersion));
}

TEST_F(PacketWatch, StoppingEndsTheCallsAndAWatcherMayStopItselfMidCall) {
    int16_t sender = udp_socket(a);
    send_to(sender, kBeta, 2000, "one");
    corvus_sim_watch_packets(sim.get(), nullptr, nullptr);
    send_to(sender, kBeta, 2000, "two");
    sim.watch_packets({});
    send_to(sender, kBeta, 2000, "three");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].units(), hex_units("6f6e65"));
    // A watcher that stops itself lives on until it returns: what it holds is still
    // there after the stop (under the address sanitizer, a use after free otherwise).
    std::vector<std::string> told;
    std::string label = std::string(100, 'x');
    sim.watch_packets([this, &told, label](const corvus_sim_packet &) {
        sim.watch_packets({});
        told.push_back(label);
    });
    send_to(sender, kBeta, 2000, "four");
    send_to(sender, kBeta, 2000, "five");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::string(100, 'x'));
    // One that replaces itself: the next packet goes to the new one.
    int first = 0, second = 0;
    sim.watch_packets([&](const corvus_sim_packet &) {
        ++first;
        sim.watch_packets([&](const corvus_sim_packet &) { ++second; });
    });
    for (const char *text : {"six", "seven", "eight"})
        send_to(sender, kBeta, 2000, text);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

// A watcher of the C interface that reads the world at every packet.
struct Reading {
    corvus_sim *sim = nullptr;
    uint32_t datagrams_told = 0, stream_bytes_told = 0;
    std::vector<std::string> faults; // what the world said differently from the packet
};

void read_the_world(const corvus_sim_packet *p, void *data) {
    auto *r = static_cast<Reading *>(data);
    corvus_sim_link_stats link, totals;
    corvus_sim_link(r->sim, p->from, p->to, &link);
    corvus_sim_totals(r->sim, &totals);
    if (p->protocol == IPPROTO_UDP)
        ++r->datagrams_told;
    else
        r->stream_bytes_told += p->length;
    // The packet is counted when the watcher sees it.
    if (totals.datagrams != r->datagrams_told)
        r->faults.push_back("datagrams " + std::to_string(totals.datagrams));
    if (totals.stream_bytes != r->stream_bytes_told)
        r->faults.push_back("stream bytes " + std::to_string(totals.stream_bytes));
    if (p->protocol == IPPROTO_UDP && link.datagram_bytes == 0)
        r->faults.push_back("the link's datagram bytes");
    if (corvus_sim_elapsed_us(r->sim) != p->at_us)
        r->faults.push_back("time " + std::to_string(corvus_sim_elapsed_us(r->sim)));
    if (corvus_sim_current_host(r->sim) == 0 || corvus_sim_log(r->sim) == nullptr)
        r->faults.push_back("host or log");
}

TEST_F(PacketWatch, AWatcherReadsTheWorldWithThePacketCountedAndLeavesItWhole) {
    delay_both_ways(20);
    sim.keep_log();
    Reading reading;
    reading.sim = sim.get();
    corvus_sim_watch_packets(sim.get(), read_the_world, &reading);
    for (bool tcp : {false, true}) {
        uint16_t port = serve(tcp);
        rpc_client *client = client_of(port, tcp);
        ASSERT_TRUE(client);
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_EQ(call_plus_one(client, i), RPC_SUCCESS);
    }
    EXPECT_EQ(reading.faults, std::vector<std::string>{});
    corvus_sim_link_stats all = sim.totals();
    EXPECT_EQ(reading.datagrams_told, 6u);
    EXPECT_EQ(all.datagrams, 6u);
    EXPECT_EQ(all.stream_bytes, reading.stream_bytes_told);
    EXPECT_EQ(all.stream_calls, 3u);
    EXPECT_EQ(all.stream_replies, 3u);
    EXPECT_EQ(sim.elapsed_us(), 6 * 40000);
}

} // namespace
