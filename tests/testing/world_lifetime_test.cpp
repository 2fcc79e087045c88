// What a simulated world leaves behind when it is destroyed (nothing registered while
// it lived, so that the next test starts afresh), the addresses of its hosts, and what
// every call that takes a host does with one never added.
#include "lib/platform/platform.h"
#include "lib/svc/svc_internal.h"
#include "tests/support/svc_services.h"

#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

namespace {

using corvus::testing::Simulation;

constexpr uint32_t kProgram = 0x20000998;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kPlusProcedure = 1;
constexpr timeval kRetry = {1, 0};
constexpr timeval kTotal = {10, 0};

// A second dispatch routine for the same program: procedure 0 answers with nothing,
// every other its long argument plus two.
void serve_null_or_plus_two(svc_request *request, svc_transport *transport) {
    if (request->procedure == 0) {
        svc_sendreply(transport, XDR_FILTER(xdr_void), nullptr);
        return;
    }
    int32_t value = 0;
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_long), &value)) {
        svcerr_decode(transport);
    } else {
        value += 2;
        svc_sendreply(transport, XDR_FILTER(xdr_long), &value);
    }
    transport->ops->free_args(transport, XDR_FILTER(xdr_long), &value);
}

svc_dispatch_fn routine_adding(int step) {
    return step == 1 ? corvus::test::serve_null_or_plus_one : serve_null_or_plus_two;
}

char *plus_one_procedure(char *argument) {
    static int32_t result;
    result = *reinterpret_cast<int32_t *>(argument) + 1;
    return reinterpret_cast<char *>(&result);
}

char *plus_two_procedure(char *argument) {
    static int32_t result;
    result = *reinterpret_cast<int32_t *>(argument) + 2;
    return reinterpret_cast<char *>(&result);
}

// ---- Worlds one after the other, as consecutive tests make them ------------------

// How a test's server registers the program on the host entered, answering procedure 1
// with its argument plus step; and over which protocol its client calls.
struct Registration {
    const char *name;
    bool (*register_program)(int step);
    int16_t protocol;
};

void PrintTo(const Registration &r, std::ostream *out) {
    *out << r.name;
}

bool register_on_udp(int step) {
    svc_transport *t = svcudp_create(ANY_SOCKET);
    return t && svc_register(t, kProgram, kVersion, routine_adding(step), IPPROTO_UDP);
}

bool register_on_tcp(int step) {
    svc_transport *t = svctcp_create(ANY_SOCKET, 0, 0);
    return t && svc_register(t, kProgram, kVersion, routine_adding(step), IPPROTO_TCP);
}

bool register_one_procedure(int step) {
    return registerrpc(kProgram, kVersion, kPlusProcedure,
                       step == 1 ? plus_one_procedure : plus_two_procedure, XDR_FILTER(xdr_long),
                       XDR_FILTER(xdr_long)) == 0;
}

// One test's world, made as a fixture makes it: a server host with a port mapper and
// the program registered there, a client host whose client finds the program through
// the port mapper. Only the client is destroyed by hand: the registration and the
// transport go with the world. The answer to 40, or -1.
int32_t answer_in_a_world_of_its_own(const Registration &how, int step) {
    Simulation sim(5);
    corvus_sim_host server = sim.add_host("server");
    corvus_sim_host client_host = sim.add_host("client");
    EXPECT_TRUE(sim.add_portmapper(server));
    sim.enter(server);
    if (!how.register_program(step)) {
        ADD_FAILURE() << "registering with the routine adding " << step;
        return -1;
    }
    sim.enter(client_host);
    sockaddr_in at = sim.address(server); // port 0: asks the port mapper
    int16_t socket = ANY_SOCKET;
    rpc_client *client = how.protocol == IPPROTO_TCP
                             ? clnttcp_create(&at, kProgram, kVersion, &socket, 0, 0)
                             : clntudp_create(&at, kProgram, kVersion, kRetry, &socket);
    if (!client) {
        ADD_FAILURE() << "no client: " << rpc_cerr.status;
        return -1;
    }
    int32_t in = 40, out = -1;
    EXPECT_EQ(client->ops->call(client, kPlusProcedure, XDR_FILTER(xdr_long), &in,
                                XDR_FILTER(xdr_long), &out, kTotal),
              RPC_SUCCESS);
    client->ops->destroy(client);
    return out;
}

class WorldsInARow : public ::testing::TestWithParam<Registration> {};

