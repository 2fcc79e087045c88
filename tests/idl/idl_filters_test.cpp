// The filters corvus-idl writes for the corpus (tests/idl/corpus.x), on every kind of
// stream: the bytes RFC 4506 prescribes for each construct with this library's widths,
// the same bytes whether a flat type's window is granted or not, decoding back to the
// same value, and freeing everything decoding allocated.
#include "corpus.h"
#include "corpus_edges.h"

#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/hostile_input.h"
#include "tests/support/small_stack.h"
#include "tests/support/stream_kinds.h"
#include "tests/support/test_streams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

// ---- Sample values and their encodings ----

// int -2, unsigned int 65535, long, unsigned long, bool, enum BLUE, float 1.0 and double
// 0.1 (RFC 4506 sections 4.1 to 4.7).
point sample_point(int16_t x) {
    // Encodes to nine units, 36 bytes: one for each member and two for the double. Only x varies
    // between samples, which lets point_hex share the other eight units.
    point p{};
    p.x = x;
    // The largest 16-bit unsigned value must go out as 0000FFFF; sign extension by mistake would
    // give FFFFFFFF.
    p.y = 65535;
    p.z = 0x12345678;
    p.w = 0xFFFFFFFEu;
    p.flag = 1;
    p.shade = BLUE;
    p.ratio = 1.0f;
    // 0.1 has no exact binary form, so both halves of the double carry distinct bits, 3FB99999
    // then 9999999A, and swapped halves would show.
    p.exact = 0.1;
    return p;
}
// The eight units after x match the constants in sample_point, so the two must change together.
// The trailing space lets callers append further units directly.
std::string point_hex(const std::string &x_unit) {
    return x_unit + " 0000FFFF 12345678 FFFFFFFE 00000001 00000002 3F800000 3FB99999 9999999A ";
}

// Each unit ends in a space, so the result can be joined to the hex text that follows it.
std::string zero_units(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "00000000 ";
    return s;
}

// Compares member by member, so padding inside the struct plays no part. Exact comparison of the
// float and double is right here because their bits travel unchanged.
bool same(const point &a, const point &b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w && a.flag == b.flag &&
           a.shade == b.shade && a.ratio == b.ratio && a.exact == b.exact;
}

// Building a std::string from a null pointer is undefined, so null becomes a marker text. A null
// string therefore compares unequal to an empty one.
std::string str(const char *s) {
    return s ? std::string(s) : std::string("(null)");
}

// The generated string types are plain char pointers, hence the cast. The result points at a
// literal, so it may be encoded or compared but never written to or passed to xdr_free.
char *text(const char *s) {
    return const_cast<char *>(s);
}

// One construct: a sample value, its filter, its bytes, and how two values compare.
struct FilterCase {
    // Shown in failure traces and used by wire_of to find a case, so it has to stay unique within
    // the table.
    std::string name;
    // The expected encoding as hex units; the decode tests also use it as their input.
    std::string hex;
    std::function<rpc_bool(xdr_stream *)> encode_sample;
    // Decodes into a fresh object, compares it with the sample and frees it.
    std::function<void(xdr_stream *)> decode_and_compare;
    // Decodes into a fresh object and frees it; the decode's result.
    std::function<rpc_bool(xdr_stream *)> decode_and_free;
};

// Builds the three closures of a case from one typed filter, which hides T and lets different
// types share one table. The sample comes from a function, so each use gets a fresh value;
// whatever that value points to must outlive the call, which is why the samples below keep their
// pointees in static storage.
template <typename T>
FilterCase filter_case(std::string name, rpc_bool (*filter)(xdr_stream *, T *),
                       std::function<T()> sample, std::string wire,
                       std::function<bool(const T &, const T &)> equal) {
    return {std::move(name), std::move(wire),
            [=](xdr_stream *s) {
                // Filters take a non-const pointer even when encoding, so a local copy is passed.
                T value = sample();
                return filter(s, &value);
            },
            [=](xdr_stream *s) {
                // Zeroed members matter: a null pointer makes the filter allocate, while a
                // non-null one would be decoded into in place.
                T decoded{};
                // EXPECT rather than ASSERT, so that xdr_free below still runs after a mismatch.
                EXPECT_TRUE(filter(s, &decoded));
                EXPECT_TRUE(equal(decoded, sample()));
                // xdr_free runs the same filter in the free direction, releasing what the decode
                // allocated but not the local object itself.
                xdr_free(XDR_FILTER(filter), &decoded);
            },
            [=](xdr_stream *s) {
                T decoded{};
                // The result is saved first because the free must happen on failure too: a decode
                // that stops halfway leaves its earlier allocations attached to the object.
                rpc_bool ok = filter(s, &decoded);
                xdr_free(XDR_FILTER(filter), &decoded);
                return ok;
            }};
}

node *list_of_three() {
    // Declared last to first because each initializer takes the address of the node after it.
    // Static storage keeps the links valid when a caller copies the first node out.
    static node third{3, text("xyz"), nullptr};
    static node second{2, text(""), &third};
    static node first{1, text("a"), &second};
    return &first;
}

bool same_list(const node *a, const node *b) {
    // The loop stops at the end of the shorter list; the return below then accepts only if both
    // ended together, so a list of two differs from one of three with the same start.
    for (; a && b; a = a->next, b = b->next)
        if (a->value != b->value || str(a->text) != str(b->text))
            return false;
    return a == nullptr && b == nullptr;
}

