// Mappings at the port mapper of this machine with RFC 1833 SET and UNSET: on the
// platform double (virtual clock), the calls made and the fall-back from version 4 to 3
// and to version 2 for udp and tcp, a silent port mapper asked once, and the
// registration record; against the real daemon (over IPv4, which it serves with
// versions 2 to 4), every netid of a server registered and withdrawn.
#include <corvus/rpcb.h>

#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/rpc_replies.h"
#include "tests/tools/daemon_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

constexpr uint32_t kProgram = 0x20000152;
constexpr uint32_t kVersion = 2;
constexpr uint32_t kProgMismatch = 2;

using Query = std::pair<uint32_t, uint32_t>; // version, procedure
using Queries = std::vector<Query>;

// The calls that reached port 111 of 127.0.0.1.
Queries queries(const FakePlatform &fake, size_t from = 0) {
    Queries seen;
    for (size_t i = from; i < fake.sent().size(); ++i) {
        const SentData &sent = fake.sent()[i];
        if (sent.to && sent.to->sin_port == htons(111) &&
            sent.to->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            seen.emplace_back(unit_at(sent.bytes, 16), unit_at(sent.bytes, 20));
    }
    return seen;
}

// A port mapper with versions low..high that answers every SET and UNSET with answer.
std::function<Bytes(const Bytes &)> port_mapper(uint32_t low, uint32_t high, bool answer = true) {
    return [=](const Bytes &call) {
        uint32_t version = unit_at(call, 16);
        if (version < low || version > high)
            return corvus::test::accepted_reply(call, kProgMismatch, cat({unit(low), unit(high)}));
        return success_reply(call, unit(answer ? 1 : 0));
    };
}

class RegisterSimulated : public ::testing::Test {
  protected:
    void SetUp() override { fake_.set_env("UNIX.UID", "1234"); }
    FakePlatform fake_;
};

// RFC 1833 SET: the binding with netid, universal address and the owner the caller says
// it is (the effective user id in decimal), to the loopback's port mapper.
TEST_F(RegisterSimulated, SetSendsVersion4SetWithTheBinding) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 4));
    EXPECT_EQ(rpcb_set(kProgram, kVersion, "udp6", "::1.8.1"), RPCB_DONE);
    ASSERT_EQ(queries(fake_), (Queries{{4, RPCBPROC_SET}}));
    const Bytes &call = fake_.sent().front().bytes;
    EXPECT_EQ(to_hex(Bytes(call.begin() + 12, call.begin() + 24)),
              to_hex(hex("000186a0 00000004 00000001"))); // program 100000, version 4, SET
    EXPECT_EQ(to_hex(Bytes(call.begin() + kNullCallArguments, call.end())),
              to_hex(hex("20000152 00000002 00000004 75647036 00000007 3a3a312e 382e3100"
                         "00000004 31323334")));
}

TEST_F(RegisterSimulated, UnsetSendsVersion4UnsetWithTheNetidAlone) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 4));
    EXPECT_EQ(rpcb_unset(kProgram, kVersion, "tcp6"), RPCB_DONE);
    ASSERT_EQ(queries(fake_), (Queries{{4, RPCBPROC_UNSET}}));
    const Bytes &call = fake_.sent().front().bytes;
    EXPECT_EQ(to_hex(Bytes(call.begin() + kNullCallArguments, call.end())),
              to_hex(hex("20000152 00000002 00000004 74637036 00000000 00000004 31323334")));
}

struct FallBack {
    const char *name;
    const char *netid;
    uint32_t low, high;
    Queries asked;
    rpcb_result result;
};

void PrintTo(const FallBack &c, std::ostream *out) {
    *out << c.name;
}

class RegisterFallBack : public RegisterSimulated,
                         public ::testing::WithParamInterface<FallBack> {};

