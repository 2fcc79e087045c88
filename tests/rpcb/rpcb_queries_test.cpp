// The port-mapper queries of versions 3 and 4 (DUMP, GETADDRLIST, GETSTAT, INDIRECT)
// against the suite's scripted port mapper on 127.0.0.1 and ::1, in the test's own
// network namespace: the requests byte for byte as RFC 1833 writes them, the answers
// decoded, the fall-backs of DUMP down to version 2, and the failures in rpc_cerr.
#include <corvus/rpcb.h>

#include "tests/support/hex.h"
#include "tests/support/private_namespace.h"
#include "tests/support/rpc_replies.h"
#include "tests/support/scripted_port_mapper.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

// The program number lies in the range 0x20000000 to 0x3fffffff that ONC RPC leaves to users, so
// no assigned program has it. It shows up as the unit 20000099 in the expected bytes below, which
// have to change with it.
constexpr uint32_t kProgram = 0x20000099;
constexpr uint32_t kVersion = 1;

// The parameter that runs a test once per address family. host has to be the text of the same
// loopback address that goes into the socket address, because expected universal addresses are
// built from it.
struct Family {
    const char *name;
    int family;
    const char *host;      // the loopback address's text
    const char *tcp_netid; // of the connection a list comes over
};

// GoogleTest finds this overload through the namespace of Family, so it has to stay beside the
// type. Failure messages then show "Ipv4" rather than the raw bytes of the struct.
void PrintTo(const Family &f, std::ostream *out) {
    *out << f.name;
}

const Family kIpv4{"Ipv4", AF_INET, "127.0.0.1", "tcp"};
const Family kIpv6{"Ipv6", AF_INET6, "::1", "tcp6"};

// Grouping by four-byte XDR units lets an expected string be read field by field, as in "000186a0
// 00000004 00000004".
std::string units(const Bytes &bytes) {
    return to_hex_units(bytes.data(), bytes.size());
}

// The program, version and procedure of a call, as units.
std::string header_of(const received_call &call) {
    // A call opens with three units: transaction id, message type and RPC version. Bytes 12 to 23
    // are therefore program, version and procedure. The call must hold at least 24 bytes for this
    // range to be valid.
    return units(Bytes(call.bytes.begin() + 12, call.bytes.begin() + 24));
}

// A binding as RFC 1833 lays it out.
Bytes binding_bytes(uint32_t prog, uint32_t vers, const std::string &netid, const std::string &addr,
                    const std::string &owner) {
    // The order is fixed by the wire format. Each text is a length, the characters and zero bytes
    // up to a multiple of four, so "tcp" becomes 00000003 74637000.
    return cat({unit(prog), unit(vers), xdr_text(netid), xdr_text(addr), xdr_text(owner)});
}

// The fixture supplies only the host's address. Each test starts its own scripted port mapper,
// since the range of versions served is what differs between them, and one test needs none at all.
class RpcbQueries : public ::testing::TestWithParam<Family> {
  protected:
    void SetUp() override {
        // Port 111 is privileged and may belong to the machine's real port mapper. GTEST_SKIP
        // returns from SetUp, and GoogleTest then leaves out the test body.
        if (!own_network_namespace())
            GTEST_SKIP() << "port 111 is bound only inside a private network namespace";
        // rpc_cerr outlives a single test, so it is cleared here; otherwise a status left by an
        // earlier test could satisfy an expectation.
        rpc_cerr = {};
        std::memset(&host_, 0, sizeof host_);
        if (GetParam().family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&host_);
            in->sin_family = AF_INET;
            // Any port but 111 serves here: the calls still reach the scripted port mapper, which
            // shows that the queries set the port themselves.
            in->sin_port = htons(7); // not looked at
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The exact size of the family's address, not of the storage. The test of short
            // addresses relies on this, as it passes one byte less.
            length_ = sizeof *in;
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&host_);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length_ = sizeof *in6;
        }
    }
    const sockaddr *host() const { return reinterpret_cast<const sockaddr *>(&host_); }
    // A universal address is the host's text followed by the port's high and low byte in decimal.
    // Port 2049 is 8 * 256 + 1, which gives "127.0.0.1.8.1" or "::1.8.1".
    std::string uaddr(uint16_t port) const {
        return std::string(GetParam().host) + "." + std::to_string(port >> 8) + "." +
               std::to_string(port & 0xFF);
    }

    // sockaddr_storage is large enough and suitably aligned for both kinds of address that SetUp
    // writes through a cast.
    sockaddr_storage host_{};
    uint16_t length_ = 0;
};