frame low_frame() {
    frame f{};
    f.depth = 3;
    // LOW goes out as FFFFFFF8, that is -8, so this sample also covers a negative discriminant in
    // a nested union.
    f.choice.l = LOW;
    f.choice.span = frame_choice_span{1, 2};
    return f;
}

bool same_frame(const frame &a, const frame &b) {
    // The discriminants must agree before an arm is read, since only the arm they select holds a
    // value.
    if (a.depth != b.depth || a.choice.l != b.choice.l)
        return false;
    if (a.choice.l == LOW)
        return a.choice.span.a == b.choice.span.a && a.choice.span.b == b.choice.span.b;
    if (a.choice.l == HIGH)
        return str(a.choice.note) == str(b.choice.note);
    // Other discriminants, such as MID in sample_tree, have no arm compared here, so equal depth
    // and discriminant are enough.
    return true;
}

bool same_tree(const tree *a, const tree *b) {
    // Two absent subtrees are equal and one absent subtree is a difference; this also ends the
    // recursion at the leaves.
    if (a == nullptr || b == nullptr)
        return a == b;
    // Both lengths are checked before the loop and the memcmp, which index the two sides by the
    // count of the first.
    if (a->names.count != b->names.count || a->raw.length != b->raw.length)
        return false;
    for (uint16_t i = 0; i < a->names.count; ++i)
        if (str(a->names.elements[i]) != str(b->names.elements[i]))
            return false;
    for (int i = 0; i < 3; ++i)
        if (str(a->fixed[i]) != str(b->fixed[i]))
            return false;
    // The length test comes first because an empty opaque may have a null pointer, which memcmp
    // must not be given.
    return (a->raw.length == 0 || std::memcmp(a->raw.bytes, b->raw.bytes, a->raw.length) == 0) &&
           same_frame(a->top, b->top) && same_tree(a->left, b->left) &&
           same_tree(a->right, b->right);
}

tree sample_tree() {
    // The tree holds only a pointer to this array, so it is static and outlives the returned
    // value.
    static label names[] = {text("x"), text("yz")};
    static tree leaf = [] {
        tree t{};
        // Empty texts rather than null: a decoded empty string is an allocated "", and str would
        // report a null one as different.
        t.fixed[0] = t.fixed[1] = t.fixed[2] = text("");
        return t;
    }();
    tree t{};
    t.names = {2, names};
    // The leaf encodes to nine zero units: the name count, two absent links, depth, discriminant,
    // three empty strings and the opaque length. The left link stays null, so both states of an
    // optional subtree are covered.
    t.right = &leaf;
    t.top.depth = -1;
    t.top.choice.l = MID;
    t.fixed[0] = text("a"), t.fixed[1] = text("b"), t.fixed[2] = text("c");
    // A byte with its top bit set, followed on the wire by three bytes of padding: FF000000.
    t.raw = {1, text("\xFF")};
    return t;
}

