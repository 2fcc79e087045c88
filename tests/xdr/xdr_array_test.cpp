// Arrays, vectors, references and optional objects.
//
// Arrays and vectors of single-unit scalars go through the stream's window when it lends
// one; every such case runs on a plain memory stream and on one that refuses windows, and
// both must give the same bytes, the same values and the same partial results.
#include <corvus/corvus.h>

#include "tests/support/fake_platform.h"
#include "tests/support/test_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

// ---- Both stream kinds ----

struct MemoryKind {
    const char *name;
    // Both creators take the same arguments (stream, buffer, size, direction), so a test body can
    // build either kind through this pointer without knowing which one it has.
    memory_stream_creator create;
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const MemoryKind &c, std::ostream *os) {
    *os << c.name;
}

const MemoryKind kMemory{"memory", xdrmem_create};
const MemoryKind kWindowless{"windowless", corvus::test::windowless_xdrmem_create};

// Holds one buffer and one stream for a test that runs once per stream kind. encoder() and
// decoder() both refill bytes_ and create stream_ anew, and both return a pointer to that same
// stream_, so a test must read its results before it calls either again. The allocation counts in
// fake_ run on through a whole test, so a loop over cases may check for leaks once at its end.
class BothKinds : public ::testing::TestWithParam<MemoryKind> {
  protected:
    // An encode stream over bytes of 0xEE, so that untouched bytes show.
    xdr_stream *encoder(uint16_t size) {
        // The buffer must be filled before the stream is created: assign may move the vector's
        // storage, and the stream works on the address data() gives it.
        bytes_.assign(size, '\xEE');
        GetParam().create(&stream_, bytes_.data(), size, XDR_DIR_ENCODE);
        return &stream_;
    }
    // The stream is exactly as long as the hex, so remaining is 0 only when the whole input has
    // been read, and input cut short in the hex runs out at that very byte.
    xdr_stream *decoder(const std::string &hex) {
        bytes_ = from_hex(hex);
        GetParam().create(&stream_, bytes_.data(), static_cast<uint16_t>(bytes_.size()),
                          XDR_DIR_DECODE);
        return &stream_;
    }
    // Gives the bytes written so far, not the whole buffer: after an encode that stops early, the
    // untouched 0xEE bytes are not part of it.
    std::string written() const { return written_hex(stream_); }

    FakePlatform fake_;
    std::vector<char> bytes_;
    xdr_stream stream_{};
};

// The generator turns the kind's name into the test's suffix. GoogleTest wants these unique and
// made of letters, digits and underscores, which holds for a new kind's name too.
INSTANTIATE_TEST_SUITE_P(Streams, BothKinds, ::testing::Values(kMemory, kWindowless),
                         [](const auto &info) { return std::string(info.param.name); });

// One element type for the unit filters: the filter, its size, and sample elements with
// the units they travel as.
struct UnitCase {
    const char *name;
    xdr_filter filter;
    // Size of one element in memory, which is also the step between elements. On the wire each of
    // these elements takes 4 bytes whatever its size: an xdr_int element has 2 bytes here and 4
    // there.
    uint16_t size;
    std::vector<char> elements; // count * size bytes, host order
    const char *units;          // the encoded elements
};

