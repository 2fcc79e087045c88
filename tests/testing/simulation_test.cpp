// The simulated network of corvus/testing.h: its sockets and clock, each fault kind with
// exact counts and times on the virtual clock, determinism by seed, and servers served
// during their clients' waits.
#include "lib/platform/platform.h"
#include "testing/sim_world.h"
#include "tests/support/hex.h"
#include "tests/support/fake_platform.h"
#include "tests/support/svc_services.h"

#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using corvus::testing::Simulation;

constexpr uint32_t kProgram = 0x20000999;
constexpr uint32_t kVersion = 1;
constexpr timeval kRetry = {1, 0};
constexpr timeval kTotal = {10, 0};

class SimulationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim);
        a = sim.add_host("alpha");
        b = sim.add_host("beta");
    }
    void TearDown() override {
        // The registry belongs to the process: what a test registered goes with it.
        for (rpc_client *c : clients)
            c->ops->destroy(c); // its socket goes with the world
        for (svc_transport *t : transports)
            t->ops->destroy(t);
        svc_unregister(kProgram, kVersion);
    }

    svc_transport *keep(svc_transport *t) {
        if (t)
            transports.push_back(t);
        return t;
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

    void send_to(int16_t s, corvus_sim_host h, uint16_t port, const std::string &text) {
        sockaddr_in to = sim.address(h, port);
        ASSERT_EQ(corvus::platform_sendto(s, text.data(), static_cast<uint16_t>(text.size()), 0,
                                          &to, sizeof to),
                  static_cast<int16_t>(text.size()));
    }

    // Waits up to timeout_ms for the socket; the text received, or "" on timeout.
    std::string receive(int16_t s, int32_t timeout_ms) {
        int16_t ready[1] = {s};
        if (corvus::platform_select(ready, 1, 0, 0, timeout_ms) != 1)
            return "";
        char buffer[256];
        int16_t got = corvus::platform_recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
    }

    int64_t elapsed_ms() const { return sim.elapsed_us() / 1000; }

    // A UDP server of corvus::test::serve_null_or_plus_one on host h, registered with protocol 0
    // (no port mapper).
    uint16_t serve_udp(corvus_sim_host h) {
        sim.enter(h);
        svc_transport *t = keep(svcudp_create(ANY_SOCKET));
        EXPECT_TRUE(t);
        EXPECT_TRUE(svc_register(t, kProgram, kVersion, corvus::test::serve_null_or_plus_one, 0));
        return t->port;
    }

    uint16_t serve_tcp(corvus_sim_host h) {
        sim.enter(h);
        svc_transport *t = keep(svctcp_create(ANY_SOCKET, 0, 0));
        EXPECT_TRUE(t);
        EXPECT_TRUE(svc_register(t, kProgram, kVersion, corvus::test::serve_null_or_plus_one, 0));
        return t->port;
    }

    void delay_both_ways(int32_t milliseconds) {
        corvus_sim_faults slow{};
        slow.delay_ms = milliseconds;
        sim.set_faults_both(a, b, slow);
    }

    // A UDP client on b of the server at port on a; its socket is closed at the end.
    rpc_client *udp_client_of(uint16_t port) {
        sim.enter(b);
        sockaddr_in server = sim.address(a, port);
        int16_t socket = ANY_SOCKET;
        rpc_client *client = clntudp_create(&server, kProgram, kVersion, kRetry, &socket);
        if (client)
            clients.push_back(client);
        return client;
    }

    // The address of a stream socket listening on a, port 5000.
    sockaddr_in listener_on_a() {
        sim.enter(a);
        int16_t listener = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in here = sim.address(a, 5000);
        corvus::platform_bind(listener, &here, sizeof here);
        corvus::platform_listen(listener, 4);
        return here;
    }

    // A TCP client on b of the server at port on a, with the default buffers.
    rpc_client *tcp_client_of(uint16_t port) {
        sim.enter(b);
        sockaddr_in server = sim.address(a, port);
        int16_t socket = ANY_SOCKET;
        rpc_client *client = clnttcp_create(&server, kProgram, kVersion, &socket, 0, 0);
        if (client)
            clients.push_back(client);
        return client;
    }

    rpc_status call_plus_one(rpc_client *client, int32_t value, int32_t *result,
                             timeval total = kTotal) {
        return client->ops->call(client, 1, XDR_FILTER(xdr_long), &value, XDR_FILTER(xdr_long),
                                 result, total);
    }

    Simulation sim{7};
    corvus_sim_host a = 0, b = 0;
    std::vector<svc_transport *> transports;
    std::vector<rpc_client *> clients;
};

// ---- The world -------------------------------------------------------------------

TEST_F(SimulationTest, HostsHaveAddressesInterfacesAndNames) {
    sockaddr_in own{};
    sim.enter(b);
    get_myaddress(&own);
    EXPECT_EQ(own.sin_addr.s_addr, htonl(0xC6120002)); // 198.18.0.2
    EXPECT_EQ(ntohs(own.sin_port), 111);
    const hostent *alpha = corvus::platform_gethostbyname("alpha");
    ASSERT_TRUE(alpha);
    uint32_t address;
    std::memcpy(&address, alpha->h_addr_list[0], 4);
    EXPECT_EQ(address, htonl(0xC6120001));
    EXPECT_EQ(corvus::platform_gethostbyname("gamma"), nullptr);
    const hostent *self = corvus::platform_gethostbyname("localhost");
    ASSERT_TRUE(self);
    std::memcpy(&address, self->h_addr_list[0], 4);
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
}

TEST_F(SimulationTest, SocketNumbersAreNoneOfTheProcesssDescriptors) {
    sim.enter(a);
    int16_t s = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_GE(s, 1000);
    EXPECT_LT(s, SVC_TABLE_SIZE);
    // A program that closes its client's socket with close() closes nothing real.
    EXPECT_EQ(::fcntl(s, F_GETFD), -1);
    EXPECT_EQ(corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), s + 1);
    corvus::platform_soclose(s);
    EXPECT_EQ(corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), s); // lowest free
}

TEST_F(SimulationTest, DestroyingRestoresThePlatformInstalledBefore) {
    const corvus::platform_ops *before = &corvus::platform();
    {
        Simulation other(1);
        EXPECT_FALSE(other); // one simulation at a time
    }
    EXPECT_EQ(&corvus::platform(), before);
    corvus_sim *second = corvus_sim_create(3);
    EXPECT_EQ(second, nullptr);
}

TEST_F(SimulationTest, ADatagramArrivesAfterTheLinkDelayOnTheVirtualClock) {
    corvus_sim_faults slow{};
    slow.delay_ms = 250;
    sim.set_faults(a, b, slow);
    int16_t receiver = udp_socket(b, 2000);
    int16_t sender = udp_socket(a);
    send_to(sender, b, 2000, "hello");
    sim.enter(b);
    EXPECT_EQ(receive(receiver, 100), "");
    EXPECT_EQ(elapsed_ms(), 100);
    EXPECT_EQ(receive(receiver, 5000), "hello");
    EXPECT_EQ(elapsed_ms(), 250);
    corvus_sim_link_stats s = sim.link(a, b);
    EXPECT_EQ(s.datagrams, 1u);
    EXPECT_EQ(s.delivered, 1u);
    EXPECT_EQ(s.datagram_bytes, 5u);
}

TEST_F(SimulationTest, JitterStaysWithinItsBound) {
    corvus_sim_faults jittery{};
    jittery.delay_ms = 10;
    jittery.jitter_ms = 20;
    sim.set_faults(a, b, jittery);
    int16_t receiver = udp_socket(b, 2000);
    int16_t sender = udp_socket(a);
    for (int i = 0; i < 50; ++i) {
        int64_t sent_at = sim.elapsed_us();
        send_to(sender, b, 2000, "x");
        EXPECT_EQ(receive(receiver, 1000), "x");
        int64_t took = sim.elapsed_us() - sent_at;
        EXPECT_GE(took, 10000);
        EXPECT_LE(took, 30000);
    }
}