const std::vector<FilterCase> &filter_cases() {
    // Built once, on first use, and shared by the parameterized tests and wire_of. A construct
    // added here is then encoded, decoded and truncated on each stream kind without further code.
    static const std::vector<FilterCase> cases = {
        filter_case<age>(
            "IntIsSixteenBitsSignExtended", xdr_age, [] { return age{-3}; }, "FFFFFFFD",
            [](const age &a, const age &b) { return a == b; }),
        filter_case<count16>(
            "UnsignedIntIsSixteenBitsZeroExtended", xdr_count16, [] { return count16{65535}; },
            "0000FFFF", [](const count16 &a, const count16 &b) { return a == b; }),
        filter_case<id32>(
            "LongIsThirtyTwoBits", xdr_id32, [] { return id32{-2147483647 - 1}; }, "80000000",
            [](const id32 &a, const id32 &b) { return a == b; }),
        filter_case<color>(
            "EnumIsSignExtended", xdr_color, [] { return color{DARK}; }, "FFFFFFFF",
            [](const color &a, const color &b) { return a == b; }),
        filter_case<name>(
            "StringWithPadding", xdr_name, [] { return text("hi"); }, "00000002 68690000",
            [](const name &a, const name &b) { return str(a) == str(b); }),
        filter_case<anytext>(
            "StringWithoutMaximum", xdr_anytext, [] { return text("four"); }, "00000004 666F7572",
            [](const anytext &a, const anytext &b) { return str(a) == str(b); }),
        // An array type has no value to return: this case is written out by hand.
        {"FixedOpaqueWithPadding", "41424344 45000000",
         [](xdr_stream *s) {
             // The five characters are copied without a terminator; on the wire they fill two
             // units, the second padded with three zero bytes.
             digest d;
             std::memcpy(d, "ABCDE", 5);
             return xdr_digest(s, &d);
         },
         [](xdr_stream *s) {
             // The bytes sit inside the array itself, so there is nothing to free afterwards.
             digest d{};
             EXPECT_TRUE(xdr_digest(s, &d));
             EXPECT_EQ(std::string(d, 5), "ABCDE");
         },
         [](xdr_stream *s) {
             digest d{};
             return xdr_digest(s, &d);
         }},
        filter_case<blob>(
            "VariableOpaque", xdr_blob,
            [] {
                // Three bytes take one padding byte, 78797A00, while the length unit still says 3.
                return blob{3, text("xyz")};
            },
            "00000003 78797A00",
            [](const blob &a, const blob &b) {
                return a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
            }),
        filter_case<palette>(
            "VariableArrayOfEnums", xdr_palette,
            [] {
                // Static because the palette stores only a pointer to the elements.
                static color colors[] = {RED, BLUE};
                return palette{2, colors};
            },
            "00000002 00000000 00000002",
            [](const palette &a, const palette &b) {
                // The sample's count is 2, so a decoded count that differs stops the comparison
                // before either element is read.
                return a.count == b.count && a.elements[0] == b.elements[0] &&
                       a.elements[1] == b.elements[1];
            }),
        filter_case<point>(
            "FlatStructOfEveryScalar", xdr_point, [] { return sample_point(-2); },
            point_hex("FFFFFFFE"), [](const point &a, const point &b) { return same(a, b); }),
        filter_case<ten>(
            "FlatStructOfTenLongs", xdr_ten,
            [] {
                // Ten distinct values, so two exchanged members would change the bytes; the last
                // is negative to show the sign bits.
                return ten{0x10203040, 0x10203041, 0x10203042, 0x10203043, 0x10203044,
                           0x10203045, 0x10203046, 0x10203047, 0x10203048, -1};
            },
            "10203040 10203041 10203042 10203043 10203044 10203045 10203046 10203047 10203048 "
            "FFFFFFFF",
            [](const ten &a, const ten &b) { return std::memcmp(&a, &b, sizeof a) == 0; }),
        filter_case<mixed>(
            "StructOfEveryKindOfField", xdr_mixed,
            [] {
                mixed m{};
                // Static for the same reason as the other pointees: the returned struct keeps the
                // pointer.
                static int16_t counts[] = {3, 4};
                m.label = text("abc");
                m.where = sample_point(7);
                m.samples[0] = 1, m.samples[1] = -1, m.samples[2] = 2;
                m.corners[0] = sample_point(-1), m.corners[1] = sample_point(256);
                m.counts.count = 2;
                m.counts.elements = counts;
                std::memcpy(m.tag, "xyz", 3);
                m.data = blob{2, text("hi")};
                // An absent optional is a single zero unit, the one just before inner in the
                // expected bytes.
                m.origin = nullptr;
                m.inner = mixed_inner{-1, 7};
                return m;
            },
            "00000003 61626300 " + point_hex("00000007") + "00000001 FFFFFFFF 00000002 " +
                point_hex("FFFFFFFF") + point_hex("00000100") +
                "00000002 00000003 00000004 78797A00 00000002 68690000 00000000 FFFFFFFF "
                "00000007",
            [](const mixed &a, const mixed &b) {
                // counts and data are compared with literals that repeat the sample, so a change
                // to the sample must be made here as well.
                return str(a.label) == str(b.label) && same(a.where, b.where) &&
                       std::memcmp(a.samples, b.samples, sizeof a.samples) == 0 &&
                       same(a.corners[0], b.corners[0]) && same(a.corners[1], b.corners[1]) &&
                       a.counts.count == 2 && a.counts.elements[0] == 3 &&
                       a.counts.elements[1] == 4 && std::memcmp(a.tag, b.tag, 3) == 0 &&
                       a.data.length == 2 && std::memcmp(a.data.bytes, "hi", 2) == 0 &&
                       a.origin == nullptr && a.inner.a == b.inner.a && a.inner.b == b.inner.b;
            }),
        filter_case<mixed>(
            "OptionalDataPresent", xdr_mixed,
            [] {
                static point origin = sample_point(0);
                // Apart from origin, the struct encodes to zeros: one unit for the label, nine for
                // where, three for samples, eighteen for the two corners, then one each for the
                // count, the tag and the data length.
                mixed m{};
                m.label = text("");
                m.counts = {0, nullptr};
                m.data = blob{0, nullptr};
                m.origin = &origin;
                return m;
            },
            "00000000 " + zero_units(9) + zero_units(3) + zero_units(18) +
                "00000000 00000000 00000000 00000001 " + point_hex("00000000") +
                "00000000 00000000",
            [](const mixed &a, const mixed &b) {
                // A count of zero must decode without an array, leaving the pointer null.
                return a.origin != nullptr && same(*a.origin, *b.origin) && a.counts.count == 0 &&
                       a.counts.elements == nullptr;
            }),
        filter_case<node>(
            "LinkedListOfThree", xdr_node, [] { return *list_of_three(); },
            "00000001 00000001 61000000 00000001 00000002 00000000 00000001 00000003 00000003 "
            "78797A00 00000000",
            [](const node &a, const node &b) { return same_list(&a, &b); }),
        filter_case<holder>(
            "OptionalListHead", xdr_holder,
            [] {
                // Holder has only a pointer to its list; the wire carries a presence unit, the
                // node, the closing link unit, and then years, 30 or 1E.
                static node only{5, text("q"), nullptr};
                return holder{&only, 30};
            },
            "00000001 00000005 00000001 71000000 00000000 0000001E",
            [](const holder &a, const holder &b) {
                return same_list(a.head, b.head) && a.years == b.years;
            }),
        filter_case<holder>(
            "OptionalListHeadAbsent", xdr_holder,
            [] {
                return holder{nullptr, -1};
            },
            "00000000 FFFFFFFF",
            [](const holder &a, const holder &) { return a.head == nullptr && a.years == -1; }),
        filter_case<result>(
            "UnionArmSharedByTwoCases", xdr_result,
            [] {
                result r{};
                r.status = GREEN;
                // GREEN is 1 on the wire. RED selects the same arm, as describe_result also relies
                // on.
                r.value = 7;
                return r;
            },
            "00000001 00000007",
            [](const result &a, const result &b) {
                return a.status == b.status && a.value == b.value;
            }),
        filter_case<result>(
            "UnionStringArm", xdr_result,
            [] {
                result r{};
                r.status = BLUE;
                r.message = text("hello");
                return r;
            },
            "00000002 00000005 68656C6C 6F000000",
            [](const result &a, const result &b) {
                return a.status == b.status && str(a.message) == str(b.message);
            }),
        filter_case<result>(
            "UnionDefaultVoidArm", xdr_result,
            [] {
                result r{};
                // DARK is -1 and reaches the void default arm, so the discriminant is the whole
                // encoding.
                r.status = DARK;
                return r;
            },
            "FFFFFFFF", [](const result &a, const result &) { return a.status == DARK; }),
        filter_case<maybe>(
            "UnionOnBoolPresent", xdr_maybe,
            [] {
                maybe m{};
                m.present = 1;
                m.p = sample_point(1);
                return m;
            },
            "00000001 " + point_hex("00000001"),
            [](const maybe &a, const maybe &b) { return a.present == 1 && same(a.p, b.p); }),
        filter_case<maybe>(
            "UnionOnBoolAbsent", xdr_maybe, [] { return maybe{}; }, "00000000",
            [](const maybe &a, const maybe &) { return a.present == 0; }),
        filter_case<numbered>(
            "UnionOnUnsignedWithFixedArrayArm", xdr_numbered,
            [] {
                numbered n{};
                // An unsigned 16-bit discriminant is zero-extended to 0000FFFF; the three array
                // elements follow without a count, because the length is fixed.
                n.kind = 65535;
                n.many[0] = 1, n.many[1] = 2, n.many[2] = 3;
                return n;
            },
            "0000FFFF 00000001 00000002 00000003",
            [](const numbered &a, const numbered &b) {
                return a.kind == b.kind && std::memcmp(a.many, b.many, sizeof a.many) == 0;
            }),
        filter_case<frame>("InlineStructArmOfAnInlineUnion", xdr_frame, low_frame,
                           "00000003 FFFFFFF8 00000001 00000002",
                           [](const frame &a, const frame &b) { return same_frame(a, b); }),
        filter_case<frame>(
            "InlineUnionStringArm", xdr_frame,
            [] {
                frame f{};
                f.depth = 3;
                f.choice.l = HIGH;
                f.choice.note = text("hi");
                return f;
            },
            "00000003 00000008 00000002 68690000",
            [](const frame &a, const frame &b) { return same_frame(a, b); }),
        filter_case<tree>(
            "ArraysOfStringsAndOptionalSubtrees", xdr_tree, sample_tree,
            "00000002 00000001 78000000 00000002 797A0000 00000000 00000001 "
            "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
            "FFFFFFFF 00000000 00000001 61000000 00000001 62000000 00000001 63000000 "
            "00000001 FF000000",
            [](const tree &a, const tree &b) { return same_tree(&a, &b); }),
        filter_case<widths>(
            "ShortsAndABareUnsignedAreSixteenBits", xdr_widths,
            [] {
                // The signed member is extended with ones, FFFFFFFE for -2; the unsigned 65534
                // keeps its upper half zero although its sixteenth bit is set.
                return widths{-2, 65535, 65534, 1};
            },
            "FFFFFFFE 0000FFFF 0000FFFE 00000001",
            [](const widths &a, const widths &b) {
                return a.s == b.s && a.us == b.us && a.u == b.u && a.ui == b.ui;
            }),
        filter_case<by_short>(
            "UnionOnAShortDiscriminant", xdr_by_short,
            [] {
                by_short u{};
                u.k = -1;
                // 40000 is 9C40 in hex, with bit 15 set, so treating this arm as signed would
                // produce FFFF9C40.
                u.negative = 40000;
                return u;
            },
            "FFFFFFFF 00009C40",
            [](const by_short &a, const by_short &b) {
                return a.k == b.k && a.negative == b.negative;
            }),
        filter_case<ring>(
            "ListOfUnsignedLongs", xdr_ring,
            [] {
                static ring second{1, nullptr};
                return ring{0xFFFFFFFFu, &second};
            },
            "FFFFFFFF 00000001 00000001 00000000",
            [](const ring &a, const ring &b) {
                // The link is tested before it is followed, so a list cut short fails the
                // comparison instead of dereferencing null.
                return a.id == b.id && a.next && a.next->id == b.next->id &&
                       a.next->next == nullptr;
            }),
        filter_case<chain>(
            "ListLinkedThroughATypedef", xdr_chain,
            [] {
                static chain second{6, nullptr};
                return chain{5, &second};
            },
            "00000005 00000001 00000006 00000000",
            [](const chain &a, const chain &b) {
                return a.v == b.v && a.next && a.next->v == b.next->v && !a.next->next;
            }),
        filter_case<sum_1_args>(
            "SeveralArgumentsTravelOneAfterAnother", xdr_sum_1_args,
            [] {
                return sum_1_args{1, 2, -3};
            },
            "00000001 00000002 FFFFFFFD",
            [](const sum_1_args &a, const sum_1_args &b) {
                return a.arg1 == b.arg1 && a.arg2 == b.arg2 && a.arg3 == b.arg3;
            }),
    };
    return cases;
}

