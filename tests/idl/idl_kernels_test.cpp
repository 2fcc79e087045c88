// The filters corvus-idl writes for flat types of one unit kind (tests/idl/
// corpus_kernels.x): those of 16 units or more hand their units to xdr_vector with the
// library's filter for the kind, so the library's kernels move them. On every kind of
// stream they give the bytes RFC 4506 prescribes for the same declarations, field by
// field, and decode back to the same values.
#include "corpus_kernels.h"

#include "tests/support/hex.h"
#include "tests/support/stream_kinds.h"
#include "tests/support/test_streams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using namespace corvus::test;

namespace {

// Formats units as eight upper-case hex digits and a space, so -1 cast to unsigned becomes
// "FFFFFFFF ". The results join by plain appending, which is how the expected text of a whole
// struct is built up.
std::string units_hex(std::initializer_list<uint32_t> units) {
    std::string out;
    for (uint32_t unit : units) {
        // Exactly enough room: eight digits, the space and the terminating zero.
        char text[10];
        std::snprintf(text, sizeof text, "%08X ", unit);
        out += text;
    }
    return out;
}

std::string unit_hex(uint32_t unit) {
    return units_hex({unit});
}

// Copies the bit pattern; a cast would convert the value instead, giving 1 for 1.0f rather than
// 0x3F800000.
uint32_t float_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

kn_readings sample_readings() {
    kn_readings r{};
    // The arithmetic is unsigned so that it wraps without signed overflow. Element 1 is
    // 0x82020304, whose four bytes all differ, so a swapped byte order shows.
    for (int i = 0; i < KN_READINGS; ++i)
        r.x[i] = static_cast<int32_t>(0x01020304u * static_cast<uint32_t>(i) - 0x7F000000u);
    return r;
}
std::string readings_hex(const kn_readings &r) {
    std::string out;
    for (int32_t x : r.x)
        out += unit_hex(static_cast<uint32_t>(x));
    return out;
}

kn_track sample_track() {
    kn_track t{};
    for (int i = 0; i < 10; ++i)
        t.steps[i] = {-i, 0x80000000u + static_cast<uint32_t>(i)};
    return t;
}
std::string track_hex(const kn_track &t) {
    std::string out;
    // The two members alternate on the wire: step 3 gives FFFFFFFD 80000003.
    for (const kn_duo &step : t.steps)
        out += units_hex({static_cast<uint32_t>(step.a), step.b});
    return out;
}

void fill_samples(kn_samples s) {
    for (int i = 0; i < 32; ++i)
        s[i] = static_cast<int16_t>(i * 1000 - 16000);
}
std::string samples_hex(const kn_samples s) {
    std::string out;
    // A short fills a whole unit and carries its sign into the upper half: -16000 is expected as
    // FFFFC180.
    for (int i = 0; i < 32; ++i)
        out += unit_hex(static_cast<uint32_t>(static_cast<int32_t>(s[i])));
    return out;
}

// Booleans are set to 0, 1 and 2 in turn: 2 goes out as 1, so it decodes as 1.
kn_medley sample_medley() {
    kn_medley m{};
    m.id = -5;
    m.flags = -2;
    // The product wraps modulo 2^32 in uint32_t: i = 2 gives 1013904226.
    for (int i = 0; i < 64; ++i)
        m.data[i] = static_cast<int32_t>(static_cast<uint32_t>(i) * 2654435761u);
    // These values have the top bit set, so sign extension by mistake would show: 65535 must go
    // out as 0000FFFF, not FFFFFFFF.
    for (int i = 0; i < 20; ++i)
        m.tail[i] = static_cast<uint16_t>(65535 - i);
    for (int i = 0; i < 16; ++i) {
        m.set[i] = static_cast<rpc_bool>(i % 3);
        m.grades[i] = static_cast<kn_grade>(i % 3 == 2 ? GRADE_NEGATIVE : i % 2);
        m.ratios[i] = static_cast<float>(i) * 0.5f - 1.0f;
    }
    return m;
}
std::string medley_hex(const kn_medley &m) {
    // The second unit is a constant that matches the -2 sample_medley puts in flags; change both
    // together. The loops below follow the order in which the fields are expected on the wire.
    std::string out = units_hex({static_cast<uint32_t>(m.id), 0xFFFFFFFEu});
    for (int32_t d : m.data)
        out += unit_hex(static_cast<uint32_t>(d));
    for (uint16_t t : m.tail)
        out += unit_hex(t);
    for (rpc_bool b : m.set)
        out += unit_hex(b != 0);
    for (kn_grade g : m.grades)
        out += unit_hex(static_cast<uint32_t>(static_cast<int32_t>(g)));
    for (float r : m.ratios)
        out += unit_hex(float_bits(r));
    return out;
}

// Checks a filter in both directions on the stream kind under test. A test passes a value, its
// expected units as hex text and a zeroed object to decode into, then compares the decoded object
// itself.
class KernelFilters : public OnEveryStreamKind {
  protected:
    template <typename T>
    void round_trip(rpc_bool (*filter)(xdr_stream *, T *), T &value, const std::string &expected,
                    T &decoded) {
        auto out = kind.encoder();
        // A failed ASSERT_TRUE returns from round_trip but not from the test that called it, which
        // goes on with decoded as it then stands.
        ASSERT_TRUE(filter(out->get(), &value));
        Bytes written = out->written(), wanted = hex(expected);
        EXPECT_EQ(to_hex_units(written.data(), written.size()),
                  to_hex_units(wanted.data(), wanted.size()));
        // Decoding starts from the expected bytes, not from those just written, so matching
        // mistakes in the two directions cannot cancel out.
        auto in = kind.decoder(hex(expected));
        ASSERT_TRUE(filter(in->get(), &decoded));
        // Catches a filter that succeeds but leaves units unread.
        EXPECT_TRUE(in->at_end());
    }
};

TEST_P(KernelFilters, AStructOfSixteenLongs) {
    kn_readings r = sample_readings(), back{};
    round_trip(xdr_kn_readings, r, readings_hex(r), back);
    EXPECT_EQ(std::memcmp(&r, &back, sizeof r), 0);
}

TEST_P(KernelFilters, AStructJustShortOfTheKernelsTakesItsOwnWindow) {
    kn_just_short s{}, back{};
    std::string expected;
    for (int i = 0; i < 15; ++i) {
        s.x[i] = -i;
        expected += unit_hex(static_cast<uint32_t>(-i));
    }
    round_trip(xdr_kn_just_short, s, expected, back);
    EXPECT_EQ(std::memcmp(&s, &back, sizeof s), 0);
}

// Each step has just two units, but ten steps make 20, enough for the library's kernels.
TEST_P(KernelFilters, AnArrayOfFlatStructsOfOneKind) {
    kn_track t = sample_track(), back{};
    round_trip(xdr_kn_track, t, track_hex(t), back);
    EXPECT_EQ(std::memcmp(&t, &back, sizeof t), 0);
}

TEST_P(KernelFilters, ATypedefOfShortsKeepsTheirSigns) {
    kn_samples s, back = {};
    fill_samples(s);
    round_trip(xdr_kn_samples, s, samples_hex(s), back);
    EXPECT_EQ(std::memcmp(s, back, sizeof s), 0);
}

TEST_P(KernelFilters, AMixedStructMovesEachRunOfOneKind) {
    kn_medley m = sample_medley(), back{};
    round_trip(xdr_kn_medley, m, medley_hex(m), back);
    // The sample holds booleans of 2 that come back as 1, so a comparison with m itself would fail
    // at set[2].
    kn_medley canonical = m;
    for (rpc_bool &b : canonical.set)
        b = b != 0;
    EXPECT_EQ(std::memcmp(&canonical, &back, sizeof m), 0);
}

TEST_P(KernelFilters, CountedArraysOfEnumsAndTypedefsAllocateAndFree) {
    kn_grade grades[] = {GRADE_LOW, GRADE_HIGH, GRADE_NEGATIVE, GRADE_HIGH, GRADE_LOW};
    kn_count32 totals[] = {1, -1, 0x7FFFFFFF};
    kn_counted c{};
    c.grades = {5, grades};
    c.totals = {3, totals};
    // Each array is preceded by its count: 5 and five grades, then 3 and three totals.
    std::string expected = units_hex({5, 0, 1, 0xFFFFFFFEu, 1, 0, 3, 1, 0xFFFFFFFFu, 0x7FFFFFFF});
    kn_counted back{};
    round_trip(xdr_kn_counted, c, expected, back);
    // The counts are asserted before the memcmp calls, which read that many elements. If decoding
    // failed early, a count still at zero ends the test here, before a null elements pointer is
    // read.
    ASSERT_EQ(back.grades.count, 5);
    ASSERT_EQ(back.totals.count, 3);
    EXPECT_EQ(std::memcmp(back.grades.elements, grades, sizeof grades), 0);
    EXPECT_EQ(std::memcmp(back.totals.elements, totals, sizeof totals), 0);
    // Only back is freed: its arrays come from decoding, while those of c are local variables.
    xdr_free(XDR_FILTER(xdr_kn_counted), &back);
}

INSTANTIATE_TEST_SUITE_P(EveryStream, KernelFilters, ::testing::ValuesIn(every_stream_kind_name()),
                         stream_kind_test_name);

// ---- What is written, and how the stream is asked ----

std::string filters_text() {
    std::ifstream in(CORVUS_IDL_KERNELS_FILTERS);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The body of the filter named name in the generated file.
std::string body_of(const std::string &text, const std::string &name) {
    size_t at = text.find("rpc_bool " + name + "(xdr_stream *stream");
    if (at == std::string::npos)
        return "";
    // The body ends at the first closing brace that stands alone at the start of a line, so nested
    // blocks must be indented.
    return text.substr(at, text.find("\n}\n", at) - at);
}

TEST(KernelFiltersWritten, RunsOfOneKindGoToTheLibrarysFilterForTheKind) {
    const std::string text = filters_text();
    EXPECT_NE(body_of(text, "xdr_kn_readings")
                  .find("return xdr_vector(stream, (char *)object, 16, 4, XDR_FILTER(xdr_long));"),
              std::string::npos);
    EXPECT_NE(body_of(text, "xdr_kn_track").find("xdr_vector(stream, (char *)object, 20, 4"),
              std::string::npos);
    std::string medley = body_of(text, "xdr_kn_medley");
    // The third argument is the element's size in memory, not on the wire: two bytes for the
    // shorts, booleans and enums. Floats can go through xdr_long because their four bytes move as
    // a bit pattern.
    for (const char *run :
         {"->data, 64, 4, XDR_FILTER(xdr_long)", "->tail, 20, 2, XDR_FILTER(xdr_u_int)",
          "->set, 16, 2, XDR_FILTER(xdr_bool)", "->grades, 16, 2, XDR_FILTER(xdr_int)",
          "->ratios, 16, 4, XDR_FILTER(xdr_long)"})
        EXPECT_NE(medley.find(run), std::string::npos) << run;
    EXPECT_NE(body_of(text, "xdr_kn_counted").find("sizeof(kn_grade), XDR_FILTER(xdr_int)"),
              std::string::npos);
    // Fifteen units are moved by the generated code itself.
    EXPECT_NE(body_of(text, "xdr_kn_just_short").find("corvus_idl_window(stream, 60)"),
              std::string::npos);
    // An empty body would pass this check too; the search for the window call above proves that
    // the filter was found.
    EXPECT_EQ(body_of(text, "xdr_kn_just_short").find("xdr_vector(stream, (char *)object,"),
              std::string::npos);
}

TEST(KernelFiltersWritten, TheLibraryTakesOneWindowForTheWholeRun) {
    for (xdr_direction direction : {XDR_DIR_ENCODE, XDR_DIR_DECODE}) {
        char buffer[64] = {};
        stream_probe probe;
        xdr_stream s;
        // The buffer holds exactly the 16 units of four bytes that kn_readings needs. When
        // decoding, its zeros replace the sample values.
        probed_xdrmem_create(&s, buffer, sizeof buffer, direction, &probe);
        kn_readings r = sample_readings();
        EXPECT_TRUE(xdr_kn_readings(&s, &r));
        // The braces make a vector of one element, 64: a single request for the full 64 bytes. The
        // zero sum below shows that no unit went through the stream's one-long calls.
        EXPECT_EQ(probe.window_requests, std::vector<int16_t>{64});
        EXPECT_EQ(probe.put_long + probe.get_long, 0);
    }
}

} // namespace
