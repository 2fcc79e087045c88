// Universal addresses (RFC 1833 section 2, RFC 5665) of IPv4 and IPv6 socket addresses,
// both ways, with the texts that are not one refused, and the netids of the internet
// transports.
#include <corvus/rpcb.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

// The cases build socket addresses from presentation text, run them through the corvus conversion
// functions and compare the results with fixed text or bytes. An Address feeds both directions: it
// is the input of rpcb_taddr2uaddr, through universal(), and the expected output of
// rpcb_uaddr2taddr. Each case table is a struct with a PrintTo, a parameterised fixture and one
// test body, while plain tests cover buffer limits, the round trip and unknown transports. A port
// is written as two decimal bytes after the address, high byte first, so 2049 = 8 * 256 + 1 ends a
// text in ".8.1". Sockets are built from zeroed memory because whole structures are compared with
// memcmp.
sockaddr_in v4(const char *text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
    return a;
}

// The zeroed structure leaves the flow information at 0, and the scope is 0 unless the caller
// gives one. As in v4(), a text that inet_pton rejects is reported through EXPECT_EQ, since the
// ASSERT macros return without a value and cannot be used in a function that returns one.
sockaddr_in6 v6(const char *text, uint16_t port, uint32_t scope = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    return a;
}

// The socket address of a case, of either family.
struct Address {
    int family; // AF_INET or AF_INET6
    const char *text;
    uint16_t port;
    // Left out of most cases. The scope is handed on for AF_INET6 only; the AF_INET branch of
    // storage() does not use it.
    uint32_t scope = 0;

    // Builds the address in storage large enough for either family. The bytes after the copied
    // structure stay zero, and length() tells how many of them count.
    sockaddr_storage storage() const {
        sockaddr_storage s{};
        if (family == AF_INET) {
            sockaddr_in a = v4(text, port);
            std::memcpy(&s, &a, sizeof a);
        } else {
            sockaddr_in6 a = v6(text, port, scope);
            std::memcpy(&s, &a, sizeof a);
        }
        return s;
    }
    // The size of the family's own structure, not of sockaddr_storage. It is both the length given
    // to the writer and the length expected back from the reader.
    uint16_t length() const {
        return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    }
};

// Turns a refusal into the word "refused", which is no universal address, so a comparison with the
// expected text fails with a readable message instead of reading an unfilled buffer.
std::string universal(const Address &address) {
    sockaddr_storage s = address.storage();
    char text[RPCB_INET_UADDR_SIZE];
    if (!rpcb_taddr2uaddr(reinterpret_cast<sockaddr *>(&s), address.length(), text, sizeof text))
        return "refused";
    return text;
}

// ---- Socket address to universal address ----------------------------------------------

struct Written {
    const char *name;
    Address address;
    const char *uaddr;
};

// GoogleTest finds this overload through the namespace of the type and prints the case name in
// failure messages. Without it the parameter would be shown as raw bytes.
void PrintTo(const Written &c, std::ostream *out) {
    *out << c.name;
}

class UniversalAddressWritten : public ::testing::TestWithParam<Written> {};