// Copies the values as they lie in memory, so comparing them with a decoded array needs no byte
// order of its own. The elements of an initializer_list are contiguous, which lets one memcpy take
// them all.
template <typename T>
std::vector<char> raw(std::initializer_list<T> values) {
    std::vector<char> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

// Each case must have exactly three elements, because the tests pass a count of 3 and compare 3 *
// size bytes. The values sit at the edges of widening: -32768 as xdr_int is sign-extended to FF FF
// 80 00, while 32768 as xdr_u_int, the same 16 bits in memory, is zero-extended to 00 00 80 00.
std::vector<UnitCase> unit_cases() {
    return {
        {"xdr_long", XDR_FILTER(xdr_long), 4, raw<int32_t>({1, -2, 0x12345678}),
         "00 00 00 01 FF FF FF FE 12 34 56 78"},
        {"xdr_u_long", XDR_FILTER(xdr_u_long), 4, raw<uint32_t>({0xFFFFFFFFu, 0x80000000u, 7}),
         "FF FF FF FF 80 00 00 00 00 00 00 07"},
        {"xdr_float", XDR_FILTER(xdr_float), 4, raw<float>({1.0f, -2.5f, 0.0f}),
         "3F 80 00 00 C0 20 00 00 00 00 00 00"},
        {"xdr_int", XDR_FILTER(xdr_int), 2, raw<int16_t>({-1, -32768, 32767}),
         "FF FF FF FF FF FF 80 00 00 00 7F FF"},
        {"xdr_short", XDR_FILTER(xdr_short), 2, raw<int16_t>({-1, 2, -3}),
         "FF FF FF FF 00 00 00 02 FF FF FF FD"},
        {"xdr_enum", XDR_FILTER(xdr_enum), 2, raw<int16_t>({0, -1, 5}),
         "00 00 00 00 FF FF FF FF 00 00 00 05"},
        {"xdr_u_int", XDR_FILTER(xdr_u_int), 2, raw<uint16_t>({65535, 32768, 1}),
         "00 00 FF FF 00 00 80 00 00 00 00 01"},
        {"xdr_u_short", XDR_FILTER(xdr_u_short), 2, raw<uint16_t>({65535, 0, 0x1234}),
         "00 00 FF FF 00 00 00 00 00 00 12 34"},
        {"xdr_bool", XDR_FILTER(xdr_bool), 2, raw<rpc_bool>({1, 0, 1}),
         "00 00 00 01 00 00 00 00 00 00 00 01"},
    };
}

// Units that a decode truncates to the low 16 bits, and what each element type keeps.
struct TruncationCase {
    const char *name;
    xdr_filter filter;
    // Three 2-byte elements in host order, so 6 bytes are compared.
    std::vector<char> expected;
};

// The limit equals the count here, which shows that a count of exactly the maximum is accepted.
TEST_P(BothKinds, ArrayEncodeOfUnitElements) {
    for (const UnitCase &c : unit_cases()) {
        SCOPED_TRACE(c.name);
        // The filters take a pointer they may write through, since the same call also decodes. An
        // encode only reads the elements, so casting away const does no harm here.
        char *array = const_cast<char *>(c.elements.data());
        uint16_t count = 3;
        xdr_stream *s = encoder(64);
        EXPECT_EQ(xdr_array(s, &array, &count, 3, c.size, c.filter), 1);
        EXPECT_EQ(written(), std::string("00 00 00 03 ") + c.units);
    }
}

// The expected bytes are the units alone: unlike an array, a vector has a length both sides know,
// so no count goes before it.
TEST_P(BothKinds, VectorEncodeOfUnitElements) {
    for (const UnitCase &c : unit_cases()) {
        SCOPED_TRACE(c.name);
        xdr_stream *s = encoder(64);
        EXPECT_EQ(xdr_vector(s, const_cast<char *>(c.elements.data()), 3, c.size, c.filter), 1);
        EXPECT_EQ(written(), c.units);
    }
}

TEST_P(BothKinds, ArrayDecodeOfUnitElementsAllocatesAndFills) {
    for (const UnitCase &c : unit_cases()) {
        SCOPED_TRACE(c.name);
        xdr_stream *s = decoder(std::string("00 00 00 03 ") + c.units);
        // A null pointer asks xdr_array to allocate the block itself; with a pointer that is not
        // null it would fill the caller's memory instead.
        char *array = nullptr;
        uint16_t count = 0;
        ASSERT_EQ(xdr_array(s, &array, &count, 10, c.size, c.filter), 1);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(fake_.last_allocation_size(), 3 * c.size);
        EXPECT_EQ(to_hex(array, 3 * c.size), to_hex(c.elements.data(), c.elements.size()));
        EXPECT_EQ(s->remaining, 0);
        xdr_stream f = free_stream();
        // The free walks the elements by the count the decode stored, so array and count have to
        // be kept together until then. The pointer is set to null once the block is released.
        EXPECT_EQ(xdr_array(&f, &array, &count, 10, c.size, c.filter), 1);
        EXPECT_EQ(array, nullptr);
    }
    EXPECT_EQ(fake_.live_allocations(), 0);
}

TEST_P(BothKinds, VectorDecodeKeepsTheLow16Bits) {
    // The first unit, 0x00010000, has nothing in its low half and gives 0. The second, 0x00009C40,
    // is 40000, which a signed 16-bit element keeps as 40000 - 65536 = -25536. The third,
    // 0x12345678, keeps 0x5678. None of them is refused for being out of range.
    const std::string units = "00 01 00 00 00 00 9C 40 12 34 56 78";
    const TruncationCase cases[] = {
        {"xdr_int", XDR_FILTER(xdr_int), raw<int16_t>({0, -25536, 0x5678})},
        {"xdr_short", XDR_FILTER(xdr_short), raw<int16_t>({0, -25536, 0x5678})},
        {"xdr_enum", XDR_FILTER(xdr_enum), raw<int16_t>({0, -25536, 0x5678})},
        {"xdr_u_int", XDR_FILTER(xdr_u_int), raw<uint16_t>({0, 40000, 0x5678})},
        {"xdr_u_short", XDR_FILTER(xdr_u_short), raw<uint16_t>({0, 40000, 0x5678})},
    };
    for (const TruncationCase &c : cases) {
        SCOPED_TRACE(c.name);
        xdr_stream *s = decoder(units);
        // The vector is given three of these four elements; the fourth is a guard that shows a
        // write past the end.
        int16_t elements[4] = {0x5555, 0x5555, 0x5555, 0x5555};
        ASSERT_EQ(xdr_vector(s, reinterpret_cast<char *>(elements), 3, 2, c.filter), 1);
        EXPECT_EQ(to_hex(elements, 6), to_hex(c.expected.data(), 6));
        EXPECT_EQ(elements[3], 0x5555); // nothing written past the vector
    }
}

TEST_P(BothKinds, ArrayDecodeOfThreeLongsIntoANullPointer) {
    xdr_stream *s = decoder("00 00 00 03 00 00 00 0A FF FF FF FF 7F FF FF FF");
    char *array = nullptr;
    uint16_t count = 0;
    ASSERT_EQ(xdr_array(s, &array, &count, 4, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(fake_.last_allocation_size(), 12);
    int32_t values[3];
    // Copied out rather than read through a cast pointer, so the check does not depend on the
    // alignment of the block.
    std::memcpy(values, array, sizeof values);
    EXPECT_EQ(values[0], 10);
    EXPECT_EQ(values[1], -1);
    EXPECT_EQ(values[2], INT32_MAX);
    xdr_stream f = free_stream();
    EXPECT_EQ(xdr_array(&f, &array, &count, 4, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(fake_.live_allocations(), 0);
}

// The stream runs out after the second element: on encode the count and the first
// element are written, on decode the array stays with the caller, holding what was
// read and zeros for the rest.
TEST_P(BothKinds, ArrayEncodeStopsWhereTheStreamEnds) {
    int32_t elements[3] = {1, 2, 3};
    char *array = reinterpret_cast<char *>(elements);
    uint16_t count = 3;
    // Of the 10 bytes, the count takes 4 and the first element 4, leaving 2. The 6 bytes left
    // after the count cannot hold a 12-byte window for all three elements, so the plain stream
    // must also end up with the result of going element by element.
    xdr_stream *s = encoder(10);
    EXPECT_EQ(xdr_array(s, &array, &count, 3, 4, XDR_FILTER(xdr_long)), 0);
    EXPECT_EQ(written(), "00 00 00 03 00 00 00 01");
    EXPECT_EQ(s->remaining, 2);
}

TEST_P(BothKinds, ArrayDecodeStopsWhereTheStreamEnds) {
    // These 14 bytes hold the count, two whole elements and 2 bytes of the third, and those 2
    // bytes are still unread after the failure.
    xdr_stream *s = decoder("00 00 00 03 00 00 00 0A 00 00 00 0B 00 00");
    char *array = nullptr;
    uint16_t count = 0;
    EXPECT_EQ(xdr_array(s, &array, &count, 3, 4, XDR_FILTER(xdr_long)), 0);
    ASSERT_NE(array, nullptr);
    // The count stays 3 although two elements were read. That is sound because the block was
    // cleared first: the free below walks three elements, the last of them all zeros.
    EXPECT_EQ(count, 3);
    // The expected bytes show the elements as they lie in memory on a little-endian host: 0x0A
    // comes first, then its zeros.
    EXPECT_EQ(to_hex(array, 12), "0A 00 00 00 0B 00 00 00 00 00 00 00");
    EXPECT_EQ(s->remaining, 2);
    xdr_stream f = free_stream();
    EXPECT_EQ(xdr_array(&f, &array, &count, 3, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(fake_.live_allocations(), 0);
}

TEST_P(BothKinds, VectorStopsAtTheFirstFailure) {
    uint16_t elements[3] = {0xAAAA, 0xAAAA, 0xAAAA};
    // 10 bytes are two units and half of a third. A vector lives in the caller's memory and is not
    // cleared, so the element that was not reached keeps its 0xAAAA.
    xdr_stream *s = decoder("00 00 00 01 00 00 00 02 00 00");
    EXPECT_EQ(xdr_vector(s, reinterpret_cast<char *>(elements), 3, 2, XDR_FILTER(xdr_u_short)), 0);
    EXPECT_EQ(elements[0], 1);
    EXPECT_EQ(elements[1], 2);
    EXPECT_EQ(elements[2], 0xAAAA);

    int16_t out[3] = {-1, -1, -1};
    // 9 bytes take two units and leave 1, too little for the third.
    s = encoder(9);
    EXPECT_EQ(xdr_vector(s, reinterpret_cast<char *>(out), 3, 2, XDR_FILTER(xdr_int)), 0);
    EXPECT_EQ(written(), "FF FF FF FF FF FF FF FF");
}

// Large runs as well as small ones give the per-element bytes.
TEST_P(BothKinds, LongArrayRoundTrip) {
    std::vector<int32_t> values(1000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int32_t>(i * 2654435761u);
    char *array = reinterpret_cast<char *>(values.data());
    uint16_t count = 1000;
    // 4 bytes of count and 1000 * 4 of elements fill the buffer exactly, so bytes_ is the complete
    // encoding with nothing left over.
    xdr_stream *s = encoder(4 + 4000);
    ASSERT_EQ(xdr_array(s, &array, &count, 1000, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(to_hex(bytes_.data(), 12), "00 00 03 E8 00 00 00 00 9E 37 79 B1");
    std::vector<char> wire = bytes_;

    // Created by hand because decoder() takes hex text, while the input here is already in bytes.
    GetParam().create(&stream_, wire.data(), static_cast<uint16_t>(wire.size()), XDR_DIR_DECODE);
    char *decoded = nullptr;
    uint16_t decoded_count = 0;
    ASSERT_EQ(xdr_array(&stream_, &decoded, &decoded_count, 1000, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(std::memcmp(decoded, values.data(), 4000), 0);
    xdr_stream f = free_stream();
    xdr_array(&f, &decoded, &decoded_count, 1000, 4, XDR_FILTER(xdr_long));
    EXPECT_EQ(fake_.live_allocations(), 0);
}

TEST_P(BothKinds, ArrayOfStringsDecodesAndFreesEveryString) {
    // Each string is a length, its characters and zeros up to a multiple of four: "a" is followed
    // by three of them and "bcd" by one.
    xdr_stream *s = decoder("00 00 00 02 00 00 00 01 61 00 00 00 00 00 00 03 62 63 64 00");
    char *array = nullptr;
    uint16_t count = 0;
    // xdr_string takes its length limit as its third argument, so it can serve as an element
    // filter only as long as the value it is handed there lets the strings through. The free below
    // uses xdr_wrapstring, which must release what xdr_string allocated.
    ASSERT_EQ(xdr_array(s, &array, &count, 5, sizeof(char *), XDR_FILTER(xdr_string)), 1);
    char **strings = reinterpret_cast<char **>(array);
    EXPECT_STREQ(strings[0], "a");
    EXPECT_STREQ(strings[1], "bcd");
    // The array of pointers and the two strings.
    EXPECT_EQ(fake_.live_allocations(), 3);
    xdr_stream f = free_stream();
    EXPECT_EQ(xdr_array(&f, &array, &count, 5, sizeof(char *), XDR_FILTER(xdr_wrapstring)), 1);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(fake_.live_allocations(), 0);
}

// The second string is cut short: it stays allocated and partly read, the third slot
// stays zero (null), and freeing the array releases all of it.
TEST_P(BothKinds, ArrayOfStringsFailingHalfwayIsFreedWhole) {
    // The second string announces 4 characters and the input ends after 2.
    xdr_stream *s = decoder("00 00 00 03 00 00 00 01 61 00 00 00 00 00 00 04 62 63");
    char *array = nullptr;
    uint16_t count = 0;
    EXPECT_EQ(xdr_array(s, &array, &count, 5, sizeof(char *), XDR_FILTER(xdr_wrapstring)), 0);
    ASSERT_NE(array, nullptr);
    char **strings = reinterpret_cast<char **>(array);
    EXPECT_STREQ(strings[0], "a");
    EXPECT_NE(strings[1], nullptr);
    EXPECT_EQ(strings[2], nullptr);
    xdr_stream f = free_stream();
    // The count is still 3, so the walk reaches the null third slot as well; the string filter has
    // to accept a null string when it frees.
    EXPECT_EQ(xdr_array(&f, &array, &count, 5, sizeof(char *), XDR_FILTER(xdr_wrapstring)), 1);
    EXPECT_EQ(fake_.live_allocations(), 0);
}

// ---- The window is taken once for a run of unit elements ----

TEST(ArrayWindow, UnitElementsMoveThroughOneWindow) {
    char buffer[64];
    int32_t elements[5] = {1, 2, 3, 4, 5};
    char *array = reinterpret_cast<char *>(elements);
    uint16_t count = 5;
    stream_probe lent;
    xdr_stream s;
    corvus::test::probed_xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE, &lent);
    ASSERT_EQ(xdr_array(&s, &array, &count, 5, 4, XDR_FILTER(xdr_long)), 1);
    // One request for 5 * 4 = 20 bytes covers all the elements. The count is written before it
    // through put_long and is not part of the window.
    EXPECT_EQ(lent.window_requests, std::vector<int16_t>{20});
    EXPECT_EQ(lent.put_long, 1); // the count alone
    // Saved now because the second stream below writes into the same buffer.
    std::string bulk = written_hex(s);

    stream_probe refused;
    // With no window to grant, the stream forces the element-by-element path, which must yield the
    // same bytes.
    refused.windows_to_grant = 0;
    corvus::test::probed_xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE, &refused);
    ASSERT_EQ(xdr_array(&s, &array, &count, 5, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(refused.put_long, 6); // the count and each element
    EXPECT_EQ(written_hex(s), bulk);
}

TEST(ArrayWindow, OtherElementFiltersGoElementByElement) {
    char buffer[64];
    char bytes[3] = {'A', '\xFF', 0};
    stream_probe probe;
    xdr_stream s;
    corvus::test::probed_xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE, &probe);
    ASSERT_EQ(xdr_vector(&s, bytes, 3, 1, XDR_FILTER(xdr_char)), 1);
    EXPECT_TRUE(probe.window_requests.empty());
    // 0xFF goes out as FF FF FF FF: xdr_char widens it as the signed value -1.
    EXPECT_EQ(written_hex(s), "00 00 00 41 FF FF FF FF 00 00 00 00");

    // A unit filter with an element size that is not its own is not a run of units: each
    // element's first two bytes are filtered.
    int32_t wide[2] = {-1, 0x00030002};
    stream_probe odd;
    corvus::test::probed_xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE, &odd);
    ASSERT_EQ(xdr_vector(&s, reinterpret_cast<char *>(wide), 2, 4, XDR_FILTER(xdr_int)), 1);
    EXPECT_TRUE(odd.window_requests.empty());
    // The step between elements is still the 4 bytes given, not the 2 of xdr_int. On a
    // little-endian host the first two bytes of 0x00030002 are 0x0002, so 2 goes out and the 3 in
    // the upper half is left behind.
    EXPECT_EQ(written_hex(s), "FF FF FF FF 00 00 00 02");
}

// ---- xdr_array: counts, limits, allocation ----

TEST(Array, OverlongCountFailsKeepingItAndAllocatingNothing) {
    FakePlatform fake;
    HexInput in("00 00 00 05 00 00 00 01");
    char *array = nullptr;
    uint16_t count = 0;
    EXPECT_EQ(xdr_array(&in.stream, &array, &count, 4, 4, XDR_FILTER(xdr_long)), 0);
    // The count is stored before it is compared with the limit, so after this failure it tells
    // what the sender asked for while the array is still null. It must not be used to walk the
    // array.
    EXPECT_EQ(count, 5);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(in.stream.remaining, 4);
    EXPECT_EQ(fake.allocation_count(), 0);
    EXPECT_EQ(fake.stderr_text(), "");
}

TEST(Array, OverlongEncodeWritesTheCountAndFails) {
    int32_t elements[5] = {};
    char *array = reinterpret_cast<char *>(elements);
    uint16_t count = 5;
    MemoryOutput out(32);
    EXPECT_EQ(xdr_array(&out.stream, &array, &count, 4, 4, XDR_FILTER(xdr_long)), 0);
    // The limit is checked after the count has gone out, so a caller whose encode fails this way
    // has 4 bytes in the stream that no elements follow.
    EXPECT_EQ(out.hex(), "00 00 00 05");
}

// count x element size must fit one 16-bit allocation.
TEST(Array, CountWhoseByteSizeExceeds16BitsFailsWithNothingAllocated) {
    FakePlatform fake;
    const struct {
        const char *count;
        uint16_t element_size;
    } cases[] = {{"00 00 40 00", 4}, {"00 00 FF FF", 2}, {"00 00 00 03", 32768}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        HexInput in(std::string(c.count) + " 00 00 00 01");
        char *array = nullptr;
        uint16_t count = 0;
        EXPECT_EQ(xdr_array(&in.stream, &array, &count, XDR_NO_LIMIT, c.element_size,
                            XDR_FILTER(xdr_long)),
                  0);
        EXPECT_EQ(array, nullptr);
    }
    EXPECT_EQ(fake.allocation_count(), 0);
    EXPECT_EQ(fake.stderr_text(), "");
}

// The largest size that still fits 16 bits, reached with a single element. xdr_long fills its
// first 4 bytes, so the last byte, at 65534, shows that the whole block was cleared.
TEST(Array, ByteSizeOfExactly65535IsAllocated) {
    FakePlatform fake;
    HexInput in("00 00 00 01 00 00 00 07");
    char *array = nullptr;
    uint16_t count = 0;
    ASSERT_EQ(xdr_array(&in.stream, &array, &count, 1, 65535, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(fake.last_allocation_size(), 65535);
    int32_t first;
    std::memcpy(&first, array, 4);
    EXPECT_EQ(first, 7);
    EXPECT_EQ(array[65534], 0); // cleared
    xdr_stream f = free_stream();
    xdr_array(&f, &array, &count, 1, 65535, XDR_FILTER(xdr_long));
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(Array, DecodeOfCountZeroLeavesANullPointerNull) {
    FakePlatform fake;
    HexInput in("00 00 00 00");
    char *array = nullptr;
    // Starts at 9 so that the 0 afterwards must have come from the input.
    uint16_t count = 9;
    EXPECT_EQ(xdr_array(&in.stream, &array, &count, 4, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(fake.allocation_count(), 0);
}

TEST(Array, DecodeIntoTheCallersArrayNeitherAllocatesNorClears) {
    FakePlatform fake;
    HexInput in("00 00 00 02 00 00 00 01 00 00 00 02");
    // Two elements arrive for a place that holds four. The 9s after them show that neither the
    // clearing nor the decode touches memory beyond the count.
    int32_t elements[4] = {9, 9, 9, 9};
    char *array = reinterpret_cast<char *>(elements);
    uint16_t count = 0;
    ASSERT_EQ(xdr_array(&in.stream, &array, &count, 4, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(array, reinterpret_cast<char *>(elements));
    EXPECT_EQ(elements[0], 1);
    EXPECT_EQ(elements[1], 2);
    EXPECT_EQ(elements[2], 9);
    EXPECT_EQ(elements[3], 9);
    EXPECT_EQ(fake.allocation_count(), 0);
}

// The allocation is cleared before the elements run: a filter that fills only part of
// its element leaves zeros in the rest.
rpc_bool fill_first_byte(xdr_stream *s, void *element, uint16_t) {
    int16_t value;
    if (!xdr_int(s, &value))
        return 0;
    // Only byte 0 of the element is written, so any other byte that is zero afterwards was cleared
    // by xdr_array.
    static_cast<char *>(element)[0] = static_cast<char>(value);
    return 1;
}

TEST(Array, AllocationIsClearedBeforeTheElementsRun) {
    FakePlatform fake;
    HexInput in("00 00 00 02 00 00 00 41 00 00 00 42");
    char *array = nullptr;
    uint16_t count = 0;
    ASSERT_EQ(xdr_array(&in.stream, &array, &count, 2, 8, fill_first_byte), 1);
    EXPECT_EQ(to_hex(array, 16), "41 00 00 00 00 00 00 00 42 00 00 00 00 00 00 00");
    xdr_stream f = free_stream();
    // These elements own no memory, so a filter that does nothing is enough for the walk and only
    // the block itself has to go.
    xdr_array(&f, &array, &count, 2, 8, XDR_FILTER(xdr_void));
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(Array, OutOfMemoryPrintsOneLineAndLeavesThePointerNull) {
    FakePlatform fake;
    HexInput in("00 00 00 02 00 00 00 01 00 00 00 02");
    char *array = nullptr;
    uint16_t count = 0;
    // Makes the first allocation from here on fail, which is the one for the array.
    fake.fail_allocation(1);
    EXPECT_EQ(xdr_array(&in.stream, &array, &count, 4, 4, XDR_FILTER(xdr_long)), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(fake.stderr_text(), "xdr_array: out of memory\n");
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(Array, EncodingANullArrayWithACountIsRefusedWithoutTouchingTheStream) {
    MemoryOutput out(16);
    char *array = nullptr;
    uint16_t count = 2;
    // The null array is found before the count is written; otherwise the stream would hold a count
    // of 2 with no elements behind it.
    EXPECT_EQ(xdr_array(&out.stream, &array, &count, 4, 4, XDR_FILTER(xdr_long)), 0);
    EXPECT_EQ(out.stream.remaining, 16);
    EXPECT_EQ(to_hex(out.bytes.data(), 4), "EE EE EE EE");

    count = 0; // no elements to read: an empty array goes out
    EXPECT_EQ(xdr_array(&out.stream, &array, &count, 4, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(out.hex(), "00 00 00 00");
}

// ---- xdr_array in the FREE direction ----

int filter_calls;

// Moves nothing and ignores its element, so it can be run on null or uninitialized memory. The
// counter is shared by the tests, and each one must set it before its first call.
rpc_bool count_calls(xdr_stream *, void *, uint16_t) {
    ++filter_calls;
    return 1;
}

// Fails in the FREE direction on the second element it sees.
rpc_bool fail_second(xdr_stream *, void *, uint16_t) {
    // The counter decides, not the element: starting from 0 the second call fails, and starting
    // from 1 the very first one does.
    return ++filter_calls != 2;
}

TEST(ArrayFree, NullArraySucceedsWithoutRunningTheFilter) {
    filter_calls = 0;
    char *array = nullptr;
    // The count is stale on purpose: with no array behind it, no element may be visited.
    uint16_t count = 3;
    xdr_stream f = free_stream();
    EXPECT_EQ(xdr_array(&f, &array, &count, 4, 4, count_calls), 1);
    EXPECT_EQ(filter_calls, 0);
}

TEST(ArrayFree, FailingElementStopsTheWalkButTheArrayIsReleased) {
    FakePlatform fake;
    filter_calls = 0;
    // The block has to come from the library's own allocator, because xdr_array releases it.
    // Elements on the stack would not do here.
    char *array = static_cast<char *>(corvus::mem_alloc(16));
    uint16_t count = 4;
    xdr_stream f = free_stream();
    // The third and fourth elements are never visited, yet the block is released and the pointer
    // cleared. The result reports the failed element, not a block left behind.
    EXPECT_EQ(xdr_array(&f, &array, &count, 4, 4, fail_second), 0);
    EXPECT_EQ(filter_calls, 2);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(ArrayFree, CountBeyondTheMaximumIsStillReleased) {
    FakePlatform fake;
    char *array = static_cast<char *>(corvus::mem_alloc(8));
    uint16_t count = 2;
    xdr_stream f = free_stream();
    // The count of 2 is above the limit of 1. The limit guards what is read and written; if it
    // also stopped a free, the block would leak.
    EXPECT_EQ(xdr_array(&f, &array, &count, 1, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(Array, UnknownDirectionFailsAtTheCount) {
    int32_t elements[2] = {};
    char *array = reinterpret_cast<char *>(elements);
    uint16_t count = 2;
    MemoryOutput out(16);
    // 0 to 2 are the known directions, so 3 matches none of them and the filter for the count
    // fails before any element is reached.
    out.stream.direction = 3;
    EXPECT_EQ(xdr_array(&out.stream, &array, &count, 4, 4, XDR_FILTER(xdr_long)), 0);
    EXPECT_EQ(out.stream.remaining, 16);
}

// ---- xdr_vector ----

TEST(Vector, ZeroElementsSucceedInAnyDirectionAndMoveNothing) {
    for (int direction : {0, 1, 2, 3}) {
        SCOPED_TRACE(direction);
        filter_calls = 0;
        char buffer[4];
        xdr_stream s;
        // A stream of size 0 has no room for even one unit, so success means that nothing was
        // attempted. The two calls cover a filter that is called per element and one that could
        // use a window.
        xdrmem_create(&s, buffer, 0, static_cast<xdr_direction>(direction));
        EXPECT_EQ(xdr_vector(&s, nullptr, 0, 4, count_calls), 1);
        EXPECT_EQ(xdr_vector(&s, nullptr, 0, 4, XDR_FILTER(xdr_long)), 1);
        EXPECT_EQ(filter_calls, 0);
        EXPECT_EQ(s.private_data, buffer);
    }
}

TEST(Vector, WritesNoCountAndRunsTheFilterPerElement) {
    filter_calls = 0;
    char elements[3 * 6];
    MemoryOutput out(4);
    EXPECT_EQ(xdr_vector(&out.stream, elements, 3, 6, count_calls), 1);
    EXPECT_EQ(filter_calls, 3);
    // All 4 bytes are still free: no count was written, and count_calls itself moves nothing.
    EXPECT_EQ(out.stream.remaining, 4);
}

TEST(Vector, NullVectorWithACountMovesNothing) {
    filter_calls = 0;
    char buffer[8];
    xdr_stream s;
    for (int direction : {0, 1}) {
        xdrmem_create(&s, buffer, sizeof buffer, static_cast<xdr_direction>(direction));
        // The two filters take different paths: xdr_long elements could go through one window,
        // strings go one by one. Both must notice the null vector before anything moves.
        EXPECT_EQ(xdr_vector(&s, nullptr, 2, 4, XDR_FILTER(xdr_long)), 0);
        EXPECT_EQ(xdr_vector(&s, nullptr, 2, sizeof(char *), XDR_FILTER(xdr_wrapstring)), 0);
        EXPECT_EQ(s.remaining, 8);
    }
    xdr_stream f = free_stream();
    EXPECT_EQ(xdr_vector(&f, nullptr, 2, sizeof(char *), count_calls), 1); // nothing to release
    EXPECT_EQ(filter_calls, 0);
}

TEST(Vector, UnknownDirectionFailsAtTheFirstElement) {
    int32_t elements[2] = {};
    MemoryOutput out(16);
    out.stream.direction = 3;
    EXPECT_EQ(
        xdr_vector(&out.stream, reinterpret_cast<char *>(elements), 2, 4, XDR_FILTER(xdr_long)), 0);
    EXPECT_EQ(out.stream.remaining, 16);
}

// ---- xdr_reference ----

uint16_t seen_limit;
// The object's bytes as they were when the filter was entered.
std::string seen_object;

// Takes its snapshot before xdr_short changes the object, so the test sees what xdr_reference
// handed over. It reads 6 bytes, so the object must be at least that large.
rpc_bool record_object(xdr_stream *s, void *object, uint16_t limit) {
    seen_limit = limit;
    seen_object = to_hex(object, 6);
    return xdr_short(s, static_cast<int16_t *>(object));
}

TEST(Reference, DecodeAllocatesAZeroedObjectBeforeTheFilterRuns) {
    FakePlatform fake;
    seen_object.clear();
    HexInput in("00 00 12 34");
    char *object = nullptr;
    ASSERT_EQ(xdr_reference(&in.stream, &object, 6, record_object), 1);
    EXPECT_EQ(fake.last_allocation_size(), 6);
    EXPECT_EQ(seen_object, "00 00 00 00 00 00");
    // xdr_reference has no limit parameter of its own, so the filter receives the largest 16-bit
    // value.
    EXPECT_EQ(seen_limit, 65535);
    // 0x1234 as a 16-bit value on a little-endian host, followed by the 4 cleared bytes the filter
    // did not write.
    EXPECT_EQ(to_hex(object, 6), "34 12 00 00 00 00");
    xdr_stream f = free_stream();
    EXPECT_EQ(xdr_reference(&f, &object, 6, record_object), 1);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(Reference, DecodeFillsAnExistingObjectInPlace) {
    FakePlatform fake;
    HexInput in("FF FF FF FF");
    int32_t target = 0;
    char *object = reinterpret_cast<char *>(&target);
    ASSERT_EQ(xdr_reference(&in.stream, &object, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(object, reinterpret_cast<char *>(&target));
    EXPECT_EQ(target, -1);
    EXPECT_EQ(fake.allocation_count(), 0);
}

TEST(Reference, EncodeWritesOnlyTheObject) {
    int32_t target = 0x0102;
    char *object = reinterpret_cast<char *>(&target);
    MemoryOutput out(8);
    ASSERT_EQ(xdr_reference(&out.stream, &object, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(out.hex(), "00 00 01 02");
}

// A reference puts nothing on the wire to say whether its object is there, so null cannot be
// encoded and has to be refused. Data that may be absent goes through xdr_pointer.
TEST(Reference, EncodingANullObjectFailsWithoutTouchingTheStream) {
    filter_calls = 0;
    char *object = nullptr;
    MemoryOutput out(8);
    EXPECT_EQ(xdr_reference(&out.stream, &object, 4, count_calls), 0);
    EXPECT_EQ(filter_calls, 0);
    EXPECT_EQ(out.stream.remaining, 8);
}

TEST(Reference, FreeOfANullObjectSucceedsWithoutTheFilter) {
    filter_calls = 0;
    char *object = nullptr;
    xdr_stream f = free_stream();
    EXPECT_EQ(xdr_reference(&f, &object, 4, count_calls), 1);
    EXPECT_EQ(filter_calls, 0);
}

TEST(Reference, FreeReleasesTheObjectAfterItsPartsWhateverTheResult) {
    FakePlatform fake;
    struct holder {
        char *name;
    };
    HexInput in("00 00 00 02 68 69 00 00");
    char *object = nullptr;
    // The string filter can stand in for a filter of holder because name is its first and only
    // member, so a pointer to the holder is also a pointer to name.
    ASSERT_EQ(xdr_reference(&in.stream, &object, sizeof(holder), XDR_FILTER(xdr_wrapstring)), 1);
    EXPECT_STREQ(reinterpret_cast<holder *>(object)->name, "hi");
    // The holder and its string. The free must run the filter first, since the pointer to the
    // string is inside the block being released.
    EXPECT_EQ(fake.live_allocations(), 2);
    xdr_stream f = free_stream();
    EXPECT_EQ(xdr_reference(&f, &object, sizeof(holder), XDR_FILTER(xdr_wrapstring)), 1);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);

    filter_calls = 1; // fail_second fails on this call
    object = static_cast<char *>(corvus::mem_alloc(4));
    EXPECT_EQ(xdr_reference(&f, &object, 4, fail_second), 0);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(Reference, OutOfMemoryPrintsOneLineAndLeavesThePointerNull) {
    FakePlatform fake;
    filter_calls = 0;
    HexInput in("00 00 00 01");
    char *object = nullptr;
    fake.fail_allocation(1);
    EXPECT_EQ(xdr_reference(&in.stream, &object, 4, count_calls), 0);
    EXPECT_EQ(object, nullptr);
    // The filter must not run when there is no object to give it.
    EXPECT_EQ(filter_calls, 0);
    EXPECT_EQ(fake.stderr_text(), "xdr_reference: out of memory\n");
    EXPECT_EQ(fake.live_allocations(), 0);
}

// ---- xdr_pointer ----

TEST(Pointer, EncodesAbsentAsZeroAndPresentAsOneThenTheObject) {
    int32_t target = -3;
    const struct {
        char *object;
        const char *hex;
    } cases[] = {
        {nullptr, "00 00 00 00"},
        {reinterpret_cast<char *>(&target), "00 00 00 01 FF FF FF FD"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        char *object = c.object;
        MemoryOutput out(8);
        EXPECT_EQ(xdr_pointer(&out.stream, &object, 4, XDR_FILTER(xdr_long)), 1);
        EXPECT_EQ(out.hex(), c.hex);
    }
}

TEST(Pointer, AbsentDecodeNullsThePointerWithoutReleasingTheOldObject) {
    FakePlatform fake;
    char *earlier = static_cast<char *>(corvus::mem_alloc(4));
    // The decode overwrites this pointer, so earlier keeps the only way to release the block. A
    // caller that decodes over an object it owns has to free it first.
    char *object = earlier;
    HexInput in("00 00 00 00");
    EXPECT_EQ(xdr_pointer(&in.stream, &object, 4, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(fake.live_allocations(), 1);
    corvus::mem_free(earlier);
}

TEST(Pointer, PresentDecodeAllocatesZeroesAndFills) {
    FakePlatform fake;
    HexInput in("00 00 00 01 00 00 00 2A");
    char *object = nullptr;
    ASSERT_EQ(xdr_pointer(&in.stream, &object, 8, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(fake.last_allocation_size(), 8);
    // The element size of 8 is allocated and cleared, and xdr_long fills the first 4 bytes with
    // 0x2A.
    EXPECT_EQ(to_hex(object, 8), "2A 00 00 00 00 00 00 00");
    xdr_stream f = free_stream();
    EXPECT_EQ(xdr_pointer(&f, &object, 8, XDR_FILTER(xdr_long)), 1);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
    EXPECT_EQ(xdr_pointer(&f, &object, 8, XDR_FILTER(xdr_long)), 1); // null: nothing to do
}

TEST(Pointer, FailingFlagOrDirection) {
    FakePlatform fake;
    // One byte short of the flag, so the decode fails before it knows whether an object follows,
    // and nothing is allocated.
    HexInput in("00 00 00");
    char *object = nullptr;
    EXPECT_EQ(xdr_pointer(&in.stream, &object, 4, XDR_FILTER(xdr_long)), 0);
    EXPECT_EQ(fake.allocation_count(), 0);
    in.stream.direction = 3;
    EXPECT_EQ(xdr_pointer(&in.stream, &object, 4, XDR_FILTER(xdr_long)), 0);
}

// A linked list: each node's filter moves its value, then its next pointer.
struct node {
    int32_t value;
    node *next;
};

// Recursive through xdr_pointer, one level per node, until a null next writes or reads the flag 0.
// When freeing, the rest of the list is released before the node that points to it, because
// xdr_pointer runs this filter first.
rpc_bool xdr_node(xdr_stream *s, node *n) {
    return xdr_long(s, &n->value) &&
           xdr_pointer(s, reinterpret_cast<char **>(&n->next), sizeof(node), XDR_FILTER(xdr_node));
}

TEST(Pointer, LinkedListRoundTripAndFree) {
    FakePlatform fake;
    node third{3, nullptr}, second{2, &third}, first{1, &second};
    node *list = &first;
    char buffer[64];
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    ASSERT_EQ(xdr_pointer(&s, reinterpret_cast<char **>(&list), sizeof(node), XDR_FILTER(xdr_node)),
              1);
    // Seven units: a flag of 1 before each of the values 1, 2 and 3, then the 0 that ends the
    // list.
    EXPECT_EQ(written_hex(s), "00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 02 "
                              "00 00 00 01 00 00 00 03 00 00 00 00");

    // The position after encoding, 28 bytes, becomes the size of the input, so the decode cannot
    // read into the unused rest of the buffer.
    uint16_t used = s.ops->get_position(&s);
    xdrmem_create(&s, buffer, used, XDR_DIR_DECODE);
    node *decoded = nullptr;
    ASSERT_EQ(
        xdr_pointer(&s, reinterpret_cast<char **>(&decoded), sizeof(node), XDR_FILTER(xdr_node)),
        1);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->value, 1);
    ASSERT_NE(decoded->next, nullptr);
    EXPECT_EQ(decoded->next->value, 2);
    ASSERT_NE(decoded->next->next, nullptr);
    EXPECT_EQ(decoded->next->next->value, 3);
    EXPECT_EQ(decoded->next->next->next, nullptr);
    EXPECT_EQ(fake.live_allocations(), 3);

    xdr_stream f = free_stream();
    EXPECT_EQ(
        xdr_pointer(&f, reinterpret_cast<char **>(&decoded), sizeof(node), XDR_FILTER(xdr_node)),
        1);
    EXPECT_EQ(decoded, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// A list cut off inside its third node keeps what was built; freeing releases it all.
TEST(Pointer, TruncatedListIsFreedWhole) {
    FakePlatform fake;
    // The flag of the third node is whole but its value has 2 of 4 bytes. The node is already
    // allocated and cleared by then, so its next is null and a later free stops there.
    HexInput in("00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 02 00 00 00 01 00 00");
    node *decoded = nullptr;
    EXPECT_EQ(xdr_pointer(&in.stream, reinterpret_cast<char **>(&decoded), sizeof(node),
                          XDR_FILTER(xdr_node)),
              0);
    EXPECT_EQ(fake.live_allocations(), 3);
    // xdr_free runs the filter on the first node and so releases the two nodes behind it, but not
    // the first one itself, which needs the mem_free that follows. The order matters: next is read
    // from the first node.
    xdr_free(XDR_FILTER(xdr_node), decoded);
    corvus::mem_free(decoded);
    EXPECT_EQ(fake.live_allocations(), 0);
}

} // namespace
