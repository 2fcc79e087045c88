// The simulated port mapper on the wire (program 100000, version 2 of RFC 1057 and
// versions 3 and 4 of RFC 1833): the exact
// answer to each kind of call, well formed or not, over UDP and as records over TCP,
// registrations from its own host only, and the indirect call relayed to a program.
#include "lib/platform/platform.h"
#include "testing/sim_layer.h"
#include "testing/sim_world.h"
#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/rpcb_wire_cases.h"
#include "tests/support/svc_services.h"

#include <corvus/rpcb.h>
#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using corvus::test::hex;
using corvus::test::hex_units;
using corvus::test::kRpcbCases;
using corvus::test::to_hex_units;
using corvus::test::WireCase;
using corvus::testing::Simulation;

constexpr uint32_t kProgram = 0x20000999;
constexpr uint32_t kVersion = 1;

// The mappings the port mapper starts with: itself on UDP and on TCP.
#define OWN_MAPPINGS                                                                               \
    "00000001 000186a0 00000002 00000011 0000006f "                                                \
    "00000001 000186a0 00000002 00000006 0000006f "

// The answer as one record: its fragment header, then the answer ("" stays "").
std::string as_record(const std::string &answer) {
    if (answer.empty())
        return "";
    uint32_t length = static_cast<uint32_t>(hex(answer).size());
    return hex_units(corvus::test::unit_hex(0x80000000u | length) + answer);
}

class SimulatedPortmapper : public ::testing::Test {
  protected:
    // on_the_double: the platform double lies below the simulation, counting what the
    // library allocates.
    explicit SimulatedPortmapper(bool on_the_double = false)
        : below(on_the_double ? std::make_unique<corvus::test::FakePlatform>() : nullptr) {}

    void SetUp() override {
        ASSERT_TRUE(sim);
        a = sim.add_host("alpha");
        b = sim.add_host("beta");
        ASSERT_TRUE(sim.add_portmapper(a));
    }
    void TearDown() override {
        if (served) {
            svc_unregister(kProgram, kVersion);
            served->ops->destroy(served);
        }
    }

    // The bytes the port mapper of a sends back to one datagram from host `from`, as
    // XDR units; "" when nothing comes within a second.
    std::string ask_udp(corvus_sim_host from, const std::string &call) {
        int16_t s = send_udp(from, call);
        std::string answer = receive_all(s, 1000);
        corvus::platform_soclose(s);
        return answer;
    }

    // A datagram from a new socket of host `from` to the port mapper of a; the socket.
    int16_t send_udp(corvus_sim_host from, const std::string &call) {
        sim.enter(from);
        int16_t s = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in to = sim.address(a, 111);
        corvus::test::Bytes bytes = hex(call);
        EXPECT_EQ(corvus::platform_sendto(s, bytes.data(), static_cast<uint16_t>(bytes.size()), 0,
                                          &to, sizeof to),
                  static_cast<int16_t>(bytes.size()));
        return s;
    }

    // A connection from b to the port mapper's TCP port.
    int16_t connect_tcp() {
        sim.enter(b);
        int16_t s = corvus::platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in to = sim.address(a, 111);
        EXPECT_EQ(corvus::platform_connect(s, &to, sizeof to), 0);
        return s;
    }

    void send_hex(int16_t s, const std::string &text) {
        corvus::test::Bytes bytes = hex(text);
        EXPECT_EQ(corvus::platform_send(s, bytes.data(), static_cast<uint16_t>(bytes.size()), 0),
                  static_cast<int16_t>(bytes.size()));
    }

