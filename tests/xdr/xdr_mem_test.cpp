// The stream handle, its operations table and the memory stream.
#include <corvus/corvus.h>

#include "tests/support/test_streams.h"
#include "lib/xdr/xdr_internal.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

using corvus::test::written_hex;

namespace {

// ---- The handle's shape: callers and other stream kinds rely on it ----

static_assert(sizeof(xdr_direction) == 2);
// These values are pinned as numbers, so reordering the enumerators stops the build instead of
// changing what a stored direction means.
static_assert(XDR_DIR_ENCODE == 0 && XDR_DIR_DECODE == 1 && XDR_DIR_FREE == 2);
static_assert(XDR_NO_LIMIT == 65535u);
// The cast repeats the check at the width of a 16-bit count: the constant must survive narrowing
// unchanged.
static_assert(static_cast<uint16_t>(XDR_NO_LIMIT) == 65535u);
static_assert(sizeof(xdr_stream::remaining) == 2);
// Casting -1 gives a negative number only if the type is signed. Together with the two-byte size
// above, that caps the count at 32767, the limit the creation tests below depend on.
static_assert(static_cast<decltype(xdr_stream::remaining)>(-1) < 0, "remaining is signed");

// These checks fix the order of the members and leave exact offsets open, so pointer width and
// padding may differ between platforms.
static_assert(offsetof(xdr_stream, direction) < offsetof(xdr_stream, ops));
static_assert(offsetof(xdr_stream, ops) < offsetof(xdr_stream, user_data));
static_assert(offsetof(xdr_stream, user_data) < offsetof(xdr_stream, private_data));
static_assert(offsetof(xdr_stream, private_data) < offsetof(xdr_stream, base));
static_assert(offsetof(xdr_stream, base) < offsetof(xdr_stream, remaining));

// Measuring in function pointers keeps the table checks valid for any pointer width. With 8-byte
// pointers the table is 64 bytes and destroy sits at offset 56. The size check also rules out a
// ninth entry or trailing padding.
constexpr std::size_t kSlot = sizeof(void (*)());
static_assert(sizeof(xdr_stream_ops) == 8 * kSlot);
static_assert(offsetof(xdr_stream_ops, get_long) == 0 * kSlot);
static_assert(offsetof(xdr_stream_ops, put_long) == 1 * kSlot);
static_assert(offsetof(xdr_stream_ops, get_bytes) == 2 * kSlot);
static_assert(offsetof(xdr_stream_ops, put_bytes) == 3 * kSlot);
static_assert(offsetof(xdr_stream_ops, get_position) == 4 * kSlot);
static_assert(offsetof(xdr_stream_ops, set_position) == 5 * kSlot);
static_assert(offsetof(xdr_stream_ops, inline_window) == 6 * kSlot);
static_assert(offsetof(xdr_stream_ops, destroy) == 7 * kSlot);

// The tests below call through these slots without checking them first, so an empty slot would
// crash there; here it shows up as a plain failure.
TEST(StreamOps, MemoryTableFillsAllEightSlots) {
    const xdr_stream_ops &ops = corvus::memory_stream_ops;
    EXPECT_NE(ops.get_long, nullptr);
    EXPECT_NE(ops.put_long, nullptr);
    EXPECT_NE(ops.get_bytes, nullptr);
    EXPECT_NE(ops.put_bytes, nullptr);
    EXPECT_NE(ops.get_position, nullptr);
    EXPECT_NE(ops.set_position, nullptr);
    EXPECT_NE(ops.inline_window, nullptr);
    EXPECT_NE(ops.destroy, nullptr);
}

// ---- xdrmem_create ----

TEST(MemoryStreamCreate, FillsTheRecordAndLeavesUserData) {
    char buffer[16];
    int marker = 0;
    xdr_stream s;
    // Set before creation, because the point is that creation does not overwrite it. The rest of
    // the record is deliberately left uninitialised, so the values checked below must come from
    // xdrmem_create.
    s.user_data = &marker;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_DECODE);
    EXPECT_EQ(s.direction, XDR_DIR_DECODE);
    EXPECT_EQ(s.ops, &corvus::memory_stream_ops);
    EXPECT_EQ(s.user_data, &marker);
    EXPECT_EQ(s.private_data, buffer);
    EXPECT_EQ(s.base, buffer);
    EXPECT_EQ(s.remaining, 16);
    EXPECT_EQ(s.ops->get_position(&s), 0);
}

