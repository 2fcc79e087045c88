// Scalar filters and xdr_free: widening on encode, truncation on decode, the exact units.
#include <corvus/corvus.h>

#include "tests/support/test_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

// ---- Encoding: the units on the wire ----

using encode_step = std::function<rpc_bool(xdr_stream *)>;

// Binds a filter and a value into a step that runs later, on a stream the table does not have yet.
// The lambda captures both by copy and encodes a fresh local object on each run, which gives the
// filter the writable pointer it asks for. Callers spell T out because a literal such as -1 is an
// int, and deducing T from it would clash with the filter's own object type.
template <typename T>
encode_step encode(rpc_bool (*filter)(xdr_stream *, T *), T value) {
    return [=](xdr_stream *s) {
        T object = value;
        return filter(s, &object);
    };
}

struct EncodeCase {
    const char *what;
    encode_step step;
    // The complete expected output, so a stray extra byte fails a row just as a wrong one does.
    const char *hex;
};

// The rows pin how each narrow type fills its 32-bit unit. The 16 bits 80 00 go out as FF FF 80 00
// from a signed filter but as 00 00 80 00 from an unsigned one. A bool is normalised rather than
// copied: 256 has a zero low byte and still goes out as 1.
TEST(ScalarEncode, WireUnits) {
    const EncodeCase cases[] = {
        {"int -1", encode<int16_t>(xdr_int, -1), "FF FF FF FF"},
        {"int -32768", encode<int16_t>(xdr_int, -32768), "FF FF 80 00"},
        {"int 32767", encode<int16_t>(xdr_int, 32767), "00 00 7F FF"},
        {"short -1", encode<int16_t>(xdr_short, -1), "FF FF FF FF"},
        {"short -32768", encode<int16_t>(xdr_short, -32768), "FF FF 80 00"},
        {"enum -1", encode<int16_t>(xdr_enum, -1), "FF FF FF FF"},
        {"enum -32768", encode<int16_t>(xdr_enum, -32768), "FF FF 80 00"},
        {"u_int 65535", encode<uint16_t>(xdr_u_int, 65535), "00 00 FF FF"},
        {"u_int 32768", encode<uint16_t>(xdr_u_int, 32768), "00 00 80 00"},
        {"u_short 65535", encode<uint16_t>(xdr_u_short, 65535), "00 00 FF FF"},
        {"long 1", encode<int32_t>(xdr_long, 1), "00 00 00 01"},
        {"long -2", encode<int32_t>(xdr_long, -2), "FF FF FF FE"},
        {"long 0x12345678", encode<int32_t>(xdr_long, 0x12345678), "12 34 56 78"},
        {"u_long max", encode<uint32_t>(xdr_u_long, 0xFFFFFFFFu), "FF FF FF FF"},
        {"u_long 0x80000001", encode<uint32_t>(xdr_u_long, 0x80000001u), "80 00 00 01"},
        {"char 0xFF", encode<char>(xdr_char, '\xFF'), "FF FF FF FF"},
        {"char 0x80", encode<char>(xdr_char, '\x80'), "FF FF FF 80"},
        {"char 0x41", encode<char>(xdr_char, 'A'), "00 00 00 41"},
        // Sign-extended to 16 bits, then zero-extended: 0xFF is 65535 on the wire.
        {"u_char 0xFF", encode<unsigned char>(xdr_u_char, 0xFF), "00 00 FF FF"},
        {"u_char 0x80", encode<unsigned char>(xdr_u_char, 0x80), "00 00 FF 80"},
        {"u_char 0x7F", encode<unsigned char>(xdr_u_char, 0x7F), "00 00 00 7F"},
        {"u_char 0x00", encode<unsigned char>(xdr_u_char, 0x00), "00 00 00 00"},
        {"bool 0", encode<rpc_bool>(xdr_bool, 0), "00 00 00 00"},
        {"bool 1", encode<rpc_bool>(xdr_bool, 1), "00 00 00 01"},
        {"bool 256", encode<rpc_bool>(xdr_bool, 256), "00 00 00 01"},
        {"bool -1", encode<rpc_bool>(xdr_bool, -1), "00 00 00 01"},
        {"float 1.0", encode<float>(xdr_float, 1.0f), "3F 80 00 00"},
        {"float -2.5", encode<float>(xdr_float, -2.5f), "C0 20 00 00"},
        {"double 0.1", encode<double>(xdr_double, 0.1), "3F B9 99 99 99 99 99 9A"},
        {"double 1.0", encode<double>(xdr_double, 1.0), "3F F0 00 00 00 00 00 00"},
        {"double -2.0", encode<double>(xdr_double, -2.0), "C0 00 00 00 00 00 00 00"},
    };
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Sixteen bytes exceed the longest row, the eight of a double, so no row can fail for lack
        // of room.
        MemoryOutput out(16);
        EXPECT_EQ(c.step(&out.stream), 1);
        EXPECT_EQ(out.hex(), c.hex);
    }
}