    // Everything that arrives within wait_ms, and what follows at once, as XDR units.
    std::string receive_all(int16_t s, int32_t wait_ms) {
        std::string got;
        for (int32_t wait = wait_ms;; wait = 0) {
            int16_t ready[1] = {s};
            if (corvus::platform_select(ready, 1, 0, 0, wait) != 1)
                break;
            char buffer[8800]; // a whole datagram (a listing is larger than 512 bytes)
            int16_t n = corvus::platform_recv(s, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return to_hex_units(got.data(), got.size());
    }

    // corvus::test::serve_null_or_plus_one served on UDP on host a, registered with its port
    // mapper.
    uint16_t serve_plus_one() {
        sim.enter(a);
        served = svcudp_create(ANY_SOCKET);
        EXPECT_TRUE(served);
        EXPECT_TRUE(svc_register(served, kProgram, kVersion, corvus::test::serve_null_or_plus_one,
                                 IPPROTO_UDP));
        return served->port;
    }

    std::unique_ptr<corvus::test::FakePlatform> below;
    Simulation sim{5};
    corvus_sim_host a = 0, b = 0;
    svc_transport *served = nullptr;
};

const WireCase kWireCases[] = {
    {"null", CALL_HEAD "00000000" NULL_AUTH, REPLY_HEAD "00000000"},
    // A UNIX credential of 20 bytes and a verifier of 5 are passed over, padding and all.
    {"null_with_credentials",
     CALL_HEAD "00000000 00000001 00000014 00000001 00000000 00000000 00000000 00000000 "
               "00000000 00000005 01020304 05000000",
     REPLY_HEAD "00000000"},
    // Credentials are checked as corvus-portmapper's dispatcher checks them: a flavor no
    // 16-bit flavor widens to, or a length beyond 16 bits, makes the credential
    // unreadable (AUTH_BADCRED); a flavor not served is AUTH_REJECTEDCRED.
    {"null_with_unreadable_verifier_flavor",
     CALL_HEAD "00000000 00000000 00000000 00010001 00000000",
     "0000002a 00000001 00000001 00000001 00000001"},
    {"credential_length_beyond_16_bits", CALL_HEAD "00000000 00000001 00010000",
     "0000002a 00000001 00000001 00000001 00000001"},
    {"verifier_length_beyond_16_bits", CALL_HEAD "00000000 00000000 00000000 00000000 ffffffff",
     "0000002a 00000001 00000001 00000001 00000001"},
    {"credential_flavor_not_served", CALL_HEAD "00000000 00000003 00000000 00000000 00000000",
     "0000002a 00000001 00000001 00000001 00000002"},
    {"empty_unix_credential", CALL_HEAD "00000000 00000001 00000000 00000000 00000000",
     "0000002a 00000001 00000001 00000001 00000001"},
    {"null_with_bytes_after_it", CALL_HEAD "00000000" NULL_AUTH "deadbeef", REPLY_HEAD "00000000"},
    {"getport_of_itself_on_udp",
     CALL_HEAD "00000003" NULL_AUTH "000186a0 00000002 00000011 00000000",
     REPLY_HEAD "00000000 0000006f"},
    {"getport_of_itself_on_tcp",
     CALL_HEAD "00000003" NULL_AUTH "000186a0 00000002 00000006 00000000",
     REPLY_HEAD "00000000 0000006f"},
    {"getport_of_an_unmapped_program",
     CALL_HEAD "00000003" NULL_AUTH "20000999 00000001 00000011 00000000",
     REPLY_HEAD "00000000 00000000"},
    {"getport_with_arguments_cut_short", CALL_HEAD "00000003" NULL_AUTH "000186a0 00000002",
     REPLY_HEAD "00000004"},
    {"set_from_another_host", CALL_HEAD "00000001" NULL_AUTH "20000999 00000001 00000011 00000801",
     REPLY_HEAD "00000000 00000000"},
    {"unset_from_another_host",
     CALL_HEAD "00000002" NULL_AUTH "000186a0 00000002 00000000 00000000",
     REPLY_HEAD "00000000 00000000"},
    {"set_without_arguments", CALL_HEAD "00000001" NULL_AUTH, REPLY_HEAD "00000004"},
    // The listing goes over UDP only to its own host (as corvus-portmapper's does).
    {"dump", CALL_HEAD "00000004" NULL_AUTH, REPLY_HEAD "00000000 " OWN_MAPPINGS "00000000", ""},
    {"another_program", "0000002a 00000000 00000002 000186a1 00000002 00000000" NULL_AUTH,
     REPLY_HEAD "00000001"},
    {"another_version", "0000002a 00000000 00000002 000186a0 00000005 00000000" NULL_AUTH,
     REPLY_HEAD "00000002 00000002 00000004"},
    {"unknown_procedure", CALL_HEAD "00000006" NULL_AUTH, REPLY_HEAD "00000003"},
    // A call of another RPC version is denied with the one version served, as soon as
    // its version is read; a datagram shorter than any call (16 bytes) is dropped unread,
    // as the library's UDP transport drops it.
    {"rpc_version_3", "0000002a 00000000 00000003 000186a0 00000002 00000000" NULL_AUTH,
     "0000002a 00000001 00000001 00000000 00000002 00000002"},
    {"rpc_version_1_and_nothing_more", "0000002a 00000000 00000001",
     "0000002a 00000001 00000001 00000000 00000002 00000002", ""},
    // What is not a call with readable credentials gets no answer at all.
    {"a_reply", "0000002a 00000001 00000000 00000000 00000000 00000000", ""},
    {"type_only", "0000002a 00000000", ""},
    {"header_cut_short", "0000002a 00000000 00000002 000186a0", ""},
    {"credential_longer_than_400_bytes", CALL_HEAD "00000000 00000001 00000191", ""},
    {"credential_body_cut_short", CALL_HEAD "00000000 00000001 00000010 00000000", ""},
    // The indirect call answers only for a program that answered with success.
    {"callit_of_an_unmapped_program",
     CALL_HEAD "00000005" NULL_AUTH "20000999 00000001 00000001 00000004 0000002a", ""},
    {"callit_of_the_port_mapper_itself",
     CALL_HEAD "00000005" NULL_AUTH "000186a0 00000002 00000000 00000000", ""},
    {"callit_with_arguments_longer_than_8800_bytes",
     CALL_HEAD "00000005" NULL_AUTH "000186a0 00000002 00000000 00002261", ""},
    {"callit_with_arguments_cut_short",
     CALL_HEAD "00000005" NULL_AUTH "000186a0 00000002 00000000 00000008 00000000", ""},
};

class SimulatedPortmapperWire : public SimulatedPortmapper,
                                public ::testing::WithParamInterface<WireCase> {};

TEST_P(SimulatedPortmapperWire, AnswersADatagramWithTheseBytes) {
    const WireCase &c = GetParam();
    EXPECT_EQ(ask_udp(b, c.call), hex_units(c.udp_answer ? c.udp_answer : c.answer));
}

TEST_P(SimulatedPortmapperWire, AnswersARecordWithTheSameBytesAsOneRecord) {
    int16_t s = connect_tcp();
    uint32_t length = static_cast<uint32_t>(hex(GetParam().call).size());
    send_hex(s, corvus::test::unit_hex(0x80000000u | length) + GetParam().call);
    EXPECT_EQ(receive_all(s, 1000), as_record(GetParam().answer));
    corvus::platform_soclose(s);
}

INSTANTIATE_TEST_SUITE_P(Calls, SimulatedPortmapperWire, ::testing::ValuesIn(kWireCases),
                         [](const ::testing::TestParamInfo<WireCase> &info) {
                             return std::string(info.param.name);
                         });

// Its own host registers and withdraws, other programs than the port mapper's; each
// call is logged as corvus-portmapper --verbose logs it, after the host's number.
TEST_F(SimulatedPortmapper, RegistersAndWithdrawsForItsOwnHost) {
    sim.keep_log();
    struct Step {
        const char *call;
        const char *answer;
    } steps[] = {
        {CALL_HEAD "00000001" NULL_AUTH "20000999 00000001 00000011 00000801",
         REPLY_HEAD "00000000 00000001"},
        // The triple is taken, whatever the port.
        {CALL_HEAD "00000001" NULL_AUTH "20000999 00000001 00000011 00000802",
         REPLY_HEAD "00000000 00000000"},
        {CALL_HEAD "00000001" NULL_AUTH "20000999 00000001 00000006 00000803",
         REPLY_HEAD "00000000 00000001"},
        {CALL_HEAD "00000003" NULL_AUTH "20000999 00000001 00000006 00000000",
         REPLY_HEAD "00000000 00000803"},
        {CALL_HEAD "00000004" NULL_AUTH,
         REPLY_HEAD "00000000 " OWN_MAPPINGS "00000001 20000999 00000001 00000011 00000801 "
                    "00000001 20000999 00000001 00000006 00000803 00000000"},
        // Every protocol's mapping of the pair goes; the protocol and port are not read.
        {CALL_HEAD "00000002" NULL_AUTH "20000999 00000001 00000000 00000000",
         REPLY_HEAD "00000000 00000001"},
        {CALL_HEAD "00000002" NULL_AUTH "20000999 00000001 00000011 00000801",
         REPLY_HEAD "00000000 00000000"},
        // Its own mappings are not the callers' to change, as with corvus-portmapper.
        {CALL_HEAD "00000002" NULL_AUTH "000186a0 00000002 00000000 00000000",
         REPLY_HEAD "00000000 00000000"},
        {CALL_HEAD "00000001" NULL_AUTH "000186a0 00000001 00000011 00000801",
         REPLY_HEAD "00000000 00000000"},
        {CALL_HEAD "00000004" NULL_AUTH, REPLY_HEAD "00000000 " OWN_MAPPINGS "00000000"},
    };
    for (const Step &step : steps)
        EXPECT_EQ(ask_udp(a, step.call), hex_units(step.answer)) << step.call;
    std::string log = sim.log();
    // Each caller's own socket: 198.18.0.1, ports from 40001 on.
    for (const char *line :
         {"portmapper on 1: 198.18.0.1:40001 udp SET 536873369/1/udp/2049 -> true\n",
          "portmapper on 1: 198.18.0.1:40002 udp SET 536873369/1/udp/2050 -> "
          "false (already mapped)\n",
          "portmapper on 1: 198.18.0.1:40004 udp GETPORT 536873369/1/tcp -> 2051\n",
          "portmapper on 1: 198.18.0.1:40005 udp DUMP -> 4 mappings\n",
          "portmapper on 1: 198.18.0.1:40006 udp UNSET 536873369/1 -> true\n",
          "portmapper on 1: 198.18.0.1:40007 udp UNSET 536873369/1 -> false (not "
          "mapped)\n",
          "portmapper on 1: 198.18.0.1:40008 udp UNSET 100000/2 -> false (the port "
          "mapper's own)\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

// CALLIT forwards to the program's UDP port, with null credentials and the arguments
// as they came padded to a unit, and answers with that port and the program's results as
// counted bytes.
TEST_F(SimulatedPortmapper, RelaysAnIndirectCallToTheProgramAndItsResultsBack) {
    uint16_t port = serve_plus_one();
    sim.keep_log();
    std::string port_unit = corvus::test::unit_hex(port);
    struct Case {
        const char *arguments;
        size_t forwarded; // bytes of the call to the program, 0: none
        std::string answer;
    } cases[] = {
        {"20000999 00000001 00000001 00000004 0000002a", 44,
         REPLY_HEAD "00000000 " + port_unit + " 00000004 0000002b"},
        {"20000999 00000001 00000000 00000000", 40,
         REPLY_HEAD "00000000 " + port_unit + " 00000000"},
        // Five bytes of arguments go to the program padded to two units; two bytes
        // padded to one, which the program reads as 0x00010000.
        {"20000999 00000001 00000001 00000005 00000007 01000000", 48,
         REPLY_HEAD "00000000 " + port_unit + " 00000004 00000008"},
        {"20000999 00000001 00000001 00000002 00010000", 44,
         REPLY_HEAD "00000000 " + port_unit + " 00000004 00010001"},
        // The program could not decode them: no answer to pass on.
        {"20000999 00000001 00000001 00000000", 40, ""},
        {"20000999 00000002 00000001 00000004 0000002a", 0, ""}, // no such version mapped
    };
    for (const Case &c : cases) {
        size_t logged = std::string(sim.log()).size();
        EXPECT_EQ(ask_udp(b, CALL_HEAD "00000005" NULL_AUTH + std::string(c.arguments)),
                  hex_units(c.answer))
            << c.arguments;
        std::string forward = "> 127.0.0.1:" + std::to_string(port) + " " +
                              std::to_string(c.forwarded) + " bytes call";
        EXPECT_EQ(std::string(sim.log()).find(forward, logged) != std::string::npos,
                  c.forwarded != 0)
            << c.arguments << "\n"
            << sim.log();
    }
}

// Records over TCP: fragments joined, several records in one segment answered in turn,
// a record answered only once its last byte is in.
TEST_F(SimulatedPortmapper, AnswersEachWholeRecordOnAConnection) {
    const std::string null_call = CALL_HEAD "00000000" NULL_AUTH;
    const std::string null_answer = as_record(REPLY_HEAD "00000000");
    int16_t s = connect_tcp();
    // One call in three fragments, the first one empty.
    send_hex(s, "00000000 00000014" CALL_HEAD "80000014 00000000" NULL_AUTH);
    EXPECT_EQ(receive_all(s, 1000), null_answer);
    send_hex(s, "80000028" + null_call + "80000028" + null_call);
    EXPECT_EQ(receive_all(s, 1000), null_answer + " " + null_answer);
    send_hex(s, "80000028" CALL_HEAD);
    EXPECT_EQ(receive_all(s, 1000), "");
    send_hex(s, "00000000" NULL_AUTH);
    EXPECT_EQ(receive_all(s, 1000), null_answer);
    // A record that gets no answer does not hold up the next one.
    send_hex(s, "80000010 0000002a 00000001 00000000 00000000 80000028" + null_call);
    EXPECT_EQ(receive_all(s, 1000), null_answer);
    corvus::platform_soclose(s);
}

// A connection the caller ends is answered and then closed: callers that each connect
// once leave nothing behind.
TEST_F(SimulatedPortmapper, ClosesEachConnectionItsCallerEnds) {
    const std::string null_call = CALL_HEAD "00000000" NULL_AUTH;
    size_t sockets_before = corvus::sim::world_of(sim.get()).socket_count();
    for (int i = 0; i < 50; ++i) {
        int16_t s = connect_tcp();
        send_hex(s, "80000028" + null_call);
        EXPECT_EQ(receive_all(s, 1000), as_record(REPLY_HEAD "00000000"));
        corvus::platform_soclose(s);
    }
    sim.run_for(1000);
    EXPECT_EQ(corvus::sim::world_of(sim.get()).socket_count(), sockets_before);
}

// The table holds 1024 mappings, its own two included, so that a listing of all of
// them always fits one answer; a registration beyond that is refused.
TEST_F(SimulatedPortmapper, RefusesARegistrationBeyondItsCapacityAndListsEveryMapping) {
    auto set_call = [](uint32_t program) {
        return CALL_HEAD "00000001" NULL_AUTH + corvus::test::unit_hex(program) +
               " 00000001 00000011 00000801";
    };
    for (uint32_t program = 0x20010000; program < 0x20010000 + 1022; ++program)
        ASSERT_EQ(ask_udp(a, set_call(program)), hex_units(REPLY_HEAD "00000000 00000001"));
    EXPECT_EQ(ask_udp(a, set_call(0x20020000)), hex_units(REPLY_HEAD "00000000 00000000"));
    int16_t s = connect_tcp();
    send_hex(s, "80000028" CALL_HEAD "00000004" NULL_AUTH);
    // One record, in the fragments of the connection transport's 4000-byte send buffer:
    // 24 bytes of reply head, 20 a mapping, 4 for the end of the list.
    corvus::test::Bytes listing = hex(receive_all(s, 1000));
    size_t data = 0, at = 0;
    bool last = false;
    while (!last && listing.size() - at >= 4) {
        uint32_t header = uint32_t{listing[at]} << 24 | uint32_t{listing[at + 1]} << 16 |
                          uint32_t{listing[at + 2]} << 8 | listing[at + 3];
        last = (header & 0x80000000u) != 0;
        EXPECT_LE(header & 0x7FFFFFFFu, 3996u);
        data += header & 0x7FFFFFFFu;
        at += 4 + (header & 0x7FFFFFFFu);
    }
    EXPECT_TRUE(last);
    EXPECT_EQ(at, listing.size());
    EXPECT_EQ(data, 24u + 1024 * 20 + 4);
    // Withdrawing makes room again.
    sim.enter(a);
    EXPECT_EQ(ask_udp(a, CALL_HEAD "00000002" NULL_AUTH "20010000 00000001 00000000 00000000"),
              hex_units(REPLY_HEAD "00000000 00000001"));
    EXPECT_EQ(ask_udp(a, set_call(0x20020000)), hex_units(REPLY_HEAD "00000000 00000001"));
    corvus::platform_soclose(s);
}

class SimulatedPortmapperOnTheDouble : public SimulatedPortmapper {
  protected:
    SimulatedPortmapperOnTheDouble() : SimulatedPortmapper(true) {}
};

// A program on a that is a plain socket, answering what the port mapper forwards with
// replies made by hand: only an accepted, successful reply is relayed, its results
// taken from behind whatever verifier it has (read into the port mapper's own area),
// and the first reply to a forwarded call settles it.
TEST_F(SimulatedPortmapperOnTheDouble, RelaysOnlyTheFirstSuccessfulReplyOfAnyProgram) {
    sim.enter(a);
    int16_t program = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in here = sim.address(a, 3000);
    here.sin_addr.s_addr = 0;
    ASSERT_EQ(corvus::platform_bind(program, &here, sizeof here), 0);
    ASSERT_EQ(ask_udp(a, CALL_HEAD "00000001" NULL_AUTH "20000777 00000001 00000011 00000bb8"),
              hex_units(REPLY_HEAD "00000000 00000001"));
    const std::string indirect_call =
        CALL_HEAD "00000005" NULL_AUTH "20000777 00000001 00000003 00000004 0000002a";
    struct Case {
        const char *name;
        std::vector<std::string> replies; // after the xid; "other xid" first: another xid
        const char *answer;
        int32_t after_ms = 0; // how long the program takes to reply
    } cases[] = {
        {"a verifier with a body",
         {"00000001 00000000 00000001 00000005 0a0b0c0d 0e000000 "
          "00000000 00000063"},
         REPLY_HEAD "00000000 00000bb8 00000004 00000063"},
        {"results of odd length",
         {"00000001 00000000 00000000 00000000 00000000 0102"},
         REPLY_HEAD "00000000 00000bb8 00000002 01020000"},
        {"garbage arguments", {"00000001 00000000 00000000 00000000 00000004"}, ""},
        {"denied", {"00000001 00000001 00000001 00000001"}, ""},
        {"cut short, then whole",
         {"00000001 00000000", "00000001 00000000 00000000 00000000 "
                               "00000000 00000063"},
         ""},
        {"whole, then another",
         {"00000001 00000000 00000000 00000000 00000000 00000063",
          "00000001 00000000 00000000 00000000 00000000 00000064"},
         REPLY_HEAD "00000000 00000bb8 00000004 00000063"},
        {"another xid", {"other xid 00000001 00000000 00000000 00000000 00000000 00000063"}, ""},
        // The port mapper waits 2 s for the program, as corvus-portmapper does.
        {"whole, within the forward's wait",
         {"00000001 00000000 00000000 00000000 00000000 00000063"},
         REPLY_HEAD "00000000 00000bb8 00000004 00000063",
         1999},
        {"whole, after the forward's wait",
         {"00000001 00000000 00000000 00000000 00000000 00000063"},
         "",
         2000},
    };
    long allocations = below->allocation_count();
    for (const Case &c : cases) {
        // The port mapper sends a forward again after 1 s: what a case leaves unread goes.
        sim.enter(a);
        for (int16_t ready[1] = {program}; corvus::platform_select(ready, 1, 0, 0, 0) == 1;
             ready[0] = program) {
            char stale[512];
            corvus::platform_recv(program, stale, sizeof stale, 0);
        }
        int16_t caller = send_udp(b, indirect_call);
        sim.enter(a);
        char forwarded[512];
        sockaddr_in forwarder{};
        int16_t length = sizeof forwarder;
        int16_t ready[1] = {program};
        ASSERT_EQ(corvus::platform_select(ready, 1, 0, 0, 1000), 1) << c.name;
        int16_t got =
            corvus::platform_recvfrom(program, forwarded, sizeof forwarded, 0, &forwarder, &length);
        ASSERT_GE(got, 4) << c.name;
        std::string xid = to_hex_units(forwarded, 4);
        sim.run_for(c.after_ms);
        for (std::string reply : c.replies) {
            if (reply.rfind("other xid", 0) == 0)
                reply = "7fffffff" + reply.substr(9);
            else
                reply = xid + reply;
            corvus::test::Bytes bytes = hex(reply);
            corvus::platform_sendto(program, bytes.data(), static_cast<uint16_t>(bytes.size()), 0,
                                    &forwarder, sizeof forwarder);
        }
        sim.enter(b);
        EXPECT_EQ(receive_all(caller, 1000), hex_units(c.answer)) << c.name;
        corvus::platform_soclose(caller);
    }
    EXPECT_EQ(below->allocation_count(), allocations);
    corvus::platform_soclose(program);
}

// The port mapper runs inside the library's waits and decodes into areas of its own:
// credentials and verifiers, a listing and an indirect call and its reply take nothing
// from the heap through the library. (A connection's transport is made as the library's
// TCP transport makes it, when the connection is taken, before the count starts.)
TEST_F(SimulatedPortmapperOnTheDouble, AllocatesNothingThroughTheLibrary) {
    uint16_t port = serve_plus_one();
    int16_t s = connect_tcp();
    send_hex(s, "80000028" CALL_HEAD "00000000" NULL_AUTH);
    ASSERT_EQ(receive_all(s, 1000), as_record(REPLY_HEAD "00000000"));
    long before = below->allocation_count();
    const std::string credentials =
        "00000001 00000014 00000001 00000000 00000000 00000000 00000000 "
        "00000006 00000005 01020304 05000000 ";
    EXPECT_EQ(
        ask_udp(b, CALL_HEAD "00000003 " + credentials + "000186a0 00000002 00000011 00000000"),
        hex_units(REPLY_HEAD "00000000 0000006f"));
    EXPECT_EQ(
        ask_udp(a, CALL_HEAD "00000001 " + credentials + "20000999 00000002 00000011 00000801"),
        hex_units(REPLY_HEAD "00000000 00000001"));
    send_hex(s, "80000044" CALL_HEAD "00000004 " + credentials);
    // The program's mapping and the one just made besides the port mapper's own two.
    EXPECT_EQ(receive_all(s, 1000).substr(0, 8), "8000006c");
    EXPECT_EQ(
        ask_udp(b, CALL_HEAD "00000005 " + credentials +
                       "20000999 00000001 00000001 00000004 0000002a"),
        hex_units(REPLY_HEAD "00000000 " + corvus::test::unit_hex(port) + " 00000004 0000002b"));
    EXPECT_EQ(below->allocation_count(), before);
    corvus::platform_soclose(s);
}

// ---- Versions 3 and 4 (RFC 1833) over the same table ----

class SimulatedRpcbWire : public SimulatedPortmapper,
                          public ::testing::WithParamInterface<WireCase> {};

TEST_P(SimulatedRpcbWire, AnswersADatagramWithTheseBytes) {
    const WireCase &c = GetParam();
    EXPECT_EQ(ask_udp(b, c.call), hex_units(c.udp_answer ? c.udp_answer : c.answer));
}

TEST_P(SimulatedRpcbWire, AnswersARecordWithTheSameBytesAsOneRecord) {
    int16_t s = connect_tcp();
    uint32_t length = static_cast<uint32_t>(hex(GetParam().call).size());
    send_hex(s, corvus::test::unit_hex(0x80000000u | length) + GetParam().call);
    EXPECT_EQ(receive_all(s, 1000), as_record(GetParam().answer));
    corvus::platform_soclose(s);
}

INSTANTIATE_TEST_SUITE_P(Calls, SimulatedRpcbWire, ::testing::ValuesIn(kRpcbCases),
                         [](const ::testing::TestParamInfo<WireCase> &info) {
                             return std::string(info.param.name);
                         });

// One table under three versions: a version-3 SET on udp is version 2's mapping, a
// version-2 SET on tcp is version 3's, an IPv6 binding is not seen by version 2; the
// r_owner a caller sends is not what the listing gives (the uid the host told, 0 here).
TEST_F(SimulatedPortmapper, VersionsTwoToFourShareOneTable) {
    struct Step {
        const char *call;
        const char *answer;
    } steps[] = {
        {V3_HEAD "00000001" NULL_AUTH "20000999 00000001 " S_UDP
                 "0000000e 3139382e 31382e30 2e312e38 2e310000 "
                 "0000000c 666f7267 65642d6f 776e6572",
         REPLY_HEAD "00000000 00000001"},
        {CALL_HEAD "00000003" NULL_AUTH "20000999 00000001 00000011 00000000",
         REPLY_HEAD "00000000 00000801"},
        {CALL_HEAD "00000001" NULL_AUTH "20000999 00000001 00000006 00000803",
         REPLY_HEAD "00000000 00000001"},
        {V3_HEAD "00000003" NULL_AUTH "20000999 00000001 " S_TCP S_EMPTY S_EMPTY,
         REPLY_HEAD "00000000 0000000e 3139382e 31382e30 2e312e38 2e330000"},
        {V4_HEAD "00000001" NULL_AUTH "20000999 00000001 00000004 75647036 "
                 "00000007 3a3a312e 382e3500 " S_EMPTY,
         REPLY_HEAD "00000000 00000001"},
        // The triple is taken, by version 3 as by version 2.
        {V3_HEAD "00000001" NULL_AUTH "20000999 00000001 " S_UDP
                 "0000000e 3139382e 31382e30 2e312e38 2e310000 " S_EMPTY,
         REPLY_HEAD "00000000 00000000"},
        // An address that is not one of the netid's family is refused.
        {V4_HEAD "00000001" NULL_AUTH "20000999 00000002 00000004 75647036 "
                 "0000000e 3139382e 31382e30 2e312e38 2e310000 " S_EMPTY,
         REPLY_HEAD "00000000 00000000"},
        {CALL_HEAD "00000004" NULL_AUTH,
         REPLY_HEAD "00000000 " OWN_MAPPINGS "00000001 20000999 00000001 00000011 00000801 "
                    "00000001 20000999 00000001 00000006 00000803 00000000"},
        // Over UDP the wildcard addresses are given as the address the datagram came to.
        {V4_HEAD "00000004" NULL_AUTH,
         REPLY_HEAD "00000000 " OWN_ELEMENT_AT_A(2, S_UDP) OWN_ELEMENT_AT_A(2, S_TCP)
             OWN_ELEMENT_AT_A(3, S_UDP) OWN_ELEMENT_AT_A(3, S_TCP) OWN_ELEMENT_AT_A(4, S_UDP)
                 OWN_ELEMENT_AT_A(4, S_TCP) ALL_OWN_ELEMENTS6
         "00000001 20000999 00000001 " S_UDP "0000000e 3139382e 31382e30 2e312e38 2e310000 " S_ZERO
         "00000001 20000999 00000001 " S_TCP "0000000e 3139382e 31382e30 2e312e38 2e330000 " S_ZERO
         "00000001 20000999 00000001 00000004 75647036 00000007 "
         "3a3a312e 382e3500 " S_ZERO "00000000"},
        // UNSET of one netid, then of every netid.
        {V3_HEAD "00000002" NULL_AUTH "20000999 00000001 " S_TCP S_EMPTY S_EMPTY,
         REPLY_HEAD "00000000 00000001"},
        {CALL_HEAD "00000003" NULL_AUTH "20000999 00000001 00000006 00000000",
         REPLY_HEAD "00000000 00000000"},
        {V4_HEAD "00000002" NULL_AUTH "20000999 00000001 " S_EMPTY S_EMPTY S_EMPTY,
         REPLY_HEAD "00000000 00000001"},
        {V4_HEAD "00000003" NULL_AUTH "20000999 00000001 00000004 75647036 " S_EMPTY S_EMPTY,
         REPLY_HEAD "00000000 00000000"},
        {CALL_HEAD "00000004" NULL_AUTH, REPLY_HEAD "00000000 " OWN_MAPPINGS "00000000"},
        // Its own mappings stay its own under every version.
        {V4_HEAD "00000002" NULL_AUTH SELF_BINDING(3, S_EMPTY), REPLY_HEAD "00000000 00000000"},
    };
    for (const Step &step : steps)
        EXPECT_EQ(ask_udp(a, step.call), hex_units(step.answer)) << step.call;
}

// ---- Over IPv6: the same service on udp6 and tcp6, port 111 of 2001:db8::1 ----

// Port 111 at 2001:db8::1, as a wildcard IPv6 mapping is answered to a call that reached
// that address; port 111 at the IPv4 wildcard address, as an IPv4 mapping made by version
// 2 is held and answered to an IPv6 caller.
#define S_A6_111 "00000011 32303031 3a646238 3a3a312e 302e3131 31000000 "
#define S_ANY_111 "0000000d 302e302e 302e302e 302e3131 31000000 "
#define OWN_ELEMENT_HELD(v, netid) "00000001 000186a0 0000000" #v " " netid S_ANY_111 S_ZERO
#define OWN_ELEMENTS6_AT_A(v)                                                                      \
    "00000001 000186a0 0000000" #v " " S_UDP6 S_A6_111 S_ZERO "00000001 000186a0 0000000" #v       \
    " " S_TCP6 S_A6_111 S_ZERO

struct Ipv6Case {
    const char *name;
    const char *call;
    const char *answer;
};

void PrintTo(const Ipv6Case &c, std::ostream *out) {
    *out << c.name;
}

const Ipv6Case kIpv6Cases[] = {
    {"v2_null", CALL_HEAD "00000000" NULL_AUTH, REPLY_HEAD "00000000"},
    {"v2_getport_of_itself_on_udp",
     CALL_HEAD "00000003" NULL_AUTH "000186a0 00000002 00000011 00000000",
     REPLY_HEAD "00000000 0000006f"},
    // Its wildcard IPv6 mappings are answered at the address the call reached.
    {"v3_getaddr_of_itself_on_udp6", V3_HEAD "00000003" NULL_AUTH SELF_BINDING(3, S_UDP6),
     REPLY_HEAD "00000000 " S_A6_111},
    {"v4_getversaddr_of_itself_on_tcp6", V4_HEAD "00000009" NULL_AUTH SELF_BINDING(4, S_TCP6),
     REPLY_HEAD "00000000 " S_A6_111},
    {"v4_getaddr_of_an_unmapped_program",
     V4_HEAD "00000003" NULL_AUTH "20000999 00000001 " S_UDP6 S_EMPTY S_EMPTY,
     REPLY_HEAD "00000000 00000000"},
    // Its IPv6 address to the bytes of an IPv6 socket address: family 10 in the host's
    // order, port 2049, 2001:db8::1, no flow or scope.
    {"v4_uaddr2taddr_of_an_ipv6_address",
     V4_HEAD "00000007" NULL_AUTH "00000010 32303031 3a646238 3a3a312e 382e3100",
     REPLY_HEAD "00000000 0000001c 0000001c 0a000801 00000000 20010db8 00000000 00000000 "
                "00000001 00000000"},
    {"v5_is_a_version_mismatch", "0000002a 00000000 00000002 000186a0 00000005 00000000" NULL_AUTH,
     REPLY_HEAD "00000002 00000002 00000004"},
};

class SimulatedPortmapperOverIpv6
    : public SimulatedPortmapper,
      public ::testing::WithParamInterface<std::tuple<int16_t, Ipv6Case>> {
  protected:
    // The answer to the call from host b, over udp6 (one datagram) or tcp6 (one record).
    std::string ask(int16_t type, const std::string &call) {
        sim.enter(b);
        int16_t s = corvus::platform_socket(AF_INET6, type, 0);
        sockaddr_in6 to = sim.address6(a, 111);
        const sockaddr *at = reinterpret_cast<const sockaddr *>(&to);
        corvus::test::Bytes bytes = hex(call);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(corvus::platform_connect_any(s, at, sizeof to), 0);
            send_hex(s, corvus::test::unit_hex(0x80000000u | static_cast<uint32_t>(bytes.size())) +
                            call);
        } else {
            EXPECT_EQ(corvus::platform_sendto_any(
                          s, bytes.data(), static_cast<uint16_t>(bytes.size()), 0, at, sizeof to),
                      static_cast<int16_t>(bytes.size()));
        }
        std::string answer = receive_all(s, 1000);
        corvus::platform_soclose(s);
        return answer;
    }
};

TEST_P(SimulatedPortmapperOverIpv6, AnswersAsOverIpv4) {
    auto [type, c] = GetParam();
    std::string expected = type == SOCK_STREAM ? as_record(c.answer) : hex_units(c.answer);
    EXPECT_EQ(ask(type, c.call), expected);
}

// Version 3 and 4 listings over tcp6 carry its own mappings on all four netids (the IPv6
// ones at the address reached, the IPv4 ones as held); version 2's only those on udp and
// tcp.
TEST_F(SimulatedPortmapper, ListsItsOwnMappingsOnEveryNetidOverIpv6) {
    sim.enter(b);
    int16_t s = corvus::platform_socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 to = sim.address6(a, 111);
    ASSERT_EQ(corvus::platform_connect_any(s, reinterpret_cast<const sockaddr *>(&to), sizeof to),
              0);
    std::string v2 = CALL_HEAD "00000004" NULL_AUTH;
    std::string v4 = V4_HEAD "00000004" NULL_AUTH;
    send_hex(s, corvus::test::unit_hex(0x80000000u | static_cast<uint32_t>(hex(v2).size())) + v2);
    EXPECT_EQ(receive_all(s, 1000), as_record(REPLY_HEAD "00000000 " OWN_MAPPINGS "00000000"));
    send_hex(s, corvus::test::unit_hex(0x80000000u | static_cast<uint32_t>(hex(v4).size())) + v4);
    EXPECT_EQ(receive_all(s, 1000),
              as_record(REPLY_HEAD "00000000 " OWN_ELEMENT_HELD(2, S_UDP) OWN_ELEMENT_HELD(2, S_TCP)
                            OWN_ELEMENT_HELD(3, S_UDP) OWN_ELEMENT_HELD(3, S_TCP) OWN_ELEMENT_HELD(
                                4, S_UDP) OWN_ELEMENT_HELD(4, S_TCP) OWN_ELEMENTS6_AT_A(2)
                                OWN_ELEMENTS6_AT_A(3) OWN_ELEMENTS6_AT_A(4) "00000000"));
    corvus::platform_soclose(s);
}

// A caller over IPv6 of the port mapper's own host (::1, or one of its IPv6 addresses) is
// local as one over 127.0.0.1 is: its SET is taken and a listing over udp6 sent; one of
// another host has its SET refused and gets no listing over udp6.
TEST_F(SimulatedPortmapper, Ipv6CallersOfItsOwnHostAreLocal) {
    auto ask_from = [&](corvus_sim_host from, const sockaddr_in6 &to, const std::string &call) {
        sim.enter(from);
        int16_t s = corvus::platform_socket(AF_INET6, SOCK_DGRAM, 0);
        corvus::test::Bytes bytes = hex(call);
        EXPECT_EQ(corvus::platform_sendto_any(s, bytes.data(), static_cast<uint16_t>(bytes.size()),
                                              0, reinterpret_cast<const sockaddr *>(&to),
                                              sizeof to),
                  static_cast<int16_t>(bytes.size()));
        std::string answer = receive_all(s, 1000);
        corvus::platform_soclose(s);
        return answer;
    };
    sockaddr_in6 loopback6{};
    loopback6.sin6_family = AF_INET6;
    loopback6.sin6_port = htons(111);
    loopback6.sin6_addr = in6addr_loopback;
    std::string set_at_port_2053 = V4_HEAD "00000001" NULL_AUTH "20000999 00000001 " S_UDP6
                                           "00000007 3a3a312e 382e3500 " S_EMPTY;
    EXPECT_EQ(ask_from(b, sim.address6(a, 111), set_at_port_2053),
              hex_units(REPLY_HEAD "00000000 00000000"));
    EXPECT_EQ(ask_from(b, sim.address6(a, 111), V3_HEAD "00000004" NULL_AUTH), "");
    EXPECT_EQ(ask_from(a, loopback6, set_at_port_2053), hex_units(REPLY_HEAD "00000000 00000001"));
    EXPECT_EQ(ask_from(a, sim.address6(a, 111),
                       V4_HEAD "00000003" NULL_AUTH "20000999 00000001 " S_UDP6 S_EMPTY S_EMPTY),
              hex_units(REPLY_HEAD "00000000 00000007 3a3a312e 382e3500"));
    std::string listing = ask_from(a, loopback6, V3_HEAD "00000004" NULL_AUTH);
    EXPECT_NE(listing.find(hex_units("20000999 00000001 " S_UDP6 "00000007 3a3a312e 382e3500")),
              std::string::npos)
        << listing;
}

// Over IPv6 as over IPv4, a mapping belongs to the uid of the socket that called: it is
// listed as that uid's, and another uid cannot withdraw it while its port is served (here
// by a udp6 socket).
TEST_F(SimulatedPortmapper, Ipv6MappingsBelongToTheUidOfTheCallersSocket) {
    sim.enter(a);
    int16_t server = corvus::platform_socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(2053);
    ASSERT_EQ(corvus::platform_bind_any(server, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    auto ask_as = [&](uint32_t uid, const std::string &call) {
        sim.set_uid(a, uid);
        sim.enter(a);
        int16_t s = corvus::platform_socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(111);
        to.sin6_addr = in6addr_loopback;
        corvus::test::Bytes bytes = hex(call);
        corvus::platform_sendto_any(s, bytes.data(), static_cast<uint16_t>(bytes.size()), 0,
                                    reinterpret_cast<const sockaddr *>(&to), sizeof to);
        std::string answer = receive_all(s, 1000);
        corvus::platform_soclose(s);
        return answer;
    };
    EXPECT_EQ(ask_as(1000, V4_HEAD "00000001" NULL_AUTH "20000999 00000001 " S_UDP6
                                   "00000007 3a3a312e 382e3500 " S_EMPTY),
              hex_units(REPLY_HEAD "00000000 00000001"));
    std::string listing = ask_as(1000, V4_HEAD "00000004" NULL_AUTH);
    EXPECT_NE(listing.find(hex_units("20000999 00000001 " S_UDP6
                                     "00000007 3a3a312e 382e3500 00000004 31303030")),
              std::string::npos)
        << listing; // owner "1000"
    EXPECT_EQ(
        ask_as(2000, V4_HEAD "00000002" NULL_AUTH "20000999 00000001 " S_UDP6 S_EMPTY S_EMPTY),
        hex_units(REPLY_HEAD "00000000 00000000"));
    EXPECT_EQ(
        ask_as(1000, V4_HEAD "00000002" NULL_AUTH "20000999 00000001 " S_UDP6 S_EMPTY S_EMPTY),
        hex_units(REPLY_HEAD "00000000 00000001"));
    corvus::platform_soclose(server);
}

INSTANTIATE_TEST_SUITE_P(Calls, SimulatedPortmapperOverIpv6,
                         ::testing::Combine(::testing::Values(int16_t{SOCK_DGRAM},
                                                              int16_t{SOCK_STREAM}),
                                            ::testing::ValuesIn(kIpv6Cases)),
                         [](const ::testing::TestParamInfo<std::tuple<int16_t, Ipv6Case>> &info) {
                             return std::string(std::get<0>(info.param) == SOCK_STREAM ? "tcp6_"
                                                                                       : "udp6_") +
                                    std::get<1>(info.param).name;
                         });

// GETTIME answers the virtual clock's seconds; GETSTAT counts each version's calls per
// procedure, the SETs and UNSETs that changed the table and the address look-ups.
TEST_F(SimulatedPortmapper, AnswersTheTimeAndItsStatistics) {
    sim.run_for(7000);
    EXPECT_EQ(ask_udp(a, V3_HEAD "00000006" NULL_AUTH), hex_units(REPLY_HEAD "00000000 00000007"));
    ask_udp(a, CALL_HEAD "00000003" NULL_AUTH "20000999 00000001 00000011 00000000");
    ask_udp(a, V4_HEAD "00000003" NULL_AUTH SELF_BINDING(4, S_UDP));
    ask_udp(a, V4_HEAD "00000003" NULL_AUTH SELF_BINDING(4, S_UDP));
    ask_udp(a, V4_HEAD "00000001" NULL_AUTH "20000999 00000001 " S_UDP
                       "0000000e 3139382e 31382e30 2e312e38 2e310000 " S_EMPTY);
    std::string answer = ask_udp(a, V4_HEAD "0000000c" NULL_AUTH);
    // One version's counts per procedure, then its SETs and UNSETs that changed the table.
    auto counts = [](std::vector<std::pair<int, int>> calls, int sets, int unsets) {
        uint32_t info[13] = {};
        for (auto [procedure, n] : calls)
            info[procedure] = static_cast<uint32_t>(n);
        std::string text;
        for (uint32_t n : info)
            text += corvus::test::unit_hex(n) + " ";
        return text + corvus::test::unit_hex(static_cast<uint32_t>(sets)) + " " +
               corvus::test::unit_hex(static_cast<uint32_t>(unsets)) + " ";
    };
    // Version 2: a GETPORT that found nothing; version 3: a GETTIME; version 4: two
    // GETADDRs that found, a SET and the GETSTAT itself.
    std::string expected = REPLY_HEAD "00000000 " + counts({{3, 1}}, 0, 0) +
                           "00000001 20000999 00000001 00000000 00000001 " S_UDP "00000000 "
                           "00000000 " +
                           counts({{6, 1}}, 0, 0) + "00000000 00000000 " +
                           counts({{1, 1}, {3, 2}, {12, 1}}, 1, 0) +
                           "00000001 000186a0 00000004 00000002 00000000 " S_UDP "00000000 "
                           "00000000";
    EXPECT_EQ(answer, hex_units(expected));
}

// A client finds a service through version 4 GETADDR on the virtual clock.
TEST_F(SimulatedPortmapper, AClientFindsAServiceThroughVersionFour) {
    ask_udp(a, V4_HEAD "00000001" NULL_AUTH "20000999 00000001 " S_TCP
                       "0000000e 3139382e 31382e30 2e312e38 2e310000 " S_EMPTY);
    sim.enter(b);
    sockaddr_in at = sim.address(a, 0);
    ASSERT_TRUE(
        rpcb_getaddr(kProgram, kVersion, "tcp", reinterpret_cast<sockaddr *>(&at), sizeof at));
    EXPECT_EQ(ntohs(at.sin_port), 0x801);
    sockaddr_in none = sim.address(a, 0);
    EXPECT_FALSE(
        rpcb_getaddr(kProgram, kVersion, "udp", reinterpret_cast<sockaddr *>(&none), sizeof none));
    EXPECT_EQ(rpc_cerr.status, RPC_PROG_NOT_REGISTERED);
}

} // namespace

// An indirect call whose program never answers: INDIRECT's caller is answered SYSTEM_ERR
// when the forward's 2 s are up (not before), over UDP and over TCP; CALLIT and BCAST
// stay silent, as for any failure. On the virtual clock.
TEST_F(SimulatedPortmapper, AnIndirectWhoseProgramIsSilentIsAnsweredSystemErrorAtTheDeadline) {
    sim.enter(a);
    int16_t program = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in here = sim.address(a, 3000);
    ASSERT_EQ(corvus::platform_bind(program, &here, sizeof here), 0);
    ASSERT_EQ(ask_udp(a, CALL_HEAD "00000001" NULL_AUTH "20000777 00000001 00000011 00000bb8"),
              hex_units(REPLY_HEAD "00000000 00000001"));
    const std::string arguments = " 20000777 00000001 00000003 00000004 0000002a";
    struct Case {
        const char *name;
        std::string call;
        const char *answer;
    } cases[] = {
        {"INDIRECT", V4_HEAD "0000000a" NULL_AUTH + arguments, REPLY_HEAD "00000005"},
        {"BCAST", V4_HEAD "00000005" NULL_AUTH + arguments, ""},
        {"CALLIT of version 3", V3_HEAD "00000005" NULL_AUTH + arguments, ""},
    };
    for (const Case &c : cases) {
        int16_t caller = send_udp(b, c.call);
        EXPECT_EQ(receive_all(caller, 1990), "") << c.name << " over UDP, before the deadline";
        EXPECT_EQ(receive_all(caller, 1000), hex_units(c.answer)) << c.name << " over UDP";
        corvus::platform_soclose(caller);
        int16_t s = connect_tcp();
        uint32_t length = static_cast<uint32_t>(hex(c.call).size());
        send_hex(s, corvus::test::unit_hex(0x80000000u | length) + c.call);
        EXPECT_EQ(receive_all(s, 1990), "") << c.name << " over TCP, before the deadline";
        EXPECT_EQ(receive_all(s, 1000), as_record(c.answer)) << c.name << " over TCP";
        corvus::platform_soclose(s);
    }
    corvus::platform_soclose(program);
}