TEST_F(SimulationTest, AWaitWithoutLimitInAWorldWhereNothingCanHappenFails) {
    int16_t s = udp_socket(a, 2000);
    int16_t ready[1] = {s};
    EXPECT_EQ(corvus::platform_select(ready, 1, 0, 0, -1), -1);
    EXPECT_EQ(errno, ENOMSG);
    char buffer[8];
    EXPECT_EQ(corvus::platform_recv(s, buffer, sizeof buffer, 0), -1); // a blocking socket
    EXPECT_EQ(errno, ENOMSG);
    EXPECT_EQ(elapsed_ms(), 0);
    // A timer still to come is something that can happen.
    corvus_sim_at(
        sim.get(), 700, [](corvus_sim *, void *) {}, nullptr);
    ready[0] = s;
    EXPECT_EQ(corvus::platform_select(ready, 1, 0, 0, -1), -1);
    EXPECT_EQ(elapsed_ms(), 700);
}

// A select that times out leaves errno alone, as the host's does, also when the world
// served a transport meanwhile (whose pass of the server loop ends in a failed select).
TEST_F(SimulationTest, ASelectThatTimesOutAfterServingLeavesErrnoAlone) {
    uint16_t port = serve_udp(a);
    int16_t caller = udp_socket(b);
    int16_t idle = udp_socket(b);
    int answered = 0;
    sim.watch_packets([&](const corvus_sim_packet &p) { answered += p.from == a; });
    corvus::test::Bytes call = corvus::test::hex("00000001 00000000 00000002 20000999 00000001"
                                                 "00000000 00000000 00000000 00000000 00000000");
    sockaddr_in server = sim.address(a, port);
    ASSERT_EQ(corvus::platform_sendto(caller, call.data(), static_cast<uint16_t>(call.size()), 0,
                                      &server, sizeof server),
              static_cast<int16_t>(call.size()));
    errno = 0;
    int16_t ready[1] = {idle};
    EXPECT_EQ(corvus::platform_select(ready, 1, 0, 0, 100), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(answered, 1) << "the server was served during the wait";
    sim.watch_packets({});
}

TEST_F(SimulationTest, AScriptedDropLosesExactlyThatDatagram) {
    int16_t receiver = udp_socket(b, 2000);
    int16_t sender = udp_socket(a);
    corvus_sim_drop_datagram(sim.get(), a, b, 2);
    for (const char *text : {"one", "two", "three"})
        send_to(sender, b, 2000, text);
    sim.enter(b);
    EXPECT_EQ(receive(receiver, 0), "one");
    EXPECT_EQ(receive(receiver, 0), "three");
    EXPECT_EQ(receive(receiver, 1000), "");
    EXPECT_EQ(sim.link(a, b).lost, 1u);
}

TEST_F(SimulationTest, DuplicationDeliversTwoCopies) {
    corvus_sim_faults twice{};
    twice.duplicate_permille = 1000;
    sim.set_faults(a, b, twice);
    int16_t receiver = udp_socket(b, 2000);
    send_to(udp_socket(a), b, 2000, "echo");
    sim.enter(b);
    EXPECT_EQ(receive(receiver, 0), "echo");
    EXPECT_EQ(receive(receiver, 0), "echo");
    EXPECT_EQ(receive(receiver, 0), "");
    EXPECT_EQ(sim.link(a, b).duplicated, 1u);
    EXPECT_EQ(sim.link(a, b).delivered, 2u);
}

TEST_F(SimulationTest, AHeldBackDatagramIsOvertaken) {
    corvus_sim_faults held{};
    held.delay_ms = 5;
    held.reorder_permille = 1000;
    held.reorder_hold_ms = 40;
    sim.set_faults(a, b, held);
    int16_t receiver = udp_socket(b, 2000);
    int16_t sender = udp_socket(a);
    send_to(sender, b, 2000, "first");
    held.reorder_permille = 0;
    sim.set_faults(a, b, held);
    send_to(sender, b, 2000, "second");
    sim.enter(b);
    EXPECT_EQ(receive(receiver, 1000), "second");
    EXPECT_EQ(elapsed_ms(), 5);
    EXPECT_EQ(receive(receiver, 1000), "first");
    EXPECT_EQ(elapsed_ms(), 45);
}

TEST_F(SimulationTest, APartitionLosesDatagramsUntilItHeals) {
    int16_t receiver = udp_socket(b, 2000);
    int16_t sender = udp_socket(a);
    corvus_sim_partition(sim.get(), a, b);
    send_to(sender, b, 2000, "lost");
    corvus_sim_heal(sim.get(), a, b);
    send_to(sender, b, 2000, "passes");
    sim.enter(b);
    EXPECT_EQ(receive(receiver, 0), "passes");
    EXPECT_EQ(sim.link(a, b).lost, 1u);
}

TEST_F(SimulationTest, AConnectedDatagramSocketLearnsOfARefusal) {
    sim.enter(a);
    int16_t s = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in nobody = sim.address(b, 2999);
    ASSERT_EQ(corvus::platform_connect(s, &nobody, sizeof nobody), 0);
    ASSERT_EQ(corvus::platform_send(s, "x", 1, 0), 1);
    int16_t ready[1] = {s};
    EXPECT_EQ(corvus::platform_select(ready, 1, 0, 0, 1000), 1);
    char buffer[8];
    EXPECT_EQ(corvus::platform_recv(s, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(sim.link(a, b).unreachable, 1u);
}

TEST_F(SimulationTest, ADatagramFromAnotherSenderDoesNotReachAConnectedSocket) {
    int16_t connected = udp_socket(a, 3000);
    sockaddr_in peer = sim.address(b, 4000);
    ASSERT_EQ(corvus::platform_connect(connected, &peer, sizeof peer), 0);
    send_to(udp_socket(b, 4001), a, 3000, "stranger");
    send_to(udp_socket(b, 4000), a, 3000, "peer");
    sim.enter(a);
    EXPECT_EQ(receive(connected, 0), "peer");
    EXPECT_EQ(receive(connected, 0), "");
}

// A connection from b to a listener on a; the two ends' numbers.
struct Connection {
    int16_t at_a, at_b;
};

// ---- The loss draw at its edges ----------------------------------------------------

// 20,000 datagrams on a link with this loss: how many of them reach the receiver.
struct LossDraw {
    const char *name;
    uint16_t loss_permille;
    uint32_t fewest_received, most_received;
};

void PrintTo(const LossDraw &d, std::ostream *out) {
    *out << d.name;
}

class SimulationLossDraw : public SimulationTest, public ::testing::WithParamInterface<LossDraw> {};

TEST_P(SimulationLossDraw, DeliversItsShareOfTwentyThousandDatagrams) {
    constexpr uint32_t kSent = 20000;
    corvus_sim_faults lossy{};
    lossy.loss_permille = GetParam().loss_permille;
    sim.set_faults(a, b, lossy);
    int16_t receiver = udp_socket(b, 2000);
    int16_t sender = udp_socket(a);
    uint32_t received = 0;
    for (uint32_t i = 0; i < kSent; ++i) {
        send_to(sender, b, 2000, "d");
        // Taken as they come, so that the receive queue never fills.
        if (i % 100 == 99 || i == kSent - 1)
            while (!receive(receiver, 0).empty())
                ++received;
    }
    EXPECT_GE(received, GetParam().fewest_received);
    EXPECT_LE(received, GetParam().most_received);
    corvus_sim_link_stats s = sim.link(a, b);
    EXPECT_EQ(s.datagrams, kSent);
    EXPECT_EQ(s.delivered, received);
    EXPECT_EQ(s.lost, kSent - received);
}

// The expected share, with room for the draw: 999 per mille still lets some 20 through,
// 1 per mille loses some 20.
INSTANTIATE_TEST_SUITE_P(
    Permille, SimulationLossDraw,
    ::testing::Values(LossDraw{"None", 0, 20000, 20000}, LossDraw{"OnePerMille", 1, 19940, 19999},
                      LossDraw{"NineHundredNinetyNine", 999, 1, 60}, LossDraw{"All", 1000, 0, 0}),
    [](const ::testing::TestParamInfo<LossDraw> &info) { return std::string(info.param.name); });

// ---- Retransmissions are counted per sending socket ---------------------------------

// Two clients on one host made at the same moment number their calls alike: a call of
// one is no retransmission of the other's, only a call its own socket sent before is.
TEST_F(SimulationTest, RetransmissionsAreCountedPerSocketNotPerHost) {
    uint16_t port = serve_udp(a);
    rpc_client *first = udp_client_of(port);
    rpc_client *second = udp_client_of(port);
    ASSERT_TRUE(first && second);
    std::vector<std::pair<uint16_t, uint32_t>> calls; // source port, xid
    sim.watch_packets([&](const corvus_sim_packet &p) {
        if (p.from == b && p.length >= 4)
            calls.push_back(
                {ntohs(p.source.sin_port), ntohl(*reinterpret_cast<const uint32_t *>(p.bytes))});
    });
    corvus_sim_drop_datagram(sim.get(), a, b, 3); // the reply to first's second call
    int32_t result = 0;
    for (rpc_client *client : {first, second, first, second})
        EXPECT_EQ(call_plus_one(client, 1, &result), RPC_SUCCESS);
    sim.watch_packets({});
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_NE(calls[0].first, calls[1].first) << "two sockets";
    EXPECT_EQ(calls[0].second, calls[1].second) << "the same xid from each";
    EXPECT_EQ(calls[2], calls[3]) << "first's second call, sent again";
    EXPECT_EQ(sim.link(b, a).calls, 5u);
    EXPECT_EQ(sim.link(b, a).retransmissions, 1u);
}

// ---- Streams keep their order ---------------------------------------------------------

// What a stream from b to a meets: faults on the link, and a partition from 5 ms on
// that heals at heal_at_ms (0: none), while segments are held and sent again, each on
// its own schedule. The writes come write_every_ms apart.
struct StreamWeather {
    const char *name;
    corvus_sim_faults faults;
    int32_t write_every_ms;
    int64_t heal_at_ms;
};

void PrintTo(const StreamWeather &w, std::ostream *out) {
    *out << w.name;
}

class SimulationStreamOrder : public SimulationTest,
                              public ::testing::WithParamInterface<StreamWeather> {
  protected:
    void SetUp() override {
        SimulationTest::SetUp();
        sim.set_faults(b, a, GetParam().faults);
        sim.enter(a);
        listener = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        here = sim.address(a, 5000);
        ASSERT_EQ(corvus::platform_bind(listener, &here, sizeof here), 0);
        ASSERT_EQ(corvus::platform_listen(listener, 16), 0);
    }

    // Connections from b, accepted on a.
    std::vector<Connection> connect(int count) {
        std::vector<Connection> made;
        for (int i = 0; i < count; ++i) {
            sim.enter(b);
            int16_t s = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            EXPECT_EQ(corvus::platform_connect(s, &here, sizeof here), 0);
            sim.enter(a);
            made.push_back({corvus::platform_accept(listener, nullptr, nullptr), s});
        }
        return made;
    }

    // The partition of the case, from 5 ms on, healed when the case says.
    void start_weather() {
        if (GetParam().heal_at_ms == 0)
            return;
        corvus_sim_at(
            sim.get(), 5, [](corvus_sim *world, void *) { corvus_sim_partition(world, 1, 2); },
            nullptr);
        corvus_sim_at(
            sim.get(), GetParam().heal_at_ms,
            [](corvus_sim *world, void *) { corvus_sim_heal(world, 1, 2); }, nullptr);
    }

    void send_byte(int16_t s, char byte) {
        sim.enter(b);
        ASSERT_EQ(corvus::platform_send(s, &byte, 1, 0), 1);
    }

    void close_on_b(int16_t s) {
        sim.enter(b);
        corvus::platform_soclose(s);
    }

    void pause() { sim.run_for(GetParam().write_every_ms); }

    // Everything the socket on a receives until the end of its stream.
    std::string read_to_end(int16_t s) {
        sim.enter(a);
        std::string got;
        char buffer[64];
        int16_t n;
        while ((n = corvus::platform_recv(s, buffer, sizeof buffer, 0)) > 0)
            got.append(buffer, static_cast<size_t>(n));
        return got;
    }

    int16_t listener = -1;
    sockaddr_in here{};
};

TEST_P(SimulationStreamOrder, TwentyOneByteWritesArriveInTheOrderWritten) {
    Connection c = connect(1)[0];
    start_weather();
    const std::string sent = "abcdefghijklmnopqrst";
    for (char byte : sent) {
        send_byte(c.at_b, byte);
        pause();
    }
    close_on_b(c.at_b);
    EXPECT_EQ(read_to_end(c.at_a), sent);
    EXPECT_EQ(sim.link(b, a).stream_bytes, sent.size());
}

// Each connection's five bytes go in one write each, its end one pause later.
TEST_P(SimulationStreamOrder, TenConnectionsOfFiveBytesThenTheEndDeliverAllFifty) {
    std::vector<Connection> connections = connect(10);
    start_weather();
    auto bytes_of = [](size_t i) { return "abcd" + std::string(1, static_cast<char>('0' + i)); };
    for (size_t i = 0; i < connections.size(); ++i) {
        for (char byte : bytes_of(i))
            send_byte(connections[i].at_b, byte);
        pause();
        close_on_b(connections[i].at_b);
    }
    size_t total = 0;
    for (size_t i = 0; i < connections.size(); ++i) {
        std::string got = read_to_end(connections[i].at_a);
        EXPECT_EQ(got, bytes_of(i)) << "connection " << i;
        total += got.size();
    }
    EXPECT_EQ(total, 50u);
}

// A partition healed at 1.5 s falls between the resends of segments held since 10 ms
// (sent again at 0.21, 0.61, 1.41 and 3.01 s) and those held since 1.41 s (at 1.61 s).
INSTANTIATE_TEST_SUITE_P(
    Weather, SimulationStreamOrder,
    ::testing::Values(
        StreamWeather{"Jitter50ms", {0, 0, 0, 0, 50, 0}, 1, 0},
        StreamWeather{"LossResendsAndJitter", {400, 0, 0, 5, 50, 0}, 1, 0},
        StreamWeather{"PartitionHealedBetweenResends", {0, 0, 0, 10, 0, 0}, 100, 1500},
        StreamWeather{"PartitionWithJitterHealedBetweenResends", {0, 0, 0, 10, 50, 0}, 100, 1500}),
    [](const ::testing::TestParamInfo<StreamWeather> &info) {
        return std::string(info.param.name);
    });

// ---- A transport that takes nothing cannot spin the world ---------------------------

// A program's own transport kind whose receive takes nothing from its socket: the
// socket stays readable, and the world must still move on. After 100 receives in a
// row it takes the datagram itself, so that a world without the guard ends the test
// instead of spinning for ever.
struct IdleTransport {
    svc_transport transport{};
    int receives = 0;
    int receives_in_a_row = 0;
};

IdleTransport *idle_transport = nullptr;

rpc_bool take_nothing(svc_transport *t, rpc_msg *) {
    ++idle_transport->receives;
    if (++idle_transport->receives_in_a_row == 100) {
        char buffer[64];
        corvus::platform_recv(t->socket, buffer, sizeof buffer, 0);
    }
    return 0;
}

svc_transport_state stays_idle(svc_transport *) {
    return TRANSPORT_IDLE;
}

void unregister_idle(svc_transport *t) {
    xprt_unregister(t);
    corvus::platform_soclose(t->socket);
}

const svc_transport_ops kIdleOps = {take_nothing, stays_idle, nullptr,
                                    nullptr,      nullptr,    unregister_idle};

TEST_F(SimulationTest, ATransportThatTakesNothingFromItsReadySocketLetsTheWorldRunOn) {
    IdleTransport idle;
    idle_transport = &idle;
    idle.transport.socket = udp_socket(a, 2000);
    idle.transport.ops = &kIdleOps;
    xprt_register(&idle.transport);
    int16_t sender = udp_socket(b);
    send_to(sender, a, 2000, "unread");
    sim.run_for(1000);
    EXPECT_EQ(elapsed_ms(), 1000);
    EXPECT_EQ(idle.receives, 1) << "served once, then passed over while nothing changes";
    // What the socket holds changes: it is served again.
    idle.receives_in_a_row = 0;
    send_to(sender, a, 2000, "more");
    sim.run_for(1000);
    EXPECT_EQ(elapsed_ms(), 2000);
    EXPECT_EQ(idle.receives, 2);
    unregister_idle(&idle.transport);
    idle_transport = nullptr;
}

// ---- Loss drawn from the seed ------------------------------------------------------

// A run with a log kept, of hosts a (1) and b (2) on links losing 30% both ways.
void lossy_world(Simulation &sim) {
    corvus_sim_keep_log(sim.get(), 1);
    corvus_sim_host a = sim.add_host("a"), b = sim.add_host("b");
    corvus_sim_faults lossy{};
    lossy.loss_permille = 300;
    lossy.delay_ms = 2;
    lossy.jitter_ms = 3;
    sim.set_faults_both(a, b, lossy);
}

// A fixed number of datagrams from a to b: the log of the run.
std::string lossy_run(uint32_t seed, uint32_t *lost) {
    Simulation sim(seed);
    lossy_world(sim);
    corvus_sim_host a = 1, b = 2;
    sim.enter(a);
    int16_t s = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in to = sim.address(b, 2000);
    for (int i = 0; i < 1000; ++i)
        corvus::platform_sendto(s, "datagram", 8, 0, &to, sizeof to);
    sim.run_for(100);
    *lost = sim.link(a, b).lost;
    return corvus_sim_log(sim.get());
}

// Fifty calls of a client on b to a server on a: the log of the run, and how many calls
// succeeded.
std::string rpc_run(uint32_t seed, uint32_t *succeeded) {
    Simulation sim(seed);
    lossy_world(sim);
    corvus_sim_host a = 1, b = 2;
    sim.enter(a);
    svc_transport *t = svcudp_create(ANY_SOCKET);
    svc_register(t, kProgram, kVersion, corvus::test::serve_null_or_plus_one, 0);
    sim.enter(b);
    sockaddr_in server = sim.address(a, t->port);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clntudp_create(&server, kProgram, kVersion, kRetry, &socket);
    *succeeded = 0;
    for (int32_t i = 0; client && i < 50; ++i) {
        int32_t result = 0;
        *succeeded += client->ops->call(client, 1, XDR_FILTER(xdr_long), &i, XDR_FILTER(xdr_long),
                                        &result, timeval{30, 0}) == RPC_SUCCESS &&
                      result == i + 1;
    }
    if (client)
        client->ops->destroy(client);
    svc_unregister(kProgram, kVersion);
    t->ops->destroy(t);
    return corvus_sim_log(sim.get());
}

// A run on the lossy world, what it counts, the bounds that count keeps for any seed,
// and a line its log must hold.
struct SeededRun {
    const char *name;
    std::string (*run)(uint32_t seed, uint32_t *count);
    uint32_t at_least, at_most;
    const char *logged;
};

void PrintTo(const SeededRun &run, std::ostream *out) {
    *out << run.name;
}

class SimulationSeed : public ::testing::TestWithParam<SeededRun> {};

TEST_P(SimulationSeed, TheSameSeedGivesTheSameLogAndAnotherSeedAnother) {
    const SeededRun &run = GetParam();
    uint32_t first_count = 0, again_count = 0, other_count = 0;
    std::string first = run.run(11, &first_count);
    std::string again = run.run(11, &again_count);
    std::string other = run.run(12, &other_count);
    EXPECT_EQ(first, again);
    EXPECT_EQ(first_count, again_count);
    EXPECT_NE(first, other);
    for (uint32_t count : {first_count, other_count}) {
        EXPECT_GE(count, run.at_least);
        EXPECT_LE(count, run.at_most);
    }
    EXPECT_NE(first.find(run.logged), std::string::npos) << first;
}

// 30% of 1000 datagrams lost, within a generous band; every one of 50 calls answered,
// with retransmissions lost too.
INSTANTIATE_TEST_SUITE_P(
    Runs, SimulationSeed,
    ::testing::Values(SeededRun{"datagrams_lost", lossy_run, 230, 370, ": lost"},
                      SeededRun{"calls_answered", rpc_run, 50, 50, " again: lost"}),
    [](const ::testing::TestParamInfo<SeededRun> &info) { return std::string(info.param.name); });

TEST(SimulationSeedFromEnvironment, IsTakenWhenSetToANumber) {
    setenv("CORVUS_SIM_SEED", "4711", 1);
    EXPECT_EQ(corvus_sim_seed_from_env(5), 4711u);
    setenv("CORVUS_SIM_SEED", "junk", 1);
    EXPECT_EQ(corvus_sim_seed_from_env(5), 5u);
    unsetenv("CORVUS_SIM_SEED");
    EXPECT_EQ(corvus_sim_seed_from_env(5), 5u);
}

// A scripted moment too far off for the clock is never reached, and one long past
// comes at once.
TEST_F(SimulationTest, AScriptedMomentBeyondTheClockNeverComes) {
    static int called;
    called = 0;
    auto count = [](corvus_sim *, void *) { ++called; };
    corvus_sim_at(sim.get(), INT64_MAX, count, nullptr);
    corvus_sim_at(sim.get(), INT64_MAX / 999, count, nullptr);
    sim.run_for(10);
    EXPECT_EQ(called, 0);
    EXPECT_EQ(elapsed_ms(), 10);
    int16_t s = udp_socket(a, 2000);
    int16_t ready[1] = {s};
    EXPECT_EQ(corvus::platform_select(ready, 1, 0, 0, -1), -1) << "nothing else can happen";
    EXPECT_EQ(errno, ENOMSG);
    EXPECT_EQ(elapsed_ms(), 10);
    corvus_sim_at(sim.get(), INT64_MIN, count, nullptr);
    sim.run_for(0);
    EXPECT_EQ(called, 1);
}

// Hosts are numbered 1, 2, ... as far as a corvus_sim_host goes; then no more fit.
TEST(SimulationHosts, AreAddedWhileTheirNumbersFitAndThenNoMore) {
    Simulation sim(1);
    ASSERT_TRUE(sim);
    int added = 0;
    corvus_sim_host h = 0;
    while ((h = sim.add_host("h")) > 0 && added < 70000)
        ++added;
    EXPECT_EQ(h, 0);
    EXPECT_EQ(added, INT16_MAX);
    EXPECT_EQ(ntohl(sim.address(INT16_MAX).sin_addr.s_addr), 0xC6127FFFu); // 198.18.127.255
}

// Before the first host is added no host is entered: a socket has nowhere to be.
TEST(SimulationWithoutHosts, OpensNoSocketsUntilAHostIsAdded) {
    Simulation sim(1);
    ASSERT_TRUE(sim);
    EXPECT_EQ(corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), -1);
    EXPECT_EQ(errno, ENETDOWN);
    sockaddr_in nowhere = sim.address(1, 2000);
    int16_t socket = ANY_SOCKET;
    EXPECT_EQ(clntudp_create(&nowhere, kProgram, kVersion, kRetry, &socket), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
    EXPECT_EQ(rpc_cerr.error.errno_value, ENETDOWN);
    EXPECT_EQ(svcudp_create(ANY_SOCKET), nullptr);
    corvus_sim_host h = sim.add_host("first");
    EXPECT_EQ(corvus_sim_current_host(sim.get()), h);
    int16_t s = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_GE(s, 1000);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    EXPECT_EQ(corvus::platform_bind(s, &any, sizeof any), 0);
}

// ---- Servers served during their clients' waits ------------------------------------

TEST_F(SimulationTest, AUdpCallCompletesAcrossTheLinkInOneRoundTrip) {
    delay_both_ways(30);
    uint16_t port = serve_udp(a);
    rpc_client *client = udp_client_of(port);
    ASSERT_TRUE(client);
    int32_t result = 0;
    EXPECT_EQ(call_plus_one(client, 41, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(elapsed_ms(), 60);
    EXPECT_EQ(sim.link(b, a).calls, 1u);
    EXPECT_EQ(sim.link(a, b).replies, 1u);
    corvus_sim_link_stats all = sim.totals();
    EXPECT_EQ(all.calls, 1u);
    EXPECT_EQ(all.replies, 1u);
    EXPECT_EQ(all.datagrams, 2u);
    EXPECT_EQ(all.datagram_bytes, sim.link(a, b).datagram_bytes + sim.link(b, a).datagram_bytes);
}

TEST_F(SimulationTest, ALostCallIsRetransmittedAfterTheRetryWait) {
    delay_both_ways(30);
    uint16_t port = serve_udp(a);
    corvus_sim_drop_datagram(sim.get(), b, a, 1); // the first call
    corvus_sim_drop_datagram(sim.get(), a, b, 1); // the reply to the second
    rpc_client *client = udp_client_of(port);
    ASSERT_TRUE(client);
    int32_t result = 0;
    EXPECT_EQ(call_plus_one(client, 1, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 2);
    // Sent at 0 s, 1 s and 2 s; the third one's reply arrives 60 ms later.
    EXPECT_EQ(elapsed_ms(), 2060);
    EXPECT_EQ(sim.link(b, a).calls, 3u);
    EXPECT_EQ(sim.link(b, a).retransmissions, 2u);
    EXPECT_EQ(sim.link(a, b).replies, 2u);
}

// A procedure that holds its server for five seconds of virtual time, as a server
// waiting inside a call does, then answers.
corvus_sim *slow_world = nullptr;

void plus_one_after_five_seconds(svc_request *request, svc_transport *transport) {
    corvus_sim_run_for(slow_world, 5000);
    corvus::test::serve_null_or_plus_one(request, transport);
}

TEST_F(SimulationTest, AWaitWhoseDeadlineAServerHeldThroughEndsUnready) {
    slow_world = sim.get();
    sim.enter(a);
    svc_transport *t = keep(svcudp_create(ANY_SOCKET));
    ASSERT_TRUE(svc_register(t, kProgram, kVersion, plus_one_after_five_seconds, 0));
    rpc_client *client = udp_client_of(t->port);
    ASSERT_TRUE(client);
    int32_t result = 0;
    // The reply is there when the server lets go, but the caller's wait had ended at 1 s.
    EXPECT_EQ(call_plus_one(client, 1, &result, timeval{1, 0}), RPC_TIMED_OUT);
    EXPECT_EQ(elapsed_ms(), 5000);
}

TEST_F(SimulationTest, AUdpCallAcrossAPartitionTimesOutAtItsTotalTimeout) {
    uint16_t port = serve_udp(a);
    corvus_sim_partition(sim.get(), a, b);
    rpc_client *client = udp_client_of(port);
    ASSERT_TRUE(client);
    int32_t result = 0;
    EXPECT_EQ(call_plus_one(client, 1, &result), RPC_TIMED_OUT);
    EXPECT_EQ(elapsed_ms(), 10000);
    EXPECT_EQ(sim.link(b, a).lost, 10u);
}

TEST_F(SimulationTest, ATcpCallCompletesAndALostSegmentArrivesAfterTheRetransmitWait) {
    delay_both_ways(10);
    uint16_t port = serve_tcp(a);
    rpc_client *client = tcp_client_of(port);
    ASSERT_TRUE(client);
    int32_t result = 0;
    EXPECT_EQ(call_plus_one(client, 5, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 6);
    EXPECT_EQ(elapsed_ms(), 20);
    // Every segment of the call is lost, and each time it is sent again: after waits of
    // 200 ms doubling up to 51.2 s it gets through (102.2 s in all).
    corvus_sim_faults lossy{};
    lossy.delay_ms = 10;
    lossy.loss_permille = 1000;
    sim.set_faults(b, a, lossy);
    int64_t before = elapsed_ms();
    EXPECT_EQ(call_plus_one(client, 6, &result, timeval{200, 0}), RPC_SUCCESS);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(elapsed_ms() - before, 10 + 102200 + 10);
    EXPECT_EQ(sim.link(b, a).stream_resends, 9u);
    EXPECT_EQ(sim.link(a, b).stream_resends, 0u);
    EXPECT_EQ(sim.link(b, a).stream_calls, 2u);
    EXPECT_EQ(sim.link(a, b).stream_replies, 2u);
    EXPECT_EQ(sim.link(b, a).connections, 1u);
}

TEST_F(SimulationTest, TcpCallsOnALinkLosingThirtyPercentBothWaysAllComplete) {
    corvus_sim_faults lossy{};
    lossy.loss_permille = 300;
    lossy.delay_ms = 2;
    lossy.jitter_ms = 3;
    sim.set_faults_both(a, b, lossy);
    uint16_t port = serve_tcp(a);
    rpc_client *client = tcp_client_of(port);
    ASSERT_TRUE(client);
    int completed = 0;
    for (int32_t i = 0; i < 50; ++i) {
        int32_t result = 0;
        completed +=
            call_plus_one(client, i, &result, timeval{60, 0}) == RPC_SUCCESS && result == i + 1;
    }
    EXPECT_EQ(completed, 50);
    // Some segments were sent again, in both directions; no call was sent twice.
    EXPECT_GT(sim.link(b, a).stream_resends, 0u);
    EXPECT_GT(sim.link(a, b).stream_resends, 0u);
    EXPECT_EQ(sim.link(b, a).stream_calls, 50u);
    EXPECT_EQ(sim.link(a, b).stream_replies, 50u);
}

TEST_F(SimulationTest, AConnectionThatStopsHalfWayThroughARecordIsClosedAfter35Seconds) {
    delay_both_ways(10);
    uint16_t port = serve_tcp(a);
    sim.enter(b);
    int16_t s = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in server = sim.address(a, port);
    ASSERT_EQ(corvus::platform_connect(s, &server, sizeof server), 0);
    // A fragment header announcing 100 bytes, then 10 of them.
    const uint8_t half[14] = {0x80, 0, 0, 100, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(corvus::platform_send(s, half, sizeof half, 0), 14);
    int16_t ready[1] = {s};
    EXPECT_EQ(corvus::platform_select(ready, 1, 0, 0, 60000), 1);
    char buffer[8];
    EXPECT_EQ(corvus::platform_recv(s, buffer, sizeof buffer, 0), 0); // closed by the server
    // Arrived at 10 ms; given up 35 s later; the end is seen 10 ms after that.
    EXPECT_EQ(elapsed_ms(), 35020);
}

TEST_F(SimulationTest, AStreamSegmentWaitsOutAPartitionAndArrivesAfterItHeals) {
    sim.enter(a);
    int16_t listener = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in here = sim.address(a, 5000);
    ASSERT_EQ(corvus::platform_bind(listener, &here, sizeof here), 0);
    ASSERT_EQ(corvus::platform_listen(listener, 4), 0);
    sim.enter(b);
    int16_t s = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(corvus::platform_connect(s, &here, sizeof here), 0);
    sim.enter(a);
    int16_t accepted = corvus::platform_accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    corvus_sim_partition(sim.get(), a, b);
    corvus_sim_at(
        sim.get(), 1000, [](corvus_sim *world, void *) { corvus_sim_heal(world, 1, 2); }, nullptr);
    sim.enter(b);
    ASSERT_EQ(corvus::platform_send(s, "data", 4, 0), 4);
    sim.enter(a);
    int16_t ready[1] = {accepted};
    EXPECT_EQ(corvus::platform_select(ready, 1, 0, 0, 5000), 1);
    // Sent again at 200, 600 and 1400 ms: the last one after the heal gets through.
    EXPECT_EQ(elapsed_ms(), 1400);
    EXPECT_EQ(sim.link(b, a).stream_resends, 3u);
    char buffer[8];
    EXPECT_EQ(corvus::platform_recv(accepted, buffer, sizeof buffer, 0), 4);
}

TEST_F(SimulationTest, AConnectAcrossAPartitionTimesOutAfterSeventyFiveSeconds) {
    sockaddr_in here = listener_on_a();
    corvus_sim_partition(sim.get(), a, b);
    sim.enter(b);
    int16_t s = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(corvus::platform_connect(s, &here, sizeof here), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(elapsed_ms(), 75000);
    sockaddr_in closed_port = sim.address(a, 5001);
    corvus_sim_heal(sim.get(), a, b);
    int16_t other = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(corvus::platform_connect(other, &closed_port, sizeof closed_port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// What runs during a connect's wait (here a scripted moment) may close the socket: the
// connect ends then with EBADF, and the listener has no connection to accept.
TEST_F(SimulationTest, AConnectWhoseSocketIsClosedWhileItWaitsFailsThen) {
    sockaddr_in here = listener_on_a();
    corvus_sim_partition(sim.get(), a, b);
    sim.enter(b);
    static int16_t connecting;
    connecting = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    corvus_sim_at(
        sim.get(), 1000, [](corvus_sim *, void *) { corvus::platform_soclose(connecting); },
        nullptr);
    EXPECT_EQ(corvus::platform_connect(connecting, &here, sizeof here), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(elapsed_ms(), 1000);
    EXPECT_EQ(sim.link(b, a).connections, 0u);
}

// ---- One-way partitions ---------------------------------------------------------

TEST_F(SimulationTest, HealingOneDirectionOfAPartitionLeavesTheOtherCut) {
    int16_t at_a = udp_socket(a, 2000), at_b = udp_socket(b, 2000);
    corvus_sim_partition(sim.get(), a, b);
    sim.heal_one_way(b, a);
    send_to(at_b, a, 2000, "passes");
    send_to(at_a, b, 2000, "lost");
    sim.enter(a);
    EXPECT_EQ(receive(at_a, 1000), "passes");
    sim.enter(b);
    EXPECT_EQ(receive(at_b, 1000), "");
    EXPECT_EQ(sim.link(a, b).lost, 1u);
    EXPECT_EQ(sim.link(b, a).lost, 0u);
    // A two-way heal ends a one-way cut too.
    corvus_sim_heal(sim.get(), a, b);
    sim.partition_one_way(b, a);
    corvus_sim_heal(sim.get(), a, b);
    send_to(at_b, a, 2000, "again");
    sim.enter(a);
    EXPECT_EQ(receive(at_a, 1000), "again");
}

// One direction between the client on b and the server on a is cut: the calls' (b -> a)
// or the replies' (a -> b). What each counts then.
struct OneWayCut {
    const char *name;
    bool calls_cut;
    uint32_t calls_lost, replies, replies_lost; // over a 10 s UDP call
    uint32_t call_resends, reply_resends;       // of a TCP call
};

void PrintTo(const OneWayCut &cut, std::ostream *out) {
    *out << cut.name;
}

class SimulationOneWay : public SimulationTest, public ::testing::WithParamInterface<OneWayCut> {
  protected:
    corvus_sim_host cut_from() const { return GetParam().calls_cut ? b : a; }
    corvus_sim_host cut_to() const { return GetParam().calls_cut ? a : b; }
    // Heals the cut when the clock reaches at_ms.
    void heal_at(int64_t at_ms) {
        corvus_sim_at(
            sim.get(), at_ms,
            [](corvus_sim *world, void *self) {
                auto *test = static_cast<SimulationOneWay *>(self);
                corvus_sim_heal_one_way(world, test->cut_from(), test->cut_to());
            },
            this);
    }
};

TEST_P(SimulationOneWay, AUdpCallRetransmitsOnItsScheduleAndIsAnsweredOnceHealed) {
    delay_both_ways(30);
    uint16_t port = serve_udp(a);
    sim.partition_one_way(cut_from(), cut_to());
    rpc_client *client = udp_client_of(port);
    ASSERT_TRUE(client);
    int32_t result = 0;
    // Sent at 0, 1, ..., 9 s; nothing has come back by 10 s.
    EXPECT_EQ(call_plus_one(client, 1, &result), RPC_TIMED_OUT);
    EXPECT_EQ(elapsed_ms(), 10000);
    corvus_sim_link_stats calls = sim.link(b, a), replies = sim.link(a, b);
    EXPECT_EQ(calls.calls, 10u);
    EXPECT_EQ(calls.retransmissions, 9u);
    EXPECT_EQ(calls.lost, GetParam().calls_lost);
    EXPECT_EQ(replies.replies, GetParam().replies);
    EXPECT_EQ(replies.lost, GetParam().replies_lost);
    // Healed at 12.5 s: the next call's sends at 10, 11 and 12 s are cut, the one at
    // 13 s is answered 60 ms later.
    heal_at(12500);
    EXPECT_EQ(call_plus_one(client, 2, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(elapsed_ms(), 13060);
    EXPECT_EQ(sim.link(b, a).calls, 14u);
    EXPECT_EQ(sim.link(b, a).lost + sim.link(a, b).lost, 13u);
}

TEST_P(SimulationOneWay, ATcpCallAcrossTheCutCompletesOnceHealed) {
    delay_both_ways(10);
    uint16_t port = serve_tcp(a);
    rpc_client *client = tcp_client_of(port);
    ASSERT_TRUE(client);
    sim.partition_one_way(cut_from(), cut_to());
    heal_at(1000);
    int32_t result = 0;
    // The cut segment meets the cut on arrival (the call at 10 ms, the reply at 20 ms)
    // and is sent again after 200, 400 and 800 ms; the last one, after the heal, gets
    // through, and the call completes at 1420 ms either way.
    EXPECT_EQ(call_plus_one(client, 5, &result, timeval{60, 0}), RPC_SUCCESS);
    EXPECT_EQ(result, 6);
    EXPECT_EQ(elapsed_ms(), 1420);
    EXPECT_EQ(sim.link(b, a).stream_resends, GetParam().call_resends);
    EXPECT_EQ(sim.link(a, b).stream_resends, GetParam().reply_resends);
    EXPECT_EQ(sim.link(b, a).stream_calls, 1u);
    EXPECT_EQ(sim.link(a, b).stream_replies, 1u);
}

TEST_P(SimulationOneWay, AConnectTimesOutAfterSeventyFiveSecondsWhicheverWayIsCut) {
    sockaddr_in here = listener_on_a();
    sim.partition_one_way(cut_from(), cut_to());
    sim.enter(b);
    int16_t s = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(corvus::platform_connect(s, &here, sizeof here), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(elapsed_ms(), 75000);
    // Healed during a connect: the connect completes then.
    heal_at(80000);
    int16_t other = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(corvus::platform_connect(other, &here, sizeof here), 0);
    EXPECT_EQ(elapsed_ms(), 80000);
    EXPECT_EQ(sim.link(b, a).connections, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cuts, SimulationOneWay,
                         ::testing::Values(OneWayCut{"calls_cut", true, 10, 0, 0, 3, 0},
                                           OneWayCut{"replies_cut", false, 0, 10, 10, 0, 3}),
                         [](const ::testing::TestParamInfo<OneWayCut> &info) {
                             return std::string(info.param.name);
                         });

Connection connect_hosts(Simulation &sim, corvus_sim_host a, corvus_sim_host b) {
    sim.enter(a);
    int16_t listener = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in here = sim.address(a, 5000);
    corvus::platform_bind(listener, &here, sizeof here);
    corvus::platform_listen(listener, 4);
    sim.enter(b);
    int16_t s = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    corvus::platform_connect(s, &here, sizeof here);
    sim.enter(a);
    return {corvus::platform_accept(listener, nullptr, nullptr), s};
}

// A segment a partition holds is sent again for ever; with nothing left that could heal
// the partition, a wait without limit for it can never end, and fails at once.
TEST_F(SimulationTest, AWaitWithoutLimitForASegmentHeldByAPartitionNothingHealsFails) {
    Connection c = connect_hosts(sim, a, b);
    corvus_sim_partition(sim.get(), a, b);
    sim.enter(b);
    ASSERT_EQ(corvus::platform_send(c.at_b, "data", 4, 0), 4);
    sim.enter(a);
    int16_t ready[1] = {c.at_a};
    EXPECT_EQ(corvus::platform_select(ready, 1, 0, 0, -1), -1);
    EXPECT_EQ(errno, ENOMSG);
    char buffer[8];
    EXPECT_EQ(corvus::platform_recv(c.at_a, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, ENOMSG);
    // A heal still to come is something that can happen: the wait ends when the segment,
    // sent again after it, arrives.
    int64_t healed_at = elapsed_ms() + 90000;
    corvus_sim_at(
        sim.get(), healed_at, [](corvus_sim *world, void *) { corvus_sim_heal(world, 1, 2); },
        nullptr);
    EXPECT_EQ(corvus::platform_recv(c.at_a, buffer, sizeof buffer, 0), 4);
    EXPECT_GT(elapsed_ms(), healed_at);
    EXPECT_LE(elapsed_ms(), healed_at + 60000);
}

TEST_F(SimulationTest, APeerThatStopsReadingFillsTheStreamBufferThenTheSenderWaits) {
    corvus_sim_set_stream_buffer(sim.get(), 1000);
    Connection c = connect_hosts(sim, a, b);
    corvus_sim_stop_reading(sim.get(), b, a);
    char block[600] = {};
    sim.enter(a);
    EXPECT_EQ(corvus::platform_send(c.at_a, block, sizeof block, corvus::kMSG_DONTWAIT), 600);
    EXPECT_EQ(corvus::platform_send(c.at_a, block, sizeof block, corvus::kMSG_DONTWAIT), 400);
    EXPECT_EQ(corvus::platform_send(c.at_a, block, sizeof block, corvus::kMSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    int16_t ready[1] = {c.at_a};
    EXPECT_EQ(corvus::platform_select(ready, 0, 1, 0, 3000), 0);
    EXPECT_EQ(elapsed_ms(), 3000);
    sim.enter(b);
    int16_t readable[1] = {c.at_b};
    EXPECT_EQ(corvus::platform_select(readable, 1, 0, 0, 0), 0); // not reading
    corvus_sim_resume_reading(sim.get(), b, a);
    readable[0] = c.at_b;
    EXPECT_EQ(corvus::platform_select(readable, 1, 0, 0, 0), 1);
    char buffer[1000];
    EXPECT_EQ(corvus::platform_recv(c.at_b, buffer, sizeof buffer, 0), 1000);
    sim.enter(a);
    ready[0] = c.at_a;
    EXPECT_EQ(corvus::platform_select(ready, 0, 1, 0, 0), 1);
}

// A receive that may not wait returns at once on a blocking socket too, datagram or
// stream, while what is on the way is still to come.
TEST_F(SimulationTest, AReceiveThatMayNotWaitReturnsAtOnceOnABlockingSocket) {
    delay_both_ways(100);
    Connection c = connect_hosts(sim, a, b);
    int16_t datagrams = udp_socket(a, 2000);
    int16_t sender = udp_socket(b);
    send_to(sender, a, 2000, "ping");
    sim.enter(b);
    ASSERT_EQ(corvus::platform_send(c.at_b, "pong", 4, 0), 4);
    sim.enter(a);
    int64_t before = elapsed_ms();
    char buffer[8];
    for (int16_t s : {datagrams, c.at_a}) {
        errno = 0;
        EXPECT_EQ(corvus::platform_recv(s, buffer, sizeof buffer, corvus::kMSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    EXPECT_EQ(elapsed_ms(), before);
    EXPECT_EQ(corvus::platform_recv(datagrams, buffer, sizeof buffer, 0), 4); // waits for it
    EXPECT_EQ(corvus::platform_recv(c.at_a, buffer, sizeof buffer, corvus::kMSG_DONTWAIT), 4);
}

TEST_F(SimulationTest, AResetConnectionFailsBothEnds) {
    Connection c = connect_hosts(sim, a, b);
    corvus_sim_reset_connections(sim.get(), a, b);
    char buffer[8];
    sim.enter(b);
    int16_t ready[1] = {c.at_b};
    EXPECT_EQ(corvus::platform_select(ready, 1, 0, 0, 0), 1);
    EXPECT_EQ(corvus::platform_recv(c.at_b, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    sim.enter(a);
    EXPECT_EQ(corvus::platform_send(c.at_a, "x", 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(sim.link(a, b).resets, 1u); // one connection
}

TEST_F(SimulationTest, AClosedConnectionEndsAfterTheBytesOnTheWay) {
    delay_both_ways(10);
    Connection c = connect_hosts(sim, a, b);
    sim.enter(b);
    corvus::platform_send(c.at_b, "last", 4, 0);
    corvus::platform_soclose(c.at_b);
    sim.enter(a);
    char buffer[8];
    int16_t ready[1] = {c.at_a};
    EXPECT_EQ(corvus::platform_select(ready, 1, 0, 0, 1000), 1);
    EXPECT_EQ(corvus::platform_recv(c.at_a, buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(corvus::platform_recv(c.at_a, buffer, sizeof buffer, 0), 0);
}

// On top of the suite's platform double, whose own world's table stands below the
// simulation's: the descriptors a TCP server counts before it accepts are the double's
// and each world's sockets, each counted once (the count went round the two tables
// without end before).
TEST(SimulationOnTheDouble, ATcpServerCountsTheDescriptorsOfBothWorldsOnce) {
    corvus::test::FakePlatform fake;
    fake.set_other_descriptors(5);
    {
        Simulation sim(3);
        corvus_sim_host a = sim.add_host("a"), b = sim.add_host("b");
        sim.enter(a);
        svc_transport *t = svctcp_create(ANY_SOCKET, 0, 0);
        ASSERT_TRUE(t);
        ASSERT_TRUE(svc_register(t, kProgram, kVersion, corvus::test::serve_null_or_plus_one, 0));
        // The listener, and no socket of the double's world.
        EXPECT_EQ(corvus::platform_descriptors_in_use(), 5 + 1);
        sim.enter(b);
        sockaddr_in server = sim.address(a, t->port);
        int16_t socket = ANY_SOCKET;
        rpc_client *client = clnttcp_create(&server, kProgram, kVersion, &socket, 0, 0);
        ASSERT_TRUE(client);
        int32_t in = 1, out = 0;
        EXPECT_EQ(client->ops->call(client, 1, XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long),
                                    &out, kTotal),
                  RPC_SUCCESS);
        EXPECT_EQ(out, 2);
        // The listener, the client's socket and the connection it made.
        EXPECT_EQ(corvus::platform_descriptors_in_use(), 5 + 3);
        client->ops->destroy(client);
        corvus::platform_soclose(socket);
        svc_unregister(kProgram, kVersion);
    }
}

// On top of the suite's platform double: what the simulation does not simulate (here the
// standard error stream) goes to the table installed before it.
TEST(SimulationOnTheDouble, ServingPassesPrintNothingWhileAServerLoopOfTheProgramsOwnDoes) {
    corvus::test::FakePlatform fake;
    {
        Simulation sim(3);
        corvus_sim_host a = sim.add_host("a"), b = sim.add_host("b");
        sim.enter(a);
        svc_transport *t = svcudp_create(ANY_SOCKET);
        ASSERT_TRUE(svc_register(t, kProgram, kVersion, corvus::test::serve_null_or_plus_one, 0));
        sim.enter(b);
        sockaddr_in server = sim.address(a, t->port);
        int16_t socket = ANY_SOCKET;
        rpc_client *client = clntudp_create(&server, kProgram, kVersion, kRetry, &socket);
        ASSERT_TRUE(client);
        int32_t in = 1, out = 0;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(client->ops->call(client, 1, XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long),
                                        &out, kTotal),
                      RPC_SUCCESS);
        client->ops->destroy(client);
        EXPECT_EQ(fake.stderr_text(), "");
        // The program's own svc_run in a world where nothing more can come returns, as
        // on the double, saying why.
        sim.enter(a);
        svc_run();
        EXPECT_EQ(fake.stderr_text().rfind("svc: - Select failed", 0), 0u) << fake.stderr_text();
        svc_unregister(kProgram, kVersion);
        t->ops->destroy(t);
    }
}

TEST_F(SimulationTest, AOneShotCallFindsTheHostByNameAndTheProgramThroughItsPortMapper) {
    ASSERT_TRUE(sim.add_portmapper(a));
    sim.enter(a);
    svc_transport *t = keep(svcudp_create(ANY_SOCKET));
    ASSERT_TRUE(
        svc_register(t, kProgram, kVersion, corvus::test::serve_null_or_plus_one, IPPROTO_UDP));
    sim.enter(b);
    int32_t in = 99, out = 0;
    EXPECT_EQ(callrpc("alpha", kProgram, kVersion, 1, XDR_FILTER(xdr_long), &in,
                      XDR_FILTER(xdr_long), &out),
              0);
    EXPECT_EQ(out, 100);
    sim.enter(a);
    EXPECT_TRUE(pmap_unset(kProgram, kVersion));
}

// ---- Answers leave from the address called ----------------------------------------

// A client on a whose socket is bound to a's own address calls 127.0.0.1: the call
// leaves from 198.18.0.1, and the answer must come back from 127.0.0.1, the address
// called, for the client takes no other (its connected socket drops the rest). The
// library's UDP transport and the simulated port mapper both answer so, at once.
class AnswerSource : public SimulationTest {
  protected:
    // A UDP client on a, its socket bound to a's own address, of the program at
    // 127.0.0.1:port.
    rpc_client *client_bound_to_own_address(uint32_t program, uint32_t version, uint16_t port) {
        sim.enter(a);
        int16_t socket = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in own = sim.address(a, 0);
        EXPECT_EQ(corvus::platform_bind(socket, &own, sizeof own), 0);
        sockaddr_in loopback = corvus::test::loopback(port);
        rpc_client *client = clntudp_create(&loopback, program, version, kRetry, &socket);
        if (client)
            clients.push_back(client);
        return client;
    }
};

TEST_F(AnswerSource, TheUdpTransportAnswersACallToLoopbackFromLoopback) {
    uint16_t port = serve_udp(a);
    rpc_client *client = client_bound_to_own_address(kProgram, kVersion, port);
    ASSERT_TRUE(client);
    int32_t result = 0;
    EXPECT_EQ(call_plus_one(client, 41, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(elapsed_ms(), 0);
}

TEST_F(AnswerSource, ThePortMapperAnswersACallToLoopbackFromLoopback) {
    ASSERT_TRUE(sim.add_portmapper(a));
    rpc_client *client = client_bound_to_own_address(PMAP_PROG, PMAP_VERS, PMAP_PORT);
    ASSERT_TRUE(client);
    pmap query = {PMAP_PROG, PMAP_VERS, IPPROTO_UDP, 0};
    uint32_t port = 0;
    EXPECT_EQ(client->ops->call(client, PMAPPROC_GETPORT, XDR_FILTER(xdr_pmap), &query,
                                XDR_FILTER(xdr_u_long), &port, kTotal),
              RPC_SUCCESS);
    EXPECT_EQ(port, PMAP_PORT);
    EXPECT_EQ(elapsed_ms(), 0);
}

// ---- The port mapper -------------------------------------------------------------

TEST_F(SimulationTest, ThePortMapperRegistersForItsOwnHostAndAnswersEveryone) {
    ASSERT_TRUE(sim.add_portmapper(a));
    EXPECT_FALSE(sim.add_portmapper(a));
    sim.enter(a);
    EXPECT_TRUE(pmap_set(kProgram, kVersion, IPPROTO_UDP, 2049));
    EXPECT_FALSE(pmap_set(kProgram, kVersion, IPPROTO_UDP, 2050)); // taken
    sim.enter(b);
    sockaddr_in mapper = sim.address(a, 111);
    EXPECT_EQ(pmap_getport(&mapper, kProgram, kVersion, IPPROTO_UDP), 2049);
    // Registering from another host is refused.
    int16_t socket = ANY_SOCKET;
    rpc_client *remote = clntudp_create(&mapper, PMAP_PROG, PMAP_VERS, kRetry, &socket);
    ASSERT_TRUE(remote);
    pmap intruder = {kProgram, 2, IPPROTO_UDP, 7};
    rpc_bool accepted = 1;
    EXPECT_EQ(remote->ops->call(remote, PMAPPROC_SET, XDR_FILTER(xdr_pmap), &intruder,
                                XDR_FILTER(xdr_bool), &accepted, kTotal),
              RPC_SUCCESS);
    EXPECT_FALSE(accepted);
    remote->ops->destroy(remote);
    corvus::platform_soclose(socket);
    pmaplist *list = pmap_getmaps(&mapper); // DUMP over TCP
    int count = 0;
    bool found = false;
    for (pmaplist *e = list; e; e = e->next, ++count)
        found = found || (e->map.prog == kProgram && e->map.port == 2049);
    EXPECT_EQ(count, 3); // itself on UDP and TCP, and the program
    EXPECT_TRUE(found);
    xdr_free(XDR_FILTER(xdr_pmaplist), &list);
    sim.enter(a);
    EXPECT_TRUE(pmap_unset(kProgram, kVersion));
}

TEST_F(SimulationTest, ServicesRegisteredWithThePortMapperAreFoundThroughIt) {
    sim.add_portmapper(a);
    sim.enter(a);
    svc_transport *t = keep(svcudp_create(ANY_SOCKET));
    ASSERT_TRUE(
        svc_register(t, kProgram, kVersion, corvus::test::serve_null_or_plus_one, IPPROTO_UDP));
    sim.enter(b);
    sockaddr_in server = sim.address(a, 0); // port 0: ask the port mapper
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clntudp_create(&server, kProgram, kVersion, kRetry, &socket);
    ASSERT_TRUE(client);
    int32_t result = 0;
    EXPECT_EQ(call_plus_one(client, 9, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 10);
    client->ops->destroy(client);
    corvus::platform_soclose(socket);
    sim.enter(a);
}

// The record scan behind the stream call and reply counts: each record's kind once,
// whatever its fragments and however the bytes arrive.
struct ScanCase {
    const char *name;
    const char *stream; // fragment headers and bodies, in hex
    std::vector<int> kinds;
};

void PrintTo(const ScanCase &c, std::ostream *out) {
    *out << c.name;
}

#define SCAN_CALL_HEAD "00000001 00000000"
#define SCAN_REPLY_HEAD "00000002 00000001"

class StreamRecordScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(StreamRecordScan, FindsEachRecordsKindOnce) {
    corvus::test::Bytes bytes = corvus::test::hex(GetParam().stream);
    for (size_t piece : {bytes.size(), size_t{1}, size_t{3}}) {
        corvus::sim::RecordScanner scanner;
        std::vector<int> kinds;
        for (size_t at = 0; at < bytes.size(); at += piece)
            scanner.feed(bytes.data() + at, std::min(piece, bytes.size() - at),
                         [&](int kind) { kinds.push_back(kind); });
        EXPECT_EQ(kinds, GetParam().kinds) << "fed " << piece << " bytes at a time";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, StreamRecordScan,
    ::testing::Values(
        ScanCase{
            "OneFragmentEach", "80000008 " SCAN_CALL_HEAD " 80000008 " SCAN_REPLY_HEAD, {0, 1}},
        ScanCase{"HeadAcrossFragments",
                 "00000004 00000001 80000004 00000000 8000000c " SCAN_REPLY_HEAD " 0000002a",
                 {0, 1}},
        // A record that exactly filled the writer's area ends with an empty last fragment.
        ScanCase{"EmptyLastFragment",
                 "00000008 " SCAN_CALL_HEAD " 80000000 80000008 " SCAN_REPLY_HEAD,
                 {0, 1}},
        ScanCase{"RecordShorterThanAHead", "80000004 00000007 80000008 " SCAN_CALL_HEAD, {0}},
        ScanCase{"NeitherKind", "80000008 00000003 00000005 80000008 " SCAN_CALL_HEAD, {-1, 0}}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return info.param.name; });

} // namespace