TEST(ScalarEncode, NoRoomFails) {
    // One byte short of a unit, the largest buffer in which no scalar fits.
    char buffer[3];
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    EXPECT_EQ(encode<int16_t>(xdr_int, 1)(&s), 0);
    EXPECT_EQ(encode<int32_t>(xdr_long, 1)(&s), 0);
    EXPECT_EQ(encode<char>(xdr_char, 'a')(&s), 0);
    EXPECT_EQ(encode<float>(xdr_float, 1.0f)(&s), 0);
    // All four calls share this stream, so an unchanged count shows that a refused put uses up no
    // room.
    EXPECT_EQ(s.remaining, 3);
}

TEST(ScalarEncode, DoubleStopsAfterTheFirstUnitWhenOnlyOneFits) {
    char buffer[4] = {};
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    // A double travels as two units, high-order half first. For 0.1 that is 3F B9 99 99 and then
    // 99 99 99 9A. The first fills the buffer and the second is refused, but the first is not
    // taken back, so a failed encode can leave part of a value in the stream.
    double value = 0.1;
    EXPECT_EQ(xdr_double(&s, &value), 0);
    EXPECT_EQ(written_hex(s), "3F B9 99 99");
    EXPECT_EQ(s.remaining, 0);
}

// ---- Decoding: the low bits, no range check ----

template <typename T>
struct DecodeCase {
    const char *hex;
    T expected;
};

// Decodes each row into its own object and checks the result, the stored bytes and the amount of
// input consumed.
template <typename T>
void expect_decodes(rpc_bool (*filter)(xdr_stream *, T *), std::vector<DecodeCase<T>> cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        HexInput in(c.hex);
        T object{};
        // A filter that stored fewer bytes than the object has would leave some A5 behind and fail
        // the comparison.
        std::memset(&object, 0xA5, sizeof object);
        // A fatal failure returns from this helper only: the remaining rows are skipped, but the
        // calling test carries on with its next statement.
        ASSERT_EQ(filter(&in.stream, &object), 1);
        // Comparing bytes instead of values makes the floating-point rows exact to the bit.
        EXPECT_EQ(to_hex(&object, sizeof object), to_hex(&c.expected, sizeof c.expected));
        // The row must be used up completely, four bytes for a single unit and eight for a double.
        EXPECT_EQ(in.stream.remaining, 0);
    }
}