TEST_P(RegisterFallBack, SetAsksOnlyWhileThePortMapperAnswersProgMismatch) {
    const FallBack &c = GetParam();
    answer_datagrams_to(fake_, 111, port_mapper(c.low, c.high));
    std::string uaddr = std::string(c.netid).back() == '6' ? "::.8.1" : "0.0.0.0.8.1";
    EXPECT_EQ(rpcb_set(kProgram, kVersion, c.netid, uaddr.c_str()), c.result);
    EXPECT_EQ(queries(fake_), c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, RegisterFallBack,
    ::testing::Values(
        FallBack{"Version4", "udp6", 2, 4, {{4, RPCBPROC_SET}}, RPCB_DONE},
        FallBack{"Version3", "tcp6", 2, 3, {{4, RPCBPROC_SET}, {3, RPCBPROC_SET}}, RPCB_DONE},
        FallBack{"Version2Udp", "udp", 2, 2, {{4, RPCBPROC_SET}, {2, PMAPPROC_SET}}, RPCB_DONE},
        FallBack{"Version2Tcp", "tcp", 2, 2, {{4, RPCBPROC_SET}, {2, PMAPPROC_SET}}, RPCB_DONE},
        // Version 2 has no room for an IPv6 address.
        FallBack{"Version2HasNoUdp6", "udp6", 2, 2, {{4, RPCBPROC_SET}}, RPCB_NOT_SERVED},
        FallBack{"NoVersionAtAll",
                 "udp",
                 5,
                 9,
                 {{4, RPCBPROC_SET}, {2, PMAPPROC_SET}},
                 RPCB_UNREACHABLE}),
    [](const auto &info) { return std::string(info.param.name); });

// Version 2 SET carries the port of the universal address and the netid's protocol.
TEST_F(RegisterSimulated, Version2SetCarriesThePortAndProtocol) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 2));
    EXPECT_EQ(rpcb_set(kProgram, kVersion, "tcp", "0.0.0.0.8.1"), RPCB_DONE);
    const Bytes &set = fake_.sent()[1].bytes;
    EXPECT_EQ(to_hex(Bytes(set.begin() + kNullCallArguments, set.end())),
              to_hex(hex("20000152 00000002 00000006 00000801")));
}

TEST_F(RegisterSimulated, RefusedMappingIsReportedAndNotAskedAgain) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 4, false));
    EXPECT_EQ(rpcb_set(kProgram, kVersion, "udp", "127.0.0.1.8.1"), RPCB_REFUSED);
    EXPECT_EQ(queries(fake_).size(), 1u);
}

// A port mapper that does not answer costs its one call's 60 seconds: no other version
// is asked.
TEST_F(RegisterSimulated, SilentPortMapperIsAskedOnce) {
    EXPECT_EQ(rpcb_set(kProgram, kVersion, "udp", "0.0.0.0.8.1"), RPCB_UNREACHABLE);
    EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
    EXPECT_EQ(rpc_cerr.error.status, RPC_TIMED_OUT);
    EXPECT_EQ(fake_.elapsed_ms(), 60000);
    Queries asked = queries(fake_);
    EXPECT_EQ(asked.size(), 12u);
    for (const Query &query : asked)
        EXPECT_EQ(query, Query(4, RPCBPROC_SET));
    EXPECT_EQ(fake_.live_allocations(), 0);
}

// What is not a mapping any version takes is refused without a call.
TEST_F(RegisterSimulated, UnknownNetidOrAddressIsRefusedWithoutACall) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 4));
    EXPECT_EQ(rpcb_set(kProgram, kVersion, "sctp", "0.0.0.0.8.1"), RPCB_NOT_SERVED);
    EXPECT_EQ(rpcb_set(kProgram, kVersion, "udp", "::1.8.1"), RPCB_NOT_SERVED);
    EXPECT_EQ(rpcb_set(kProgram, kVersion, "udp6", "::1.8"), RPCB_NOT_SERVED);
    EXPECT_EQ(rpcb_set(kProgram, kVersion, "udp", nullptr), RPCB_NOT_SERVED);
    EXPECT_EQ(rpcb_unset(kProgram, kVersion, "udp7"), RPCB_NOT_SERVED);
    EXPECT_TRUE(queries(fake_).empty());
}