// ---- DUMP ---------------------------------------------------------------------------

TEST_P(RpcbQueries, DumpAsksVersion4OverTcpAndDecodesTheBindings) {
    // The script captures this string by reference, so it is declared before the port mapper and
    // destroyed after it.
    const std::string address = uaddr(2049);
    scripted_port_mapper pm(
        loopback_of(GetParam().family), versions_only(2, 4, [&](const Bytes &call) {
            // Two bindings with different netids, addresses and owners, so that an entry decoded
            // out of order or from the wrong field is noticed.
            return success_reply(
                call, xdr_chain_of({binding_bytes(100000, 4, "udp6", "::.0.111", "0"),
                                    binding_bytes(kProgram, kVersion, "tcp", address, "65534")}));
        }));
    ASSERT_TRUE(pm.ready());
    // 99 is no version of the port mapper, so the 4 expected below can only have been written by
    // the call.
    uint32_t version = 99;
    rpcblist *list = rpcb_getmaps(host(), length_, &version);
    ASSERT_NE(list, nullptr) << rpc_cerr.status;
    EXPECT_EQ(version, 4u);
    EXPECT_EQ(rpc_cerr.status, RPC_SUCCESS);
    EXPECT_EQ(list->rpcb_map.r_prog, 100000u);
    EXPECT_STREQ(list->rpcb_map.r_netid, "udp6");
    EXPECT_STREQ(list->rpcb_map.r_addr, "::.0.111");
    ASSERT_NE(list->rpcb_next, nullptr);
    EXPECT_EQ(list->rpcb_next->rpcb_map.r_prog, kProgram);
    EXPECT_STREQ(list->rpcb_next->rpcb_map.r_addr, address.c_str());
    EXPECT_STREQ(list->rpcb_next->rpcb_map.r_owner, "65534");
    EXPECT_EQ(list->rpcb_next->rpcb_next, nullptr);
    // The filter takes the address of the list's head. Freeing releases the whole chain with its
    // strings and sets the head to null, as the next line checks.
    xdr_free(XDR_FILTER(xdr_rpcblist), &list);
    EXPECT_EQ(list, nullptr);

    std::vector<received_call> calls = pm.calls();
    // This has to be an ASSERT, because the lines after it index the vector.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].over_tcp);
    EXPECT_EQ(header_of(calls[0]), "000186a0 00000004 00000004"); // 100000, version 4, DUMP
    EXPECT_EQ(calls[0].arguments(), Bytes{});
}

TEST_P(RpcbQueries, DumpOfAnEmptyTableIsNullWithSuccess) {
    // A single zero unit is XDR's "no entry follows", which makes it a complete, empty list.
    scripted_port_mapper pm(
        loopback_of(GetParam().family),
        versions_only(2, 4, [](const Bytes &call) { return success_reply(call, unit(0)); }));
    ASSERT_TRUE(pm.ready());
    uint32_t version = 0;
    // Null is the result both for an empty table and for a failure. Only rpc_cerr.status tells
    // them apart, so a caller has to look at it.
    EXPECT_EQ(rpcb_getmaps(host(), length_, &version), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_SUCCESS);
    EXPECT_EQ(version, 4u);
}

TEST_P(RpcbQueries, DumpFallsBackToVersion3OnProgMismatch) {
    // The range 2 to 3 makes the version 4 call come back as a program mismatch; the script below
    // answers the second call.
    scripted_port_mapper pm(
        loopback_of(GetParam().family), versions_only(2, 3, [](const Bytes &call) {
            return success_reply(
                call, xdr_chain_of({binding_bytes(100000, 3, "tcp", "0.0.0.0.0.111", "0")}));
        }));
    ASSERT_TRUE(pm.ready());
    uint32_t version = 0;
    rpcblist *list = rpcb_getmaps(host(), length_, &version);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(version, 3u);
    xdr_free(XDR_FILTER(xdr_rpcblist), &list);
    std::vector<received_call> calls = pm.calls();
    // One call per version tried, highest first: 4 is refused, 3 is answered. The version reported
    // to the caller is the one that answered.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].version(), 4u);
    EXPECT_EQ(header_of(calls[1]), "000186a0 00000003 00000004");
    EXPECT_TRUE(calls[1].over_tcp);
}

