// The simulated port mapper keeps corvus-portmapper's rules, on the virtual clock: the
// owner rules by the uid of each simulated program, the bound on UDP answers to other
// hosts (exactly at it and just past it), indirect calls forwarded without holding up
// the world and answered on the path they came by, and port mappers on several hosts of
// one world, each with its own table and forwards.
#include "lib/platform/platform.h"
#include "tests/support/hex.h"
#include "tests/support/svc_services.h"

#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace {

using corvus::test::hex;
using corvus::test::to_hex;
using corvus::testing::Simulation;

constexpr uint32_t kProgram = 0x20000999; // 536873369
constexpr uint32_t kOther = 0x20000998;
constexpr uint32_t kVersion = 1;
constexpr timeval kRetry = {1, 0};
constexpr timeval kTotal = {10, 0};

// n bytes of 0x5a, for a program whose results are as long as its caller asks.
struct Sized {
    uint32_t length;
    char bytes[256];
};

rpc_bool xdr_sized(xdr_stream *s, Sized *results) {
    return xdr_opaque(s, results->bytes, static_cast<uint16_t>(results->length));
}

// Procedure 1 answers with as many bytes as its argument says (at most 256).
void serve_sized(svc_request *request, svc_transport *transport) {
    if (request->procedure == 0) {
        svc_sendreply(transport, XDR_FILTER(xdr_void), nullptr);
        return;
    }
    Sized results{};
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_u_long), &results.length) ||
        results.length > sizeof results.bytes) {
        svcerr_decode(transport);
        return;
    }
    std::memset(results.bytes, 0x5a, results.length);
    svc_sendreply(transport, XDR_FILTER(xdr_sized), &results);
}

// An indirect call's arguments with the program's arguments already encoded, and its
// result: the port and the results as counted bytes.
struct Indirect {
    uint32_t prog, vers, proc;
    char *args;
    uint16_t length;
};

rpc_bool xdr_indirect(xdr_stream *s, Indirect *call) {
    return xdr_u_long(s, &call->prog) && xdr_u_long(s, &call->vers) && xdr_u_long(s, &call->proc) &&
           xdr_bytes(s, &call->args, &call->length, 8192);
}

struct IndirectResult {
    uint32_t port;
    char *results;
    uint16_t length;
};

rpc_bool xdr_indirect_result(xdr_stream *s, IndirectResult *result) {
    return xdr_u_long(s, &result->port) && xdr_bytes(s, &result->results, &result->length, 8192);
}

class SimulatedPortmapperRules : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim);
        a = sim.add_host("alpha");
        b = sim.add_host("beta");
        ASSERT_TRUE(sim.add_portmapper(a));
        sim.keep_log();
    }

    // The log line holding both texts; "" when there is none.
    std::string line_with(const std::string &text, const std::string &also = "") const {
        std::istringstream lines(sim.log());
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos && line.find(also) != std::string::npos)
                return line;
        return "";
    }

    // A program of the host entered, on UDP, registered with a's port mapper.
    svc_transport *serve(svc_dispatch_fn dispatch, uint32_t program = kProgram) {
        svc_transport *t = svcudp_create(ANY_SOCKET);
        EXPECT_TRUE(t);
        EXPECT_TRUE(t && svc_register(t, program, kVersion, dispatch, IPPROTO_UDP));
        return t;
    }

    // pmap_rmtcall from host `from` to the port mapper of `to`, procedure 1 of kProgram
    // asking for n bytes of results.
    rpc_status indirect_sized(corvus_sim_host from, corvus_sim_host to, uint32_t n, Sized *results,
                              uint32_t *port) {
        sim.enter(from);
        sockaddr_in mapper = sim.address(to);
        results->length = n;
        return pmap_rmtcall(&mapper, kProgram, kVersion, 1, XDR_FILTER(xdr_u_long), &n,
                            XDR_FILTER(xdr_sized), results, timeval{5, 0}, port);
    }

    Simulation sim{7};
    corvus_sim_host a = 0, b = 0;
};