TEST(ScalarDecode, SixteenBitFiltersKeepTheLow16Bits) {
    // The three filters share one function type, which is what lets them sit in a single braced
    // list. The unit 00 00 9C 40 is 40000, and read as a signed 16-bit value it becomes 40000 -
    // 65536 = -25536. The unit 00 01 00 00 is 65536 and decodes to 0 with success, since excess
    // high bits are not an error.
    for (auto filter : {xdr_int, xdr_short, xdr_enum}) {
        expect_decodes<int16_t>(filter, {{"00 01 00 00", 0},
                                         {"00 00 9C 40", -25536},
                                         {"12 34 56 78", 0x5678},
                                         {"FF FF FF FF", -1},
                                         {"00 00 FF FF", -1},
                                         {"FF FF 80 00", -32768},
                                         {"00 00 7F FF", 32767}});
    }
    // The same low 16 bits without a sign: 00 00 9C 40 stays 40000 here.
    for (auto filter : {xdr_u_int, xdr_u_short}) {
        expect_decodes<uint16_t>(filter, {{"00 01 00 00", 0},
                                          {"12 34 56 78", 0x5678},
                                          {"FF FF FF FF", 65535},
                                          {"00 00 9C 40", 40000}});
    }
}

TEST(ScalarDecode, CharactersKeepTheLow8Bits) {
    // The row 00 00 FF FF is what encoding 0xFF produces, so an unsigned char survives a round
    // trip even though its unit is not 255.
    expect_decodes<unsigned char>(xdr_u_char, {{"00 00 00 FF", 0xFF},
                                               {"00 00 FF FF", 0xFF},
                                               {"00 00 01 41", 0x41},
                                               {"00 00 FF 80", 0x80},
                                               {"00 00 00 00", 0x00}});
    // Both FF FF FF FF, the encoder's own form, and 00 00 00 FF give the same character, because
    // only the low byte counts.
    expect_decodes<char>(xdr_char, {{"FF FF FF FF", '\xFF'},
                                    {"00 00 00 FF", '\xFF'},
                                    {"00 00 00 41", 'A'},
                                    {"00 00 01 41", 'A'}});
}

// The whole unit is tested, not its low half. 00 01 00 00 reads as 1 here, while the 16-bit
// filters turn the same unit into 0.
TEST(ScalarDecode, BoolIsOneForAnyNonZeroUnit) {
    expect_decodes<rpc_bool>(xdr_bool, {{"00 00 00 00", 0},
                                        {"00 00 00 01", 1},
                                        {"00 00 00 02", 1},
                                        {"00 01 00 00", 1},
                                        {"80 00 00 00", 1},
                                        {"FF FF FF FF", 1}});
}

TEST(ScalarDecode, ThirtyTwoBitFiltersTakeTheWholeUnit) {
    // 80 00 00 00 has only the sign bit set and must arrive as INT32_MIN.
    expect_decodes<int32_t>(
        xdr_long, {{"FF FF FF FE", -2}, {"12 34 56 78", 0x12345678}, {"80 00 00 00", INT32_MIN}});
    expect_decodes<uint32_t>(xdr_u_long,
                             {{"80 00 00 01", 0x80000001u}, {"FF FF FF FF", 0xFFFFFFFFu}});
    expect_decodes<float>(xdr_float, {{"3F 80 00 00", 1.0f}, {"C0 20 00 00", -2.5f}});
    expect_decodes<double>(xdr_double,
                           {{"3F B9 99 99 99 99 99 9A", 0.1}, {"3F F0 00 00 00 00 00 00", 1.0}});
}

TEST(ScalarDecode, DoubleRoundTripKeepsAll64Bits) {
    // The values strain different parts of the format: 5e-324 has only its lowest bit set, so a
    // damaged low half would show, and -1e300 combines the sign with a large exponent.
    for (double value : {0.1, -1e300, 5e-324, 123456.789}) {
        char buffer[8];
        xdr_stream s;
        xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
        double in = value, out = 0;
        ASSERT_TRUE(xdr_double(&s, &in));
        // Creating the stream again over the same buffer takes it back to the first byte and
        // switches it to decoding.
        xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_DECODE);
        ASSERT_TRUE(xdr_double(&s, &out));
        EXPECT_EQ(to_hex(&out, 8), to_hex(&in, 8));
    }
}