// Version 2's listing names ports of IPv4 transports only: for IPv4 it is asked and
// converted; an IPv6 host's listing stops at the mismatch.
TEST_P(RpcbQueries, DumpOfAVersion2PortMapperIsConvertedForIpv4Only) {
    // pmaplist: prog, vers, prot, port per mapping (RFC 1057).
    scripted_port_mapper pm(
        loopback_of(GetParam().family), versions_only(2, 2, [](const Bytes &call) {
            // Protocol 6 is TCP and 0x11 is 17, UDP. The ports 0x6f, 0x801 and 0x802 are 111, 2049
            // and 2050, which end the converted addresses as .0.111, .8.1 and .8.2.
            return success_reply(call, xdr_chain_of({hex("000186a0 00000002 00000006 0000006f"),
                                                     hex("20000099 00000001 00000011 00000801"),
                                                     hex("20000099 00000002 00000063 00000802")}));
        }));
    ASSERT_TRUE(pm.ready());
    uint32_t version = 99;
    rpcblist *list = rpcb_getmaps(host(), length_, &version);
    std::vector<received_call> calls = pm.calls();
    // The outer status says that the port mapper query failed, the inner error says why, with the
    // version range 2 to 2 from the answer. The version goes from 99 to 0 because none delivered a
    // list.
    if (GetParam().family == AF_INET6) {
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(version, 0u);
        EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
        EXPECT_EQ(rpc_cerr.error.status, RPC_PROGRAM_MISMATCH);
        EXPECT_EQ(rpc_cerr.error.low, 2u);
        EXPECT_EQ(rpc_cerr.error.high, 2u);
        EXPECT_EQ(calls.size(), 1u);
        return;
    }
    ASSERT_NE(list, nullptr) << rpc_cerr.status;
    EXPECT_EQ(version, 2u);
    // Copies the strings out of the list, so the rows can be compared in one expectation with
    // every differing field visible. Version 2 has no owner, which the conversion gives as an
    // empty string, not as null.
    struct row {
        uint32_t prog, vers;
        std::string netid, addr, owner;
        bool operator==(const row &) const = default;
    };
    std::vector<row> rows;
    for (const rpcblist *p = list; p; p = p->rpcb_next)
        rows.push_back({p->rpcb_map.r_prog, p->rpcb_map.r_vers, p->rpcb_map.r_netid,
                        p->rpcb_map.r_addr, p->rpcb_map.r_owner});
    // 0x63 is protocol 99: no netid of RFC 5665, kept as its number.
    EXPECT_EQ(rows, (std::vector<row>{{100000, 2, "tcp", "127.0.0.1.0.111", ""},
                                      {kProgram, 1, "udp", "127.0.0.1.8.1", ""},
                                      {kProgram, 2, "99", "127.0.0.1.8.2", ""}}));
    xdr_free(XDR_FILTER(xdr_rpcblist), &list);
    // Version 4 is followed directly by version 2; no version 3 call comes in between.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].version(), 4u);
    EXPECT_EQ(header_of(calls[1]), "000186a0 00000002 00000004"); // version 2's DUMP
    EXPECT_TRUE(calls[1].over_tcp);
}

// ---- GETADDRLIST --------------------------------------------------------------------

