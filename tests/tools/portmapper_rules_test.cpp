// The port mapper's rules that need no network: who is a local caller, the size bound
// on UDP answers to others, and where a whole record ends.
#include "caller_rules.h"
#include "mapping_table.h"
#include "record_scan.h"

#include "tests/support/hex.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <ostream>

namespace portmapper {
namespace {

// Builds the IPv4 socket address that the tests hand to the rule as a caller. The port comes in
// host order and is converted here; the default 1023 lies just below 1024, where unprivileged
// ports begin. The text must be a valid dotted quad, since nothing here reports a malformed one.
sockaddr_in caller(const char *address, uint16_t port = 1023) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Goes through caller(), so the result stays in network byte order and compares directly with the
// sin_addr of a caller.
uint32_t address_of(const char *text) {
    return caller(text).sin_addr.s_addr;
}

// The name also becomes the suffix of the test's name through the generator lambda, so names must
// be unique and made of letters, digits and underscores.
struct local_case {
    const char *name;
    const char *address;
    bool local;
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const local_case &c, std::ostream *os) {
    *os << c.name;
}

class LocalCaller : public ::testing::TestWithParam<local_case> {};

TEST_P(LocalCaller, IsTheLoopbackNetworkOrAnAddressOfTheMachine) {
    const uint32_t own[] = {address_of("127.0.0.1"), address_of("198.18.0.1"),
                            address_of("10.1.2.3")};
    EXPECT_EQ(is_local_caller(caller(GetParam().address), own), GetParam().local);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalCaller,
    ::testing::Values(local_case{"Loopback", "127.0.0.1", true},
                      local_case{"AnywhereOnTheLoopbackNetwork", "127.200.3.4", true},
                      local_case{"OwnAddress", "198.18.0.1", true},
                      local_case{"AnotherOwnAddress", "10.1.2.3", true},
                      local_case{"NeighbourOnTheSameNetwork", "198.18.0.2", false},
                      local_case{"OtherNetwork", "192.0.2.7", false},
                      local_case{"JustBelowLoopback", "126.255.255.255", false},
                      local_case{"JustAboveLoopback", "128.0.0.1", false},
                      local_case{"Unspecified", "0.0.0.0", false},
                      local_case{"Broadcast", "255.255.255.255", false}),
    [](const auto &info) { return std::string(info.param.name); });

// With an empty list, loopback must still be accepted without being listed. A plain TEST can share
// the name LocalCaller with the fixture because the parameterised tests run under the suite name
// Cases/LocalCaller.
TEST(LocalCaller, NoOwnAddressesLeavesOnlyLoopback) {
    EXPECT_TRUE(is_local_caller(caller("127.0.0.1"), {}));
    EXPECT_FALSE(is_local_caller(caller("198.18.0.1"), {}));
}

TEST(LocalCaller, AnAddressOfAnotherFamilyIsNotLocal) {
    sockaddr_in a = caller("127.0.0.1");
    a.sin_family = AF_UNIX;
    EXPECT_FALSE(is_local_caller(a, {}));
}

// ---- IPv6 callers ----

sockaddr_in6 caller6(const char *address, uint32_t scope = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(1023);
    // The interface is passed as a number because inet_pton does not accept a "%interface" suffix
    // in the text.
    a.sin6_scope_id = scope;
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    return a;
}

struct local6_case {
    const char *name;
    const char *address;
    // Interface index, which matters for link-local addresses: the same fe80:: address may exist
    // on several links. The rows with other kinds of address leave it 0.
    uint32_t scope;
    bool local;
};

void PrintTo(const local6_case &c, std::ostream *os) {
    *os << c.name;
}

class LocalCaller6 : public ::testing::TestWithParam<local6_case> {};

// The machine has ::1, a unique-local address and a link-local one on interface 2.
TEST_P(LocalCaller6, IsLoopbackOrAnAddressOfTheMachineNeverAnIpv4MappedOne) {
    // fe80::1 is an own address on interface 2 only. The same 16 bytes with scope 3 name a host on
    // another link, so the rule has to compare the scope together with the address.
    const sockaddr_in6 own[] = {caller6("::1"), caller6("fd00:c0::1"), caller6("fe80::1", 2)};
    EXPECT_EQ(is_local_caller6(caller6(GetParam().address, GetParam().scope), own),
              GetParam().local);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalCaller6,
    ::testing::Values(local6_case{"Loopback", "::1", 0, true},
                      local6_case{"OwnUniqueLocalAddress", "fd00:c0::1", 0, true},
                      local6_case{"OwnLinkLocalAddressOnItsInterface", "fe80::1", 2, true},
                      local6_case{"OwnLinkLocalAddressOnAnotherInterface", "fe80::1", 3, false},
                      local6_case{"NeighbourOnTheSameNetwork", "fd00:c0::2", 0, false},
                      local6_case{"NeighbourLinkLocal", "fe80::2", 2, false},
                      local6_case{"Ipv4MappedLoopback", "::ffff:127.0.0.1", 0, false},
                      local6_case{"Ipv4CompatibleLoopback", "::127.0.0.1", 0, false},
                      local6_case{"Unspecified", "::", 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LocalCaller6, NoOwnAddressesLeavesOnlyLoopback) {
    EXPECT_TRUE(is_local_caller6(caller6("::1"), {}));
    EXPECT_FALSE(is_local_caller6(caller6("fd00:c0::1"), {}));
    // Only the family is changed and the bytes of ::1 stay, which shows that the address alone
    // does not make a caller local.
    sockaddr_in6 other_family = caller6("::1");
    other_family.sin6_family = AF_INET;
    EXPECT_FALSE(is_local_caller6(other_family, {}));
}

struct bound_case {
    const char *name;
    // Size of the request in bytes, from which the test derives the answer sizes to try.
    std::size_t request;
};

void PrintTo(const bound_case &c, std::ostream *out) {
    *out << c.request << "-byte request";
}

class UdpAnswerBoundOf : public ::testing::TestWithParam<bound_case> {};

// Up to twice the request goes, and not a byte more, whatever the request's size.
TEST_P(UdpAnswerBoundOf, AtMostTwiceTheRequest) {
    // For a request of 40 bytes, answers of 0, 40 and 80 bytes pass and 81 is refused. For an
    // empty request the three accepted sizes are all 0, and an answer of one byte is already too
    // much.
    const std::size_t request = GetParam().request;
    EXPECT_TRUE(udp_answer_allowed(request, 0));
    EXPECT_TRUE(udp_answer_allowed(request, request));
    EXPECT_TRUE(udp_answer_allowed(request, 2 * request));
    EXPECT_FALSE(udp_answer_allowed(request, 2 * request + 1));
}

// The odd size 57 gives a bound of 114, so rounding to an even or four-byte size would show. 70000
// doubles to 140000, which does not fit in 16 bits and would wrap to 8928 if the sizes were
// narrowed.
INSTANTIATE_TEST_SUITE_P(Sizes, UdpAnswerBoundOf,
                         ::testing::Values(bound_case{"Empty", 0}, bound_case{"OneByte", 1},
                                           bound_case{"LeastCall", 40}, bound_case{"DumpCall", 56},
                                           bound_case{"OddSize", 57},
                                           bound_case{"LargestDatagram", 8800},
                                           bound_case{"BeyondSixteenBits", 70000}),
                         [](const auto &info) { return std::string(info.param.name); });

// The 24 bytes are six four-byte units: xid, message type, reply status, verifier flavour,
// verifier length and accept status. A boolean or a port adds one unit, giving 28, well under the
// 80 that a 40-byte call allows.
TEST(UdpAnswerBound, FixedAnswersFitUnderTheLeastCall) {
    // The least call: 24-byte header and two empty null authentications (40 bytes).
    // A boolean or port answer is 28 bytes, an empty one 24.
    opaque_auth null_verifier{AUTH_NULL, nullptr, 0};
    rpc_bool flag = 1;
    uint32_t port = 111;
    EXPECT_EQ(success_reply_size(null_verifier, XDR_FILTER(xdr_bool), &flag), 28u);
    EXPECT_EQ(success_reply_size(null_verifier, XDR_FILTER(xdr_u_long), &port), 28u);
    EXPECT_EQ(success_reply_size(null_verifier, XDR_FILTER(xdr_void), nullptr), 24u);
    EXPECT_TRUE(udp_answer_allowed(40, 28));
}

// The 20 bytes are a four-byte "another entry follows" flag and the four fields of a mapping; the
// last 4 are the flag that ends the list. Five mappings make 24 + 100 + 4 = 128 bytes, over the 80
// allowed for a 40-byte call and also over the 112 for a 56-byte one.
TEST(UdpAnswerBound, AListingGrowsBeyondItWithTheTable) {
    // 56 bytes of DUMP call; each mapping adds 20 bytes to the answer.
    mapping_table table;
    // The program number varies because the table refuses a second mapping of the same triple,
    // which would leave the listing shorter than the sum below expects.
    for (uint32_t program = 1; program <= 5; ++program)
        table.set(pmap{program, 1, kProtocolUdp, 700}, 0);
    table_listing listing(table);
    opaque_auth null_verifier{AUTH_NULL, nullptr, 0};
    std::size_t size = success_reply_size(null_verifier, XDR_FILTER(xdr_pmaplist), listing.head());
    EXPECT_EQ(size, 24u + 5 * 20 + 4);
    EXPECT_FALSE(udp_answer_allowed(40, size));
}

// XDR pads opaque data to a multiple of four, so the 5 body bytes take 8 and the reply is 24 + 8 =
// 32 bytes. Adding the bare length would give 29 and understate the answer.
TEST(UdpAnswerBound, TheVerifierBodyCountsRoundedUpToUnits) {
    char body[5] = {};
    opaque_auth verifier{AUTH_SHORT, body, 5};
    EXPECT_EQ(success_reply_size(verifier, XDR_FILTER(xdr_void), nullptr), 32u);
}

TEST(EncodedSize, CountsWithoutWritingAndIsZeroWhenTheFilterFails) {
    char *text = const_cast<char *>("hello");
    // Four bytes of length, five of text and three of padding make 12.
    EXPECT_EQ(encoded_size(XDR_FILTER(xdr_wrapstring), &text), 12u);
    // The filter takes a pointer to the head pointer, so an empty list is a null head and not a
    // null argument. It still encodes as one unit, the flag saying that no entry follows.
    pmaplist *empty = nullptr;
    EXPECT_EQ(encoded_size(XDR_FILTER(xdr_pmaplist), &empty), 4u);
    char *too_long = const_cast<char *>("this is longer than five");
    // The text has 24 characters against a limit of 5, so xdr_string fails. The lambda captures
    // nothing and can therefore become the plain function pointer declared next.
    auto five = [](xdr_stream *s, char **p) -> rpc_bool { return xdr_string(s, p, 5); };
    rpc_bool (*filter)(xdr_stream *, char **) = five;
    EXPECT_EQ(encoded_size(XDR_FILTER(filter), &too_long), 0u);
}

struct scan_case {
    const char *name;
    const char *hex;
    // The largest record accepted, in bytes, with the fragment headers counted in: the row
    // ExactlyTheLimit has 4 + 4 bytes and a limit of 8.
    std::size_t limit;
    record_state state;
    std::size_t length;
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const scan_case &c, std::ostream *os) {
    *os << c.name;
}

class ScanRecord : public ::testing::TestWithParam<scan_case> {};

TEST_P(ScanRecord, FindsTheEndOfTheFirstWholeRecord) {
    corvus::test::Bytes bytes = corvus::test::hex(GetParam().hex);
    record_scan scan = scan_record(bytes.data(), bytes.size(), GetParam().limit);
    EXPECT_EQ(scan.state, GetParam().state);
    // The length is compared for complete records only; the 0 in the other rows is not checked.
    if (scan.state == record_state::complete) {
        EXPECT_EQ(scan.length, GetParam().length);
    }
}

// The top bit of a four-byte header marks the last fragment and the other 31 bits give its length,
// so "80 00 00 04" ends a record of 4 + 4 = 8 bytes. "80 00 00 05" announces 9 bytes against a
// limit of 8 and is refused from the header alone, before its data arrive. Three empty fragments
// take 12 bytes of headers, so the limit also stops a sender who never marks a last one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanRecord,
    ::testing::Values(
        scan_case{"Nothing", "", 100, record_state::incomplete, 0},
        scan_case{"HalfAHeader", "80 00", 100, record_state::incomplete, 0},
        scan_case{"HeaderWithoutItsBytes", "80 00 00 08 00 00 00 01", 100, record_state::incomplete,
                  0},
        scan_case{"OneFragment", "80 00 00 04 00 00 00 01", 100, record_state::complete, 8},
        scan_case{"OneFragmentAndTheStartOfTheNext", "80 00 00 04 00 00 00 01 80 00", 100,
                  record_state::complete, 8},
        scan_case{"TwoFragments", "00 00 00 04 00 00 00 01 80 00 00 04 00 00 00 02", 100,
                  record_state::complete, 16},
        scan_case{"FirstOfTwoFragmentsOnly", "00 00 00 04 00 00 00 01", 100,
                  record_state::incomplete, 0},
        scan_case{"EmptyLastFragment", "80 00 00 00", 100, record_state::complete, 4},
        scan_case{"EmptyFragmentsThenTheLast", "00 00 00 00 00 00 00 00 80 00 00 00", 100,
                  record_state::complete, 12},
        scan_case{"ExactlyTheLimit", "80 00 00 04 00 00 00 01", 8, record_state::complete, 8},
        scan_case{"HeaderSaysMoreThanTheLimit", "80 00 00 05", 8, record_state::too_large, 0},
        scan_case{"HugeFragmentLength", "7F FF FF FF", 16384, record_state::too_large, 0},
        scan_case{"EndlessEmptyFragments", "00 00 00 00 00 00 00 00 00 00 00 00", 8,
                  record_state::too_large, 0}),
    [](const auto &info) { return std::string(info.param.name); });

struct xid_case {
    const char *name;
    const char *hex; // a whole record
    // The value in host order: the message bytes 12 34 56 78 are read most significant first as
    // 0x12345678. 0 is expected when the message is too short to hold an xid.
    uint32_t xid;
};

void PrintTo(const xid_case &c, std::ostream *os) {
    *os << c.name;
}

class RecordXid : public ::testing::TestWithParam<xid_case> {};

// The forwarder answers a CALLIT that came over TCP with the call's xid, which the
// daemon reads from the record itself.
TEST_P(RecordXid, IsTheFirstUnitOfTheMessageAcrossFragments) {
    corvus::test::Bytes bytes = corvus::test::hex(GetParam().hex);
    EXPECT_EQ(record_xid(bytes.data(), bytes.size()), GetParam().xid);
}

// In the split row the first fragment holds only the byte 12; the next header must be skipped
// before 34 56 78 complete the unit. In the last row the final fragment has two bytes, and what
// follows belongs to no part of this message, so it must not be used to fill the xid.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordXid,
    ::testing::Values(xid_case{"OneFragment", "80 00 00 08 12 34 56 78 00 00 00 00", 0x12345678u},
                      xid_case{"SplitOverTwoFragments",
                               "00 00 00 01 12 80 00 00 07 34 56 78 00 00 00 00", 0x12345678u},
                      xid_case{"AfterEmptyFragments",
                               "00 00 00 00 00 00 00 00 80 00 00 04 ca fe ba be", 0xcafebabeu},
                      xid_case{"MessageShorterThanAUnit", "80 00 00 03 12 34 56", 0},
                      xid_case{"EmptyRecord", "80 00 00 00", 0},
                      xid_case{"LastFragmentEndsTheMessage", "80 00 00 02 12 34 00 00 00 02 56 78",
                               0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace portmapper