TEST_P(WorldsInARow, EachRegistersTheProgramWithARoutineOfItsOwn) {
    uint16_t services = corvus::registered_service_count();
    int16_t transports = noregistered;
    EXPECT_EQ(answer_in_a_world_of_its_own(GetParam(), 1), 41);
    EXPECT_EQ(answer_in_a_world_of_its_own(GetParam(), 2), 42);
    EXPECT_EQ(answer_in_a_world_of_its_own(GetParam(), 1), 41);
    EXPECT_EQ(corvus::registered_service_count(), services);
    EXPECT_EQ(noregistered, transports);
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, WorldsInARow,
    ::testing::Values(Registration{"SvcRegisterOnUdp", register_on_udp, IPPROTO_UDP},
                      Registration{"SvcRegisterOnTcp", register_on_tcp, IPPROTO_TCP},
                      Registration{"Registerrpc", register_one_procedure, IPPROTO_UDP}),
    [](const ::testing::TestParamInfo<Registration> &info) {
        return std::string(info.param.name);
    });

// callrpc keeps its client for the next call to the same host, program and version; the
// one kept in a world does not outlive it.
TEST(WorldsInARow, CallrpcReachesEachWorldsOwnServer) {
    for (int step : {1, 2}) {
        Simulation sim(5);
        corvus_sim_host server = sim.add_host("alpha");
        corvus_sim_host client_host = sim.add_host("beta");
        ASSERT_TRUE(sim.add_portmapper(server));
        sim.enter(server);
        ASSERT_TRUE(register_on_udp(step));
        sim.enter(client_host);
        int32_t in = 40, out = -1;
        EXPECT_EQ(callrpc("alpha", kProgram, kVersion, kPlusProcedure, XDR_FILTER(xdr_long), &in,
                          XDR_FILTER(xdr_long), &out),
                  RPC_SUCCESS)
            << "world " << step;
        EXPECT_EQ(out, 40 + step);
    }
}

// What was registered before the world was made is not the world's to withdraw, also
// when the world registers it again with the same routine.
TEST(WorldEnd, LeavesWhatWasRegisteredBeforeTheWorld) {
    uint64_t mark = corvus::registration_mark();
    uint16_t services = corvus::registered_service_count();
    // Protocol 0: the transport is not looked at, and no port mapper is asked.
    ASSERT_TRUE(svc_register(nullptr, kProgram, kVersion, serve_null_or_plus_two, 0));
    {
        Simulation sim(1);
        corvus_sim_host h = sim.add_host("h");
        sim.enter(h);
        svc_transport *t = svcudp_create(ANY_SOCKET);
        ASSERT_TRUE(t);
        EXPECT_TRUE(svc_register(t, kProgram, kVersion, serve_null_or_plus_two, 0));
        EXPECT_TRUE(svc_register(t, kProgram, kVersion + 1, serve_null_or_plus_two, 0));
        EXPECT_EQ(corvus::registered_service_count(), services + 2);
    }
    EXPECT_EQ(corvus::registered_service_count(), services + 1);
    EXPECT_FALSE(svc_register(nullptr, kProgram, kVersion, corvus::test::serve_null_or_plus_one, 0))
        << "still registered, with its own routine";
    EXPECT_TRUE(
        svc_register(nullptr, kProgram, kVersion + 1, corvus::test::serve_null_or_plus_one, 0))
        << "withdrawn with the world";
    corvus::withdraw_registrations_since(mark);
    EXPECT_EQ(corvus::registered_service_count(), services);
}

// ---- The hosts' addresses -----------------------------------------------------------

struct HostAddress {
    const char *name;
    corvus_sim_host host;
    uint32_t address; // host order
};

void PrintTo(const HostAddress &h, std::ostream *out) {
    *out << h.name;
}

class SimulatedHostAddress : public ::testing::TestWithParam<HostAddress> {};