TEST_P(RpcbQueries, GetaddrlistSendsTheBindingOfTheConnectionsNetidAndDecodesTheEntries) {
    // Two ports keep the entries distinguishable: 2049 ends in .8.1 and 2050 in .8.2.
    const std::string udp_address = uaddr(2049), tcp_address = uaddr(2050);
    scripted_port_mapper pm(
        loopback_of(GetParam().family), versions_only(2, 4, [&](const Bytes &call) {
            // rpcb_entry: maddr, netid, semantics, protofmly, proto.
            return success_reply(call,
                                 xdr_chain_of({cat({xdr_text(udp_address), xdr_text("udp6"),
                                                    unit(1), xdr_text("inet6"), xdr_text("udp")}),
                                               cat({xdr_text(tcp_address), xdr_text("tcp"), unit(3),
                                                    xdr_text("inet"), xdr_text("tcp")})}));
        }));
    ASSERT_TRUE(pm.ready());
    // The netid that is sent follows from the host's family, as the list is asked for over TCP:
    // "tcp" for IPv4 and "tcp6" for IPv6. The entries in the answer may name other transports.
    rpcb_entry_list *list = rpcb_getaddrlist(kProgram, kVersion, host(), length_);
    ASSERT_NE(list, nullptr) << rpc_cerr.status;
    EXPECT_EQ(rpc_cerr.status, RPC_SUCCESS);
    EXPECT_STREQ(list->rpcb_entry_map.r_maddr, udp_address.c_str());
    EXPECT_STREQ(list->rpcb_entry_map.r_nc_netid, "udp6");
    // The wire value 1 is the connectionless kind; the 3 of the second entry is the
    // connection-oriented kind with orderly release.
    EXPECT_EQ(list->rpcb_entry_map.r_nc_semantics, RPCB_NC_TPI_CLTS);
    EXPECT_STREQ(list->rpcb_entry_map.r_nc_protofmly, "inet6");
    ASSERT_NE(list->rpcb_entry_next, nullptr);
    EXPECT_STREQ(list->rpcb_entry_next->rpcb_entry_map.r_nc_proto, "tcp");
    EXPECT_EQ(list->rpcb_entry_next->rpcb_entry_map.r_nc_semantics, RPCB_NC_TPI_COTS_ORD);
    xdr_free(XDR_FILTER(xdr_rpcb_entry_list), &list);

    std::vector<received_call> calls = pm.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].over_tcp);
    // In the arguments checked next, 74637000 is "tcp" with one zero byte of padding, while "tcp6"
    // fills its unit as 74637036. The two zero units at the end are the lengths of the empty
    // strings.
    EXPECT_EQ(header_of(calls[0]), "000186a0 00000004 0000000b"); // GETADDRLIST
    // The binding: program, version, the netid, empty address and owner.
    EXPECT_EQ(units(calls[0].arguments()),
              GetParam().family == AF_INET
                  ? "20000099 00000001 00000003 74637000 00000000 00000000"
                  : "20000099 00000001 00000004 74637036 00000000 00000000");
}