// The two puts use up the buffer, leaving position 8 and no room. Creating the stream again must
// restore position 0 and all 8 bytes, without clearing the buffer: the 1 written earlier is read
// back.
TEST(MemoryStreamCreate, RunningItAgainStartsAfresh) {
    char buffer[8];
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    int32_t one = 1;
    ASSERT_TRUE(s.ops->put_long(&s, &one));
    ASSERT_TRUE(s.ops->put_long(&s, &one));
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_DECODE);
    EXPECT_EQ(s.ops->get_position(&s), 0);
    EXPECT_EQ(s.remaining, 8);
    int32_t value = 0;
    EXPECT_TRUE(s.ops->get_long(&s, &value));
    EXPECT_EQ(value, 1);
}

// A size the signed 16-bit count cannot hold gives a stream with no room, so the first
// get or put fails instead of working on a silently shortened buffer.
TEST(MemoryStreamCreate, RefusesBuffersOverThe16BitSignedCount) {
    // The storage really is 65535 bytes long, so a size accepted by mistake would write into owned
    // memory and be caught by the check of the first byte at the end.
    std::vector<char> buffer(65535, 0x55);
    // 32768 is the first size beyond the signed range. Stored unchecked in the 16-bit count, the
    // three sizes would become -32768, -25536 and -1.
    for (uint16_t size : {uint16_t{32768}, uint16_t{40000}, uint16_t{65535}}) {
        SCOPED_TRACE(size);
        xdr_stream s;
        xdrmem_create(&s, buffer.data(), size, XDR_DIR_ENCODE);
        EXPECT_EQ(s.remaining, 0);
        int32_t value = 7;
        EXPECT_FALSE(s.ops->put_long(&s, &value));
        EXPECT_FALSE(s.ops->put_bytes(&s, "x", 1));
        EXPECT_EQ(s.ops->inline_window(&s, 4), nullptr);
        // Switching the direction by hand lets the same empty stream be tried for reading. The 7
        // doubles as a marker that a failed get_long must not overwrite.
        s.direction = XDR_DIR_DECODE;
        EXPECT_FALSE(s.ops->get_long(&s, &value));
        EXPECT_EQ(value, 7);
        // Position 1 is already past the end of a stream without room, so the move is refused and
        // the position stays at 0.
        EXPECT_FALSE(s.ops->set_position(&s, 1));
        EXPECT_EQ(s.ops->get_position(&s), 0);
    }
    EXPECT_EQ(buffer[0], 0x55);
}

TEST(MemoryStreamCreate, TakesTheLargestSizeItCanDescribe) {
    std::vector<char> buffer(XDRMEM_MAX_SIZE);
    xdr_stream s;
    xdrmem_create(&s, buffer.data(), XDRMEM_MAX_SIZE, XDR_DIR_ENCODE);
    EXPECT_EQ(s.remaining, 32767);
    // 32763 + 4 = 32767, so the long that follows ends exactly on the last byte and leaves no room
    // for even one more.
    ASSERT_TRUE(s.ops->set_position(&s, 32763));
    int32_t value = 0x01020304;
    EXPECT_TRUE(s.ops->put_long(&s, &value));
    EXPECT_EQ(s.remaining, 0);
    EXPECT_EQ(s.ops->get_position(&s), 32767);
    EXPECT_FALSE(s.ops->put_bytes(&s, "x", 1));
}

// ---- get_long and put_long ----

TEST(MemoryStream, PutLongWritesBigEndian) {
    char buffer[8];
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    int32_t one = 1, mixed = 0x12345678;
    ASSERT_TRUE(s.ops->put_long(&s, &one));
    EXPECT_EQ(s.ops->get_position(&s), 4);
    ASSERT_TRUE(s.ops->put_long(&s, &mixed));
    EXPECT_EQ(written_hex(s), "00 00 00 01 12 34 56 78");
    EXPECT_EQ(s.remaining, 0);
}