// On an exhausted stream nothing is stored: the object keeps its value.
TEST(ScalarDecode, FailureLeavesTheObjectUnchanged) {
    // An array cannot have zero elements, so the buffer has one byte and the stream is told its
    // size is 0.
    char empty[1];
    xdr_stream s;
    xdrmem_create(&s, empty, 0, XDR_DIR_DECODE);
    int16_t i = 11;
    uint16_t u = 12;
    int32_t l = 13;
    uint32_t ul = 14;
    char c = 'c';
    unsigned char uc = 'u';
    // Decoding a bool stores 0 or 1, so a surviving 5 proves that nothing was stored.
    rpc_bool b = 5;
    float f = 1.5f;
    double d = 2.5;
    EXPECT_EQ(xdr_int(&s, &i), 0);
    EXPECT_EQ(xdr_short(&s, &i), 0);
    EXPECT_EQ(xdr_enum(&s, &i), 0);
    EXPECT_EQ(xdr_u_int(&s, &u), 0);
    EXPECT_EQ(xdr_u_short(&s, &u), 0);
    EXPECT_EQ(xdr_long(&s, &l), 0);
    EXPECT_EQ(xdr_u_long(&s, &ul), 0);
    EXPECT_EQ(xdr_char(&s, &c), 0);
    EXPECT_EQ(xdr_u_char(&s, &uc), 0);
    EXPECT_EQ(xdr_bool(&s, &b), 0);
    EXPECT_EQ(xdr_float(&s, &f), 0);
    EXPECT_EQ(xdr_double(&s, &d), 0);
    EXPECT_EQ(i, 11);
    EXPECT_EQ(u, 12);
    EXPECT_EQ(l, 13);
    EXPECT_EQ(ul, 14u);
    EXPECT_EQ(c, 'c');
    EXPECT_EQ(uc, 'u');
    EXPECT_EQ(b, 5);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, 2.5);
}

// A double whose second unit is missing keeps the high-order half it already read.
TEST(ScalarDecode, DoubleFailingOnTheSecondUnitKeepsTheHighHalf) {
    HexInput in("3F F0 00 00");
    double value;
    // Every byte is distinct and nonzero, so the comparison below shows exactly which half was
    // replaced.
    std::memcpy(&value, from_hex("11 22 33 44 55 66 77 88").data(), 8);
    EXPECT_EQ(xdr_double(&in.stream, &value), 0);
    // The high half 3F F0 00 00 replaced the last four bytes in memory, and the first four keep
    // their old content. The object is now a mixture of two values, so a caller must not use it
    // after a failure. The expected order is that of a little-endian host.
    EXPECT_EQ(to_hex(&value, 8), "11 22 33 44 00 00 F0 3F");
}

// ---- FREE and unknown directions ----

struct NamedFilter {
    const char *name;
    xdr_filter filter;
};

// The table drives the direction test, so a new scalar filter is covered there only once it is
// listed here. xdr_void is left out because it also succeeds in unknown directions and has a test
// of its own.
const NamedFilter kScalarFilters[] = {
    {"xdr_int", XDR_FILTER(xdr_int)},     {"xdr_u_int", XDR_FILTER(xdr_u_int)},
    {"xdr_long", XDR_FILTER(xdr_long)},   {"xdr_u_long", XDR_FILTER(xdr_u_long)},
    {"xdr_short", XDR_FILTER(xdr_short)}, {"xdr_u_short", XDR_FILTER(xdr_u_short)},
    {"xdr_char", XDR_FILTER(xdr_char)},   {"xdr_u_char", XDR_FILTER(xdr_u_char)},
    {"xdr_bool", XDR_FILTER(xdr_bool)},   {"xdr_enum", XDR_FILTER(xdr_enum)},
    {"xdr_float", XDR_FILTER(xdr_float)}, {"xdr_double", XDR_FILTER(xdr_double)},
};

// Runs filter on an 8-byte object of 0xA5 bytes over a probed stream in the given
// direction; the stream holds data, so any operation called would show.
struct DirectionRun {
    rpc_bool result;
    stream_probe probe;
    std::string object_after;
};