// Host n has 198.18.0.0 + n; a datagram to that address reaches host n, and host n's
// datagrams come from it.
TEST_P(SimulatedHostAddress, IsTheNetworkPlusItsNumber) {
    Simulation sim(1);
    ASSERT_TRUE(sim);
    corvus_sim_host far = GetParam().host;
    for (int i = 1; i <= std::max(int{far}, 2); ++i)
        ASSERT_EQ(sim.add_host(("h" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(ntohl(sim.address(far).sin_addr.s_addr), GetParam().address);
    std::string name = "h" + std::to_string(far);
    const hostent *entry = corvus::platform_gethostbyname(name.c_str());
    ASSERT_TRUE(entry);
    uint32_t listed;
    std::memcpy(&listed, entry->h_addr_list[0], 4);
    EXPECT_EQ(ntohl(listed), GetParam().address);
    sim.enter(far);
    sockaddr_in own{};
    get_myaddress(&own);
    EXPECT_EQ(ntohl(own.sin_addr.s_addr), GetParam().address);

    // A datagram from another host to far's address, answered from far.
    corvus_sim_host first = far == 1 ? 2 : 1;
    sim.enter(far);
    int16_t at_far = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in far_port = sim.address(far, 2000);
    ASSERT_EQ(corvus::platform_bind(at_far, &far_port, sizeof far_port), 0);
    sim.enter(first);
    int16_t at_first = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_EQ(corvus::platform_sendto(at_first, "ping", 4, 0, &far_port, sizeof far_port), 4);
    sim.enter(far);
    char buffer[8];
    sockaddr_in from{};
    int16_t from_length = sizeof from;
    ASSERT_EQ(corvus::platform_recvfrom(at_far, buffer, sizeof buffer, 0, &from, &from_length), 4);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0xC6120000u + static_cast<uint32_t>(first));
    ASSERT_EQ(corvus::platform_sendto(at_far, "pong", 4, 0, &from, from_length), 4);
    sim.enter(first);
    from_length = sizeof from;
    ASSERT_EQ(corvus::platform_recvfrom(at_first, buffer, sizeof buffer, 0, &from, &from_length),
              4);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), GetParam().address);
    EXPECT_EQ(sim.link(first, far).delivered, 1u);
    EXPECT_EQ(sim.link(far, first).delivered, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, SimulatedHostAddress,
    ::testing::Values(HostAddress{"First", 1, 0xC6120001u},                    // 198.18.0.1
                      HostAddress{"TwoHundredFiftyFifth", 255, 0xC61200FFu},   // 198.18.0.255
                      HostAddress{"TwoHundredFiftySixth", 256, 0xC6120100u},   // 198.18.1.0
                      HostAddress{"TwoHundredFiftySeventh", 257, 0xC6120101u}, // 198.18.1.1
                      HostAddress{"Last", INT16_MAX, 0xC6127FFFu}),            // 198.18.127.255
    [](const ::testing::TestParamInfo<HostAddress> &info) { return std::string(info.param.name); });

// ---- Hosts never added ------------------------------------------------------------

// A call that takes hosts, made with first and second (the one-host calls take first).
struct PerHostCall {
    const char *name;
    bool takes_two;
    int (*call)(corvus_sim *sim, corvus_sim_host first, corvus_sim_host second);
};

void PrintTo(const PerHostCall &c, std::ostream *out) {
    *out << c.name;
}

const corvus_sim_faults kSomeFaults = {100, 0, 0, 5, 0, 0};

const PerHostCall kPerHostCalls[] = {
    {"Enter", false,
     [](corvus_sim *s, corvus_sim_host h, corvus_sim_host) { return corvus_sim_enter(s, h); }},
    {"Address", false,
     [](corvus_sim *s, corvus_sim_host h, corvus_sim_host) {
         sockaddr_in a;
         return corvus_sim_address(s, h, 7, &a);
     }},
    {"AddPortmapper", false,
     [](corvus_sim *s, corvus_sim_host h, corvus_sim_host) {
         return corvus_sim_add_portmapper(s, h);
     }},
    {"SetUid", false,
     [](corvus_sim *s, corvus_sim_host h, corvus_sim_host) { return corvus_sim_set_uid(s, h, 7); }},
    {"SetFaults", true,
     [](corvus_sim *s, corvus_sim_host a, corvus_sim_host b) {
         return corvus_sim_set_faults(s, a, b, &kSomeFaults);
     }},
    {"DropDatagram", true,
     [](corvus_sim *s, corvus_sim_host a, corvus_sim_host b) {
         return corvus_sim_drop_datagram(s, a, b, 1);
     }},
    {"Partition", true,
     [](corvus_sim *s, corvus_sim_host a, corvus_sim_host b) {
         return corvus_sim_partition(s, a, b);
     }},
    {"Heal", true,
     [](corvus_sim *s, corvus_sim_host a, corvus_sim_host b) { return corvus_sim_heal(s, a, b); }},
    {"PartitionOneWay", true,
     [](corvus_sim *s, corvus_sim_host a, corvus_sim_host b) {
         return corvus_sim_partition_one_way(s, a, b);
     }},
    {"HealOneWay", true,
     [](corvus_sim *s, corvus_sim_host a, corvus_sim_host b) {
         return corvus_sim_heal_one_way(s, a, b);
     }},
    {"StopReading", true,
     [](corvus_sim *s, corvus_sim_host a, corvus_sim_host b) {
         return corvus_sim_stop_reading(s, a, b);
     }},
    {"ResumeReading", true,
     [](corvus_sim *s, corvus_sim_host a, corvus_sim_host b) {
         return corvus_sim_resume_reading(s, a, b);
     }},
    {"ResetConnections", true,
     [](corvus_sim *s, corvus_sim_host a, corvus_sim_host b) {
         return corvus_sim_reset_connections(s, a, b);
     }},
    {"Link", true,
     [](corvus_sim *s, corvus_sim_host a, corvus_sim_host b) {
         corvus_sim_link_stats stats;
         return corvus_sim_link(s, a, b, &stats);
     }},
};

class SimulationHostNeverAdded : public ::testing::TestWithParam<PerHostCall> {};

// Given a host that is none of the world's, in either place, the call answers 0 and
// changes nothing: the host entered stays, the log (which notes every change to a link)
// stays empty. With the hosts added it answers 1.
TEST_P(SimulationHostNeverAdded, IsRefusedWithZeroAndChangesNothing) {
    Simulation sim(1);
    ASSERT_TRUE(sim);
    corvus_sim_host a = sim.add_host("a"), b = sim.add_host("b");
    ASSERT_TRUE(sim.enter(b));
    sim.keep_log();
    auto call = GetParam().call;
    for (corvus_sim_host unknown : {corvus_sim_host{0}, corvus_sim_host{3}, corvus_sim_host{99},
                                    corvus_sim_host{-1}, corvus_sim_host{INT16_MAX}}) {
        EXPECT_EQ(call(sim.get(), unknown, a), 0) << "host " << unknown << " first";
        if (GetParam().takes_two) {
            EXPECT_EQ(call(sim.get(), a, unknown), 0) << "host " << unknown << " second";
        }
    }
    EXPECT_EQ(call(nullptr, a, b), 0);
    EXPECT_EQ(sim.current_host(), b);
    EXPECT_STREQ(sim.log(), "");
    EXPECT_EQ(call(sim.get(), a, b), 1);
}

INSTANTIATE_TEST_SUITE_P(Calls, SimulationHostNeverAdded, ::testing::ValuesIn(kPerHostCalls),
                         [](const ::testing::TestParamInfo<PerHostCall> &info) {
                             return std::string(info.param.name);
                         });

// What the refused calls leave in their records: no address, no counts.
TEST(SimulationHostNeverAdded, LeavesNoAddressAndNoCounts) {
    Simulation sim(1);
    corvus_sim_host a = sim.add_host("a");
    sockaddr_in at;
    std::memset(&at, 0xAB, sizeof at);
    EXPECT_EQ(corvus_sim_address(sim.get(), 99, 7, &at), 0);
    EXPECT_EQ(at.sin_family, AF_INET);
    EXPECT_EQ(at.sin_addr.s_addr, 0u);
    EXPECT_EQ(ntohs(at.sin_port), 7);
    corvus_sim_link_stats stats;
    std::memset(&stats, 0xAB, sizeof stats);
    EXPECT_EQ(corvus_sim_link(sim.get(), a, 99, &stats), 0);
    EXPECT_EQ(stats.datagrams, 0u);
    EXPECT_EQ(stats.stream_bytes, 0u);
    // The C++ calls say the same.
    EXPECT_FALSE(sim.enter(99));
    EXPECT_FALSE(sim.partition(a, 99));
    EXPECT_FALSE(sim.set_faults_both(a, 99, kSomeFaults));
    EXPECT_TRUE(sim.enter(a));
}

// Before the first host there is no host entered; entering one not yet added fails,
// and the first one added is entered.
TEST(SimulationHostNeverAdded, NoHostIsCurrentBeforeTheFirstIsAdded) {
    Simulation sim(1);
    ASSERT_TRUE(sim);
    EXPECT_EQ(corvus_sim_current_host(sim.get()), 0);
    EXPECT_EQ(corvus_sim_enter(sim.get(), 1), 0);
    EXPECT_EQ(corvus_sim_current_host(sim.get()), 0);
    corvus_sim_host first = sim.add_host("first");
    EXPECT_EQ(corvus_sim_current_host(sim.get()), first);
    EXPECT_EQ(corvus_sim_current_host(nullptr), 0);
}

// Calls that have nothing to do refuse too: a host cut from itself, no faults given,
// the 0th datagram.
TEST(SimulationHostNeverAdded, CallsWithNothingToDoAnswerZero) {
    Simulation sim(1);
    corvus_sim_host a = sim.add_host("a");
    sim.keep_log();
    EXPECT_EQ(corvus_sim_partition(sim.get(), a, a), 0);
    EXPECT_EQ(corvus_sim_heal_one_way(sim.get(), a, a), 0);
    EXPECT_EQ(corvus_sim_set_faults(sim.get(), a, a, nullptr), 0);
    EXPECT_EQ(corvus_sim_drop_datagram(sim.get(), a, a, 0), 0);
    EXPECT_STREQ(sim.log(), "");
}

} // namespace