// The left side is a std::string, so the comparison is by content and not by pointer, and it is
// exact: letter case, the choice of shortened run and the port digits all count.
TEST_P(UniversalAddressWritten, IsTheRfcText) {
    EXPECT_EQ(universal(GetParam().address), GetParam().uaddr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UniversalAddressWritten,
    ::testing::Values(
        Written{"Ipv4Loopback", {AF_INET, "127.0.0.1", 2049}, "127.0.0.1.8.1"},
        Written{"Ipv4AllZero", {AF_INET, "0.0.0.0", 0}, "0.0.0.0.0.0"},
        Written{"Ipv4AllOnes", {AF_INET, "255.255.255.255", 65535}, "255.255.255.255.255.255"},
        Written{"Ipv4PortMapper", {AF_INET, "198.18.0.1", 111}, "198.18.0.1.0.111"},
        Written{"Ipv6Loopback", {AF_INET6, "::1", 2049}, "::1.8.1"},
        Written{"Ipv6Unspecified", {AF_INET6, "::", 111}, "::.0.111"},
        // RFC 5952 4.2.3: of two equal runs of zero groups the first is shortened.
        Written{"Ipv6FirstOfEqualZeroRuns",
                {AF_INET6, "2001:db8:0:0:1:0:0:1", 1},
                "2001:db8::1:0:0:1.0.1"},
        Written{"Ipv6LongestZeroRun", {AF_INET6, "2001:0:0:1:0:0:0:1", 1}, "2001:0:0:1::1.0.1"},
        // RFC 5952 4.2.2: one zero group is not shortened.
        Written{"Ipv6SingleZeroGroupKept",
                {AF_INET6, "2001:db8:0:1:1:1:1:1", 1},
                "2001:db8:0:1:1:1:1:1.0.1"},
        Written{"Ipv6LowerCaseWithoutLeadingZeros",
                {AF_INET6, "2001:0DB8:00AB::00C1", 1},
                "2001:db8:ab::c1.0.1"},
        Written{"Ipv6TrailingZeroRun", {AF_INET6, "fd00:1::", 1}, "fd00:1::.0.1"},
        Written{"Ipv6AllGroupsFull",
                {AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
                "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff.255.255"},
        // RFC 5952 5: an IPv4-mapped address ends in the dotted form.
        Written{"Ipv6MappedIpv4", {AF_INET6, "::ffff:192.0.2.1", 80}, "::ffff:192.0.2.1.0.80"},
        Written{"Ipv6CompatibleIpv4InHex", {AF_INET6, "::192.0.2.1", 80}, "::c000:201.0.80"},
        Written{"Ipv6ScopeIsNotWritten", {AF_INET6, "fe80::1", 2049, 2}, "fe80::1.8.1"}),
    [](const auto &info) { return std::string(info.param.name); });

// The same buffer goes through four refused calls and is checked once after them, so a refusal
// that wrote anything visible into it would show. The successful call comes last because it
// overwrites the marker text.
TEST(UniversalAddressWriting, RefusesOtherFamiliesShortLengthsAndSmallBuffers) {
    char text[RPCB_INET_UADDR_SIZE] = "untouched";
    // The full storage length is passed with this address, so the length cannot be the reason for
    // the refusal; only the family can.
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    EXPECT_FALSE(
        rpcb_taddr2uaddr(reinterpret_cast<sockaddr *>(&other), sizeof other, text, sizeof text));
    sockaddr_in a4 = v4("127.0.0.1", 2049);
    // One byte less than the 16 of a sockaddr_in. The call for IPv6 below does the same with 27
    // against the 28 of a sockaddr_in6.
    EXPECT_FALSE(rpcb_taddr2uaddr(reinterpret_cast<sockaddr *>(&a4), 15, text, sizeof text));
    sockaddr_in6 a6 = v6("::1", 2049);
    EXPECT_FALSE(rpcb_taddr2uaddr(reinterpret_cast<sockaddr *>(&a6), 27, text, sizeof text));
    // "::1.8.1" and its zero need 8 bytes.
    EXPECT_FALSE(rpcb_taddr2uaddr(reinterpret_cast<sockaddr *>(&a6), sizeof a6, text, 7));
    EXPECT_STREQ(text, "untouched");
    // The exact fit must succeed: seven characters and the terminating zero. Together with the
    // refusal at 7 this pins the limit from both sides.
    EXPECT_TRUE(rpcb_taddr2uaddr(reinterpret_cast<sockaddr *>(&a6), sizeof a6, text, 8));
    EXPECT_STREQ(text, "::1.8.1");
}

// ---- Universal address to socket address ----------------------------------------------

struct Read {
    const char *name;
    const char *uaddr;
    // AF_INET or AF_INET6 demands that family; AF_UNSPEC lets the text decide, and the family
    // found is then the one in the expected address.
    int family_asked;
    Address expected;
};

void PrintTo(const Read &c, std::ostream *out) {
    *out << c.name;
}

class UniversalAddressRead : public ::testing::TestWithParam<Read> {};

TEST_P(UniversalAddressRead, GivesTheSocketAddress) {
    const Read &c = GetParam();
    sockaddr_storage got;
    // Filling with a non-zero byte makes the later memcmp prove that the reader sets every byte of
    // the structure, including the padding of sockaddr_in and the flow information and scope of
    // sockaddr_in6, which must come out as zero.
    std::memset(&got, 0xEE, sizeof got);
    // The length works both ways: it goes in as the room available and comes back as the size of
    // the address written.
    uint16_t length = sizeof got;
    ASSERT_TRUE(rpcb_uaddr2taddr(c.uaddr, static_cast<int16_t>(c.family_asked),
                                 reinterpret_cast<sockaddr *>(&got), &length));
    sockaddr_storage expected = c.expected.storage();
    // This has to hold before the bytes are compared, because the returned length bounds the
    // memcmp. An ASSERT stops the test here if it differs.
    ASSERT_EQ(length, c.expected.length());
    EXPECT_EQ(std::memcmp(&got, &expected, length), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UniversalAddressRead,
    ::testing::Values(
        Read{"Ipv4", "127.0.0.1.8.1", AF_INET, {AF_INET, "127.0.0.1", 2049}},
        Read{"Ipv4ByItsText", "127.0.0.1.8.1", AF_UNSPEC, {AF_INET, "127.0.0.1", 2049}},
        Read{"Ipv4Zeros", "0.0.0.0.0.0", AF_INET, {AF_INET, "0.0.0.0", 0}},
        Read{
            "Ipv4Highest", "255.255.255.255.255.255", AF_INET, {AF_INET, "255.255.255.255", 65535}},
        Read{"Ipv6Loopback", "::1.8.1", AF_INET6, {AF_INET6, "::1", 2049}},
        Read{"Ipv6ByItsText", "::1.8.1", AF_UNSPEC, {AF_INET6, "::1", 2049}},
        Read{"Ipv6Unspecified", "::.0.111", AF_INET6, {AF_INET6, "::", 111}},
        Read{"Ipv6UpperCaseHex", "2001:DB8::C1.0.80", AF_INET6, {AF_INET6, "2001:db8::c1", 80}},
        Read{"Ipv6GroupsWithLeadingZeros",
             "2001:0db8:0000:0000:0000:0000:0000:0001.0.1",
             AF_INET6,
             {AF_INET6, "2001:db8::1", 1}},
        Read{"Ipv6AllEightGroups",
             "1:2:3:4:5:6:7:8.0.1",
             AF_INET6,
             {AF_INET6, "1:2:3:4:5:6:7:8", 1}},
        Read{"Ipv6GapAtTheEnd", "1::.0.1", AF_INET6, {AF_INET6, "1::", 1}},
        Read{"Ipv6GapForOneGroup",
             "1:2:3:4:5:6:7::.0.1",
             AF_INET6,
             {AF_INET6, "1:2:3:4:5:6:7:0", 1}},
        Read{"Ipv6MappedIpv4",
             "::ffff:192.0.2.1.0.80",
             AF_INET6,
             {AF_INET6, "::ffff:192.0.2.1", 80}},
        Read{"Ipv6CompatibleIpv4", "::192.0.2.1.0.80", AF_UNSPEC, {AF_INET6, "::192.0.2.1", 80}},
        Read{"Ipv6SixGroupsThenIpv4",
             "1:2:3:4:5:6:1.2.3.4.0.1",
             AF_INET6,
             {AF_INET6, "1:2:3:4:5:6:102:304", 1}},
        Read{"LongestText",
             "0000:0000:0000:0000:0000:ffff:255.255.255.255.255.255",
             AF_INET6,
             {AF_INET6, "::ffff:255.255.255.255", 65535}}),
    [](const auto &info) { return std::string(info.param.name); });

struct Refused {
    const char *name;
    const char *uaddr;
    int family_asked;
};

void PrintTo(const Refused &c, std::ostream *out) {
    *out << c.name;
}

class UniversalAddressRefused : public ::testing::TestWithParam<Refused> {};

// Besides returning false, a refusal must leave the caller's length at the full storage size and
// the first byte of the address at its 0xEE fill.
TEST_P(UniversalAddressRefused, LeavesTheAddressAlone) {
    const Refused &c = GetParam();
    sockaddr_storage got;
    std::memset(&got, 0xEE, sizeof got);
    uint16_t length = sizeof got;
    EXPECT_FALSE(rpcb_uaddr2taddr(c.uaddr, static_cast<int16_t>(c.family_asked),
                                  reinterpret_cast<sockaddr *>(&got), &length));
    EXPECT_EQ(length, sizeof got);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&got)[0], 0xEE);
}

// A case keeps only the pointer from c_str(), so the string must live as long as the tests do; a
// temporary would leave the pointer dangling. It has 304 characters, far more than the longest
// valid text.
const std::string kOverlong = std::string(300, '1') + ".0.1";

// Most cases break one rule of an otherwise valid text. Because the port takes the last two parts,
// "::ffff:1.2.3.0.1" leaves only 1.2.3 as the embedded address. An embedded IPv4 address counts as
// two groups, so seven groups before it make nine. Eight written groups leave nothing for a gap to
// stand for. The text one longer than the longest is that same text with a blank added, 54
// characters in all.
INSTANTIATE_TEST_SUITE_P(
    Cases, UniversalAddressRefused,
    ::testing::Values(
        Refused{"Empty", "", AF_UNSPEC}, Refused{"AddressOnly", "127.0.0.1", AF_INET},
        Refused{"OnePortPart", "127.0.0.1.8", AF_INET},
        Refused{"ExtraPart", "127.0.0.1.8.1.2", AF_INET},
        Refused{"EmptyPart", "127..0.1.8.1", AF_INET},
        Refused{"LeadingDot", ".127.0.0.1.8.1", AF_INET},
        Refused{"TrailingDot", "127.0.0.1.8.1.", AF_INET},
        Refused{"AddressPartOutOfRange", "256.0.0.1.8.1", AF_INET},
        Refused{"PortPartOutOfRange", "127.0.0.1.256.1", AF_INET},
        Refused{"FourDigitPart", "127.0.0.1.0.1111", AF_INET},
        Refused{"LeadingZeroInAddress", "127.0.0.01.8.1", AF_INET},
        Refused{"LeadingZeroInPort", "127.0.0.1.08.1", AF_INET},
        Refused{"Sign", "127.0.0.1.+8.1", AF_INET}, Refused{"Minus", "127.0.0.1.-8.1", AF_INET},
        Refused{"BlankBefore", " 127.0.0.1.8.1", AF_INET},
        Refused{"BlankAfter", "127.0.0.1.8.1 ", AF_INET},
        Refused{"HexadecimalIpv4", "0x7f.0.0.1.8.1", AF_INET},
        Refused{"Ipv6TextAskedAsIpv4", "::1.8.1", AF_INET},
        Refused{"Ipv4TextAskedAsIpv6", "127.0.0.1.8.1", AF_INET6},
        Refused{"OtherFamily", "127.0.0.1.8.1", AF_UNIX},
        Refused{"Ipv6WithoutPort", "::1", AF_INET6}, Refused{"Ipv6OnePortPart", "::1.8", AF_INET6},
        Refused{"Ipv6ScopeName", "fe80::1%eth0.8.1", AF_INET6},
        Refused{"Ipv6ScopeNumber", "fe80::1%2.8.1", AF_UNSPEC},
        Refused{"Ipv6TwoGaps", "1::2::3.0.1", AF_INET6},
        Refused{"Ipv6TripleColon", ":::1.0.1", AF_INET6},
        Refused{"Ipv6NineGroups", "1:2:3:4:5:6:7:8:9.0.1", AF_INET6},
        Refused{"Ipv6SevenGroupsWithoutGap", "1:2:3:4:5:6:7.0.1", AF_INET6},
        Refused{"Ipv6GapWithEightGroups", "1:2:3:4::5:6:7:8.0.1", AF_INET6},
        Refused{"Ipv6FiveDigitGroup", "12345::1.0.1", AF_INET6},
        Refused{"Ipv6NotHexadecimal", "fe8g::1.0.1", AF_INET6},
        Refused{"Ipv6SingleLeadingColon", ":1::2.0.1", AF_INET6},
        Refused{"Ipv6SingleTrailingColon", "1::2:.0.1", AF_INET6},
        Refused{"Ipv6EmbeddedIpv4NotLast", "::1.2.3.4:5.0.1", AF_INET6},
        Refused{"Ipv6EmbeddedIpv4LeadingZero", "::ffff:1.2.3.04.0.1", AF_INET6},
        Refused{"Ipv6EmbeddedIpv4ShortOfParts", "::ffff:1.2.3.0.1", AF_INET6},
        Refused{"Ipv6EmbeddedIpv4TooManyGroups", "1:2:3:4:5:6:7:1.2.3.4.0.1", AF_INET6},
        Refused{"Ipv6Bracketed", "[::1].8.1", AF_INET6},
        Refused{"OneLongerThanTheLongest", "0000:0000:0000:0000:0000:ffff:255.255.255.255.255.255 ",
                AF_INET6},
        Refused{"Overlong", kOverlong.c_str(), AF_INET}),
    [](const auto &info) { return std::string(info.param.name); });

// The room needed depends on the family of the address read: one byte short is refused for each
// family, and exactly a sockaddr_in is enough for an IPv4 text. The length is set again before
// each call because it is an in and out argument.
TEST(UniversalAddressReading, RefusesWhenTheRoomIsTooSmall) {
    sockaddr_storage got{};
    uint16_t length = sizeof(sockaddr_in) - 1;
    EXPECT_FALSE(
        rpcb_uaddr2taddr("127.0.0.1.8.1", AF_INET, reinterpret_cast<sockaddr *>(&got), &length));
    length = sizeof(sockaddr_in6) - 1;
    EXPECT_FALSE(
        rpcb_uaddr2taddr("::1.8.1", AF_INET6, reinterpret_cast<sockaddr *>(&got), &length));
    length = sizeof(sockaddr_in);
    EXPECT_TRUE(
        rpcb_uaddr2taddr("127.0.0.1.8.1", AF_INET, reinterpret_cast<sockaddr *>(&got), &length));
}

// Every address written reads back as the same socket address.
TEST(UniversalAddressReading, WhatIsWrittenReadsBack) {
    // The scopes stay 0 because the text does not carry one, so an address with another scope
    // could not compare equal after reading. Port 40000 uses both bytes: 156 * 256 + 64 gives
    // "10.1.2.3.156.64".
    const Address addresses[] = {
        {AF_INET, "10.1.2.3", 40000},     {AF_INET6, "::", 0},
        {AF_INET6, "fd00::2", 111},       {AF_INET6, "2001:db8:0:0:1:0:0:1", 2049},
        {AF_INET6, "::ffff:10.0.0.1", 7}, {AF_INET6, "1:2:3:4:5:6:7:8", 65535},
    };
    for (const Address &address : addresses) {
        std::string text = universal(address);
        sockaddr_storage back{};
        uint16_t length = sizeof back;
        // AF_UNSPEC makes the reader find the family from the text alone. If writing failed, the
        // text is "refused" and this assertion reports it, ending the loop at that address.
        ASSERT_TRUE(
            rpcb_uaddr2taddr(text.c_str(), AF_UNSPEC, reinterpret_cast<sockaddr *>(&back), &length))
            << text;
        sockaddr_storage original = address.storage();
        EXPECT_EQ(length, address.length()) << text;
        EXPECT_EQ(std::memcmp(&back, &original, length), 0) << text;
    }
}

// ---- Netids ---------------------------------------------------------------------------

struct Netid {
    // The key of the lookup by name. The address family and protocol below form the key of the
    // lookup the other way.
    const char *netid;
    int family, socket_type, protocol;
    uint32_t semantics;
    const char *protofmly, *proto;
};

void PrintTo(const Netid &c, std::ostream *out) {
    *out << c.netid;
}

class NetidTransport : public ::testing::TestWithParam<Netid> {};

// Looks the transport up by name, checks its fields, then looks it up again by family and
// protocol.
TEST_P(NetidTransport, NamesItsSocketAndEntryFieldsBothWays) {
    const Netid &c = GetParam();
    const rpcb_transport *t = rpcb_transport_of_netid(c.netid);
    // An ASSERT, since the lines after it dereference the pointer.
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->netid, c.netid);
    EXPECT_EQ(t->family, c.family);
    EXPECT_EQ(t->socket_type, c.socket_type);
    EXPECT_EQ(t->protocol, c.protocol);
    EXPECT_EQ(t->semantics, c.semantics);
    EXPECT_STREQ(t->protofmly, c.protofmly);
    EXPECT_STREQ(t->proto, c.proto);
    // Compares pointers, not contents: both lookups must lead to the same entry, so a second table
    // with equal values would not pass.
    EXPECT_EQ(rpcb_transport_of(static_cast<int16_t>(c.family), static_cast<int16_t>(c.protocol)),
              t);
}