TEST_P(RpcbQueries, GetaddrlistOfNothingIsProgNotRegisteredAndNeedsVersion4) {
    {
        // The inner scope ends this port mapper before the second one is created, since both need
        // port 111 of the same address.
        scripted_port_mapper pm(
            loopback_of(GetParam().family),
            versions_only(2, 4, [](const Bytes &call) { return success_reply(call, unit(0)); }));
        ASSERT_TRUE(pm.ready());
        // Unlike DUMP, an empty list is an error here: no address means that the program is not
        // registered.
        EXPECT_EQ(rpcb_getaddrlist(kProgram, kVersion, host(), length_), nullptr);
        EXPECT_EQ(rpc_cerr.status, RPC_PROG_NOT_REGISTERED);
    }
    // The script's empty answer is never used: the version 4 call lies outside 2 to 3 and is
    // answered with a mismatch.
    scripted_port_mapper pm(loopback_of(GetParam().family),
                            versions_only(2, 3, [](const Bytes &) { return Bytes{}; }));
    ASSERT_TRUE(pm.ready());
    EXPECT_EQ(rpcb_getaddrlist(kProgram, kVersion, host(), length_), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
    EXPECT_EQ(rpc_cerr.error.status, RPC_PROGRAM_MISMATCH);
    EXPECT_EQ(rpc_cerr.error.high, 3u);
    EXPECT_EQ(pm.calls().size(), 1u); // no other version has the procedure
}

// ---- GETSTAT ------------------------------------------------------------------------

// One version's statistics on the wire: 13 call counts, set and unset counts, then the
// two lists.
Bytes stat_bytes(uint32_t first_count, const Bytes &lookups, const Bytes &remote_calls) {
    // The first count is the caller's choice and marks the version. Every later count equals its
    // own index, so a shift by one procedure shows up in the decoded array.
    Bytes counts = unit(first_count);
    for (int i = 1; i < RPCBSTAT_HIGHPROC; ++i)
        counts = cat({counts, unit(static_cast<uint32_t>(i))});
    return cat({counts, unit(5), unit(6), lookups, remote_calls});
}

TEST_P(RpcbQueries, GetstatReadsTheThreeVersionsStatistics) {
    scripted_port_mapper pm(
        loopback_of(GetParam().family), versions_only(2, 4, [](const Bytes &call) {
            // A look-up entry: program, version, 3 successes, 1 failure, netid.
            Bytes lookup =
                xdr_chain_of({cat({unit(kProgram), unit(1), unit(3), unit(1), xdr_text("udp6")})});
            // A remote call entry: program, version, procedure 7, 2 successes, 0 failures, 1
            // indirect call, netid. The numbers differ enough to reveal swapped fields.
            Bytes remote = xdr_chain_of({cat(
                {unit(kProgram), unit(1), unit(7), unit(2), unit(0), unit(1), xdr_text("udp")})});
            // The three blocks follow each other in the order of versions 2, 3 and 4 with no count
            // in front, as the array has a fixed length.
            return success_reply(call, cat({stat_bytes(20, xdr_chain_of({}), xdr_chain_of({})),
                                            stat_bytes(30, xdr_chain_of({}), xdr_chain_of({})),
                                            stat_bytes(40, lookup, remote)}));
        }));
    ASSERT_TRUE(pm.ready());
    rpcb_stat_byvers stats;
    // The filler would also leave wild values in the list pointers. Without clearing, version 2's
    // empty list could not be told from a leftover pointer.
    std::memset(stats, 0x5a, sizeof stats); // cleared by the call
    ASSERT_TRUE(rpcb_getstat(host(), length_, stats)) << rpc_cerr.status;
    // The marks 20, 30 and 40 prove that each block landed in the slot of its own version.
    EXPECT_EQ(stats[RPCBVERS_2_STAT].info[0], 20);
    EXPECT_EQ(stats[RPCBVERS_3_STAT].info[0], 30);
    EXPECT_EQ(stats[RPCBVERS_4_STAT].info[0], 40);
    // GETSTAT is procedure 12, and the count at index 12 was written as 12.
    EXPECT_EQ(stats[RPCBVERS_4_STAT].info[RPCBPROC_GETSTAT], 12);
    EXPECT_EQ(stats[RPCBVERS_4_STAT].setinfo, 5);
    EXPECT_EQ(stats[RPCBVERS_4_STAT].unsetinfo, 6);
    EXPECT_EQ(stats[RPCBVERS_2_STAT].addrinfo, nullptr);
    ASSERT_NE(stats[RPCBVERS_4_STAT].addrinfo, nullptr);
    EXPECT_EQ(stats[RPCBVERS_4_STAT].addrinfo->success, 3);
    EXPECT_STREQ(stats[RPCBVERS_4_STAT].addrinfo->netid, "udp6");
    ASSERT_NE(stats[RPCBVERS_4_STAT].rmtinfo, nullptr);
    EXPECT_EQ(stats[RPCBVERS_4_STAT].rmtinfo->proc, 7u);
    EXPECT_EQ(stats[RPCBVERS_4_STAT].rmtinfo->indirect, 1);
    // The type is an array, which already decays to a pointer, so no address operator is used
    // here, unlike with the lists above.
    xdr_free(XDR_FILTER(xdr_rpcb_stat_byvers), stats);

    std::vector<received_call> calls = pm.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].over_tcp);
    EXPECT_EQ(header_of(calls[0]), "000186a0 00000004 0000000c"); // GETSTAT
    EXPECT_EQ(calls[0].arguments(), Bytes{});
}

TEST_P(RpcbQueries, GetstatOfAnAnswerCutShortFailsAndLeavesTheStatisticsCleared) {
    scripted_port_mapper pm(
        loopback_of(GetParam().family), versions_only(2, 4, [](const Bytes &call) {
            // The look-up makes the decoder build a list entry before it runs out of data, so the
            // failure path has something to release.
            Bytes lookup =
                xdr_chain_of({cat({unit(1), unit(1), unit(1), unit(1), xdr_text("udp")})});
            // Version 2's statistics with a look-up, then nothing more.
            return success_reply(call, stat_bytes(1, lookup, unit(0)));
        }));
    ASSERT_TRUE(pm.ready());
    // No initial value is given: the comparison at the end holds only if the call itself clears
    // the array, even when it fails.
    rpcb_stat_byvers stats;
    EXPECT_FALSE(rpcb_getstat(host(), length_, stats));
    EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
    EXPECT_EQ(rpc_cerr.error.status, RPC_CANT_DECODE_RESULTS);
    rpcb_stat_byvers cleared{};
    // Comparing all bytes catches a leftover count as well as a list pointer left behind in any of
    // the three versions.
    EXPECT_EQ(std::memcmp(stats, cleared, sizeof stats), 0);
}

