// Clients by host and netid on the platform double (virtual clock): the port
// found with version-4 GETADDR, the fall-back to version 3 and to version-2 GETPORT when
// the port mapper answers PROG_MISMATCH, and no fall-back for any other outcome.
#include <corvus/rpcb.h>

#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/rpc_replies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

constexpr uint32_t kProgram = 0x20000099;
constexpr uint32_t kVersion = 3;
constexpr uint32_t kProgMismatch = 2;

// The queries that reached port 111, as (version, procedure).
std::vector<std::pair<uint32_t, uint32_t>> queries(const FakePlatform &fake) {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (const SentData &sent : fake.sent())
        if (sent.to && sent.to->sin_port == htons(111))
            seen.emplace_back(unit_at(sent.bytes, 16), unit_at(sent.bytes, 20));
    return seen;
}

Bytes string_result(const std::string &text) {
    Bytes body = cat({unit(static_cast<uint32_t>(text.size())), raw(text)});
    body.resize((body.size() + 3) / 4 * 4, 0);
    return body;
}

// A port mapper that has the versions low..high and answers GETADDR with uaddr and
// version-2 GETPORT with port.
std::function<Bytes(const Bytes &)> port_mapper(uint32_t low, uint32_t high,
                                                const std::string &uaddr, uint32_t port = 0) {
    return [=](const Bytes &call) {
        uint32_t version = unit_at(call, 16);
        if (version < low || version > high)
            return corvus::test::accepted_reply(call, kProgMismatch, cat({unit(low), unit(high)}));
        if (version == 2)
            return success_reply(call, unit(port));
        return success_reply(call, string_result(uaddr));
    };
}

class NetidClientSimulated : public ::testing::Test {
  protected:
    rpc_client *create(const char *host, const char *netid) {
        socket_ = ANY_SOCKET;
        return clnt_netid_create(host, kProgram, kVersion, netid, {2, 0}, &socket_);
    }
    void TearDown() override {
        if (socket_ >= 0)
            fake_.ops().soclose(socket_);
    }
    FakePlatform fake_;
    int16_t socket_ = ANY_SOCKET;
};

// RFC 1833 GETADDR: the binding asked for, the netid filled in, address and owner empty.
TEST_F(NetidClientSimulated, AsksVersion4GetaddrWithTheBindingOfTheNetid) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 4, "10.0.0.1.8.1"));
    rpc_client *client = create("10.0.0.1", "udp");
    ASSERT_NE(client, nullptr);
    client->ops->destroy(client);
    ASSERT_EQ(queries(fake_), (std::vector<std::pair<uint32_t, uint32_t>>{{4, RPCBPROC_GETADDR}}));
    const Bytes &call = fake_.sent().front().bytes;
    EXPECT_EQ(to_hex(Bytes(call.begin() + 12, call.begin() + 24)),
              to_hex(hex("000186a0 00000004 00000003"))); // program 100000, version 4, GETADDR
    EXPECT_EQ(to_hex(Bytes(call.begin() + kNullCallArguments, call.end())),
              to_hex(hex("20000099 00000003 00000003 75647000 00000000 00000000")));
}

TEST_F(NetidClientSimulated, CallsTheAddressAskedAtOnThePortTheAnswerNames) {
    // The port mapper names another host: only its port is taken.
    answer_datagrams_to(fake_, 111, port_mapper(2, 4, "10.0.0.9.8.1"));
    rpc_client *client = create("10.0.0.1", "udp");
    ASSERT_NE(client, nullptr);
    int32_t in = 41, out = 0;
    answer_datagrams_to(fake_, 2049,
                        [](const Bytes &call) { return success_reply(call, unit(42)); });
    EXPECT_EQ(
        client->ops->call(client, 1, XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long), &out, {5, 0}),
        RPC_SUCCESS);
    EXPECT_EQ(out, 42);
    const SentData &call = fake_.sent().back();
    ASSERT_TRUE(call.to.has_value());
    EXPECT_EQ(call.to->sin_addr.s_addr, ipv4("10.0.0.1").sin_addr.s_addr);
    EXPECT_EQ(call.to->sin_port, htons(2049));
    client->ops->destroy(client);
}