// Each mapping belongs to the uid of the program that set it: another uid's program
// may neither add a protocol to the pair nor withdraw it while the pair's port is
// served, only root maps a port below 1024, and once nothing serves the port anyone may
// take the pair over.
TEST_F(SimulatedPortmapperRules, OwnerRulesGoByTheUidOfEachProgram) {
    sim.enter(a);
    ASSERT_TRUE(sim.set_uid(a, 1000));
    svc_transport *first = serve(corvus::test::serve_null_or_plus_one);
    ASSERT_TRUE(first);
    ASSERT_TRUE(sim.set_uid(a, 2000));
    EXPECT_FALSE(pmap_set(kProgram, kVersion, IPPROTO_TCP, 5000));
    EXPECT_NE(line_with("udp SET 536873369/1/tcp/5000 -> false (owned by uid 1000)"), "")
        << sim.log();
    EXPECT_FALSE(pmap_unset(kProgram, kVersion));
    EXPECT_NE(line_with("udp UNSET 536873369/1 -> false (owned by uid 1000)"), "");
    EXPECT_TRUE(pmap_set(kOther, kVersion, IPPROTO_UDP, 5001));
    EXPECT_FALSE(pmap_set(kOther, 2, IPPROTO_UDP, 700));
    EXPECT_NE(line_with("SET 536873368/2/udp/700 -> false (a port below 1024 needs root)"), "");
    ASSERT_TRUE(sim.set_uid(a, 0));
    EXPECT_TRUE(pmap_set(kOther, 2, IPPROTO_UDP, 700));
    // The first program ends: nothing on the host serves its port any more.
    first->ops->destroy(first);
    ASSERT_TRUE(sim.set_uid(a, 2000));
    EXPECT_TRUE(pmap_set(kProgram, kVersion, IPPROTO_TCP, 5000));
    EXPECT_TRUE(pmap_unset(kProgram, kVersion));
    EXPECT_NE(line_with("UNSET 536873369/1 -> true (uid 1000's, its port served by nothing)"), "");
    // A program of another host asks: the table has no mapping of the pair left.
    sim.enter(b);
    sockaddr_in mapper = sim.address(a, PMAP_PORT);
    EXPECT_EQ(pmap_getport(&mapper, kProgram, kVersion, IPPROTO_UDP), 0);
    EXPECT_EQ(pmap_getport(&mapper, kOther, 2, IPPROTO_UDP), 700);
}

// Root withdraws any program's mappings, as the daemon lets it.
TEST_F(SimulatedPortmapperRules, RootWithdrawsAnyonesMappings) {
    sim.enter(a);
    ASSERT_TRUE(sim.set_uid(a, 1000));
    ASSERT_TRUE(serve(corvus::test::serve_null_or_plus_one));
    ASSERT_TRUE(sim.set_uid(a, 0));
    EXPECT_TRUE(pmap_unset(kProgram, kVersion));
    EXPECT_NE(line_with("udp UNSET 536873369/1 -> true"), "");
}

// A call of 60 bytes from another host (pmap_rmtcall: a 40-byte header, 16 of the
// indirect call, 4 of arguments) may bring back at most 120: the answer's 32 bytes and
// 88 bytes of results pass, 92 do not. Its own host and a connection get any answer.
TEST_F(SimulatedPortmapperRules, AUdpAnswerToAnotherHostIsAtMostTwiceItsCall) {
    sim.enter(a);
    svc_transport *program = serve(serve_sized);
    ASSERT_TRUE(program);
    Sized results{};
    uint32_t port = 0;
    EXPECT_EQ(indirect_sized(b, a, 88, &results, &port), RPC_SUCCESS);
    EXPECT_EQ(port, program->port);
    EXPECT_EQ(std::string(results.bytes, 88), std::string(88, 'Z'));
    EXPECT_EQ(indirect_sized(b, a, 92, &results, &port), RPC_TIMED_OUT);
    EXPECT_NE(line_with("udp CALLIT 536873369/1/1 -> not answered (larger than a UDP answer to "
                        "a caller elsewhere may be)"),
              "");
    EXPECT_EQ(indirect_sized(a, a, 256, &results, &port), RPC_SUCCESS);
    // Over TCP from b, on the connection the call came on.
    sim.enter(b);
    sockaddr_in mapper = sim.address(a, PMAP_PORT);
    int16_t socket = ANY_SOCKET;
    rpc_client *tcp = clnttcp_create(&mapper, PMAP_PROG, PMAP_VERS, &socket, 0, 0);
    ASSERT_TRUE(tcp);
    uint32_t wanted = 256;
    char arguments[4];
    xdr_stream out;
    xdrmem_create(&out, arguments, sizeof arguments, XDR_DIR_ENCODE);
    ASSERT_TRUE(xdr_u_long(&out, &wanted));
    Indirect call{kProgram, kVersion, 1, arguments, sizeof arguments};
    char answer[256];
    IndirectResult result{0, answer, 0};
    EXPECT_EQ(tcp->ops->call(tcp, PMAPPROC_CALLIT, XDR_FILTER(xdr_indirect), &call,
                             XDR_FILTER(xdr_indirect_result), &result, kTotal),
              RPC_SUCCESS);
    EXPECT_EQ(result.port, program->port);
    EXPECT_EQ(std::string(answer, result.length), std::string(256, 'Z'));
    EXPECT_NE(line_with("tcp CALLIT 536873369/1/1 -> answered"), "");
    tcp->ops->destroy(tcp);
    corvus::platform_soclose(socket);
}

