// Port-mapper version 3 and 4 records (RFC 1833) against encodings built by hand from the
// RFC's XDR: bindings and their list, indirect-call arguments and answers, transport
// addresses, address entries and the statistics.
#include <corvus/rpcb.h>

#include "lib/rpcb/rpcb_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/small_stack.h"
#include "tests/support/test_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

// What an encoder wrote, as XDR units, or "refused" when it failed.
std::string encoded(const std::function<rpc_bool(xdr_stream *)> &encode, uint16_t size = 1024) {
    // The size is the room the encoder gets, so running out of it also reads as "refused". Keep it
    // above the longest encoding a test expects to succeed.
    MemoryOutput out(size);
    if (!encode(&out.stream))
        return "refused";
    // Only the bytes up to the stream's position count as written. The rest of the buffer is left
    // out of the text.
    return to_hex_units(out.bytes.data(), out.stream.ops->get_position(&out.stream));
}

// "abc" -> its XDR string: length unit, bytes, zero padding (as hexadecimal text).
std::string xdr_text(const std::string &text) {
    // The length unit counts the characters without the padding: 3 for "abc", though four bytes
    // follow it.
    std::string bytes = unit_hex(static_cast<uint32_t>(text.size()));
    // The character is unsigned so that a byte of 0x80 or more prints as two digits. A signed one
    // would widen to ffffff80 and be cut to "ff".
    for (unsigned char c : text) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        bytes += pair;
    }
    // Padding fills the last unit: 3 characters take 1 zero byte and 13 take 3. The outer modulo
    // turns the 4 that a length of 4 or 8 would give into 0.
    for (size_t pad = (4 - text.size() % 4) % 4; pad > 0; --pad)
        bytes += "00";
    return bytes;
}

// The records hold char *, which a literal does not convert to. Use this only in records that are
// encoded: a literal must be neither written to nor handed to xdr_free.
char *text(const char *s) {
    return const_cast<char *>(s);
}

// ---- Bindings -------------------------------------------------------------------

// RFC 1833 rpcb: prog, vers, then netid, universal address and owner as strings.
const char *const kTcp6BindingHex = "000186a3 00000003 "
                                    "00000004 74637036 "                   // "tcp6"
                                    "00000007 3a3a312e 382e3100 "          // "::1.8.1"
                                    "00000009 73757065 72757365 72000000"; // "superuser"

// The strings are literals, so the returned copy stays valid for as long as a test needs it.
// 100003 is 0x000186a3, the first unit of the hand-built encoding.
rpcb tcp6_binding() {
    return {100003, 3, text("tcp6"), text("::1.8.1"), text("superuser")};
}

TEST(RpcbBinding, EncodesProgramVersionAndThreeStrings) {
    rpcb binding = tcp6_binding();
    EXPECT_EQ(encoded([&](xdr_stream *s) { return xdr_rpcb(s, &binding); }),
              hex_units(kTcp6BindingHex));
}

TEST(RpcbBinding, EmptyStringsAreOneZeroUnitEach) {
    // A version-3 GETADDR's argument: no address, no owner.
    rpcb binding = {100000, 4, text("udp"), text(""), text("")};
    // An empty string has neither bytes nor padding, so the address and the owner end the record
    // as two bare zero lengths. "udp" before them takes its length and one unit, 75647000, with
    // one byte of padding.
    EXPECT_EQ(encoded([&](xdr_stream *s) { return xdr_rpcb(s, &binding); }),
              hex_units("000186a0 00000004 00000003 75647000 00000000 00000000"));
}