// The client is the UDP client: it resends every retry wait (2 s here) until the total
// timeout, on the virtual clock.
TEST_F(NetidClientSimulated, UdpClientResendsEveryRetryWaitUntilTheTimeout) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 4, "10.0.0.1.8.1"));
    rpc_client *client = create("10.0.0.1", "udp");
    ASSERT_NE(client, nullptr);
    int64_t start = fake_.elapsed_ms();
    size_t before = fake_.sent().size();
    EXPECT_EQ(client->ops->call(client, 1, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void),
                                nullptr, {5, 0}),
              RPC_TIMED_OUT);
    EXPECT_EQ(fake_.sent().size() - before, 3u); // at 0, 2 and 4 s
    EXPECT_EQ(fake_.elapsed_ms() - start, 5000);
    client->ops->destroy(client);
}

TEST_F(NetidClientSimulated, TcpClientConnectsToThePortFound) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 4, "10.0.0.1.3.233"));
    rpc_client *client = create("10.0.0.1", "tcp");
    ASSERT_NE(client, nullptr);
    ASSERT_GE(socket_, 0);
    const FakeSocket &state = fake_.socket_state(socket_);
    EXPECT_EQ(state.type, SOCK_STREAM);
    ASSERT_TRUE(state.peer.has_value());
    EXPECT_EQ(state.peer->sin_port, htons(1001));
    EXPECT_EQ(state.peer->sin_addr.s_addr, ipv4("10.0.0.1").sin_addr.s_addr);
    client->ops->destroy(client);
}

// Which versions a port mapper has decides which queries are made, one after the other.
struct FallBack {
    const char *name;
    const char *netid;
    uint32_t low, high;
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    bool made;
};

void PrintTo(const FallBack &c, std::ostream *out) {
    *out << c.name;
}

class NetidClientFallBack : public NetidClientSimulated,
                            public ::testing::WithParamInterface<FallBack> {};

TEST_P(NetidClientFallBack, AsksOnlyWhileThePortMapperAnswersProgMismatch) {
    const FallBack &c = GetParam();
    answer_datagrams_to(fake_, 111, port_mapper(c.low, c.high, "10.0.0.1.8.1", 2049));
    rpc_client *client = create("10.0.0.1", c.netid);
    EXPECT_EQ(client != nullptr, c.made);
    if (client)
        client->ops->destroy(client);
    else
        EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
    EXPECT_EQ(queries(fake_), c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, NetidClientFallBack,
    ::testing::Values(
        FallBack{"Version4", "udp", 2, 4, {{4, RPCBPROC_GETADDR}}, true},
        FallBack{"Version3", "udp", 2, 3, {{4, RPCBPROC_GETADDR}, {3, RPCBPROC_GETADDR}}, true},
        // 2..2 has no version 3 to ask: straight to GETPORT.
        FallBack{"Version2Udp", "udp", 2, 2, {{4, RPCBPROC_GETADDR}, {2, PMAPPROC_GETPORT}}, true},
        FallBack{"Version2Tcp", "tcp", 2, 2, {{4, RPCBPROC_GETADDR}, {2, PMAPPROC_GETPORT}}, true},
        FallBack{"Version4Only", "udp", 4, 4, {{4, RPCBPROC_GETADDR}}, true},
        FallBack{"Version3Only", "udp", 3, 3, {{4, RPCBPROC_GETADDR}, {3, RPCBPROC_GETADDR}}, true},
        // Version 2 is never asked for an IPv6 netid (it has no room for the address);
        // here the IPv4 netid with a port mapper of none of the three.
        FallBack{
            "NoVersionAtAll", "udp", 5, 9, {{4, RPCBPROC_GETADDR}, {2, PMAPPROC_GETPORT}}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NetidClientSimulated, Version2GetportAsksForTheNetidsProtocol) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 2, "", 2049));
    rpc_client *client = create("10.0.0.1", "tcp");
    ASSERT_NE(client, nullptr);
    client->ops->destroy(client);
    const Bytes &getport = fake_.sent()[1].bytes;
    EXPECT_EQ(to_hex(Bytes(getport.begin() + kNullCallArguments, getport.end())),
              to_hex(hex("20000099 00000003 00000006 00000000")));
}