// ---- INDIRECT -----------------------------------------------------------------------

// The procedure's arguments and results are one long each.
TEST_P(RpcbQueries, IndirectSendsTheRemoteCallOverUdpAndReturnsItsResultsAndAddress) {
    const std::string address = uaddr(2049);
    scripted_port_mapper pm(
        loopback_of(GetParam().family), versions_only(2, 4, [&](const Bytes &call) {
            // The arguments start with program, version, procedure and the length of the opaque
            // data, 16 bytes in all, so the forwarded number follows at offset 16. The script
            // reads 42 and returns 43, again behind a length of 4.
            uint32_t argument = unit_at(call, kNullCallArguments + 16);
            return success_reply(call, cat({xdr_text(address), unit(4), unit(argument + 1)}));
        }));
    ASSERT_TRUE(pm.ready());
    int32_t in = 42, out = 0;
    // One byte more than the longest universal address, for the terminating zero. The initial text
    // shows whether the call wrote to the buffer.
    char server[RPCB_UADDR_MAX + 1] = "untouched";
    EXPECT_EQ(rpcb_rmtcall(host(), length_, kProgram, kVersion, 7, XDR_FILTER(xdr_long), &in,
                           XDR_FILTER(xdr_long), &out, {5, 0}, server),
              RPC_SUCCESS);
    EXPECT_EQ(out, 43);
    EXPECT_STREQ(server, address.c_str());
    std::vector<received_call> calls = pm.calls();
    ASSERT_EQ(calls.size(), 1u);
    // INDIRECT is the one query here that goes over UDP; the three others use TCP.
    EXPECT_FALSE(calls[0].over_tcp);
    EXPECT_EQ(header_of(calls[0]), "000186a0 00000004 0000000a"); // INDIRECT
    // prog, vers, proc, then the arguments as counted opaque data.
    EXPECT_EQ(units(calls[0].arguments()), "20000099 00000001 00000007 00000004 0000002a");
}

// One way for INDIRECT to fail. With high below 4 the mismatch is answered before accept_status is
// looked at, so that field has no effect in such a case.
struct IndirectFailure {
    const char *name;
    uint32_t high;          // the port mapper's highest version
    uint32_t accept_status; // of its answer to INDIRECT
    rpc_status status;      // returned
};

void PrintTo(const IndirectFailure &c, std::ostream *out) {
    *out << c.name;
}

// The parameter is a pair, so the SetUp of RpcbQueries, which expects a plain Family, cannot be
// shared. The test body does the namespace check and builds the address itself.
class RpcbIndirectFailure : public ::testing::TestWithParam<std::tuple<Family, IndirectFailure>> {};

// INDIRECT answers an error where CALLIT stays silent; a port mapper without version 4 is
// not asked again in another version.
TEST_P(RpcbIndirectFailure, ReturnsTheAnswersErrorAndAsksOnce) {
    if (!own_network_namespace())
        GTEST_SKIP() << "port 111 is bound only inside a private network namespace";
    const auto &[family, c] = GetParam();
    // A copy of the number, so that the script captures a plain value rather than a reference into
    // the test's parameter.
    uint32_t accept_status = c.accept_status;
    scripted_port_mapper pm(loopback_of(family.family),
                            versions_only(2, c.high, [=](const Bytes &call) {
                                return corvus::test::accepted_reply(call, accept_status, Bytes{});
                            }));
    ASSERT_TRUE(pm.ready());
    sockaddr_storage host{};
    uint16_t length = 0;
    if (family.family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&host);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&host);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    }
    rpc_cerr = {};
    int32_t in = 1, out = 0;
    char server[RPCB_UADDR_MAX + 1] = "untouched";
    EXPECT_EQ(rpcb_rmtcall(reinterpret_cast<sockaddr *>(&host), length, kProgram, kVersion, 7,
                           XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long), &out, {5, 0}, server),
              c.status);
    // The call returns the inner reason, while rpc_cerr puts the general port mapper failure
    // outside and the same reason inside. For NotMapped that is accept status 1, returned as
    // RPC_REMOTE_PROGRAM_UNAVAILABLE.
    EXPECT_EQ(rpc_cerr.status, RPC_PMAP_FAILURE);
    EXPECT_EQ(rpc_cerr.error.status, c.status);
    // On failure the buffer holds an empty string, so a caller cannot mistake old contents for a
    // server's address.
    EXPECT_STREQ(server, "");
    EXPECT_EQ(pm.calls().size(), 1u);
}