// The first byte carries the sign: FF FF FF FE reads as -2, and 80 00 00 00 as the smallest 32-bit
// value.
TEST(MemoryStream, GetLongReadsBigEndian) {
    auto bytes = corvus::test::from_hex("FF FF FF FE 80 00 00 00");
    xdr_stream s;
    xdrmem_create(&s, bytes.data(), static_cast<uint16_t>(bytes.size()), XDR_DIR_DECODE);
    int32_t a = 0, b = 0;
    ASSERT_TRUE(s.ops->get_long(&s, &a));
    ASSERT_TRUE(s.ops->get_long(&s, &b));
    EXPECT_EQ(a, -2);
    EXPECT_EQ(b, INT32_MIN);
}

TEST(MemoryStream, TwoLongsFitEightBytes) {
    char buffer[8];
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    int32_t a = 1, b = -2, c = 3;
    EXPECT_TRUE(s.ops->put_long(&s, &a));
    EXPECT_TRUE(s.ops->put_long(&s, &b));
    EXPECT_FALSE(s.ops->put_long(&s, &c));
    EXPECT_EQ(s.ops->get_position(&s), 8);
    // The stream was created for encoding and its direction is not changed, yet the reads below
    // succeed: the memory operations do not depend on the direction.
    ASSERT_TRUE(s.ops->set_position(&s, 0));
    int32_t x = 0, y = 0;
    EXPECT_TRUE(s.ops->get_long(&s, &x));
    EXPECT_TRUE(s.ops->get_long(&s, &y));
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, -2);
}

// The first long leaves 2 of 6 bytes, too few for a second. The two-byte put then has to land at
// offset 4, which shows that the refused long neither moved the position nor wrote part of itself.
TEST(MemoryStream, FailedPutChangesNothing) {
    char buffer[6] = {};
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    int32_t value = 0x0A0B0C0D;
    EXPECT_TRUE(s.ops->put_long(&s, &value));
    EXPECT_FALSE(s.ops->put_long(&s, &value));
    EXPECT_EQ(s.remaining, 2);
    EXPECT_TRUE(s.ops->put_bytes(&s, "\xEE\xFF", 2));
    EXPECT_EQ(written_hex(s), "0A 0B 0C 0D EE FF");
}

// Every operation that asks for more than remains fails and leaves the position and
// the remaining count as they were.
TEST(MemoryStream, OverlongRequestsLeaveTheStreamUnchanged) {
    char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_DECODE);
    ASSERT_TRUE(s.ops->set_position(&s, 5)); // 3 bytes left
    int32_t value = -7;
    char sink[8] = {};
    EXPECT_FALSE(s.ops->get_long(&s, &value));
    EXPECT_EQ(value, -7);
    EXPECT_FALSE(s.ops->put_long(&s, &value));
    // Four bytes is the smallest request that 3 remaining bytes cannot satisfy, so an off-by-one
    // in a bounds check would show here.
    EXPECT_FALSE(s.ops->get_bytes(&s, sink, 4));
    EXPECT_FALSE(s.ops->put_bytes(&s, sink, 4));
    EXPECT_EQ(s.ops->inline_window(&s, 4), nullptr);
    EXPECT_FALSE(s.ops->set_position(&s, 9));
    // private_data is the moving cursor and base stays at the start, so a failed call must leave
    // the cursor at offset 5.
    EXPECT_EQ(s.private_data, buffer + 5);
    EXPECT_EQ(s.remaining, 3);
    EXPECT_EQ(corvus::test::to_hex(buffer, 8), "01 02 03 04 05 06 07 08");
    EXPECT_EQ(corvus::test::to_hex(sink, 8), "00 00 00 00 00 00 00 00");
}

// ---- get_bytes and put_bytes ----