// A port mapper that does not answer costs its one query's 60 seconds: no other version
// is asked.
TEST_F(NetidClientSimulated, SilentPortMapperIsAskedOnceAndTheLookupFailsAfterSixtySeconds) {
    rpc_client *client = create("10.0.0.1", "udp");
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
    EXPECT_EQ(rpc_cerr.error.status, RPC_TIMED_OUT);
    EXPECT_EQ(fake_.elapsed_ms(), 60000);
    auto asked = queries(fake_);
    EXPECT_EQ(asked.size(), 12u); // every 5 s
    for (const auto &query : asked)
        EXPECT_EQ(query.first, 4u);
}

struct Unusable {
    const char *name;
    std::string answer;
    rpc_status status;
    rpc_status detail; // rpc_cerr.error.status for RPC_PMAP_FAILURE
};

void PrintTo(const Unusable &c, std::ostream *out) {
    *out << c.name;
}

class NetidClientUnusableAnswer : public NetidClientSimulated,
                                  public ::testing::WithParamInterface<Unusable> {};

TEST_P(NetidClientUnusableAnswer, FailsWithoutAskingAgain) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 4, GetParam().answer));
    EXPECT_EQ(create("10.0.0.1", "udp"), nullptr);
    EXPECT_EQ(rpc_cerr.status, GetParam().status);
    if (GetParam().status == RPC_PMAP_FAILURE) {
        EXPECT_EQ(rpc_cerr.error.status, GetParam().detail);
    }
    EXPECT_EQ(queries(fake_).size(), 1u);
    EXPECT_EQ(fake_.live_allocations(), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, NetidClientUnusableAnswer,
                         ::testing::Values(Unusable{"NothingMapped", "", RPC_PROG_NOT_REGISTERED,
                                                    RPC_SUCCESS},
                                           Unusable{"NotAUniversalAddress", "10.0.0.1.8",
                                                    RPC_PMAP_FAILURE, RPC_CANT_DECODE_RESULTS},
                                           Unusable{"AnotherFamilysAddress", "::1.8.1",
                                                    RPC_PMAP_FAILURE, RPC_CANT_DECODE_RESULTS}),
                         [](const auto &info) { return std::string(info.param.name); });

// The string's length says 20 bytes, four follow: the string was allocated before the
// decode failed, and is released.
TEST_F(NetidClientSimulated, AnswerCutShortFailsAndLeavesNothingAllocated) {
    answer_datagrams_to(fake_, 111, [](const Bytes &call) {
        return success_reply(call, cat({unit(20), raw("10.0")}));
    });
    EXPECT_EQ(create("10.0.0.1", "udp"), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
    EXPECT_EQ(rpc_cerr.error.status, RPC_CANT_DECODE_RESULTS);
    EXPECT_EQ(queries(fake_).size(), 1u);
    EXPECT_EQ(fake_.live_allocations(), 0);
}

TEST_F(NetidClientSimulated, HostNamesAreLookedUpAndUnknownOnesFailWithoutTraffic) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 4, "10.0.0.1.8.1"));
    fake_.add_host("server", {"10.0.0.5"});
    rpc_client *client = create("server", "udp");
    ASSERT_NE(client, nullptr);
    client->ops->destroy(client);
    EXPECT_EQ(fake_.sent().front().to->sin_addr.s_addr, ipv4("10.0.0.5").sin_addr.s_addr);
    fake_.ops().soclose(socket_);
    socket_ = ANY_SOCKET;

    size_t before = fake_.sent().size();
    EXPECT_EQ(create("elsewhere", "udp"), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_UNKNOWNHOST);
    EXPECT_EQ(fake_.sent().size(), before);
}

