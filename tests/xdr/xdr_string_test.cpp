// Opaque data, counted byte strings, netobjs, strings and unions.
#include <corvus/corvus.h>

#include "tests/support/fake_platform.h"
#include "tests/support/test_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

// ---- xdr_opaque ----

TEST(Opaque, PadsWithZeroBytesToAWholeUnit) {
    // The padding fills the last unit: 1 and 5 bytes need three zeros, 6 need two, 7 need one, and
    // 8 already make whole units and get none.
    const struct {
        const char *data;
        uint16_t count;
        const char *hex;
    } cases[] = {
        {"\x01", 1, "01 00 00 00"},
        {"\x01\x02\x03\x04\x05", 5, "01 02 03 04 05 00 00 00"},
        {"abcdef", 6, "61 62 63 64 65 66 00 00"},
        {"abcdefg", 7, "61 62 63 64 65 66 67 00"},
        {"abcdefgh", 8, "61 62 63 64 65 66 67 68"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        MemoryOutput out;
        EXPECT_EQ(xdr_opaque(&out.stream, const_cast<char *>(c.data), c.count), 1);
        EXPECT_EQ(out.hex(), c.hex);
    }
}

TEST(Opaque, DecodeIgnoresThePaddingBytes) {
    HexInput in("01 02 03 04 05 AA BB CC");
    // The array has room for the data alone, so the three padding bytes must be consumed without
    // being stored in it.
    char data[5] = {};
    EXPECT_EQ(xdr_opaque(&in.stream, data, 5), 1);
    EXPECT_EQ(to_hex(data, 5), "01 02 03 04 05");
    EXPECT_EQ(in.stream.remaining, 0);
}

// Decoding leaves the discarded padding somewhere; none of it may reach a later encoding.
TEST(Opaque, EncodingPadsWithZerosAfterADecodeDiscardedOtherPadding) {
    HexInput in("01 02 03 04 05 AA BB CC");
    char data[5] = {};
    ASSERT_EQ(xdr_opaque(&in.stream, data, 5), 1);
    MemoryOutput out;
    // One byte of data needs three of padding, exactly as many as the decode discarded, so any
    // leftover AA BB CC would appear in full.
    EXPECT_EQ(xdr_opaque(&out.stream, const_cast<char *>("\x61"), 1), 1);
    EXPECT_EQ(out.hex(), "61 00 00 00");
}

TEST(Opaque, CountZeroSucceedsInAnyDirectionAndMovesNothing) {
    // The list includes directions that are refused for other counts, so the test for a zero count
    // has to come before the look at the direction.
    for (int direction : {0, 1, 2, 3, -1}) {
        SCOPED_TRACE(direction);
        char buffer[4];
        xdr_stream s;
        // The stream has no room and the data pointer is null. Neither matters when there is
        // nothing to move.
        xdrmem_create(&s, buffer, 0, static_cast<xdr_direction>(direction));
        EXPECT_EQ(xdr_opaque(&s, nullptr, 0), 1);
        // The stream's position is still the start of the buffer.
        EXPECT_EQ(s.private_data, buffer);
    }
}

TEST(Opaque, FreeSucceedsAndAnUnknownDirectionFails) {
    char data[4] = {'a', 'b', 'c', 'd'};
    MemoryOutput out;
    out.stream.direction = XDR_DIR_FREE;
    // Opaque data belongs to the caller, here an array on the stack, so freeing it releases
    // nothing.
    EXPECT_EQ(xdr_opaque(&out.stream, data, 4), 1);
    out.stream.direction = 3;
    EXPECT_EQ(xdr_opaque(&out.stream, data, 4), 0);
    EXPECT_EQ(out.hex(), "");
}

TEST(Opaque, FailsWhenTheDataOrThePaddingDoesNotFit) {
    MemoryOutput tight(4);
    EXPECT_EQ(xdr_opaque(&tight.stream, const_cast<char *>("abcde"), 5), 0);
    EXPECT_EQ(tight.hex(), ""); // the data did not fit: nothing written

    // Data and padding are written separately. With room for five bytes the data goes out, then
    // the three zeros are refused, and what was written stays.
    MemoryOutput five(5);
    EXPECT_EQ(xdr_opaque(&five.stream, const_cast<char *>("abcde"), 5), 0);
    EXPECT_EQ(five.hex(), "61 62 63 64 65"); // the padding did not fit

    // Five data bytes but only one of the three padding bytes: decoding fails even though the data
    // itself is complete.
    HexInput short_input("61 62 63 64 65 00");
    char data[5];
    EXPECT_EQ(xdr_opaque(&short_input.stream, data, 5), 0);
}

// Null is accepted only with a count of 0. With any other count both directions refuse it before
// using the stream, so the caller can still use the stream from the same position.
TEST(Opaque, NullDataWithACountIsRefusedBeforeTheStreamMoves) {
    MemoryOutput out;
    EXPECT_EQ(xdr_opaque(&out.stream, nullptr, 3), 0);
    EXPECT_EQ(out.hex(), "");
    HexInput in("61 62 63 00");
    EXPECT_EQ(xdr_opaque(&in.stream, nullptr, 3), 0);
    EXPECT_EQ(in.stream.remaining, 4);
}

// ---- xdr_bytes ----

TEST(Bytes, EncodesTheLengthThenTheBytes) {
    char data[] = "\x10\x11\x12\x13\x14\x15\x16\x17";
    char *p = data;
    uint16_t length = 8;
    MemoryOutput out;
    EXPECT_EQ(xdr_bytes(&out.stream, &p, &length, 8), 1);
    EXPECT_EQ(out.hex(), "00 00 00 08 10 11 12 13 14 15 16 17");

    MemoryOutput odd;
    // The length decides how much is sent, not the size of the array: three bytes go out, then one
    // zero to complete the unit.
    length = 3;
    EXPECT_EQ(xdr_bytes(&odd.stream, &p, &length, 8), 1);
    EXPECT_EQ(odd.hex(), "00 00 00 03 10 11 12 00");
}

// The length goes out before it is compared with the maximum, so the refusal leaves 10 (0A) in the
// stream with no body behind it. A caller that wants to go on must set the position back itself.
TEST(Bytes, OverlongEncodeWritesTheLengthAndFails) {
    char data[10] = {};
    char *p = data;
    uint16_t length = 10;
    MemoryOutput out;
    EXPECT_EQ(xdr_bytes(&out.stream, &p, &length, 8), 0);
    EXPECT_EQ(out.hex(), "00 00 00 0A");
}

// Unlike an overlong length, a null pointer is noticed before the length is written, so the stream
// stays as it was.
TEST(Bytes, EncodingNullDataWithALengthIsRefusedBeforeAnythingIsWritten) {
    char *p = nullptr;
    uint16_t length = 4;
    MemoryOutput out;
    EXPECT_EQ(xdr_bytes(&out.stream, &p, &length, 8), 0);
    EXPECT_EQ(out.hex(), "");
    EXPECT_EQ(out.stream.remaining, 64);

    length = 0; // nothing to read: an empty string goes out
    EXPECT_EQ(xdr_bytes(&out.stream, &p, &length, 8), 1);
    EXPECT_EQ(out.hex(), "00 00 00 00");
}

TEST(Bytes, DecodeAllocatesWhenThePointerIsNull) {
    FakePlatform fake;
    HexInput in("00 00 00 05 01 02 03 04 05 00 00 00");
    char *p = nullptr;
    uint16_t length = 0;
    ASSERT_EQ(xdr_bytes(&in.stream, &p, &length, 100), 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(length, 5);
    // Exactly the five data bytes are allocated, with no space for the padding and none for a
    // terminator.
    EXPECT_EQ(fake.last_allocation_size(), 5);
    EXPECT_EQ(to_hex(p, 5), "01 02 03 04 05");
    EXPECT_EQ(in.stream.remaining, 0);
    EXPECT_EQ(fake.live_allocations(), 1);

    // The same filter releases what it allocated when it runs on a stream in the free direction.
    // It resets the pointer to null, so a second free finds nothing to release.
    xdr_stream f = free_stream();
    EXPECT_EQ(xdr_bytes(&f, &p, &length, 100), 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(length, 5); // the length is not changed
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(Bytes, DecodeIntoTheCallersBufferAllocatesNothing) {
    FakePlatform fake;
    HexInput in("00 00 00 02 AB CD 00 00");
    // A decode into the caller's memory accepts any length up to the maximum, so the buffer must
    // hold at least that many bytes, here 8 for a maximum of 8.
    char buffer[8] = {};
    char *p = buffer;
    uint16_t length = 0;
    ASSERT_EQ(xdr_bytes(&in.stream, &p, &length, 8), 1);
    EXPECT_EQ(p, buffer);
    EXPECT_EQ(to_hex(buffer, 3), "AB CD 00");
    EXPECT_EQ(fake.allocation_count(), 0);
}

// Success does not imply a pointer: an empty item stores length 0 and allocates nothing, so
// callers must look at the length before they use the data.
TEST(Bytes, DecodeOfLengthZeroLeavesANullPointerNull) {
    FakePlatform fake;
    HexInput in("00 00 00 00");
    char *p = nullptr;
    uint16_t length = 9;
    EXPECT_EQ(xdr_bytes(&in.stream, &p, &length, 8), 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(in.stream.remaining, 0);
    EXPECT_EQ(fake.allocation_count(), 0);
}

// The received length is stored first, then checked, and memory is requested only after that. A
// hostile or damaged length therefore costs no allocation, but after the failure the length field
// holds 9 and describes no data.
TEST(Bytes, OverlongDecodeFailsKeepingTheLengthAndAllocatingNothing) {
    FakePlatform fake;
    HexInput in("00 00 00 09 01 02 03 04 05 06 07 08 09 00 00 00");
    char *p = nullptr;
    uint16_t length = 0;
    EXPECT_EQ(xdr_bytes(&in.stream, &p, &length, 8), 0);
    EXPECT_EQ(length, 9);
    EXPECT_EQ(p, nullptr);
    // The nine body bytes and their three bytes of padding are still unread.
    EXPECT_EQ(in.stream.remaining, 12); // only the length unit was consumed
    EXPECT_EQ(fake.allocation_count(), 0);
    // Exceeding the maximum is not reported as a lack of memory, so no message is printed.
    EXPECT_EQ(fake.stderr_text(), "");
}

// The maximum limits what is sent or received, not what may be released. If it applied here, this
// block of 20 bytes would be leaked.
TEST(Bytes, FreeReleasesEvenWhenTheLengthExceedsTheMaximum) {
    FakePlatform fake;
    char *p = static_cast<char *>(corvus::mem_alloc(20));
    uint16_t length = 20;
    xdr_stream s = free_stream();
    EXPECT_EQ(xdr_bytes(&s, &p, &length, 8), 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
    EXPECT_EQ(xdr_bytes(&s, &p, &length, 8), 1); // null: nothing to release
}

// A truncated body leaves the allocation with the caller, who frees it as usual.
TEST(Bytes, TruncatedBodyKeepsTheAllocationForTheCallerToFree) {
    FakePlatform fake;
    // The length promises six bytes and three follow. The memory is allocated before the body is
    // read, so a failed decode can still leave something to free.
    HexInput in("00 00 00 06 01 02 03");
    char *p = nullptr;
    uint16_t length = 0;
    EXPECT_EQ(xdr_bytes(&in.stream, &p, &length, 100), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fake.live_allocations(), 1);
    xdr_stream s = free_stream();
    EXPECT_EQ(xdr_bytes(&s, &p, &length, 100), 1);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// The length filter is the first to look at the direction, and its failure ends the call before
// the data is reached.
TEST(Bytes, UnknownDirectionFailsAtTheLength) {
    char data[4] = {};
    char *p = data;
    uint16_t length = 4;
    MemoryOutput out;
    out.stream.direction = 3;
    EXPECT_EQ(xdr_bytes(&out.stream, &p, &length, 8), 0);
    EXPECT_EQ(out.hex(), "");
}

// ---- xdr_netobj ----

TEST(Netobj, EmptyObjectIsOneZeroUnit) {
    // A null pointer is valid here because the length is 0.
    netobj_record object{0, nullptr};
    MemoryOutput out;
    EXPECT_EQ(xdr_netobj(&out.stream, &object), 1);
    EXPECT_EQ(out.hex(), "00 00 00 00");
}

TEST(Netobj, TheLimitIs1024Bytes) {
    // One byte more than the limit, so both lengths tried below are backed by real data.
    std::vector<char> data(1025, 'x');
    netobj_record object{1024, data.data()};
    MemoryOutput fits(2048);
    EXPECT_EQ(xdr_netobj(&fits.stream, &object), 1);
    // The length unit plus the data. 1024 is a multiple of 4, so no padding is added.
    EXPECT_EQ(fits.stream.ops->get_position(&fits.stream), 4 + 1024);

    object.length = 1025;
    MemoryOutput too_long(2048);
    EXPECT_EQ(xdr_netobj(&too_long.stream, &object), 0);
    // The length 1025 (04 01) was already written when the limit refused the rest.
    EXPECT_EQ(too_long.hex(), "00 00 04 01");
}

TEST(Netobj, DecodeAndFreeLeaveNothingAllocated) {
    FakePlatform fake;
    HexInput in("00 00 00 03 0A 0B 0C 00");
    netobj_record object{0, nullptr};
    ASSERT_EQ(xdr_netobj(&in.stream, &object), 1);
    EXPECT_EQ(object.length, 3);
    EXPECT_EQ(to_hex(object.bytes, 3), "0A 0B 0C");
    // Only the bytes are released. The record itself belongs to the caller and lies on the stack.
    xdr_free(XDR_FILTER(xdr_netobj), &object);
    EXPECT_EQ(object.bytes, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// ---- xdr_string ----

TEST(String, EncodesTheLengthAndBytesWithoutTheTerminator) {
    // The zero after "abc" is padding and not the terminator: "abcd" fills its unit and has no
    // zero behind it.
    const struct {
        const char *text;
        const char *hex;
    } cases[] = {
        {"", "00 00 00 00"},
        {"a", "00 00 00 01 61 00 00 00"},
        {"abc", "00 00 00 03 61 62 63 00"},
        {"abcd", "00 00 00 04 61 62 63 64"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char *p = const_cast<char *>(c.text);
        MemoryOutput out;
        EXPECT_EQ(xdr_string(&out.stream, &p, 10), 1);
        EXPECT_EQ(out.hex(), c.hex);
    }
}

// As with counted bytes, the length 6 is written before the maximum of 5 refuses it.
TEST(String, OverlongEncodeWritesTheLengthAndFails) {
    char *p = const_cast<char *>("abcdef");
    MemoryOutput out;
    EXPECT_EQ(xdr_string(&out.stream, &p, 5), 0);
    EXPECT_EQ(out.hex(), "00 00 00 06");
}

TEST(String, EncodingANullStringIsRefusedWithoutTouchingTheStream) {
    char *p = nullptr;
    MemoryOutput out;
    EXPECT_EQ(xdr_string(&out.stream, &p, 10), 0);
    EXPECT_EQ(out.hex(), "");
    EXPECT_EQ(out.stream.remaining, 64);
    // The output buffer starts out filled with this byte, so not even a store that left the count
    // alone took place.
    EXPECT_EQ(out.bytes[0], '\xEE');
}

// 65536 characters would go out with a length of 0 and the wrong bytes behind it.
TEST(String, EncodingAStringLongerThan16BitsCanDescribeIsRefused) {
    std::string text(65536, 'z');
    char *p = text.data();
    MemoryOutput out(16);
    // The largest possible maximum does not help: the length itself is refused, before anything is
    // written. This differs from a string that is merely over its maximum, whose length does go
    // out.
    EXPECT_EQ(xdr_string(&out.stream, &p, XDR_NO_LIMIT), 0);
    EXPECT_EQ(xdr_wrapstring(&out.stream, &p), 0);
    EXPECT_EQ(out.hex(), "");
}

TEST(String, DecodeAllocatesTheSizeAndATerminator) {
    FakePlatform fake;
    HexInput in("00 00 00 03 61 62 63 00");
    char *p = nullptr;
    ASSERT_EQ(xdr_string(&in.stream, &p, 10), 1);
    ASSERT_NE(p, nullptr);
    // Three characters and the terminator, which never travels and has to be added on arrival.
    EXPECT_EQ(fake.last_allocation_size(), 4);
    EXPECT_EQ(to_hex(p, 4), "61 62 63 00");
    EXPECT_EQ(in.stream.remaining, 0);
    // xdr_free takes a filter and an object but no maximum, so strings are freed through
    // xdr_wrapstring, which needs none.
    xdr_free(XDR_FILTER(xdr_wrapstring), &p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(String, DecodeIntoTheCallersBufferTerminatesIt) {
    FakePlatform fake;
    HexInput in("00 00 00 02 68 69 00 00");
    // A caller's buffer needs one byte more than the maximum: ten characters and the terminator.
    // The fill of x makes the comparison below depend on a terminator really being stored after
    // "hi".
    char buffer[11];
    std::memset(buffer, 'x', sizeof buffer);
    char *p = buffer;
    ASSERT_EQ(xdr_string(&in.stream, &p, 10), 1);
    EXPECT_EQ(p, buffer);
    EXPECT_STREQ(buffer, "hi");
    EXPECT_EQ(fake.allocation_count(), 0);
}

TEST(String, OverlongDecodeFailsAndAllocatesNothing) {
    FakePlatform fake;
    HexInput in("00 00 00 04 61 62 63 64");
    char *p = nullptr;
    EXPECT_EQ(xdr_string(&in.stream, &p, 3), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(fake.allocation_count(), 0);
    // The length unit was read and the four characters were not.
    EXPECT_EQ(in.stream.remaining, 4);
}

// size + 1 does not fit a 16-bit allocation: refused cleanly, nothing allocated.
TEST(String, DecodedSizeOf65535IsRefusedWithNothingAllocated) {
    FakePlatform fake;
    HexInput in("00 00 FF FF 61 62 63 64");
    char *p = nullptr;
    // 65535 passes a maximum of XDR_NO_LIMIT, so the refusal has to come from the size
    // calculation. In 16 bits 65535 + 1 would wrap to 0 and request an empty block for a long
    // string.
    EXPECT_EQ(xdr_string(&in.stream, &p, XDR_NO_LIMIT), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(fake.allocation_count(), 0);
    // The silence tells this refusal apart from a failed allocation, which prints a line.
    EXPECT_EQ(fake.stderr_text(), "");

    HexInput again("00 00 FF FF 61 62 63 64");
    EXPECT_EQ(xdr_wrapstring(&again.stream, &p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(fake.allocation_count(), 0);
}

TEST(String, TruncatedBodyKeepsTheAllocationForTheCallerToFree) {
    FakePlatform fake;
    HexInput in("00 00 00 05 61 62");
    char *p = nullptr;
    EXPECT_EQ(xdr_string(&in.stream, &p, 10), 0);
    ASSERT_NE(p, nullptr);
    // The terminator must be in place even though only two of the five characters arrived, because
    // freeing a string measures its length first.
    EXPECT_EQ(p[5], '\0');
    xdr_free(XDR_FILTER(xdr_wrapstring), &p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// Null means nothing to release, so freeing accepts it although encoding does not.
TEST(String, FreeOfANullStringSucceeds) {
    char *p = nullptr;
    xdr_stream s = free_stream();
    EXPECT_EQ(xdr_string(&s, &p, 10), 1);
}

TEST(String, FreeOfAStringLongerThanTheMaximumReleasesNothing) {
    FakePlatform fake;
    // Five characters and the terminator.
    char *p = static_cast<char *>(corvus::mem_alloc(6));
    std::strcpy(p, "hello");
    xdr_stream s = free_stream();
    // Freeing a string checks its measured length against the maximum, which freeing counted bytes
    // does not do. With 4 the call fails and both the pointer and the memory remain. The retry
    // with 5 releases them, so a string must be freed with a maximum no smaller than its length.
    EXPECT_EQ(xdr_string(&s, &p, 4), 0);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(fake.live_allocations(), 1);
    EXPECT_EQ(xdr_string(&s, &p, 5), 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(String, UnknownDirectionFails) {
    char *p = const_cast<char *>("abc");
    MemoryOutput out;
    out.stream.direction = 3;
    EXPECT_EQ(xdr_string(&out.stream, &p, 10), 0);
    EXPECT_EQ(out.hex(), "");
}

TEST(Wrapstring, AcceptsWhatAMaximumOf999Rejects) {
    std::string text(1000, 'q');
    char *p = text.data();
    MemoryOutput limited(2048);
    EXPECT_EQ(xdr_string(&limited.stream, &p, 999), 0);
    MemoryOutput unlimited(2048);
    EXPECT_EQ(xdr_wrapstring(&unlimited.stream, &p), 1);
    // 1000 is a multiple of 4, so only the length unit is added to the characters.
    EXPECT_EQ(unlimited.stream.ops->get_position(&unlimited.stream), 4 + 1000);
    EXPECT_EQ(to_hex(unlimited.bytes.data(), 4), "00 00 03 E8");
}

// ---- Out of memory ----

TEST(BytesAndString, OutOfMemoryPrintsOneLineAndLeavesThePointerNull) {
    const struct {
        const char *hex;
        // Gives both filters one shape: xdr_bytes needs a length variable that xdr_string does not
        // have.
        std::function<rpc_bool(xdr_stream *, char **)> decode;
        const char *line;
    } cases[] = {
        {"00 00 00 04 01 02 03 04",
         [](xdr_stream *s, char **p) {
             uint16_t length = 0;
             return xdr_bytes(s, p, &length, 100);
         },
         "xdr_bytes: out of memory\n"},
        {"00 00 00 03 61 62 63 00", [](xdr_stream *s, char **p) { return xdr_string(s, p, 10); },
         "xdr_string: out of memory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // A new fake for each row starts with no allocations and no printed text, so the rows
        // cannot affect each other.
        FakePlatform fake;
        HexInput in(c.hex);
        char *p = nullptr;
        // Set before the decode, so that the one allocation it makes fails. The length is within
        // the maximum, which leaves memory as the only cause of failure.
        fake.fail_allocation(1);
        EXPECT_EQ(c.decode(&in.stream, &p), 0);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(fake.stderr_text(), c.line);
        EXPECT_EQ(fake.live_allocations(), 0);
    }
}

// ---- xdr_union ----

int arm_runs[3];
// Holds the limit passed to the arm that ran last. A 0 means that none has run since the last
// reset.
uint16_t arm_limit;

// Leaves the stream alone, so a union that chooses it puts only the discriminant on the wire.
rpc_bool arm_a(xdr_stream *, void *, uint16_t limit) {
    ++arm_runs[0];
    arm_limit = limit;
    return 1;
}
// The one arm that moves data. It treats the body as a 32-bit integer, so tests that reach it must
// pass an int32_t.
rpc_bool arm_b(xdr_stream *s, void *body, uint16_t limit) {
    ++arm_runs[1];
    arm_limit = limit;
    return xdr_long(s, static_cast<int32_t *>(body));
}
rpc_bool arm_default(xdr_stream *, void *, uint16_t limit) {
    ++arm_runs[2];
    arm_limit = limit;
    return 1;
}

// The table is searched in order and ends at the entry with a null filter. The tests use 7 as a
// discriminant because it equals the value in that last entry: it must lead to the default and not
// to a call through null.
const xdr_union_arm kArms[] = {
    {0, arm_a},
    {1, arm_b},
    {1, arm_a},   // never reached: the first match wins
    {7, nullptr}, // the end; its value is never compared
};

class Union : public ::testing::Test {
  protected:
    // The arms record their runs in globals, which would otherwise carry counts from one test to
    // the next.
    void SetUp() override { forget_runs(); }

    static void forget_runs() {
        std::memset(arm_runs, 0, sizeof arm_runs);
        arm_limit = 0;
    }
};

// The arm runs with the no-limit argument; without a match the default runs, and without
// a default the union fails after the discriminant.
TEST_F(Union, EncodeRunsTheMatchingArmOrElseTheDefault) {
    // The rows separate what the arms do from what the union does. Even without a default the
    // discriminant 7 is on the wire, because it is encoded before the search begins.
    const struct {
        const char *name;
        int16_t discriminant;
        xdr_filter default_filter;
        rpc_bool result;
        const char *hex;
        int runs[3]; // arm_a, arm_b, arm_default
        uint16_t limit;
    } cases[] = {
        {"matching arm", 1, arm_default, 1, "00 00 00 01 01 02 03 04", {0, 1, 0}, 65535},
        {"the default", 7, arm_default, 1, "00 00 00 07", {0, 0, 1}, 65535},
        {"no default", 7, nullptr, 0, "00 00 00 07", {0, 0, 0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each row has to clear the counts itself.
        forget_runs();
        int16_t discriminant = c.discriminant;
        // Only arm_b writes the body, so 01 02 03 04 appears in the matching row alone.
        int32_t body = 0x01020304;
        MemoryOutput out;
        EXPECT_EQ(xdr_union(&out.stream, &discriminant, &body, kArms, c.default_filter), c.result);
        EXPECT_EQ(out.hex(), c.hex);
        EXPECT_EQ(arm_runs[0], c.runs[0]);
        EXPECT_EQ(arm_runs[1], c.runs[1]);
        EXPECT_EQ(arm_runs[2], c.runs[2]);
        EXPECT_EQ(arm_limit, c.limit);
    }
}

TEST_F(Union, DecodeChoosesTheArmByTheReceivedDiscriminant) {
    HexInput in("00 00 00 01 FF FF FF FE");
    // The starting value 0 would select arm_a, so a run of arm_b proves that the choice was made
    // after the discriminant had been read.
    int16_t discriminant = 0;
    int32_t body = 0;
    EXPECT_EQ(xdr_union(&in.stream, &discriminant, &body, kArms, nullptr), 1);
    EXPECT_EQ(discriminant, 1);
    EXPECT_EQ(body, -2);
    EXPECT_EQ(arm_runs[1], 1);

    // FF FF FF FF decodes to -1, which matches no entry and so goes to the default.
    HexInput negative("FF FF FF FF");
    EXPECT_EQ(xdr_union(&negative.stream, &discriminant, &body, kArms, arm_default), 1);
    EXPECT_EQ(discriminant, -1);
    EXPECT_EQ(arm_runs[2], 1);
}

// Three bytes do not make a unit, so the discriminant cannot be read. Falling back to the default
// here would decode a body whose kind is unknown.
TEST_F(Union, FailingDiscriminantRunsNoArm) {
    HexInput in("00 00 00");
    int16_t discriminant = 0;
    int32_t body = 0;
    EXPECT_EQ(xdr_union(&in.stream, &discriminant, &body, kArms, arm_default), 0);
    EXPECT_EQ(arm_runs[0] + arm_runs[1] + arm_runs[2], 0);
}

TEST_F(Union, FreeReleasesTheMatchingArmsPart) {
    FakePlatform fake;
    // A library filter can serve directly as an arm. The union hands it the body pointer, here the
    // address of text, and the no-limit argument as its maximum.
    const xdr_union_arm arms[] = {{3, XDR_FILTER(xdr_string)}, {0, nullptr}};
    HexInput in("00 00 00 03 00 00 00 02 6F 6B 00 00");
    int16_t discriminant = 0;
    char *text = nullptr;
    ASSERT_EQ(xdr_union(&in.stream, &discriminant, &text, arms, nullptr), 1);
    EXPECT_STREQ(text, "ok");
    // Freeing picks the arm by the discriminant that the decode stored. The caller must keep it
    // unchanged until then, or the wrong arm would be given the body.
    xdr_stream s = free_stream();
    // A null default is enough here, because 3 has a matching arm.
    EXPECT_EQ(xdr_union(&s, &discriminant, &text, arms, nullptr), 1);
    EXPECT_EQ(discriminant, 3);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

} // namespace