// Two families times three failures give six tests. The name joins both parts, as in
// "Ipv6NotForwarded", and has to be unique and free of punctuation for GoogleTest.
INSTANTIATE_TEST_SUITE_P(
    Answers, RpcbIndirectFailure,
    ::testing::Combine(
        ::testing::Values(kIpv4, kIpv6),
        ::testing::Values(IndirectFailure{"NotMapped", 4, 1, RPC_REMOTE_PROGRAM_UNAVAILABLE},
                          IndirectFailure{"NotForwarded", 4, 5, RPC_SYSTEM_ERROR},
                          IndirectFailure{"NoVersion4", 3, 0, RPC_PROGRAM_MISMATCH})),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// ---- What is asked where -----------------------------------------------------------

TEST_P(RpcbQueries, WithoutAPortMapperTheListsSayTheConnectionWasRefused) {
    // No scripted port mapper is started, and in the private namespace nothing else listens on
    // port 111, so the kernel refuses the connection at once.
    uint32_t version = 99;
    EXPECT_EQ(rpcb_getmaps(host(), length_, &version), nullptr);
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
    EXPECT_EQ(rpc_cerr.error.errno_value, ECONNREFUSED);
    rpcb_stat_byvers stats;
    EXPECT_FALSE(rpcb_getstat(host(), length_, stats));
    // The statistics are read over TCP too, so they meet the same refusal as the list.
    EXPECT_EQ(rpc_cerr.error.errno_value, ECONNREFUSED);
    // INDIRECT goes over UDP: the refusal of its datagram ends the wait at once.
    EXPECT_EQ(rpcb_rmtcall(host(), length_, kProgram, kVersion, 0, XDR_FILTER(xdr_void), nullptr,
                           XDR_FILTER(xdr_void), nullptr, {5, 0}, nullptr),
              RPC_CANT_RECV);
}

TEST_P(RpcbQueries, AnAddressOfNoFamilyOrTooShortIsRefusedWithoutTraffic) {
    // A port mapper runs although no call should come: its empty record at the end is the proof
    // that the refusals happen before anything is sent.
    scripted_port_mapper pm(loopback_of(GetParam().family),
                            versions_only(2, 4, [](const Bytes &) { return Bytes{}; }));
    ASSERT_TRUE(pm.ready());
    // One byte short of the family's address, for example 15 instead of 16 for IPv4. The family
    // field is still valid, so only the length can be the cause.
    uint16_t short_length = static_cast<uint16_t>(length_ - 1);
    EXPECT_EQ(rpcb_getmaps(host(), short_length, nullptr), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
    EXPECT_EQ(rpc_cerr.error.errno_value, EAFNOSUPPORT);
    // A null address with a valid length gives the same error as an unsupported family.
    EXPECT_EQ(rpcb_getaddrlist(kProgram, kVersion, nullptr, length_), nullptr);
    EXPECT_EQ(rpc_cerr.error.errno_value, EAFNOSUPPORT);
    // The full storage size is passed with this address, so it is refused for its family and not
    // for its length.
    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    EXPECT_FALSE(
        rpcb_getstat(reinterpret_cast<sockaddr *>(&unix_family), sizeof unix_family, nullptr));
    EXPECT_EQ(rpcb_rmtcall(reinterpret_cast<sockaddr *>(&unix_family), sizeof unix_family, kProgram,
                           kVersion, 0, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void),
                           nullptr, {5, 0}, nullptr),
              RPC_SYSTEM_ERROR);
    EXPECT_EQ(rpc_cerr.error.errno_value, EAFNOSUPPORT);
    EXPECT_TRUE(pm.calls().empty());
}

// Runs every RpcbQueries test for both families; the name function makes them end in /Ipv4 and
// /Ipv6 instead of an index.
INSTANTIATE_TEST_SUITE_P(Families, RpcbQueries, ::testing::Values(kIpv4, kIpv6),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