TEST(RpcbBinding, DecodeAllocatesTheStringsAndFreeReleasesThem) {
    // The platform double has to be in place before anything is decoded, because its count of live
    // allocations is what shows that every string was released.
    FakePlatform fake;
    HexInput in(kTcp6BindingHex);
    // The strings start out null, which makes the decoder allocate them. A pointer left
    // uninitialised would be taken for a buffer of the caller's and written through.
    rpcb binding{};
    ASSERT_TRUE(xdr_rpcb(&in.stream, &binding));
    EXPECT_EQ(binding.r_prog, 100003u);
    EXPECT_EQ(binding.r_vers, 3u);
    EXPECT_STREQ(binding.r_netid, "tcp6");
    EXPECT_STREQ(binding.r_addr, "::1.8.1");
    EXPECT_STREQ(binding.r_owner, "superuser");
    EXPECT_EQ(fake.live_allocations(), 3);
    xdr_free(XDR_FILTER(xdr_rpcb), &binding);
    // The free also clears the pointers, so the record can be decoded into again, or freed twice,
    // without touching released memory.
    EXPECT_EQ(binding.r_netid, nullptr);
    EXPECT_EQ(binding.r_addr, nullptr);
    EXPECT_EQ(binding.r_owner, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// Null is not the same as empty: text("") encodes as a zero length, while a null address fails the
// whole binding, even with valid strings on both sides of it.
TEST(RpcbBinding, NullStringIsRefusedWhenEncoding) {
    rpcb binding = {100003, 3, text("udp"), nullptr, text("")};
    EXPECT_EQ(encoded([&](xdr_stream *s) { return xdr_rpcb(s, &binding); }), "refused");
}

// Each string field has its bound: the longest is taken, one more character is refused,
// encoding and decoding.
struct StringBound {
    const char *name;
    // This indexes the fields array in hex_with and the pointer array in encodes, so both must
    // list the strings in the same order.
    int field; // 0 netid, 1 addr, 2 owner
    uint16_t maximum;
};

void PrintTo(const StringBound &bound, std::ostream *out) {
    *out << bound.name;
}

// Encoding and decoding are tried separately, and the input for the decoder is built by hand in
// hex_with. A bound missing from one direction therefore cannot be hidden by the other.
class RpcbStringBound : public ::testing::TestWithParam<StringBound> {
  protected:
    // A binding whose chosen field holds length characters.
    std::string hex_with(size_t length) const {
        std::string long_text(length, 'x');
        std::string fields[3] = {"udp", "0.0.0.0.0.111", "owner"};
        // The other two fields keep short valid texts, so a refusal can only come from the field
        // under test.
        fields[GetParam().field] = long_text;
        return "00000001 00000002 " + xdr_text(fields[0]) + xdr_text(fields[1]) +
               xdr_text(fields[2]);
    }
    bool encodes(size_t length) const {
        // The binding only points into this string, so it has to live until the encoder has run.
        std::string long_text(length, 'x');
        rpcb binding = {1, 2, text("udp"), text("0.0.0.0.0.111"), text("owner")};
        // Pointers to the record's own members let the index choose which string is replaced,
        // without a branch for each field.
        char **field[3] = {&binding.r_netid, &binding.r_addr, &binding.r_owner};
        *field[GetParam().field] = long_text.data();
        // The larger buffer leaves room for the long string, so that "refused" means the bound was
        // hit and not that the stream was full.
        return encoded([&](xdr_stream *s) { return xdr_rpcb(s, &binding); }, 2048) != "refused";
    }
    bool decodes(size_t length) const {
        FakePlatform fake;
        HexInput in(hex_with(length));
        rpcb binding{};
        bool ok = xdr_rpcb(&in.stream, &binding);
        // This runs after a refusal too: when the owner is too long, the netid and the address
        // before it have already been allocated. It relies on the record having started zeroed,
        // since strings that were not reached are still null.
        xdr_free(XDR_FILTER(xdr_rpcb), &binding);
        EXPECT_EQ(fake.live_allocations(), 0);
        return ok;
    }
};

// Testing both sides of the limit catches a comparison that is off by one: the maximum itself has
// to pass and the maximum plus one has to fail, in both directions.
TEST_P(RpcbStringBound, LongestIsTakenAndOneMoreRefused) {
    EXPECT_TRUE(encodes(GetParam().maximum));
    EXPECT_TRUE(decodes(GetParam().maximum));
    EXPECT_FALSE(encodes(GetParam().maximum + 1u));
    EXPECT_FALSE(decodes(GetParam().maximum + 1u));
}

INSTANTIATE_TEST_SUITE_P(Fields, RpcbStringBound,
                         ::testing::Values(StringBound{"Netid", 0, RPCB_NETID_MAX},
                                           StringBound{"UniversalAddress", 1, RPCB_UADDR_MAX},
                                           StringBound{"Owner", 2, RPCB_OWNER_MAX}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Lists of bindings --------------------------------------------------------------

const char *const kUdpBindingHex =
    "000186a0 00000004 00000003 75647000 "          // "udp"
    "0000000d 302e302e 302e302e 302e3131 31000000 " // "0.0.0.0.0.111"
    "00000009 73757065 72757365 72000000";          // "superuser"

// A unit of 1 announces each element and a unit of 0 ends the list, so the wire carries no count
// in front.
std::string two_binding_list_hex() {
    return std::string("00000001 ") + kTcp6BindingHex + " 00000001 " + kUdpBindingHex + " 00000000";
}

// The walk ends at a null link and gives 0 for a null list. It may be used on a list whose decode
// failed, because such a list must still end in null.
size_t length_of(const rpcblist *list) {
    size_t n = 0;
    for (; list; list = list->rpcb_next)
        ++n;
    return n;
}

TEST(RpcbList, EmptyListIsOneFalseUnit) {
    rpcblist *list = nullptr;
    EXPECT_EQ(encoded([&](xdr_stream *s) { return xdr_rpcblist(s, &list); }), "00000000");
}

TEST(RpcbList, EncodesATrueUnitBeforeEachBindingAndFalseAtTheEnd) {
    // The second element is declared first because the first one points to it. Both live on the
    // stack, so this list must never go to xdr_free.
    rpcblist second = {{100000, 4, text("udp"), text("0.0.0.0.0.111"), text("superuser")}, nullptr};
    rpcblist first = {tcp6_binding(), &second};
    rpcblist *list = &first;
    EXPECT_EQ(encoded([&](xdr_stream *s) { return xdr_rpcblist(s, &list); }),
              hex_units(two_binding_list_hex()));
}

TEST(RpcbList, DecodeBuildsElementsInWireOrderAndFreeReleasesAll) {
    FakePlatform fake;
    HexInput in(two_binding_list_hex());
    rpcblist *list = nullptr;
    ASSERT_TRUE(xdr_rpcblist(&in.stream, &list));
    ASSERT_EQ(length_of(list), 2u);
    EXPECT_STREQ(list->rpcb_map.r_netid, "tcp6");
    EXPECT_STREQ(list->rpcb_next->rpcb_map.r_addr, "0.0.0.0.0.111");
    EXPECT_EQ(list->rpcb_next->rpcb_next, nullptr);
    EXPECT_EQ(fake.live_allocations(), 8); // two elements, three strings each
    // The filter takes the address of the head pointer, which is how the free can set the caller's
    // list to null.
    xdr_free(XDR_FILTER(xdr_rpcblist), &list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(RpcbList, DecodeCutShortKeepsWhatItDecodedForTheFree) {
    FakePlatform fake;
    // The second element's TRUE, then its program number only.
    HexInput in(std::string("00000001 ") + kTcp6BindingHex + " 00000001 000186a0");
    rpcblist *list = nullptr;
    EXPECT_FALSE(xdr_rpcblist(&in.stream, &list));
    // The count is 2 although the second binding broke off after its program number: the element
    // is linked into the list before its fields are complete. That keeps it reachable, so the free
    // below can release it.
    EXPECT_EQ(length_of(list), 2u);
    xdr_free(XDR_FILTER(xdr_rpcblist), &list);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(RpcbList, BoundedDecodeRefusesALongerListAndLeavesNothing) {
    FakePlatform fake;
    HexInput over(two_binding_list_hex());
    rpcblist *list = nullptr;
    EXPECT_FALSE(corvus::xdr_rpcblist_bounded(&over.stream, &list, 1));
    // Unlike the plain decoder after a failure, the bounded one releases the elements it had
    // already taken and resets the head. No xdr_free is needed before the list is used again
    // below.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);

    // A list exactly as long as the bound passes: after the second element the decoder still has
    // to read the closing 0 and must not count it as a third.
    HexInput exact(two_binding_list_hex());
    ASSERT_TRUE(corvus::xdr_rpcblist_bounded(&exact.stream, &list, 2));
    EXPECT_EQ(length_of(list), 2u);
    xdr_free(XDR_FILTER(xdr_rpcblist), &list);
}

// Ten thousand bindings on a 64 KiB stack: the walk is a loop.
TEST(RpcbList, LongListDecodesAndFreesWithoutRecursion) {
    // Each binding is seven units, 28 bytes, so the wire comes to 280004 bytes with the closing
    // unit. On a 64 KiB stack a recursive walk would have about 6 bytes for each element, far less
    // than a call needs.
    constexpr int kCount = 10000;
    std::string wire;
    for (int i = 0; i < kCount; ++i)
        wire += "00000001 000186a0 00000004 00000003 75647000 00000000 00000000 ";
    wire += "00000000";
    std::vector<char> bytes = from_hex(wire);
    // The list exceeds one memory stream: it is read from a file, as from a connection.
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    // Going back to the start lets the decoder read from the first byte, and C requires a
    // repositioning between writing to a stream and reading from it.
    std::rewind(file);
    FakePlatform fake;
    rpcblist *list = nullptr;
    rpc_bool decoded = 0;
    // The stream lives only inside the lambda, while the result and the list are captured by
    // reference and outlive it for the checks below.
    run_on_small_stack([&] {
        xdr_stream in;
        xdrstdio_create(&in, file, XDR_DIR_DECODE);
        decoded = xdr_rpcblist(&in, &list);
    });
    EXPECT_TRUE(decoded);
    EXPECT_EQ(length_of(list), static_cast<size_t>(kCount));
    // The free walks the whole list as well, so it has to hold on the small stack just as the
    // decode does.
    run_on_small_stack([&] { xdr_free(XDR_FILTER(xdr_rpcblist), &list); });
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
    std::fclose(file);
}

// ---- Indirect calls -----------------------------------------------------------------

rpc_bool one_long(xdr_stream *s, int32_t *value) {
    return xdr_long(s, value);
}

TEST(RpcbRemoteCall, ArgumentsWithNoneAreSixteenBytes) {
    // The length starts at a wrong 99 on purpose: the encoder measures the arguments itself,
    // writes 0 and stores it back into the record.
    rpcb_rmtcallargs args = {100003, 3, 0, 99, nullptr, XDR_FILTER(xdr_void)};
    EXPECT_EQ(encoded([&](xdr_stream *s) { return xdr_rpcb_rmtcallargs(s, &args); }),
              hex_units("000186a3 00000003 00000000 00000000"));
    EXPECT_EQ(args.args_len, 0u);
}

TEST(RpcbRemoteCall, ArgumentsCarryTheirLengthBeforeThem) {
    int32_t value = 7;
    rpcb_rmtcallargs args = {100005, 1, 2, 0, &value, XDR_FILTER(one_long)};
    EXPECT_EQ(encoded([&](xdr_stream *s) { return xdr_rpcb_rmtcallargs(s, &args); }),
              hex_units("000186a5 00000001 00000002 00000004 00000007"));
    EXPECT_EQ(args.args_len, 4u);

    int32_t back = 0;
    // The wire does not say what type the arguments have, so the caller supplies both the filter
    // and the place to decode into.
    rpcb_rmtcallargs read = {0, 0, 0, 0, &back, XDR_FILTER(one_long)};
    HexInput in("000186a5 00000001 00000002 00000004 00000007");
    ASSERT_TRUE(xdr_rpcb_rmtcallargs(&in.stream, &read));
    EXPECT_EQ(read.prog, 100005u);
    EXPECT_EQ(read.vers, 1u);
    EXPECT_EQ(read.proc, 2u);
    EXPECT_EQ(read.args_len, 4u);
    EXPECT_EQ(back, 7);
}

TEST(RpcbRemoteCall, ArgumentLengthBeyondSixteenBitsIsRefused) {
    int32_t back = 0;
    rpcb_rmtcallargs read = {0, 0, 0, 0, &back, XDR_FILTER(one_long)};
    // The length 00010004 is 65540. Cut to 16 bits it would be 4, exactly the size of the argument
    // that follows, so the decode fails only if the whole 32-bit value is checked.
    HexInput in("000186a5 00000001 00000002 00010004 00000007");
    EXPECT_FALSE(xdr_rpcb_rmtcallargs(&in.stream, &read));
}

TEST(RpcbRemoteCall, NoFilterIsRefusedAndHasNothingToFree) {
    rpcb_rmtcallargs args = {1, 2, 3, 0, nullptr, nullptr};
    EXPECT_EQ(encoded([&](xdr_stream *s) { return xdr_rpcb_rmtcallargs(s, &args); }), "refused");
    // In the free direction the missing filter is no error, so a record that was never given one
    // can still go through a clean-up.
    xdr_stream s = free_stream();
    EXPECT_TRUE(xdr_rpcb_rmtcallargs(&s, &args));
}

TEST(RpcbRemoteCall, ResultCarriesTheServersAddressThenTheResults) {
    int32_t value = 42;
    rpcb_rmtcallres result = {text("127.0.0.1.8.1"), 0, &value, XDR_FILTER(one_long)};
    const std::string wire = xdr_text("127.0.0.1.8.1") + " 00000004 0000002a";
    // This pins the helper's own output to a literal: length 13 (0d), thirteen characters and
    // three zero bytes. The comparison below then does not rest on xdr_text alone.
    EXPECT_EQ(wire, "0000000d3132372e302e302e312e382e31000000 00000004 0000002a");
    EXPECT_EQ(encoded([&](xdr_stream *s) { return xdr_rpcb_rmtcallres(s, &result); }),
              hex_units(wire));
    EXPECT_EQ(result.results_len, 4u);

    FakePlatform fake;
    int32_t back = 0;
    // The address starts null and is allocated by the decoder, whereas the result goes straight
    // into the caller's variable. The free therefore has only the address to release.
    rpcb_rmtcallres read = {nullptr, 0, &back, XDR_FILTER(one_long)};
    HexInput in(wire);
    ASSERT_TRUE(xdr_rpcb_rmtcallres(&in.stream, &read));
    EXPECT_STREQ(read.addr, "127.0.0.1.8.1");
    EXPECT_EQ(read.results_len, 4u);
    EXPECT_EQ(back, 42);
    xdr_free(XDR_FILTER(xdr_rpcb_rmtcallres), &read);
    EXPECT_EQ(read.addr, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// ---- Transport addresses ------------------------------------------------------------

TEST(RpcbNetbuf, EncodesRoomThenTheAddressBytes) {
    // 127.0.0.1 port 2049 as this host lays out a sockaddr_in: family 2 (two bytes in
    // machine order), port, address, eight zeros.
    char bytes[16] = {2, 0, 8, 1, 127, 0, 0, 1};
    // The bytes 8 and 1 are port 2049 (8 * 256 + 1). The buffer goes out byte for byte, and being
    // 16 bytes long it needs no padding.
    rpcb_netbuf address = {16, 16, bytes};
    const char *wire = "00000010 00000010 02000801 7f000001 00000000 00000000";
    EXPECT_EQ(encoded([&](xdr_stream *s) { return xdr_rpcb_netbuf(s, &address); }),
              hex_units(wire));

    FakePlatform fake;
    rpcb_netbuf back{};
    HexInput in(wire);
    ASSERT_TRUE(xdr_rpcb_netbuf(&in.stream, &back));
    EXPECT_EQ(back.maxlen, 16u);
    // This has to stop the test on failure, because the comparison below reads 16 bytes from the
    // decoded buffer.
    ASSERT_EQ(back.len, 16u);
    EXPECT_EQ(std::memcmp(back.buf, bytes, 16), 0);
    xdr_free(XDR_FILTER(xdr_rpcb_netbuf), &back);
    EXPECT_EQ(back.buf, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

struct RefusedNetbuf {
    const char *name;
    const char *wire;
};

void PrintTo(const RefusedNetbuf &c, std::ostream *out) {
    *out << c.name;
}

class RpcbNetbufRefused : public ::testing::TestWithParam<RefusedNetbuf> {};

TEST_P(RpcbNetbufRefused, DecodeFailsAndLeavesNothing) {
    FakePlatform fake;
    rpcb_netbuf back{};
    HexInput in(GetParam().wire);
    EXPECT_FALSE(xdr_rpcb_netbuf(&in.stream, &back));
    // The free must be harmless wherever the decode stopped, whether or not a buffer had been
    // allocated by then.
    xdr_free(XDR_FILTER(xdr_rpcb_netbuf), &back);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// The oversized values are chosen so that cutting them to 16 bits would hide the error: room
// 00010000 would become 0 with an empty address, and length 00010004 would become 4 with four
// bytes following. In the third case 132 bytes fit the stated room of 256, so comparing the length
// with the room is not enough. The last announces 16 bytes and supplies 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcbNetbufRefused,
    ::testing::Values(RefusedNetbuf{"RoomBeyondSixteenBits", "00010000 00000000"},
                      RefusedNetbuf{"LengthBeyondSixteenBits", "00000010 00010004 00000000"},
                      RefusedNetbuf{"AddressLongerThanAnySocketAddress", "00000100 00000084"},
                      RefusedNetbuf{"AddressCutShort", "00000010 00000010 02000801"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Address entries ----------------------------------------------------------------

const char *const kEntryHex = "00000009 3a3a312e 302e3131 31000000 " // "::1.0.111"
                              "00000004 75647036 "                   // "udp6"
                              "00000001 "                            // connectionless
                              "00000005 696e6574 36000000 "          // "inet6"
                              "00000003 75647000";                   // "udp"

TEST(RpcbEntry, EncodesAddressNetidSemanticsFamilyAndProtocol) {
    // The order of the members is the order on the wire. The semantics value is a plain number
    // between the strings, 1 for this constant.
    rpcb_entry entry = {text("::1.0.111"), text("udp6"), RPCB_NC_TPI_CLTS, text("inet6"),
                        text("udp")};
    EXPECT_EQ(encoded([&](xdr_stream *s) { return xdr_rpcb_entry(s, &entry); }),
              hex_units(kEntryHex));
}

TEST(RpcbEntryList, DecodesEachEntryAndFreeReleasesAll) {
    FakePlatform fake;
    // The 00000003 between the strings is the semantics value, which the decoded entry is checked
    // against as RPCB_NC_TPI_COTS_ORD.
    const std::string tcp_entry = xdr_text("127.0.0.1.0.111") + xdr_text("tcp") + "00000003" +
                                  xdr_text("inet") + xdr_text("tcp");
    HexInput in(std::string("00000001 ") + kEntryHex + " 00000001 " + tcp_entry + " 00000000");
    rpcb_entry_list *list = nullptr;
    ASSERT_TRUE(xdr_rpcb_entry_list(&in.stream, &list));
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->rpcb_entry_map.r_nc_protofmly, "inet6");
    ASSERT_NE(list->rpcb_entry_next, nullptr);
    EXPECT_EQ(list->rpcb_entry_next->rpcb_entry_map.r_nc_semantics, RPCB_NC_TPI_COTS_ORD);
    EXPECT_STREQ(list->rpcb_entry_next->rpcb_entry_map.r_maddr, "127.0.0.1.0.111");
    EXPECT_EQ(list->rpcb_entry_next->rpcb_entry_next, nullptr);

    // The encoder is given a copy of the head pointer, so the original still leads to the first
    // element for the free, whatever the filter does with the pointer it gets.
    rpcb_entry_list *again = list;
    // Encoding the decoded list again has to give back the same bytes, which covers the fields
    // that the checks above do not look at.
    EXPECT_EQ(
        encoded([&](xdr_stream *s) { return xdr_rpcb_entry_list(s, &again); }),
        hex_units(std::string("00000001 ") + kEntryHex + " 00000001 " + tcp_entry + " 00000000"));
    xdr_free(XDR_FILTER(xdr_rpcb_entry_list), &list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// ---- Statistics ---------------------------------------------------------------------

// One version's statistics: thirteen procedure counts (the last beyond 16 bits), SET and
// UNSET counts, one address look-up and one indirect call.
const char *const kStatHex = "00000000 00000001 00000002 00000003 00000004 00000005 00000006 "
                             "00000007 00000008 00000009 0000000a 0000000b 00011170 "
                             "00000003 00000001 "
                             // addrinfo: prog, vers, success, failure, "udp6", end
                             "00000001 000186a3 00000003 00000002 ffffffff 00000004 75647036 "
                             "00000000 "
                             // rmtinfo: prog, vers, proc, success, failure, indirect, "tcp"
                             "00000001 000186a5 00000001 00000002 00000004 00000000 00000001 "
                             "00000003 74637000 00000000";

// Zero counts and two empty lists: seventeen zero units.
std::string empty_stat_hex() {
    std::string zeros;
    // The seventeen are thirteen procedure counts, the SET and UNSET counts, and the closing unit
    // of each of the two lists.
    for (int i = 0; i < 17; ++i)
        zeros += "00000000 ";
    return zeros;
}

TEST(RpcbStat, EncodesCountsThenTheTwoLists) {
    // The failure count of -1 has to appear as ffffffff, which shows that the counts are carried
    // as signed 32-bit values.
    rpcbs_addrlist lookup = {100003, 3, 2, -1, text("udp6"), nullptr};
    rpcbs_rmtcalllist call = {100005, 1, 2, 4, 0, 1, text("tcp"), nullptr};
    rpcb_stat stat{};
    // Each count equals its own index, so a skipped or swapped procedure shows up in the encoding.
    for (int i = 0; i < RPCBSTAT_HIGHPROC; ++i)
        stat.info[i] = i;
    // 70000 is 0x00011170. A count kept in 16 bits would come out as 4464 (0x1170).
    stat.info[12] = 70000;
    stat.setinfo = 3;
    stat.unsetinfo = 1;
    stat.addrinfo = &lookup;
    stat.rmtinfo = &call;
    EXPECT_EQ(encoded([&](xdr_stream *s) { return xdr_rpcb_stat(s, &stat); }), hex_units(kStatHex));
}

TEST(RpcbStat, ThreeVersionsDecodeInOrderAndFreeReleasesEveryList) {
    FakePlatform fake;
    // Only the middle block has content, so a decoder that mixed up the versions or lost its place
    // would put the lists under the wrong index.
    HexInput in(empty_stat_hex() + kStatHex + " " + empty_stat_hex());
    // The type is an array, so it is passed without an address operator, to the decoder and to
    // xdr_free alike. Zeroing it makes every list head null, which the free needs after a partial
    // decode.
    rpcb_stat_byvers stats{};
    ASSERT_TRUE(xdr_rpcb_stat_byvers(&in.stream, stats));
    EXPECT_EQ(stats[RPCBVERS_2_STAT].addrinfo, nullptr);
    EXPECT_EQ(stats[RPCBVERS_4_STAT].rmtinfo, nullptr);
    const rpcb_stat &v3 = stats[RPCBVERS_3_STAT];
    EXPECT_EQ(v3.info[12], 70000);
    EXPECT_EQ(v3.setinfo, 3);
    ASSERT_NE(v3.addrinfo, nullptr);
    EXPECT_EQ(v3.addrinfo->failure, -1);
    EXPECT_STREQ(v3.addrinfo->netid, "udp6");
    ASSERT_NE(v3.rmtinfo, nullptr);
    EXPECT_EQ(v3.rmtinfo->indirect, 1);
    EXPECT_STREQ(v3.rmtinfo->netid, "tcp");
    EXPECT_EQ(v3.rmtinfo->next, nullptr);
    // Two lists of one element each, and each element with its netid string, make four. The empty
    // versions allocate nothing.
    EXPECT_EQ(fake.live_allocations(), 4);
    xdr_free(XDR_FILTER(xdr_rpcb_stat_byvers), stats);
    EXPECT_EQ(stats[RPCBVERS_3_STAT].addrinfo, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(RpcbStat, CutShortInTheSecondVersionLeavesWhatItDecodedForTheFree) {
    FakePlatform fake;
    // The cut falls just before the unit that announces the indirect call, so the look-up list is
    // complete with its closing unit and the input ends where the second list should begin.
    std::string cut =
        std::string(kStatHex).substr(0, std::string(kStatHex).rfind("00000001 000186a5"));
    HexInput in(empty_stat_hex() + cut);
    rpcb_stat_byvers stats{};
    EXPECT_FALSE(xdr_rpcb_stat_byvers(&in.stream, stats));
    EXPECT_NE(stats[RPCBVERS_3_STAT].addrinfo, nullptr);
    xdr_free(XDR_FILTER(xdr_rpcb_stat_byvers), stats);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// The bound holds for each list of each version: version 3's one look-up and one
// indirect call pass a bound of 1; a second look-up is refused, and what the decode took
// is left for the free.
TEST(RpcbStat, BoundedDecodeRefusesALongerListOfAnyVersion) {
    FakePlatform fake;
    HexInput exact(empty_stat_hex() + kStatHex + " " + empty_stat_hex());
    rpcb_stat_byvers stats{};
    ASSERT_TRUE(corvus::xdr_rpcb_stat_byvers_bounded(&exact.stream, stats, 1));
    xdr_free(XDR_FILTER(xdr_rpcb_stat_byvers), stats);

    std::string two_lookups(kStatHex);
    // The text found starts with the unit that closes the look-up list, and only its 8 digits are
    // replaced. In their place come a second look-up, for program 100004 with netid "udp", and a
    // new closing unit.
    two_lookups.replace(two_lookups.find("00000000 00000001 000186a5"), 8,
                        "00000001 000186a4 00000001 00000000 00000000 00000003 75647000 00000000");
    HexInput over(empty_stat_hex() + two_lookups + " " + empty_stat_hex());
    rpcb_stat_byvers refused{};
    EXPECT_FALSE(corvus::xdr_rpcb_stat_byvers_bounded(&over.stream, refused, 1));
    // The list that went over the bound is already released and its head is null. The free below
    // still has to run for whatever else was decoded.
    EXPECT_EQ(refused[RPCBVERS_3_STAT].addrinfo, nullptr);
    xdr_free(XDR_FILTER(xdr_rpcb_stat_byvers), refused);
    EXPECT_EQ(fake.live_allocations(), 0);

    // The same bytes pass without a bound, which shows that the refusal above came from the bound
    // and not from a mistake in the edited wire. The record can be reused because the free left
    // its lists null.
    HexInput unbounded(empty_stat_hex() + two_lookups + " " + empty_stat_hex());
    ASSERT_TRUE(xdr_rpcb_stat_byvers(&unbounded.stream, refused));
    ASSERT_NE(refused[RPCBVERS_3_STAT].addrinfo, nullptr);
    EXPECT_NE(refused[RPCBVERS_3_STAT].addrinfo->next, nullptr);
    xdr_free(XDR_FILTER(xdr_rpcb_stat_byvers), refused);
}

} // namespace