// Both the written and the expected bytes pass through here, so spacing in a case's hex text
// cannot cause a mismatch.
std::string hex_of(const Bytes &bytes) {
    return to_hex_units(bytes.data(), bytes.size());
}

// The test parameter selects the stream kind, and kind supplies encoders and decoders for it, so
// each TEST_P below runs the complete table once per kind.
class GeneratedFilter : public OnEveryStreamKind {};

TEST_P(GeneratedFilter, EncodesEveryConstructToItsBytes) {
    for (const FilterCase &c : filter_cases()) {
        SCOPED_TRACE(c.name);
        // A new stream for each case, so that the written bytes belong to that case alone.
        auto out = kind.encoder();
        ASSERT_TRUE(c.encode_sample(out->get()));
        EXPECT_EQ(hex_of(out->written()), hex_of(hex(c.hex)));
    }
}

TEST_P(GeneratedFilter, DecodesEveryConstructBackAndFreesIt) {
    for (const FilterCase &c : filter_cases()) {
        SCOPED_TRACE(c.name);
        auto in = kind.decoder(hex(c.hex));
        c.decode_and_compare(in->get());
        // The filter must consume exactly its own encoding, padding included; a skipped padding
        // byte would otherwise go unnoticed.
        EXPECT_TRUE(in->at_end());
    }
}

