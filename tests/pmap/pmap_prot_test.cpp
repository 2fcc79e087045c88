// Port-mapper records: mappings, lists of mappings, indirect-call arguments and results.
#include <corvus/corvus.h>

#include "lib/pmap/pmap_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/small_stack.h"
#include "tests/support/test_streams.h"
#include "lib/xdr/xdr_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using corvus::xdr_call_args;
using corvus::xdr_call_result;
using namespace corvus::test;

namespace {

// These values are {prog, vers, prot, port}, and the hex strings below are the same numbers as
// big-endian XDR units, so each pair must change together. Here 17 is 0x11 and 111 is 0x6f; in
// kSecond, 100003 is 0x186a3 and 2049 is 0x801.
const pmap kFirstMapping = {7, 2, 17, 111};
const pmap kSecond = {100003, 3, 6, 2049};
const char *const kFirstMappingHex = "00000007 00000002 00000011 0000006f";
const char *const kSecondHex = "000186a3 00000003 00000006 00000801";

bool same_map(const pmap &a, const pmap &b) {
    return a.prog == b.prog && a.vers == b.vers && a.prot == b.prot && a.port == b.port;
}

// A null list counts as 0. The walk ends only at a null next, so a decode that left the last link
// unset would run off the list here.
size_t list_length(const pmaplist *list) {
    size_t n = 0;
    for (; list != nullptr; list = list->next)
        ++n;
    return n;
}

// What a memory stream holds up to its position, as XDR units.
std::string written_units(MemoryOutput &out) {
    // The stream's position marks how much was encoded; the rest of the buffer is left out of the
    // comparison.
    return to_hex_units(out.bytes.data(), out.stream.ops->get_position(&out.stream));
}

// The head pointer is taken by value, so the filter gets the address of this local copy and the
// caller's pointer stays as it was. The check is an EXPECT because gtest's ASSERT macros cannot be
// used in a function that returns a value.
std::string encode_list(pmaplist *list, uint16_t size = 256) {
    MemoryOutput out(size);
    EXPECT_TRUE(xdr_pmaplist(&out.stream, &list));
    return written_units(out);
}

// Decodes the bytes into list; returns the filter's result.
bool decode_list(std::vector<char> bytes, pmaplist **list) {
    // The stream reads this function's own copy of the bytes, and both end with the call while the
    // decoded list lives on. The size is narrowed to 16 bits, so longer inputs need another kind
    // of stream.
    xdr_stream s;
    xdrmem_create(&s, bytes.data(), static_cast<uint16_t>(bytes.size()), XDR_DIR_DECODE);
    return xdr_pmaplist(&s, list);
}

// ---- xdr_pmap -------------------------------------------------------------------

TEST(PmapRecord, EncodesAsFourUnsignedUnits) {
    // Sixteen bytes are exactly four units, so the encode succeeds only if it writes nothing more.
    char buffer[16];
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    pmap map = kFirstMapping;
    ASSERT_TRUE(xdr_pmap(&s, &map));
    EXPECT_EQ(to_hex_units(buffer, sizeof buffer), kFirstMappingHex);

    // Starting from zeros means that matching values can only have come from the decode.
    pmap back{};
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_DECODE);
    ASSERT_TRUE(xdr_pmap(&s, &back));
    EXPECT_TRUE(same_map(back, kFirstMapping));
}

TEST(PmapRecord, FailsWhenTheLastUnitDoesNotFit) {
    // Three units fit in 12 bytes, so prog, vers and prot go through and port is the one that
    // fails.
    MemoryOutput out(12);
    pmap map = kFirstMapping;
    EXPECT_FALSE(xdr_pmap(&out.stream, &map));

    HexInput in("00000007 00000002 00000011");
    EXPECT_FALSE(xdr_pmap(&in.stream, &map));
}

// ---- xdr_pmaplist ---------------------------------------------------------------

TEST(PmapList, EncodesPresenceUnitsBeforeEachMappingAndFalseAtTheEnd) {
    // A null list is still one unit on the wire: the FALSE that says no element follows.
    EXPECT_EQ(encode_list(nullptr), "00000000");

    pmaplist second = {kSecond, nullptr};
    pmaplist first = {kFirstMapping, &second};
    std::string bytes = encode_list(&first);
    EXPECT_EQ(bytes, std::string("00000001 ") + kFirstMappingHex + " 00000001 " + kSecondHex +
                         " 00000000");
    // Each element takes 4 bytes of TRUE and 16 of mapping, so two elements and the closing FALSE
    // make 2 * 20 + 4 = 44.
    EXPECT_EQ(from_hex(bytes).size(), 44u);
}