TEST(MemoryStream, BytesAreCopiedUnchanged) {
    char buffer[8] = {};
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    ASSERT_TRUE(s.ops->put_bytes(&s, "\x01\x02\x03", 3));
    // Raw bytes are not padded to a four-byte unit: 8 - 3 leaves 5, and the next put starts right
    // behind the third byte.
    EXPECT_EQ(s.remaining, 5);
    ASSERT_TRUE(s.ops->put_bytes(&s, "\xF0\xF1\xF2\xF3\xF4", 5));
    EXPECT_EQ(written_hex(s), "01 02 03 F0 F1 F2 F3 F4");
    ASSERT_TRUE(s.ops->set_position(&s, 2));
    char out[6] = {};
    ASSERT_TRUE(s.ops->get_bytes(&s, out, 6));
    EXPECT_EQ(corvus::test::to_hex(out, 6), "03 F0 F1 F2 F3 F4");
    EXPECT_EQ(s.remaining, 0);
}

// A length of zero asks for no room, so it succeeds on a full stream, and a null pointer is
// acceptable with it.
TEST(MemoryStream, ZeroBytesSucceedEvenWhenFull) {
    char buffer[4];
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    ASSERT_TRUE(s.ops->put_bytes(&s, "abcd", 4));
    ASSERT_EQ(s.remaining, 0);
    EXPECT_TRUE(s.ops->put_bytes(&s, nullptr, 0));
    EXPECT_TRUE(s.ops->get_bytes(&s, nullptr, 0));
    EXPECT_EQ(s.ops->get_position(&s), 4);
    EXPECT_EQ(s.remaining, 0);
}

// ---- get_position and set_position ----

TEST(MemoryStream, SetPositionReachesTheEndButNotBeyond) {
    // The end itself is a valid position: 20 of 20 leaves nothing remaining, while 21 is refused.
    // Moving back to 0 restores all 20 bytes, since position and remaining count add up to the
    // buffer size.
    char buffer[20];
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    EXPECT_TRUE(s.ops->set_position(&s, 20));
    EXPECT_EQ(s.remaining, 0);
    EXPECT_EQ(s.ops->get_position(&s), 20);
    EXPECT_FALSE(s.ops->set_position(&s, 21));
    EXPECT_EQ(s.remaining, 0);
    EXPECT_EQ(s.ops->get_position(&s), 20);
    EXPECT_TRUE(s.ops->set_position(&s, 0));
    EXPECT_EQ(s.remaining, 20);
    EXPECT_EQ(s.private_data, buffer);
}

TEST(MemoryStream, GoingBackOverwritesInPlace) {
    char buffer[100] = {};
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    for (int32_t v : {1, 2, 3})
        ASSERT_TRUE(s.ops->put_long(&s, &v));
    // Going back to offset 4 gives the room behind it back, 100 - 4 = 96. The put then replaces
    // the second long alone; the 3 at offset 8 survives because moving back does not truncate.
    ASSERT_TRUE(s.ops->set_position(&s, 4));
    EXPECT_EQ(s.remaining, 96);
    int32_t replacement = static_cast<int32_t>(0xCAFEF00D);
    ASSERT_TRUE(s.ops->put_long(&s, &replacement));
    EXPECT_EQ(s.ops->get_position(&s), 8);
    EXPECT_EQ(corvus::test::to_hex(buffer, 12), "00 00 00 01 CA FE F0 0D 00 00 00 03");
}

// ---- inline_window ----

TEST(MemoryStream, InlineWindowLendsTheBufferAndConsumesIt) {
    char buffer[12] = {};
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    // Asking for a window advances the stream at once, before the caller has stored anything in
    // it. The next window therefore starts right behind, at offset 8.
    char *first = static_cast<char *>(s.ops->inline_window(&s, 8));
    EXPECT_EQ(first, buffer);
    EXPECT_EQ(s.ops->get_position(&s), 8);
    EXPECT_EQ(s.remaining, 4);
    char *rest = static_cast<char *>(s.ops->inline_window(&s, 4));
    EXPECT_EQ(rest, buffer + 8);
    EXPECT_EQ(s.remaining, 0);
}