DirectionRun run_in_direction(xdr_filter filter, xdr_direction direction) {
    DirectionRun run{};
    char buffer[16];
    std::memset(buffer, 0x01, sizeof buffer);
    // Eight bytes with matching alignment suit the widest object, a double. The narrower filters
    // use only the front of it.
    alignas(8) unsigned char object[8];
    std::memset(object, 0xA5, sizeof object);
    xdr_stream s;
    corvus::test::probed_xdrmem_create(&s, buffer, sizeof buffer, direction, &run.probe);
    // Scalars take no maximum, so the last argument of the generic filter type is simply 0.
    run.result = filter(&s, object, 0);
    run.object_after = to_hex(object, sizeof object);
    EXPECT_EQ(s.remaining, 16);
    return run;
}

// Inline window requests are kept as a list and not as a counter, so they need their own check
// beside the sum. A new operation in the probe has to be added here, or calls to it go unnoticed.
bool no_operation_called(const stream_probe &p) {
    return p.get_long + p.put_long + p.get_bytes + p.put_bytes + p.get_position + p.set_position +
                   p.destroy ==
               0 &&
           p.window_requests.empty();
}

// FREE succeeds and an unknown direction fails, both without touching the stream or
// the object.
TEST(ScalarDirections, FreeAndUnknownDirectionsTouchNothing) {
    // The unknown directions lie on both sides of the valid ones, so a range check on one side
    // only would not pass.
    const struct {
        xdr_direction direction;
        rpc_bool result;
    } cases[] = {{XDR_DIR_FREE, 1}, {3, 0}, {-1, 0}};
    for (const auto &c : cases) {
        for (const NamedFilter &f : kScalarFilters) {
            SCOPED_TRACE(std::string(f.name) + " in direction " + std::to_string(c.direction));
            DirectionRun run = run_in_direction(f.filter, c.direction);
            EXPECT_EQ(run.result, c.result);
            EXPECT_TRUE(no_operation_called(run.probe));
            EXPECT_EQ(run.object_after, "A5 A5 A5 A5 A5 A5 A5 A5");
        }
    }
}

TEST(ScalarDirections, VoidSucceedsInEveryDirection) {
    for (int direction : {0, 1, 2, 3}) {
        DirectionRun run =
            run_in_direction(XDR_FILTER(xdr_void), static_cast<xdr_direction>(direction));
        EXPECT_EQ(run.result, 1);
        EXPECT_TRUE(no_operation_called(run.probe));
    }
    // It can also be called directly without arguments.
    EXPECT_EQ(xdr_void(), 1);
}

// ---- xdr_free ----

xdr_direction seen_direction = -1;
// A filter is a plain function and cannot capture anything, so the direction and the count are
// kept in globals. A test that reads them has to reset them first.
int free_calls = 0;

// Stands in for a user's filter. Writing 42 through the pointer proves that xdr_free hands on the
// caller's object itself.
rpc_bool record_direction(xdr_stream *s, void *object) {
    seen_direction = s->direction;
    ++free_calls;
    *static_cast<int *>(object) = 42;
    return 1;
}

TEST(XdrFree, RunsTheFilterOnceInTheFreeDirection) {
    // No valid direction is -1, so a value left from an earlier run cannot pass for the result.
    seen_direction = -1;
    free_calls = 0;
    int object = 0;
    xdr_free(XDR_FILTER(record_direction), &object);
    EXPECT_EQ(free_calls, 1);
    EXPECT_EQ(seen_direction, XDR_DIR_FREE);
    EXPECT_EQ(object, 42);
}

TEST(XdrFree, ScalarsReleaseNothing) {
    // The objects live on the stack. Freeing a scalar must neither release its storage nor clear
    // its value.
    int32_t value = 77;
    xdr_free(XDR_FILTER(xdr_long), &value);
    EXPECT_EQ(value, 77);
    double d = 0.5;
    xdr_free(XDR_FILTER(xdr_double), &d);
    EXPECT_EQ(d, 0.5);
}

} // namespace