TEST(PmapList, EncodeFailsWhenTheFinalFalseDoesNotFit) {
    // Both elements fill the 40 bytes exactly, leaving no room for the last unit. Reporting
    // success here would send a list that the receiver cannot see the end of.
    MemoryOutput out(40);
    pmaplist second = {kSecond, nullptr};
    pmaplist first = {kFirstMapping, &second};
    pmaplist *list = &first;
    EXPECT_FALSE(xdr_pmaplist(&out.stream, &list));
}

TEST(PmapList, DecodeBuildsElementsInWireOrderAndFreeReleasesAll) {
    FakePlatform fake;
    pmaplist *list = nullptr;
    ASSERT_TRUE(decode_list(from_hex(std::string("00000001 ") + kFirstMappingHex + " 00000001 " +
                                     kSecondHex + " 00000000"),
                            &list));
    // This has to be an ASSERT, since the lines below follow list->next.
    ASSERT_EQ(list_length(list), 2u);
    EXPECT_TRUE(same_map(list->map, kFirstMapping));
    EXPECT_TRUE(same_map(list->next->map, kSecond));
    EXPECT_EQ(list->next->next, nullptr);
    // One allocation per element, each the size of a whole pmaplist: the mapping and its link
    // share a block.
    EXPECT_EQ(fake.live_allocations(), 2);
    EXPECT_EQ(fake.last_allocation_size(), sizeof(pmaplist));

    // The filter gets the address of the head pointer, which lets it set the caller's variable to
    // null after releasing the elements.
    xdr_free(XDR_FILTER(xdr_pmaplist), &list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(PmapList, EmptyListDecodesToNullWithoutAllocating) {
    FakePlatform fake;
    pmaplist *list = nullptr;
    ASSERT_TRUE(decode_list(from_hex("00000000"), &list));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(fake.allocation_count(), 0);
    xdr_free(XDR_FILTER(xdr_pmaplist), &list); // freeing an empty list is harmless
    EXPECT_EQ(list, nullptr);
}

// Every cut of a two-element list fails, keeps what was decoded linked in wire order,
// and leaves nothing behind once freed.
TEST(PmapList, DecodeCutShortKeepsEarlierElementsLinkedAndFreeable) {
    // The whole list is 44 bytes, so the cuts run from 0 to 43 and even the longest lacks the last
    // byte of the closing FALSE.
    const std::vector<char> whole = from_hex(std::string("00000001 ") + kFirstMappingHex +
                                             " 00000001 " + kSecondHex + " 00000000");
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE("stream ends after byte " + std::to_string(cut));
        FakePlatform fake;
        pmaplist *list = nullptr;
        EXPECT_FALSE(decode_list(std::vector<char>(whole.begin(), whole.begin() + cut), &list));
        // An element exists once its TRUE has been read (at bytes 4 and 24).
        size_t expected = cut >= 24 ? 2 : cut >= 4 ? 1 : 0;
        // At cut 23 the second TRUE is one byte short, so one element exists; at cut 24 it is
        // complete and a second element is linked, though none of its mapping has arrived.
        EXPECT_EQ(list_length(list), expected);
        // The first mapping fills bytes 4 to 19. For cuts from 4 to 19 the element is there but
        // its mapping is incomplete, so its values are not compared.
        if (cut >= 20) {
            EXPECT_TRUE(same_map(list->map, kFirstMapping));
        }
        EXPECT_EQ(fake.live_allocations(), static_cast<long>(expected));
        xdr_free(XDR_FILTER(xdr_pmaplist), &list);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(fake.live_allocations(), 0);
    }
}

TEST(PmapList, StreamEndingRightAfterTrueLeavesAZeroedElementLinked) {
    FakePlatform fake;
    pmaplist *list = nullptr;
    EXPECT_FALSE(
        decode_list(from_hex(std::string("00000001 ") + kFirstMappingHex + " 00000001"), &list));
    // The new element is linked before its mapping is read, so it is counted although the read
    // failed. It has to be zeroed by then: the free that follows would otherwise take a garbage
    // next for another element.
    ASSERT_EQ(list_length(list), 2u);
    EXPECT_TRUE(same_map(list->map, kFirstMapping));
    EXPECT_TRUE(same_map(list->next->map, pmap{0, 0, 0, 0}));
    xdr_free(XDR_FILTER(xdr_pmaplist), &list);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(PmapList, OutOfMemoryStopsTheDecodeWithTheListSoFar) {
    FakePlatform fake;
    // The first element gets its memory and the second is refused.
    fake.fail_allocation(2);
    pmaplist *list = nullptr;
    EXPECT_FALSE(decode_list(from_hex(std::string("00000001 ") + kFirstMappingHex + " 00000001 " +
                                      kSecondHex + " 00000000"),
                             &list));
    EXPECT_EQ(fake.stderr_text(), "xdr_reference: out of memory\n");
    // Unlike a stream that ends after TRUE, a refused allocation adds no element, so the list ends
    // cleanly after the first.
    ASSERT_EQ(list_length(list), 1u);
    EXPECT_TRUE(same_map(list->map, kFirstMapping));
    xdr_free(XDR_FILTER(xdr_pmaplist), &list);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// Decoding over a caller's own elements fills them in place; the list ends where the
// received one ends, not where the caller's did.
TEST(PmapList, DecodeOverALongerListEndsItWhereTheWireListEnds) {
    FakePlatform fake;
    pmaplist second = {kSecond, nullptr};
    pmaplist first = {kSecond, &second};
    pmaplist *list = &first;
    ASSERT_TRUE(
        decode_list(from_hex(std::string("00000001 ") + kFirstMappingHex + " 00000000"), &list));
    // The head still points at the caller's element, and the zero allocation count below confirms
    // that nothing new was made.
    EXPECT_EQ(list, &first);
    EXPECT_TRUE(same_map(first.map, kFirstMapping));
    // The second element is only cut off from the list. Both elements are locals, so this test
    // must not pass the list to xdr_free.
    EXPECT_EQ(first.next, nullptr);
    EXPECT_EQ(fake.allocation_count(), 0);
}

// The program number alone makes each element distinct, so a lost or reordered element shows up as
// a mismatch. For example, i = 8 gives {100008, 1, 17, 8}. The mask keeps the port within 16 bits.
pmap numbered_map(uint32_t i) {
    return {100000 + i, i % 7, i % 2 ? 6u : 17u, i & 0xFFFFu};
}

TEST(PmapList, HundredThousandElementsDecodeAndFreeWithoutStackGrowth) {
    constexpr uint32_t kCount = 100000;
    // The encoded list is about 2 MB, far beyond the 16-bit size of a memory stream, so it goes
    // through a file.
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);

    // The vector gets its full size at once; growing it while linking would move the elements and
    // leave the next pointers dangling.
    std::vector<pmaplist> elements(kCount);
    for (uint32_t i = 0; i < kCount; ++i)
        elements[i] = {numbered_map(i), i + 1 < kCount ? &elements[i + 1] : nullptr};
    pmaplist *source = elements.data();
    xdr_stream s;
    xdrstdio_create(&s, file, XDR_DIR_ENCODE);
    ASSERT_TRUE(xdr_pmaplist(&s, &source));
    // The file has to stay open after the stream is destroyed, because the length check, the
    // rewind and the decode below still use it.
    s.ops->destroy(&s);
    // 100000 elements of 20 bytes and the closing FALSE come to 2000004 bytes.
    EXPECT_EQ(std::ftell(file), static_cast<long>(kCount) * 20 + 4);
    std::rewind(file);

    // Set up only now, so that the counts cover the decode and the free.
    FakePlatform fake;
    pmaplist *list = nullptr;
    rpc_bool decoded = 0;
    // A filter that called itself for each element would need 100000 nested frames and overflow
    // this stack; the decode has to loop.
    run_on_small_stack([&] {
        xdr_stream in;
        xdrstdio_create(&in, file, XDR_DIR_DECODE);
        decoded = xdr_pmaplist(&in, &list);
    });
    EXPECT_TRUE(decoded);
    EXPECT_EQ(fake.live_allocations(), static_cast<long>(kCount));
    // Mismatches are counted and checked once, so that a broken decode reports one failure instead
    // of up to 100000.
    uint32_t i = 0, mismatches = 0;
    for (const pmaplist *e = list; e != nullptr; e = e->next, ++i)
        mismatches += !same_map(e->map, numbered_map(i));
    EXPECT_EQ(i, kCount);
    EXPECT_EQ(mismatches, 0u);

    // The free has to loop as well, and it must read each element's next before releasing that
    // element.
    run_on_small_stack([&] { xdr_free(XDR_FILTER(xdr_pmaplist), &list); });
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
    std::fclose(file);
}

// ---- xdr_call_args --------------------------------------------------------------

// ---- A bounded decode ----

const char *const kTwoElementListHex = "00000001 00000007 00000002 00000011 0000006f "
                                       "00000001 000186a3 00000003 00000006 00000801 00000000";

// The two-element list decoded with a bound; the stream stays where the decode stopped.
struct BoundedDecode {
    // The members below are initialized before this body runs, so bytes is already filled when the
    // stream is pointed at it. The stream keeps that pointer, so a copy of this struct would still
    // read the original's bytes. Nothing here releases list; a test that gets one must free it.
    explicit BoundedDecode(uint32_t bound) {
        xdrmem_create(&stream, bytes.data(), static_cast<uint16_t>(bytes.size()), XDR_DIR_DECODE);
        decoded = corvus::xdr_pmaplist_bounded(&stream, &list, bound);
    }
    std::vector<char> bytes = from_hex(kTwoElementListHex);
    xdr_stream stream{};
    pmaplist *list = nullptr;
    bool decoded = false;
};

TEST(BoundedPmapList, TakesAListOfExactlyItsBound) {
    FakePlatform fake;
    // The bound equals the number of elements, so the unit after the second mapping is the FALSE
    // that ends the list, and reaching the bound must not count as exceeding it.
    BoundedDecode d(2);
    ASSERT_TRUE(d.decoded);
    EXPECT_EQ(list_length(d.list), 2u);
    EXPECT_TRUE(same_map(d.list->next->map, kSecond));
    xdr_free(XDR_FILTER(xdr_pmaplist), &d.list);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(BoundedPmapList, ALongerListIsRefusedWithWhatWasDecodedReleased) {
    FakePlatform fake;
    BoundedDecode d(1);
    EXPECT_FALSE(d.decoded);
    // This differs from xdr_pmaplist, which on failure leaves the partial list for its caller to
    // free.
    EXPECT_EQ(d.list, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
    // Releasing the elements must not leave the stream in another direction, since the caller goes
    // on holding it.
    EXPECT_EQ(d.stream.direction, XDR_DIR_DECODE);
    // It stopped at the second TRUE, before the second mapping was taken.
    EXPECT_EQ(d.stream.ops->get_position(&d.stream), 24); // TRUE, the first mapping, TRUE
}

TEST(BoundedPmapList, EncodesAndFreesAsTheListFilterDoesWhateverTheBound) {
    pmaplist second = {kSecond, nullptr};
    pmaplist first = {kFirstMapping, &second};
    pmaplist *list = &first;
    MemoryOutput out(256);
    // The list has two elements and the bound is 1, yet this succeeds: the bound limits only what
    // is decoded.
    ASSERT_TRUE(corvus::xdr_pmaplist_bounded(&out.stream, &list, 1));
    EXPECT_EQ(written_units(out), encode_list(&first));

    FakePlatform fake;
    pmaplist *decoded = nullptr;
    // Decoded without a bound, to have an allocated list longer than the bound given to the free
    // below.
    ASSERT_TRUE(decode_list(from_hex(kTwoElementListHex), &decoded));
    xdr_stream freeing = free_stream();
    EXPECT_TRUE(corvus::xdr_pmaplist_bounded(&freeing, &decoded, 1));
    EXPECT_EQ(decoded, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// xdr_void is called here with no arguments, while this has the usual two parameters of a filter.
// Both are tried below, and both must give a length of 0.
rpc_bool encode_nothing(xdr_stream *, void *) {
    return xdr_void();
}

// The object is handed to the filter as it is, so it must be what that filter expects: the address
// of the value, or for a string the address of the char pointer.
struct CallArgsCase {
    const char *name;
    xdr_filter filter;
    void *object;
    uint32_t args_len;
    const char *arguments_hex; // bytes after prog, vers, proc and the length
};

// The object is 16 bits wide, but xdr_int still puts a full 4-byte unit on the wire.
int16_t one_int = 5;
char text[] = "abcde";
char *string_argument = text;

TEST(CallArgs, ArgumentsFollowTheirLengthPatchedInAfterwards) {
    // The string case shows the padding: 4 bytes of length, 5 characters and 3 zero bytes make 12,
    // and the recorded length includes the padding.
    const CallArgsCase cases[] = {
        {"xdr_void", XDR_FILTER(xdr_void), nullptr, 0, ""},
        {"one int", XDR_FILTER(xdr_int), &one_int, 4, "00000005"},
        {"string", XDR_FILTER(xdr_wrapstring), &string_argument, 12, "00000005 61626364 65000000"},
        {"two-argument filter", XDR_FILTER(encode_nothing), nullptr, 0, ""},
    };
    for (const CallArgsCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A header before the record, as in a call message, so positions are not 0.
        MemoryOutput out(64);
        int32_t header = 0x0A0B0C0D;
        // With this unit in front, the length belongs at byte 16. Code that took the record to
        // start at 0 would patch byte 12 and overwrite the procedure number.
        ASSERT_TRUE(out.stream.ops->put_long(&out.stream, &header));
        // The 0xDEADBEEF is a stale length. It must appear neither on the wire nor in args
        // afterwards, because the filter works the length out from the bytes the arguments took.
        call_args args = {100003, 3, 1, 0xDEADBEEF, c.object, c.filter};
        ASSERT_TRUE(xdr_call_args(&out.stream, &args));
        EXPECT_EQ(args.args_len, c.args_len);
        std::string expected = std::string("0a0b0c0d 000186a3 00000003 00000001 ") +
                               corvus::test::unit_hex(c.args_len);
        // Without arguments no separator is added, as a trailing space would make the comparison
        // fail.
        if (*c.arguments_hex)
            expected += std::string(" ") + c.arguments_hex;
        EXPECT_EQ(written_units(out), expected);
        // Left at the end of the arguments.
        EXPECT_EQ(out.stream.ops->get_position(&out.stream), 4 + 16 + c.args_len);
    }
}

TEST(CallArgs, VoidAndOneIntGiveSixteenAndTwentyBytes) {
    const struct {
        const char *name;
        call_args args;
        uint32_t args_len;
        const char *hex;
    } cases[] = {
        {"xdr_void",
         {7, 1, 0, 99, nullptr, XDR_FILTER(xdr_void)},
         0,
         "00000007 00000001 00000000 00000000"},
        {"one int",
         {7, 1, 0, 99, &one_int, XDR_FILTER(xdr_int)},
         4,
         "00000007 00000001 00000000 00000004 00000005"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryOutput out(32);
        // A copy is needed because the filter writes args_len back, and the cases are const.
        call_args args = c.args;
        ASSERT_TRUE(xdr_call_args(&out.stream, &args));
        EXPECT_EQ(args.args_len, c.args_len);
        EXPECT_EQ(out.stream.ops->get_position(&out.stream), 16 + c.args_len);
        EXPECT_EQ(written_units(out), c.hex);
    }
}

TEST(CallArgs, FailsWhenTheArgumentsDoNotFit) {
    // The 16 bytes are used up by prog, vers, proc and the length, so it is the int that fails.
    MemoryOutput out(16);
    call_args args = {7, 1, 0, 0, &one_int, XDR_FILTER(xdr_int)};
    EXPECT_FALSE(xdr_call_args(&out.stream, &args));

    // The void filter needs no room, so this failure can only come from the length unit.
    MemoryOutput no_room_for_the_length(12);
    call_args none = {7, 1, 0, 0, nullptr, XDR_FILTER(xdr_void)};
    EXPECT_FALSE(xdr_call_args(&no_room_for_the_length.stream, &none));
}

// On a stream that cannot go back, the length must not land behind the arguments.
rpc_bool refuse_position(xdr_stream *, uint16_t) {
    return 0;
}

TEST(CallArgs, StreamThatCannotMoveBackMakesItFailWithoutWritingPastTheArguments) {
    // A private copy of the operations table, so that replacing one entry affects this stream
    // alone.
    xdr_stream_ops fixed_position = corvus::memory_stream_ops;
    fixed_position.set_position = refuse_position;
    char buffer[32];
    // The filler makes bytes that were never written recognizable at the end.
    std::memset(buffer, 0x55, sizeof buffer);
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    s.ops = &fixed_position;
    call_args args = {7, 1, 0, 0, &one_int, XDR_FILTER(xdr_int)};
    EXPECT_FALSE(xdr_call_args(&s, &args));
    // The position stays after the four header units and the one int, 16 + 4 bytes. A length
    // written without moving back would land at byte 20, which is checked next.
    EXPECT_EQ(s.ops->get_position(&s), 20);
    EXPECT_EQ(to_hex_units(buffer + 20, 4), "55555555");
}

// xdr_free's stream has no operations; only the argument filter may run.
TEST(CallArgs, FreeReleasesTheArgumentsWithoutTouchingAStream) {
    FakePlatform fake;
    char *decoded = nullptr;
    // A length of 3, "xyz" and one byte of padding. Decoding it gives the argument filter a string
    // that really was allocated and can be released.
    HexInput in("00000003 78797a00");
    ASSERT_TRUE(xdr_wrapstring(&in.stream, &decoded));
    ASSERT_EQ(fake.live_allocations(), 1);

    call_args args = {7, 1, 0, 4, &decoded, XDR_FILTER(xdr_wrapstring)};
    xdr_free(XDR_FILTER(xdr_call_args), &args);
    EXPECT_EQ(decoded, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// ---- xdr_call_result ------------------------------------------------------------

// A reply whose results are one int, decoded into the caller's port and value.
struct IntReply {
    // The members are initialized in the order they are declared, so result already holds the
    // addresses of port and value when the body decodes into them. A copy would still point into
    // the original.
    explicit IntReply(const std::string &hex) : in(hex) {
        ok = xdr_call_result(&in.stream, &result);
    }

    HexInput in;
    uint32_t port = 0;
    int16_t value = 0;
    call_result result = {&port, 0, &value, XDR_FILTER(xdr_int)};
    rpc_bool ok = 0;
};

// The stated length neither limits nor skips the results.
TEST(CallResult, DecodesPortLengthAndResultsIntoTheCallersObjects) {
    // Both replies carry one 4-byte int, but the second states a length of 0 and must still decode
    // to -1.
    const struct {
        const char *hex;
        uint32_t results_len;
        int16_t value;
    } cases[] = {
        {"0000006f 00000004 0000002a", 4, 42},
        {"0000006f 00000000 ffffffff", 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        IntReply reply(c.hex);
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.result.port_ptr, &reply.port);
        EXPECT_EQ(reply.port, 111u);
        EXPECT_EQ(reply.result.results_len, c.results_len);
        EXPECT_EQ(reply.value, c.value);
        // Three units are consumed in both cases, whatever length was stated.
        EXPECT_EQ(reply.in.stream.ops->get_position(&reply.in.stream), 12);
    }
}

TEST(CallResult, NullPortPointerGetsAPortVariableThatFreeReleases) {
    FakePlatform fake;
    // Port 2049, then a stated length of 8, which matches the string: 4 bytes of length, "hi" and
    // 2 of padding.
    HexInput in("00000801 00000008 00000002 6869 0000");
    char *answer = nullptr;
    call_result result = {nullptr, 0, &answer, XDR_FILTER(xdr_wrapstring)};
    ASSERT_TRUE(xdr_call_result(&in.stream, &result));
    ASSERT_NE(result.port_ptr, nullptr);
    EXPECT_EQ(*result.port_ptr, 2049u);
    EXPECT_EQ(result.results_len, 8u);
    EXPECT_STREQ(answer, "hi");
    // One allocation is the port variable made for the null pointer, the other the string.
    EXPECT_EQ(fake.live_allocations(), 2);

    xdr_free(XDR_FILTER(xdr_call_result), &result);
    EXPECT_EQ(result.port_ptr, nullptr);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(CallResult, ShortReplyFailsAtEachStep) {
    const std::string whole = "0000006f 00000004 0000002a";
    // With 0 units the port is missing, with 1 the length and with 2 the result.
    for (size_t units = 0; units < 3; ++units) {
        SCOPED_TRACE(std::to_string(units) + " units");
        // A unit is 8 hex digits and a space, so units * 9 characters keep whole units: 18
        // characters give the port and the length.
        EXPECT_FALSE(IntReply(whole.substr(0, units * 9)).ok);
    }
}

} // namespace