// A forward to a program that never answers holds up no one: the port mapper answers
// others meanwhile at once, sends the call again after 1 s with the same bytes and
// gives it up at 2 s, answering nothing.
TEST_F(SimulatedPortmapperRules, AForwardWaitsOnTheVirtualClockWithoutHoldingTheWorld) {
    sim.enter(a);
    int16_t program = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in here = sim.address(a, 3000);
    here.sin_addr.s_addr = 0; // every address: the forward comes to 127.0.0.1
    ASSERT_EQ(corvus::platform_bind(program, &here, sizeof here), 0);
    ASSERT_TRUE(pmap_set(kProgram, kVersion, IPPROTO_UDP, 3000));
    int64_t start = sim.elapsed_us();
    sim.enter(b);
    int16_t caller = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in mapper = sim.address(a, PMAP_PORT);
    corvus::test::Bytes callit = hex("0000002a 00000000 00000002 000186a0 00000002 00000005"
                                     " 00000000 00000000 00000000 00000000"
                                     " 20000999 00000001 00000001 00000004 0000002a");
    ASSERT_EQ(corvus::platform_sendto(caller, callit.data(), static_cast<uint16_t>(callit.size()),
                                      0, &mapper, sizeof mapper),
              static_cast<int16_t>(callit.size()));
    EXPECT_EQ(pmap_getport(&mapper, kProgram, kVersion, IPPROTO_UDP), 3000);
    EXPECT_EQ(sim.elapsed_us(), start) << "answered while the forward waits";
    auto take = [&](int32_t wait_ms) {
        int16_t ready[1] = {program};
        char bytes[512];
        if (corvus::platform_select(ready, 1, 0, 0, wait_ms) != 1)
            return std::string();
        int16_t n = corvus::platform_recv(program, bytes, sizeof bytes, 0);
        return n > 0 ? to_hex(bytes, static_cast<size_t>(n)) : std::string();
    };
    sim.enter(a);
    std::string first = take(0);
    ASSERT_NE(first, "");
    EXPECT_EQ(take(999), "");
    EXPECT_EQ(take(1), first) << "sent again after 1 s";
    EXPECT_EQ(sim.elapsed_us() - start, 1000000);
    EXPECT_EQ(take(1000), "") << "given up at 2 s";
    EXPECT_EQ(sim.elapsed_us() - start, 2000000);
    EXPECT_NE(line_with("2.000000 portmapper on 1: 198.18.0.2:",
                        "udp CALLIT 536873369/1/1 -> not answered (no answer in time)"),
              "")
        << sim.log();
    sim.enter(b);
    int16_t ready[1] = {caller};
    EXPECT_EQ(corvus::platform_select(ready, 1, 0, 0, 0), 0) << "nothing answered";
    corvus::platform_soclose(caller);
    sim.enter(a);
    corvus::platform_soclose(program);
}

// Port mappers on two hosts of one world each keep their own table and forward to
// their own host's programs; neither takes the other's host's registrations.
TEST_F(SimulatedPortmapperRules, PortMappersOnTwoHostsKeepTablesOfTheirOwn) {
    ASSERT_TRUE(sim.add_portmapper(b));
    corvus_sim_host c = sim.add_host("gamma");
    sim.enter(a);
    svc_transport *on_a = serve(serve_sized);
    // b's program on a port of its own, so that the answers tell the two apart.
    sim.enter(b);
    int16_t own = corvus::platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in fixed = sim.address(b, 4100);
    fixed.sin_addr.s_addr = 0;
    ASSERT_EQ(corvus::platform_bind(own, &fixed, sizeof fixed), 0);
    svc_transport *on_b = svcudp_create(own);
    ASSERT_TRUE(on_a && on_b);
    ASSERT_TRUE(svc_register(on_b, kProgram, kVersion, serve_sized, IPPROTO_UDP));
    ASSERT_NE(on_a->port, on_b->port);
    // b's program asks a's port mapper to map it: refused, a caller of another host.
    sockaddr_in mapper_a = sim.address(a, PMAP_PORT), mapper_b = sim.address(b, PMAP_PORT);
    int16_t socket = ANY_SOCKET;
    rpc_client *to_a = clntudp_create(&mapper_a, PMAP_PROG, PMAP_VERS, kRetry, &socket);
    ASSERT_TRUE(to_a);
    pmap intruder = {kOther, kVersion, IPPROTO_UDP, 4444};
    rpc_bool accepted = 1;
    EXPECT_EQ(to_a->ops->call(to_a, PMAPPROC_SET, XDR_FILTER(xdr_pmap), &intruder,
                              XDR_FILTER(xdr_bool), &accepted, kTotal),
              RPC_SUCCESS);
    EXPECT_FALSE(accepted);
    to_a->ops->destroy(to_a);
    corvus::platform_soclose(socket);
    sim.enter(c);
    EXPECT_EQ(pmap_getport(&mapper_a, kProgram, kVersion, IPPROTO_UDP), on_a->port);
    EXPECT_EQ(pmap_getport(&mapper_b, kProgram, kVersion, IPPROTO_UDP), on_b->port);
    EXPECT_EQ(pmap_getport(&mapper_b, kOther, kVersion, IPPROTO_UDP), 0);
    Sized results{};
    uint32_t port = 0;
    EXPECT_EQ(indirect_sized(c, a, 8, &results, &port), RPC_SUCCESS);
    EXPECT_EQ(port, on_a->port);
    EXPECT_EQ(indirect_sized(c, b, 8, &results, &port), RPC_SUCCESS);
    EXPECT_EQ(port, on_b->port);
    EXPECT_NE(line_with("portmapper on 2: 198.18.0.3:", "udp CALLIT 536873369/1/1 -> answered"),
              "");
}

} // namespace
