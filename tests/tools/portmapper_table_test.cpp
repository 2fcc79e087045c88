// The port mapper's table: SET refuses what is mapped, UNSET takes every protocol of a
// pair, GETPORT answers 0 for what is not mapped, DUMP lists in the order of SET, and
// each mapping keeps its owner. (Who may change what: portmapper_owner_rules_test.cpp.)
#include "mapping_table.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace portmapper {
namespace {

// The fields are program, version, protocol and port. kTcp differs from kUdp in the protocol alone
// and kOtherVersion in the version alone, while the port is the same throughout, so a test that
// tells them apart does so by one part of the triple.
constexpr pmap kUdp{100003, 3, kProtocolUdp, 2049};
constexpr pmap kTcp{100003, 3, kProtocolTcp, 2049};
constexpr pmap kOtherVersion{100003, 2, kProtocolUdp, 2049};
constexpr uint32_t kOwner = 1000;

TEST(MappingTable, SetRefusesATripleThatIsAlreadyMappedEvenToAnotherPort) {
    mapping_table table;
    EXPECT_TRUE(table.set(kUdp, kOwner));
    EXPECT_FALSE(table.set(kUdp, kOwner));
    // The port is not part of the key, so a new port does not make a new mapping. The lookup that
    // follows shows that the refused call has not overwritten 2049 with 700.
    EXPECT_FALSE(table.set(pmap{100003, 3, kProtocolUdp, 700}, kOwner));
    EXPECT_EQ(table.port_of(100003, 3, kProtocolUdp), 2049u);
    EXPECT_TRUE(table.set(kTcp, kOwner)) << "the other protocol is another triple";
    EXPECT_TRUE(table.set(kOtherVersion, kOwner)) << "so is another version";
    EXPECT_EQ(table.entries().size(), 3u);
}

TEST(MappingTable, UnsetRemovesEveryProtocolOfThePairAndNothingElse) {
    mapping_table table;
    table.set(kUdp, kOwner);
    // Set between the two mappings of version 3, so that unset has to remove entries on both sides
    // of one it must keep.
    table.set(kOtherVersion, kOwner);
    table.set(kTcp, kOwner);
    EXPECT_TRUE(table.unset(100003, 3));
    EXPECT_EQ(table.port_of(100003, 3, kProtocolUdp), 0u);
    EXPECT_EQ(table.port_of(100003, 3, kProtocolTcp), 0u);
    EXPECT_EQ(table.port_of(100003, 2, kProtocolUdp), 2049u);
    EXPECT_FALSE(table.unset(100003, 3)) << "nothing left to remove";
    EXPECT_TRUE(table.set(kUdp, kOwner)) << "the triple can be mapped again";
}

TEST(MappingTable, EachMappingKeepsItsOwnOwner) {
    mapping_table table;
    table.set(kUdp, kOwner);
    table.set(kTcp, 65534);
    // find returns null for an unmapped triple, so this check has to stop the test before the
    // pointer is dereferenced.
    ASSERT_NE(table.find(100003, 3, kProtocolUdp), nullptr);
    EXPECT_EQ(table.find(100003, 3, kProtocolUdp)->owner, kOwner);
    EXPECT_EQ(table.find(100003, 3, kProtocolTcp)->owner, 65534u);
    EXPECT_EQ(table.find(100003, 3, kProtocolTcp)->map.port, 2049u);
    EXPECT_EQ(table.find(100003, 2, kProtocolUdp), nullptr);
    EXPECT_FALSE(table.set(pmap{100003, 3, kProtocolUdp, 700}, 65534))
        << "another owner does not take a triple through the table either";
    EXPECT_EQ(table.find(100003, 3, kProtocolUdp)->owner, kOwner);
}

// The counterpart of unset, which takes no protocol and clears them all: remove names one, and the
// TCP mapping of the same program and version stays. Like unset, it returns false when there was
// nothing to take away.
TEST(MappingTable, RemoveTakesOneProtocolOfThePair) {
    mapping_table table;
    table.set(kUdp, kOwner);
    table.set(kTcp, kOwner);
    EXPECT_TRUE(table.remove(100003, 3, kProtocolUdp));
    EXPECT_EQ(table.port_of(100003, 3, kProtocolUdp), 0u);
    EXPECT_EQ(table.port_of(100003, 3, kProtocolTcp), 2049u);
    EXPECT_FALSE(table.remove(100003, 3, kProtocolUdp)) << "nothing left to remove";
}

// Each lookup changes one part of the mapped triple: protocol, version, then program. 0 is
// unambiguous as "not mapped" because set refuses a mapping to port 0.
TEST(MappingTable, GetportIsZeroForWhatIsNotMapped) {
    mapping_table table;
    table.set(kUdp, kOwner);
    EXPECT_EQ(table.port_of(100003, 3, kProtocolTcp), 0u);
    EXPECT_EQ(table.port_of(100003, 4, kProtocolUdp), 0u);
    EXPECT_EQ(table.port_of(100004, 3, kProtocolUdp), 0u);
}

struct refused_case {
    const char *name;
    pmap mapping;
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const refused_case &c, std::ostream *os) {
    *os << c.name;
}

class MappingTableRefuses : public ::testing::TestWithParam<refused_case> {};

TEST_P(MappingTableRefuses, AMappingThatCannotBeReached) {
    mapping_table table;
    EXPECT_FALSE(table.set(GetParam().mapping, kOwner));
    // A refusal must leave nothing behind, not even an entry that lookups would pass over.
    EXPECT_TRUE(table.entries().empty());
}

// Every row has one bad field and is otherwise acceptable, so the refusal has one possible cause.
// The port is a 32-bit field, which lets 65536 reach the table; cut down to 16 bits it would turn
// into 0.
INSTANTIATE_TEST_SUITE_P(Cases, MappingTableRefuses,
                         ::testing::Values(refused_case{"PortZero", {7, 1, kProtocolUdp, 0}},
                                           refused_case{"PortAbove65535",
                                                        {7, 1, kProtocolUdp, 65536}},
                                           refused_case{"ProtocolNeitherTcpNorUdp", {7, 1, 1, 700}},
                                           refused_case{"ProtocolZero", {7, 1, 0, 700}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MappingTable, AFullTableRefusesMoreUntilSomethingIsRemoved) {
    // The argument is the most mappings the table holds. Filling it is asserted, since the refusal
    // of the fourth would prove nothing if one of the first three had been refused.
    mapping_table table(3);
    for (uint32_t program = 1; program <= 3; ++program)
        ASSERT_TRUE(table.set(pmap{program, 1, kProtocolUdp, 700}, kOwner));
    EXPECT_FALSE(table.set(pmap{4, 1, kProtocolUdp, 700}, kOwner));
    // Removing a mapping from the middle must free its place, so the same call that was refused
    // now succeeds.
    table.unset(2, 1);
    EXPECT_TRUE(table.set(pmap{4, 1, kProtocolUdp, 700}, kOwner));
}

// The order of setting differs from a sorted one: by version, version 2 would come first and not
// last. The expected sequence therefore holds only if the listing keeps the order of the calls.
TEST(MappingTable, ListingLinksTheMappingsInTheOrderTheyWereSet) {
    mapping_table table;
    table.set(kTcp, kOwner);
    table.set(kUdp, kOwner);
    table.set(kOtherVersion, kOwner);
    table_listing listing(table);
    std::vector<pmap> seen;
    for (const pmaplist *p = *listing.head(); p; p = p->next)
        seen.push_back(p->map);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].prot, kProtocolTcp);
    EXPECT_EQ(seen[1].prot, kProtocolUdp);
    EXPECT_EQ(seen[2].vers, 2u);
}

TEST(MappingTable, ListingOfAnEmptyTableIsTheEmptyList) {
    mapping_table table;
    table_listing listing(table);
    // head() gives the address of the head pointer, the form the XDR list filter takes; for an
    // empty table it is the pointer found there that is null.
    EXPECT_EQ(*listing.head(), nullptr);
}

TEST(MappingTable, ProtocolNames) {
    // Room for any 32-bit number in decimal: ten digits and the terminator need 11 bytes. A
    // protocol without a name is returned as its number, so a listing can still show it.
    char scratch[12];
    EXPECT_STREQ(protocol_name(17, scratch), "udp");
    EXPECT_STREQ(protocol_name(6, scratch), "tcp");
    EXPECT_STREQ(protocol_name(4294967295u, scratch), "4294967295");
}

// A version-3/4 binding is a mapping only on one of the four netids at a universal
// address of its family with a port of 1..65535.
struct binding_case {
    const char *name;
    const char *netid;
    const char *address;
    bool valid;
    // The protocol and port are compared only when the binding is valid; the refused rows leave
    // both 0.
    uint32_t protocol;
    uint32_t port;
};

void PrintTo(const binding_case &c, std::ostream *os) {
    *os << c.name;
}

class BindingOfNetid : public ::testing::TestWithParam<binding_case> {};

TEST_P(BindingOfNetid, IsAMappingOnlyWhenItsNetidAndAddressAgree) {
    const binding_case &c = GetParam();
    mapping_entry entry;
    // Asserted, because the entry is worth reading only when the conversion gave the expected
    // result. A refused binding ends the test just below.
    ASSERT_EQ(entry_of_binding(100003, 3, c.netid, c.address, "claimed", &entry), c.valid);
    if (!c.valid)
        return;
    EXPECT_EQ(entry.map.prot, c.protocol);
    EXPECT_EQ(entry.map.port, c.port);
    EXPECT_EQ(entry.claimed_owner, "claimed");
    mapping_table table;
    // Conversion and entry are separate steps: an address with port 0 is well formed and converts,
    // and it is the table that then refuses it.
    EXPECT_EQ(table.set(entry), c.port != 0);
}

// The last two parts of a universal address are the high and low byte of the port: "8.1" is 8 *
// 256 + 1 = 2049 and "0.111" is 111. "udp6" gives the same protocol number as "udp", so the number
// alone does not tell the two netids apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindingOfNetid,
    ::testing::Values(binding_case{"Udp", "udp", "127.0.0.1.8.1", true, kProtocolUdp, 2049},
                      binding_case{"Tcp", "tcp", "10.0.0.5.0.111", true, kProtocolTcp, 111},
                      binding_case{"Udp6", "udp6", "::1.8.1", true, kProtocolUdp, 2049},
                      binding_case{"PortZeroIsNotEntered", "tcp", "127.0.0.1.0.0", true,
                                   kProtocolTcp, 0},
                      binding_case{"IPv6AddressOnUdp", "udp", "::1.8.1", false, 0, 0},
                      binding_case{"IPv4AddressOnTcp6", "tcp6", "127.0.0.1.8.1", false, 0, 0},
                      binding_case{"UnknownNetid", "ticotsord", "127.0.0.1.8.1", false, 0, 0},
                      binding_case{"EmptyNetid", "", "127.0.0.1.8.1", false, 0, 0},
                      binding_case{"FiveParts", "udp", "127.0.0.1.8", false, 0, 0},
                      binding_case{"PartAbove255", "udp", "127.0.0.1.256.1", false, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Version 2 sees only "udp" and "tcp": a mapping on "udp6" of the same pair is neither
// found, listed nor removed by version 2's calls.
TEST(MappingTable, VersionTwoSeesOnlyUdpAndTcp) {
    mapping_table table;
    mapping_entry six;
    ASSERT_TRUE(entry_of_binding(100003, 3, "udp6", "::1.8.1", "", &six));
    ASSERT_TRUE(table.set(six));
    // The udp6 mapping has the same program, version and protocol number, yet this lookup must
    // answer 0, because it looks for the netid "udp".
    EXPECT_EQ(table.port_of(100003, 3, kProtocolUdp), 0u);
    EXPECT_TRUE(table.set(kUdp, kOwner)) << "udp and udp6 are two netids";
    EXPECT_EQ(table.port_of(100003, 3, kProtocolUdp), 2049u);
    // The table holds two mappings by now, but the version 2 listing counts the one on "udp".
    EXPECT_EQ(table_listing(table).size(), 1u);
    EXPECT_TRUE(table.remove(100003, 3, kProtocolUdp));
    // The lookup by netid sees both families, so it can show that remove took the "udp" mapping
    // and left its "udp6" twin in place.
    EXPECT_NE(table.find(100003, 3, "udp6"), nullptr);
    EXPECT_EQ(table.find(100003, 3, "udp"), nullptr);
}

} // namespace
} // namespace portmapper