TEST(MemoryStream, InlineWindowEdges) {
    char buffer[12];
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_DECODE);
    ASSERT_TRUE(s.ops->set_position(&s, 4));
    // A zero-length window yields the current address, not null, so null is left to mean refusal.
    EXPECT_EQ(s.ops->inline_window(&s, 0), buffer + 4);
    EXPECT_EQ(s.ops->get_position(&s), 4);
    // Eight bytes remain, so this asks for 9. The cast is there because the addition is done in
    // int.
    EXPECT_EQ(s.ops->inline_window(&s, static_cast<int16_t>(s.remaining + 1)), nullptr);
    // A negative length describes no window at all.
    EXPECT_EQ(s.ops->inline_window(&s, -1), nullptr);
    // Comparing the length with the remaining count alone would let negative values through, since
    // they are smaller than 8; the most negative one covers the far end of the range.
    EXPECT_EQ(s.ops->inline_window(&s, INT16_MIN), nullptr);
    EXPECT_EQ(s.ops->get_position(&s), 4);
    EXPECT_EQ(s.remaining, 8);
}

// The buffer belongs to the caller, so destroy has nothing to release: the table, the count and
// the written bytes stay as they were.
TEST(MemoryStream, DestroyLeavesEverythingAlone) {
    char buffer[8];
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    int32_t v = 5;
    ASSERT_TRUE(s.ops->put_long(&s, &v));
    s.ops->destroy(&s);
    EXPECT_EQ(s.ops, &corvus::memory_stream_ops);
    EXPECT_EQ(s.remaining, 4);
    // Four bytes are expected from an 8-byte buffer: written_hex covers just the part before the
    // current position.
    EXPECT_EQ(written_hex(s), "00 00 00 05");
}

// ---- The test stream kinds behave as memory streams, windows aside ----

TEST(TestStreams, WindowlessStreamRefusesEveryWindow) {
    char buffer[8];
    xdr_stream s;
    corvus::test::windowless_xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    EXPECT_EQ(s.ops->inline_window(&s, 4), nullptr);
    // Even the zero-length window, which a plain memory stream grants, is refused here. Nothing is
    // consumed, so the put_long below still starts at offset 0.
    EXPECT_EQ(s.ops->inline_window(&s, 0), nullptr);
    EXPECT_EQ(s.remaining, 8);
    int32_t v = 9;
    EXPECT_TRUE(s.ops->put_long(&s, &v));
    EXPECT_EQ(written_hex(s), "00 00 00 09");
}

TEST(TestStreams, ProbedStreamCountsAndCanRefuseWindows) {
    char buffer[8];
    xdr_stream s;
    corvus::test::stream_probe probe;
    corvus::test::probed_xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE, &probe);
    int32_t v = 9;
    EXPECT_TRUE(s.ops->put_long(&s, &v));
    EXPECT_NE(s.ops->inline_window(&s, 4), nullptr);
    // The stream reads the probe through the pointer it was given, so changing the allowance takes
    // effect on a stream already in use.
    probe.windows_to_grant = 0;
    EXPECT_EQ(s.ops->inline_window(&s, 0), nullptr);
    EXPECT_EQ(probe.put_long, 1);
    // Refused requests are recorded as well: the 4 was granted and the 0 was not, yet both lengths
    // appear, in order of asking.
    EXPECT_EQ(probe.window_requests, (std::vector<int16_t>{4, 0}));
    EXPECT_EQ(probe.get_long, 0);
}

TEST(TestStreams, ProbedStreamCanGrantOnlyTheFirstWindows) {
    char buffer[16];
    xdr_stream s;
    corvus::test::stream_probe probe;
    // Two windows of 4 use up the allowance and 8 of the 16 bytes. The third request would still
    // fit, so its null comes from the probe and not from a lack of room, and the 8 remaining bytes
    // stay untouched.
    probe.windows_to_grant = 2;
    corvus::test::probed_xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE, &probe);
    EXPECT_EQ(s.ops->inline_window(&s, 4), buffer);
    EXPECT_EQ(s.ops->inline_window(&s, 4), buffer + 4);
    EXPECT_EQ(s.ops->inline_window(&s, 4), nullptr);
    EXPECT_EQ(s.remaining, 8);
    EXPECT_EQ(probe.window_requests, (std::vector<int16_t>{4, 4, 4}));
}

} // namespace