// The IPv6 rows differ from the IPv4 ones in netid, family and protofmly only. Their proto has no
// 6, so "udp6" goes with "inet6" and "udp".
INSTANTIATE_TEST_SUITE_P(
    Internet, NetidTransport,
    ::testing::Values(
        Netid{"udp", AF_INET, SOCK_DGRAM, IPPROTO_UDP, RPCB_NC_TPI_CLTS, "inet", "udp"},
        Netid{"tcp", AF_INET, SOCK_STREAM, IPPROTO_TCP, RPCB_NC_TPI_COTS_ORD, "inet", "tcp"},
        Netid{"udp6", AF_INET6, SOCK_DGRAM, IPPROTO_UDP, RPCB_NC_TPI_CLTS, "inet6", "udp"},
        Netid{"tcp6", AF_INET6, SOCK_STREAM, IPPROTO_TCP, RPCB_NC_TPI_COTS_ORD, "inet6", "tcp"}),
    [](const auto &info) { return std::string(info.param.netid); });

TEST(NetidTransport, OtherNamesAndPairsHaveNone) {
    // Names match exactly: other letter case, a trailing blank or an added digit finds nothing.
    // The quotes in the message make an empty name or a blank visible.
    for (const char *netid : {"", "UDP", "udp4", "tcp6 ", "local", "rdma"})
        EXPECT_EQ(rpcb_transport_of_netid(netid), nullptr) << '"' << netid << '"';
    // A null name is a permitted argument and gives no transport, just as an unknown name does.
    EXPECT_EQ(rpcb_transport_of_netid(nullptr), nullptr);
    // A known family with another protocol finds nothing, and neither does a known protocol with
    // another family, so both halves of the pair must match.
    EXPECT_EQ(rpcb_transport_of(AF_INET, IPPROTO_ICMP), nullptr);
    EXPECT_EQ(rpcb_transport_of(AF_UNIX, IPPROTO_TCP), nullptr);
}

} // namespace