TEST_P(GeneratedFilter, TruncatedInputFailsAndWhatWasDecodedStillFrees) {
    for (const FilterCase &c : filter_cases()) {
        Bytes whole = hex(c.hex);
        // Cuts at unit boundaries from nothing up to one unit short of the whole. The complete
        // input is left out because it would succeed: an encoding of 8 bytes is tried with 0 and
        // 4.
        for (std::size_t cut = 0; cut < whole.size(); cut += 4) {
            SCOPED_TRACE(c.name + " cut at " + std::to_string(cut));
            auto in = kind.decoder(Bytes(whole.begin(), whole.begin() + cut));
            EXPECT_FALSE(c.decode_and_free(in->get()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStream, GeneratedFilter,
                         ::testing::ValuesIn(every_stream_kind_name()), stream_kind_test_name);

// ---- The window of a flat type ----

TEST(GeneratedFilterWindow, AFlatStructAsksForOneWindowOverItsWholeEncoding) {
    for (xdr_direction direction : {XDR_DIR_ENCODE, XDR_DIR_DECODE}) {
        // Ten longs of four bytes each, exactly the size of the window that is expected.
        char buffer[40] = {};
        stream_probe probe;
        xdr_stream s;
        probed_xdrmem_create(&s, buffer, sizeof buffer, direction, &probe);
        ten t{};
        EXPECT_TRUE(xdr_ten(&s, &t));
        EXPECT_EQ(probe.window_requests, std::vector<int16_t>{40});
        // With the window granted, no unit may go through the stream's single-long operations.
        EXPECT_EQ(probe.put_long + probe.get_long, 0);
    }
}

// A memory stream's window is taken without a call through its table, with the same
// effect on the stream as its inline_window operation; a stream of any other table is
// still asked, also after a memory stream has been seen.
TEST(GeneratedFilterWindow, AMemoryStreamsWindowMovesItAsItsOperationWould) {
    // The stream is given 84 of these 100 bytes: two encodings of 40 fit and leave 4, too few for
    // a third window.
    char buffer[100] = {};
    xdr_stream s;
    xdrmem_create(&s, buffer, 84, XDR_DIR_ENCODE);
    ten t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(xdr_ten(&s, &t));
    ASSERT_TRUE(xdr_ten(&s, &t));
    EXPECT_EQ(s.ops->get_position(&s), 80);
    EXPECT_EQ(s.remaining, 4);
    // private_data is the stream's cursor, so taking a window must advance it together with the
    // remaining count.
    EXPECT_EQ(static_cast<char *>(s.private_data), buffer + 80);
    // 4 bytes left: the window is refused, and field by field the first unit fits.
    EXPECT_FALSE(xdr_ten(&s, &t));
    // The failed call still consumed the last unit, so a refusal does not restore the position.
    EXPECT_EQ(s.ops->get_position(&s), 84);
    xdr_stream in;
    // Only the 80 bytes of the two complete encodings are decoded; reading the first must leave
    // 40.
    xdrmem_create(&in, buffer, 80, XDR_DIR_DECODE);
    ten back{};
    ASSERT_TRUE(xdr_ten(&in, &back));
    EXPECT_EQ(back.f9, 10);
    EXPECT_EQ(in.remaining, 40);

    // Runs after the memory streams above on purpose: whatever the filter learned from them must
    // not make it skip the call through this other table.
    stream_probe probe;
    char other[40];
    xdr_stream p;
    probed_xdrmem_create(&p, other, sizeof other, XDR_DIR_ENCODE, &probe);
    ASSERT_TRUE(xdr_ten(&p, &t));
    EXPECT_EQ(probe.window_requests, std::vector<int16_t>{40});
}

TEST(GeneratedFilterWindow, RefusedWindowGoesFieldByFieldToTheSameBytes) {
    stream_probe probe;
    // Refuses each window request, which forces the filter onto its fallback.
    probe.windows_to_grant = 0;
    char buffer[40];
    xdr_stream s;
    probed_xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE, &probe);
    ten t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(xdr_ten(&s, &t));
    // The window is requested once and not again for each member; the ten longs then go out one by
    // one.
    EXPECT_EQ(probe.window_requests, std::vector<int16_t>{40});
    EXPECT_EQ(probe.put_long, 10);
    EXPECT_EQ(written_hex(s), "00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 "
                              "00 00 00 06 00 00 00 07 00 00 00 08 00 00 00 09 00 00 00 0A");
}

TEST(GeneratedFilterWindow, AFixedArrayFieldOfAStructWithVariablePartsHasItsOwnWindow) {
    stream_probe probe;
    char buffer[400];
    xdr_stream s;
    probed_xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE, &probe);
    // Zeroed members give empty counts and data and an absent origin, so only the fixed-size parts
    // can ask for windows: 36 bytes for a point of nine units, 12 for three longs, 72 for two
    // points and 8 for the pair in inner.
    mixed m{};
    m.label = text("");
    ASSERT_TRUE(xdr_mixed(&s, &m));
    // where, samples, corners, inner.
    EXPECT_EQ(probe.window_requests, (std::vector<int16_t>{36, 12, 72, 8}));
}

TEST(GeneratedFilterWindow, TooShortABufferFailsOnBothPathsWithoutWriting) {
    for (memory_stream_creator create : {xdrmem_create, windowless_xdrmem_create}) {
        // One unit less than the 40 bytes needed, so the window cannot be granted and field by
        // field the tenth long does not fit.
        MemoryOutput out(36, create);
        ten t{};
        EXPECT_FALSE(xdr_ten(&out.stream, &t));
    }
    HexInput in("00000001 00000002", xdrmem_create);
    ten t{};
    EXPECT_FALSE(xdr_ten(&in.stream, &t));
}

TEST(GeneratedFilterWindow, AnyNonZeroBoolGoesOutAsOneOnEitherPath) {
    for (memory_stream_creator create : {xdrmem_create, windowless_xdrmem_create}) {
        MemoryOutput out(64, create);
        point p = sample_point(0);
        // Neither 0 nor 1, so copying the value out unchanged would show up as 00000005.
        p.flag = 5;
        ASSERT_TRUE(xdr_point(&out.stream, &p));
        // The flag is the fifth unit, at byte 16. Each byte takes three characters in this text,
        // so it starts at 48, and four bytes without the last space are 11 characters.
        EXPECT_EQ(out.hex().substr(48, 11), "00 00 00 01");
        // The flag unit is 00010000, whose low 16 bits are zero. It must still decode to 1, so the
        // test for non-zero has to happen before the value is narrowed.
        HexInput in("00000000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 "
                    "00000000",
                    create);
        point q{};
        ASSERT_TRUE(xdr_point(&in.stream, &q));
        EXPECT_EQ(q.flag, 1);
    }
}

TEST(GeneratedFilterWindow, DecodingKeepsTheLowSixteenBitsOfIntsOnEitherPath) {
    for (memory_stream_creator create : {xdrmem_create, windowless_xdrmem_create}) {
        HexInput in("00009C40 12345678 00000000 00000000 00000000 FFFF0001 00000000 00000000 "
                    "00000000",
                    create);
        point q{};
        ASSERT_TRUE(xdr_point(&in.stream, &q));
        // 9C40 is 40000, which as a signed 16-bit value is 40000 - 65536 = -25536.
        EXPECT_EQ(q.x, -25536);
        EXPECT_EQ(q.y, 0x5678);
        // The enum unit was FFFF0001; its upper half is dropped as well.
        EXPECT_EQ(q.shade, 1);
    }
}

// Signed 16-bit kinds go out sign-extended and come back from their low 16 bits with the
// sign; unsigned ones go out zero-extended. The same on the window path and the
// field-by-field path.
TEST(GeneratedFilterWindow, ShortsKeepTheirSignOnEitherPath) {
    for (memory_stream_creator create : {xdrmem_create, windowless_xdrmem_create}) {
        MemoryOutput out(16, create);
        // Values at the edge of the sign bit: -32768 and 32768 share the low half 8000 and differ
        // on the wire only in the extension, FFFF8000 against 00008000.
        widths w{-32768, 32768, 65535, 1};
        ASSERT_TRUE(xdr_widths(&out.stream, &w));
        EXPECT_EQ(out.hex(), "FF FF 80 00 00 00 80 00 00 00 FF FF 00 00 00 01");
        // The upper halves deliberately disagree with proper extension, so the results can come
        // only from the low 16 bits.
        HexInput in("00008000 FFFF8000 0001FFFF 7FFF7FFF", create);
        widths back{};
        ASSERT_TRUE(xdr_widths(&in.stream, &back));
        EXPECT_EQ(back.s, -32768);
        EXPECT_EQ(back.us, 0x8000);
        EXPECT_EQ(back.u, 0xFFFF);
        EXPECT_EQ(back.ui, 0x7FFF);
    }
}

TEST(GeneratedFilterWindow, FreeingAFlatTypeTouchesNoStream) {
    // A flat type owns no memory, so in this direction its filter has nothing to do but report
    // success.
    xdr_stream s = free_stream();
    ten t{};
    EXPECT_TRUE(xdr_ten(&s, &t));
    triple tr{};
    EXPECT_TRUE(xdr_triple(&s, &tr));
}

// ---- What the filters refuse ----

TEST(GeneratedFilterLimits, RefusesWhatTheDeclarationsBound) {
    // Created before the filters run so that their allocations are counted and the final check can
    // demand that none remain.
    FakePlatform fake;
    {
        MemoryOutput out;
        // This text is 41 characters long, over the bound declared for the type, so encoding must
        // refuse it too.
        name long_name = text("a name of more than thirty-two characters");
        EXPECT_FALSE(xdr_name(&out.stream, &long_name));
    }
    {
        // Five elements really follow the count, so the refusal comes from the bound and not from
        // input running out.
        HexInput in("00000005 00000000 00000000 00000000 00000000 00000000");
        palette p{};
        EXPECT_FALSE(xdr_palette(&in.stream, &p));
        EXPECT_EQ(p.elements, nullptr);
    }
    {
        // A length of 17 with no data behind it; the pointer must still be null after the refusal.
        HexInput in("00000011");
        blob b{};
        EXPECT_FALSE(xdr_blob(&in.stream, &b));
        EXPECT_EQ(b.bytes, nullptr);
    }
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(GeneratedFilterLimits, AUnionWithoutDefaultRefusesAnUnknownDiscriminant) {
    MemoryOutput out;
    numbered n{};
    // No arm is declared for 2. Encoding fails as well as decoding, so a value with a bad
    // discriminant cannot be sent.
    n.kind = 2;
    EXPECT_FALSE(xdr_numbered(&out.stream, &n));
    // The unit after the discriminant is there so that the decode cannot fail merely for lack of
    // input.
    HexInput in("00000002 00000000");
    EXPECT_FALSE(xdr_numbered(&in.stream, &n));
}

// ---- Lists ----

TEST(GeneratedFilterList, HundredThousandNodesDecodeAndFreeWithoutStackGrowth) {
    constexpr int32_t kCount = 100000;
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Sized in advance, because the links store element addresses that a reallocation would
    // invalidate.
    std::vector<node> nodes(kCount);
    for (int32_t i = 0; i < kCount; ++i)
        nodes[i] = {i, text(i % 2 ? "odd" : ""), i + 1 < kCount ? &nodes[i + 1] : nullptr};
    xdr_stream s;
    xdrstdio_create(&s, file, XDR_DIR_ENCODE);
    rpc_bool encoded = 0;
    // One call frame per node would exhaust this stack, so completing the run shows that the
    // filter loops over the links.
    run_on_small_stack([&] { encoded = xdr_node(&s, nodes.data()); });
    ASSERT_TRUE(encoded);
    s.ops->destroy(&s);
    // value, text length, text (odd nodes), link unit (FALSE after the last).
    EXPECT_EQ(std::ftell(file), kCount * 12L + kCount / 2 * 4L);
    // Decoding starts again at the beginning of the 1,400,000 bytes: 100000 nodes of three units,
    // plus one unit of text for each of the 50000 odd nodes.
    std::rewind(file);

    // Declared only now, so the count covers decoding and freeing alone.
    FakePlatform fake;
    // Lives outside the small-stack runs because it is decoded in one, checked here and freed in
    // another.
    node first{};
    rpc_bool decoded = 0;
    run_on_small_stack([&] {
        xdr_stream in;
        xdrstdio_create(&in, file, XDR_DIR_DECODE);
        decoded = xdr_node(&in, &first);
    });
    EXPECT_TRUE(decoded);
    // Mismatches are counted rather than checked one by one, so a broken list gives one failure
    // instead of thousands.
    int32_t i = 0, mismatches = 0;
    for (const node *n = &first; n != nullptr; n = n->next, ++i)
        mismatches += n->value != i || str(n->text) != (i % 2 ? "odd" : "");
    EXPECT_EQ(i, kCount);
    EXPECT_EQ(mismatches, 0);
    // Freeing walks the list in the same way and must not recurse per node either.
    run_on_small_stack([&] { xdr_free(XDR_FILTER(xdr_node), &first); });
    // The first node belongs to the caller: its members are released and set to null, but the node
    // itself stays.
    EXPECT_EQ(first.next, nullptr);
    EXPECT_EQ(first.text, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
    std::fclose(file);
}

TEST(GeneratedFilterList, ALinkThroughATypedefWalksWithoutRecursionToo) {
    constexpr int32_t kCount = 100000;
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::vector<chain> links(kCount);
    for (int32_t i = 0; i < kCount; ++i)
        links[i] = {i, i + 1 < kCount ? &links[i + 1] : nullptr};
    rpc_bool encoded = 0;
    run_on_small_stack([&] {
        xdr_stream s;
        xdrstdio_create(&s, file, XDR_DIR_ENCODE);
        encoded = xdr_chain(&s, links.data());
        s.ops->destroy(&s);
    });
    ASSERT_TRUE(encoded);
    // A node here is a value and a link unit, 8 bytes, for 800,000 in total.
    EXPECT_EQ(std::ftell(file), kCount * 8L);
    std::rewind(file);

    FakePlatform fake;
    chain first{};
    rpc_bool decoded = 0;
    run_on_small_stack([&] {
        xdr_stream in;
        xdrstdio_create(&in, file, XDR_DIR_DECODE);
        decoded = xdr_chain(&in, &first);
        // Decoded and freed in the same run, so the list is never walked; the allocation count
        // below shows that it was read to its end.
        xdr_free(XDR_FILTER(xdr_chain), &first);
    });
    EXPECT_TRUE(decoded);
    // One allocation per node except the first, which the caller supplies; this type has no texts
    // to add to the count.
    EXPECT_EQ(fake.allocation_count(), kCount - 1);
    EXPECT_EQ(fake.live_allocations(), 0);
    std::fclose(file);
}

TEST(GeneratedFilterList, DecodeIntoAFreshListAllocatesItsNodes) {
    FakePlatform fake;
    // Reads as value 1, empty text, another node follows, value 2, empty text, end of list.
    HexInput in("00000001 00000000 00000001 00000002 00000000 00000000");
    node first{};
    ASSERT_TRUE(xdr_node(&in.stream, &first));
    ASSERT_NE(first.next, nullptr);
    EXPECT_EQ(first.next->value, 2);
    EXPECT_EQ(first.next->next, nullptr);
    xdr_free(XDR_FILTER(xdr_node), &first);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// Nodes the caller provides are decoded into in place; where the wire's list ends, the
// caller's list is cut: the last decoded node links to nothing, whatever followed it.
TEST(GeneratedFilterList, DecodeOverALongerListEndsItWhereTheWireListEnds) {
    FakePlatform fake;
    HexInput in("00000001 00000000 00000001 00000002 00000000 00000000");
    // The nodes live on the stack with null texts, so decoding allocates the texts of the nodes it
    // reaches and nothing else.
    node third{30, nullptr, nullptr};
    node second{20, nullptr, &third};
    node first{10, nullptr, &second};
    ASSERT_TRUE(xdr_node(&in.stream, &first));
    EXPECT_EQ(first.value, 1);
    ASSERT_EQ(first.next, &second) << "the caller's node is used";
    EXPECT_EQ(second.value, 2);
    EXPECT_EQ(second.next, nullptr) << "the list ends where the wire's ends";
    // Freeing through xdr_node would follow the link and try to release a stack node, so only the
    // two decoded texts are freed, one at a time.
    for (node *n : {&first, &second})
        xdr_free(XDR_FILTER(xdr_wrapstring), &n->text);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// ---- Hostile input ----

template <typename T>
HostileDecoder<T> decoder_for(rpc_bool (*filter)(xdr_stream *, T *),
                              std::function<std::string(const T &)> describe) {
    HostileDecoder<T> d;
    // Adapts the pointer-taking filter to a decoder that receives its record by reference.
    d.filter = [filter](xdr_stream *s, T &record) { return filter(s, &record); };
    d.describe = std::move(describe);
    return d;
}

std::string describe_list(const node &first) {
    Description d;
    // Follows each link and reads each text, so a wrong pointer or missing terminator left by a
    // decode is exercised here.
    for (const node *n = &first; n != nullptr; n = n->next)
        d << n->value, d.text(n->text);
    return std::move(d).str();
}

std::string describe_mixed(const mixed &m) {
    Description d;
    // Takes one value from each fixed part, choosing the last sample and the last corner, the ones
    // a short decode would miss.
    d.text(m.label) << m.where.x << m.samples[2] << m.corners[1].z << m.counts.count;
    // The null check guards against a count without an array before the elements are read.
    for (uint16_t i = 0; m.counts.elements && i < m.counts.count; ++i)
        d << m.counts.elements[i];
    // An absent origin is written as -1, since there is no point to read from.
    d.bytes(m.tag, 3).bytes(m.data.bytes, m.data.length)
        << (m.origin ? m.origin->y : -1) << m.inner.b;
    return std::move(d).str();
}

std::string describe_result(const result &r) {
    Description d;
    d << r.status;
    // Only the arm chosen by the discriminant is read. Altered input can hold other discriminants,
    // for which the status is the whole description.
    if (r.status == BLUE)
        d.text(r.message);
    else if (r.status == RED || r.status == GREEN)
        d << r.value;
    return std::move(d).str();
}

Bytes wire_of(const std::string &case_name) {
    for (const FilterCase &c : filter_cases())
        if (c.name == case_name)
            return hex(c.hex);
    // An unknown name is reported as a failure, so a renamed case cannot quietly leave the tests
    // below working on empty input. ASSERT would not compile in a function that returns a value.
    ADD_FAILURE() << "no case " << case_name;
    return {};
}

TEST(GeneratedFilterHostile, NeverCrashOverreadOrLeak) {
    FakePlatform fake;
    HostileTally tally;
    // Each call increments the fixed start value first, so the runs use different seeds yet repeat
    // identically.
    uint64_t seed = 0x1d1;
    auto lists = decoder_for<node>(xdr_node, describe_list);
    ASSERT_TRUE(
        decode_hostile_variants(lists, wire_of("LinkedListOfThree"), ++seed, 400, fake, tally));
    auto mixeds = decoder_for<mixed>(xdr_mixed, describe_mixed);
    ASSERT_TRUE(decode_hostile_variants(mixeds, wire_of("StructOfEveryKindOfField"), ++seed, 400,
                                        fake, tally));
    ASSERT_TRUE(
        decode_hostile_variants(mixeds, wire_of("OptionalDataPresent"), ++seed, 400, fake, tally));
    auto results = decoder_for<result>(xdr_result, describe_result);
    ASSERT_TRUE(
        decode_hostile_variants(results, wire_of("UnionStringArm"), ++seed, 200, fake, tally));
    // Both outcomes must occur; if each variant were refused, the successful decodes would go
    // unchecked while the test still passed.
    EXPECT_GT(tally.accepted, 0);
    EXPECT_GT(tally.refused, 0);
}

TEST(GeneratedFilterHostile, FailedAllocationsLeaveNothingBehind) {
    FakePlatform fake;
    // The sweep's result must match the number of allocations in one full decode, so a change in
    // what the filter allocates changes the expected figure.
    auto lists = decoder_for<node>(xdr_node, describe_list);
    // Three texts (the empty one allocates too) and the two nodes after the first.
    EXPECT_EQ(sweep_allocation_failures(lists, wire_of("LinkedListOfThree"), fake), 5);
    // The fixed arrays and nested structs sit inside the record and origin is absent in this case,
    // so they add no allocations.
    auto mixeds = decoder_for<mixed>(xdr_mixed, describe_mixed);
    // The label, the counts and the data.
    EXPECT_EQ(sweep_allocation_failures(mixeds, wire_of("StructOfEveryKindOfField"), fake), 3);
}

} // namespace