// The record keeps what was mapped and how; a port mapper of version 2 alone maps udp and
// tcp each, and one UNSET of version 2 withdraws both.
TEST_F(RegisterSimulated, RecordWithdrawsWithTheVersionThatMappedOnce) {
    answer_datagrams_to(fake_, 111, port_mapper(2, 2));
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    svc_transport *tcp = svctcp_create(ANY_SOCKET, 0, 0);
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(tcp, nullptr);
    svc_transport *both[] = {udp, tcp};
    rpcb_registration record{};
    EXPECT_TRUE(rpcb_register_service(&record, kProgram, kVersion, both, 2));
    ASSERT_EQ(record.count, 2);
    EXPECT_STREQ(record.entries[0].netid, "udp");
    EXPECT_STREQ(record.entries[1].netid, "tcp");
    EXPECT_EQ(std::string(record.entries[0].uaddr),
              "0.0.0.0." + std::to_string(udp->port >> 8) + "." + std::to_string(udp->port & 0xFF));
    for (uint16_t i = 0; i < 2; ++i) {
        EXPECT_EQ(record.entries[i].result, RPCB_DONE);
        EXPECT_EQ(record.entries[i].rpcb_version, 2u);
    }
    size_t sent = fake_.sent().size();
    EXPECT_TRUE(rpcb_withdraw_service(&record));
    EXPECT_EQ(queries(fake_, sent), (Queries{{2, PMAPPROC_UNSET}}));
    EXPECT_EQ(record.count, 0);
    sent = fake_.sent().size();
    EXPECT_TRUE(rpcb_withdraw_service(&record)); // nothing left: no call
    EXPECT_TRUE(queries(fake_, sent).empty());
    udp->ops->destroy(udp);
    tcp->ops->destroy(tcp);
}

// A silent port mapper costs the registration one call's minute, not one per transport;
// the withdrawal the same.
TEST_F(RegisterSimulated, SilentPortMapperCostsTheRecordOneMinute) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    svc_transport *tcp = svctcp_create(ANY_SOCKET, 0, 0);
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(tcp, nullptr);
    svc_transport *both[] = {udp, tcp};
    rpcb_registration record{};
    EXPECT_FALSE(rpcb_register_service(&record, kProgram, kVersion, both, 2));
    EXPECT_EQ(record.entries[0].result, RPCB_UNREACHABLE);
    EXPECT_EQ(record.entries[1].result, RPCB_UNREACHABLE);
    EXPECT_EQ(rpc_cerr.error.status, RPC_TIMED_OUT);
    EXPECT_EQ(fake_.elapsed_ms(), 60000);
    EXPECT_EQ(queries(fake_).size(), 12u);

    rpcb_registration mapped{};
    mapped.program = kProgram;
    mapped.version = kVersion;
    mapped.count = 2;
    mapped.entries[0] = {"udp6", "::.8.1", RPCB_DONE, 4};
    mapped.entries[1] = {"tcp6", "::.8.2", RPCB_DONE, 4};
    EXPECT_FALSE(rpcb_withdraw_service(&mapped));
    EXPECT_EQ(fake_.elapsed_ms(), 120000);
    EXPECT_EQ(queries(fake_).size(), 24u);
    EXPECT_EQ(mapped.count, 0);
    udp->ops->destroy(udp);
    tcp->ops->destroy(tcp);
}

TEST_F(RegisterSimulated, RecordRefusesWhatItCannotHold) {
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    ASSERT_NE(udp, nullptr);
    svc_transport *many[RPCB_REGISTRATION_MAX + 1];
    for (svc_transport *&t : many)
        t = udp;
    rpcb_registration record{};
    record.count = 5;
    EXPECT_FALSE(
        rpcb_register_service(&record, kProgram, kVersion, many, RPCB_REGISTRATION_MAX + 1));
    EXPECT_EQ(record.count, 0);
    EXPECT_FALSE(rpcb_register_service(&record, kProgram, kVersion, many, 0));
    EXPECT_FALSE(rpcb_register_service(nullptr, kProgram, kVersion, many, 1));
    EXPECT_TRUE(queries(fake_).empty());
    udp->ops->destroy(udp);
}

// ---- Against the real daemon ------------------------------------------------------

using corvus::tools_test::DaemonFixture;