TEST_F(NetidClientSimulated, OtherNetidsAreRefusedAndAnIpv4TextIsNoIpv6Host) {
    EXPECT_EQ(create("10.0.0.1", "sctp"), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
    EXPECT_EQ(rpc_cerr.error.errno_value, EPROTONOSUPPORT);
    EXPECT_EQ(create("10.0.0.1", nullptr), nullptr);
    // An IPv4 text is no IPv6 host, and the double has no IPv6 name "elsewhere".
    EXPECT_EQ(create("10.0.0.1", "udp6"), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_UNKNOWNHOST);
    EXPECT_EQ(create("elsewhere", "tcp6"), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_UNKNOWNHOST);
    EXPECT_TRUE(fake_.sent().empty());
}

// Over IPv6 the port mapper is asked on [addr]:111 of the host named (an IPv6 name of the
// double's table), and the call goes to that address on the port of the answer.
TEST_F(NetidClientSimulated, Udp6AsksThePortMapperOverIpv6AndCallsTheAddressAsked) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 4, "2001:db8::9.8.1"));
    answer_datagrams_to(fake_, 2049,
                        [](const Bytes &call) { return success_reply(call, unit(42)); });
    fake_.add_host("server6", {"10.0.0.5", "fd00::5"});
    rpc_client *client = create("server6", "udp6");
    ASSERT_NE(client, nullptr);
    const SentData &query = fake_.sent().front();
    ASSERT_TRUE(query.to6.has_value());
    EXPECT_FALSE(query.to.has_value());
    EXPECT_EQ(query.to6->sin6_port, htons(111));
    EXPECT_EQ(ipv6_text(query.to6->sin6_addr), "fd00::5");
    EXPECT_EQ(unit_at(query.bytes, 16), 4u); // version 4 GETADDR
    EXPECT_EQ(to_hex(Bytes(query.bytes.begin() + kNullCallArguments, query.bytes.end())),
              to_hex(hex("20000099 00000003 00000004 75647036 00000000 00000000"))); // "udp6"
    int32_t in = 41, out = 0;
    EXPECT_EQ(
        client->ops->call(client, 1, XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long), &out, {5, 0}),
        RPC_SUCCESS);
    EXPECT_EQ(out, 42);
    const SentData &call = fake_.sent().back();
    ASSERT_TRUE(call.to6.has_value());
    EXPECT_EQ(ipv6_text(call.to6->sin6_addr), "fd00::5");
    EXPECT_EQ(call.to6->sin6_port, htons(2049));
    client->ops->destroy(client);
}

TEST(RpcbGetaddr, StoresThePortAndRefusesAddressesOfAnotherFamily) {
    FakePlatform fake;
    answer_datagrams_to(fake, 111, port_mapper(2, 4, "10.0.0.1.8.1"));
    sockaddr_in host = ipv4("10.0.0.1", 7);
    ASSERT_TRUE(
        rpcb_getaddr(kProgram, kVersion, "udp", reinterpret_cast<sockaddr *>(&host), sizeof host));
    EXPECT_EQ(host.sin_port, htons(2049));
    EXPECT_EQ(host.sin_addr.s_addr, ipv4("10.0.0.1").sin_addr.s_addr);
    EXPECT_FALSE(
        rpcb_getaddr(kProgram, kVersion, "udp6", reinterpret_cast<sockaddr *>(&host), sizeof host));
    EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
    EXPECT_EQ(rpc_cerr.error.errno_value, EAFNOSUPPORT);
    EXPECT_FALSE(rpcb_getaddr(kProgram, kVersion, "udp", reinterpret_cast<sockaddr *>(&host), 15));
}

// INDIRECT resends as version 2's CALLIT does, every 3 seconds, until the caller's
// timeout: a silent port mapper costs exactly that, on the virtual clock.
TEST(RpcbRmtcall, ASilentPortMapperIsAskedEveryThreeSecondsUntilTheTimeout) {
    FakePlatform fake;
    sockaddr_in host = ipv4("10.0.0.1");
    int32_t in = 1;
    char server[RPCB_UADDR_MAX + 1] = "untouched";
    EXPECT_EQ(rpcb_rmtcall(reinterpret_cast<sockaddr *>(&host), sizeof host, kProgram, kVersion, 7,
                           XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_void), nullptr, {10, 0},
                           server),
              RPC_TIMED_OUT);
    EXPECT_EQ(fake.elapsed_ms(), 10000);
    EXPECT_EQ(queries(fake), (std::vector<std::pair<uint32_t, uint32_t>>(
                                 4, {RPCB_VERS4, RPCBPROC_INDIRECT}))); // at 0, 3, 6 and 9 s
    EXPECT_STREQ(server, "");
    EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
    EXPECT_EQ(rpc_cerr.error.status, RPC_TIMED_OUT);
    EXPECT_EQ(fake.live_allocations(), 0);
}

} // namespace