// The daemon's table through version-4 DUMP over UDP on 127.0.0.1: netid -> address of
// the program's bindings.
std::map<std::string, std::string> bindings_of(uint32_t program) {
    sockaddr_in port_mapper{};
    port_mapper.sin_family = AF_INET;
    port_mapper.sin_port = htons(111);
    port_mapper.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clntudp_create(&port_mapper, RPCB_PROG, RPCB_VERS4, {1, 0}, &socket);
    std::map<std::string, std::string> found;
    if (!client)
        return found;
    rpcblist *list = nullptr;
    if (client->ops->call(client, RPCBPROC_DUMP, XDR_FILTER(xdr_void), nullptr,
                          XDR_FILTER(xdr_rpcblist), &list, {5, 0}) == RPC_SUCCESS)
        for (rpcblist *l = list; l; l = l->rpcb_next)
            if (l->rpcb_map.r_prog == program)
                found[l->rpcb_map.r_netid] = l->rpcb_map.r_addr;
    xdr_free(XDR_FILTER(xdr_rpcblist), &list);
    client->ops->destroy(client);
    ::close(socket);
    return found;
}

std::string port_part(uint16_t port) {
    return "." + std::to_string(port >> 8) + "." + std::to_string(port & 0xFF);
}

class RegisterWithDaemon : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (IsSkipped())
            return;
        start_daemon();
        for (const char *netid : {"udp", "tcp", "udp6", "tcp6"}) {
            svc_transport *t = svc_netid_create(netid, nullptr, 0, 0, 0);
            ASSERT_NE(t, nullptr) << netid << ": " << std::strerror(errno);
            transports_.push_back(t);
        }
    }
    void TearDown() override {
        for (svc_transport *t : transports_)
            t->ops->destroy(t);
        DaemonFixture::TearDown();
    }
    std::vector<svc_transport *> transports_;
};

// Every netid is mapped with version 4 at its wildcard universal address (the daemon
// lists an IPv4 wildcard as the address the listing's call reached, 127.0.0.1 here);
// version 2 and version-4 GETADDR find the IPv4 ones; withdrawal leaves nothing of the
// program. The daemon serves IPv4 only for now, so all of it goes over IPv4.
TEST_F(RegisterWithDaemon, EveryNetidIsMappedAndWithdrawn) {
    rpcb_registration record{};
    ASSERT_TRUE(rpcb_register_service(&record, kProgram, kVersion, transports_.data(), 4));
    for (uint16_t i = 0; i < 4; ++i) {
        EXPECT_EQ(record.entries[i].result, RPCB_DONE) << record.entries[i].netid;
        EXPECT_EQ(record.entries[i].rpcb_version, 4u);
    }
    std::map<std::string, std::string> table = bindings_of(kProgram);
    EXPECT_EQ(table, (std::map<std::string, std::string>{
                         {"udp", "127.0.0.1" + port_part(transports_[0]->port)},
                         {"tcp", "127.0.0.1" + port_part(transports_[1]->port)},
                         {"udp6", "::" + port_part(transports_[2]->port)},
                         {"tcp6", "::" + port_part(transports_[3]->port)}}));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(pmap_getport(&at, kProgram, kVersion, IPPROTO_TCP), transports_[1]->port);
    ASSERT_TRUE(
        rpcb_getaddr(kProgram, kVersion, "udp", reinterpret_cast<sockaddr *>(&at), sizeof at));
    EXPECT_EQ(ntohs(at.sin_port), transports_[0]->port);

    // A second registration of the same triples is refused by the port mapper.
    rpcb_registration again{};
    EXPECT_FALSE(rpcb_register_service(&again, kProgram, kVersion, transports_.data(), 4));
    EXPECT_EQ(again.entries[2].result, RPCB_REFUSED);
    EXPECT_TRUE(rpcb_withdraw_service(&again)); // nothing it mapped: nothing withdrawn
    EXPECT_EQ(bindings_of(kProgram).size(), 4u);

    EXPECT_TRUE(rpcb_withdraw_service(&record));
    EXPECT_TRUE(bindings_of(kProgram).empty());
    EXPECT_EQ(rpcb_unset(kProgram, kVersion, "udp6"), RPCB_REFUSED); // nothing left to withdraw
}

} // namespace
