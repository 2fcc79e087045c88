// Hostile input for the decoders: seeded variants of valid encodings, each decoded from
// the very end of a heap block of exactly its size, so that AddressSanitizer reports a
// read of one byte beyond it.
//
// A decoder under test says what it decodes into, how it filters (the same filter runs
// in the decode and then in the free direction) and how its decoded contents read:
//
//     HostileDecoder<Names> names;
//     names.filter = [](xdr_stream *s, Names &n) { return xdr_array(s, ...); };
//     names.describe = [](const Names &n) { return ...; };
//     FakePlatform fake;
//     HostileTally tally;
//     for (const Bytes &input : hostile_variants(encoded_names, 0x5eed, 300))
//         if (!decode_hostile(names, input, fake, tally))
//             return;
//
// decode_hostile decodes each input twice, on a memory stream that lends windows of its
// buffer and on one that lends none or only the first few (so the fast paths, the filter
// paths and their mixtures all run), expects the same outcome and, when both accept it,
// the same decoded contents and the same bytes consumed; then it frees both records
// with the filter and expects no allocation left behind. sweep_allocation_failures
// makes each allocation of a decode fail in turn.
//
// Everything is deterministic: the same seed gives the same inputs on every host.
#ifndef CORVUS_TESTS_SUPPORT_HOSTILE_INPUT_H
#define CORVUS_TESTS_SUPPORT_HOSTILE_INPUT_H

#include <corvus/corvus.h>

#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/test_streams.h"

#include <gtest/gtest.h>

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvus::test {

// splitmix64: a small generator whose sequence is fixed by its seed alone, unlike the
// distributions of the standard library.
class SeededRandom {
  public:
    explicit SeededRandom(uint64_t seed) : state_(seed) {}
    uint64_t next();
    // A number from 0 to n - 1; n must not be 0.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    bool one_in(uint32_t n) { return below(n) == 0; }

  private:
    uint64_t state_;
};

// A copy of the bytes that ends exactly where its heap block ends. misalignment bytes
// of the block come before it, so that the copy can start at any address modulo 4.
class ExactInput {
  public:
    explicit ExactInput(const Bytes &bytes, size_t misalignment = 0);
    char *data() const { return data_; }
    uint16_t size() const { return size_; }

  private:
    std::unique_ptr<char[]> block_;
    char *data_;
    uint16_t size_;
};

// Values that make a length, count, discriminant or flag interesting: the edges of 16
// and 32 bits, of the library's own limits, and (given the bytes of the input after the
// unit) the lengths and counts that end just before, at and just after the end.
std::vector<uint32_t> boundary_units(uint32_t bytes_left);

// A few random edits of bytes: bit flips, bytes and units replaced (units often by a
// boundary value), units deleted, duplicated or inserted, runs overwritten, cut short.
Bytes randomly_edited(const Bytes &bytes, SeededRandom &random);

// Variants of a valid encoding: every truncation, each aligned unit of the first 48 and
// the last 8 replaced by each boundary value, then random_count random edits (a few of
// them wholly random bytes).
std::vector<Bytes> hostile_variants(const Bytes &valid, uint64_t seed, int random_count);

// The bytes a filter writes for an object on a memory stream.
Bytes encoded_by(const std::function<rpc_bool(xdr_stream *)> &encode);

// Decoded contents as text, to compare decodes by. Built by appending, which keeps it
// cheap enough for every accepted input even in an unoptimised build: each number is
// followed by a blank, text and bytes are quoted, and null pointers read "none".
class Description {
  public:
    Description() { text_.reserve(256); }
    Description &operator<<(const char *label) {
        text_.append(label);
        return *this;
    }
    template <std::integral T>
    Description &operator<<(T value) {
        char digits[24];
        char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text_.append(digits, static_cast<size_t>(end - digits));
        text_.push_back(' ');
        return *this;
    }
    // A NUL-terminated string.
    Description &text(const char *text) { return text ? quoted(text, std::strlen(text)) : none(); }
    Description &bytes(const char *bytes, size_t count) {
        return bytes ? quoted(bytes, count) : none();
    }
    std::string str() && { return std::move(text_); }

  private:
    Description &quoted(const char *bytes, size_t count) {
        text_.push_back('"');
        text_.append(bytes, count);
        text_.append("\" ");
        return *this;
    }
    Description &none() { return *this << "none "; }

    std::string text_;
};

// How many inputs a sweep decoded and how they fared.
struct HostileTally {
    long inputs = 0;
    long decodes = 0;
    long accepted = 0;
    long refused = 0;
};

template <typename Record>
struct HostileDecoder {
    // Readies a value-initialised record to be decoded into.
    std::function<void(Record &)> prepare = [](Record &) {};
    // The decoder: it runs in the decode direction, then in the free direction.
    std::function<rpc_bool(xdr_stream *, Record &)> filter;
    // The decoded contents, compared between the two stream kinds.
    std::function<std::string(const Record &)> describe;
    // Further checks of a record both stream kinds accepted (optional).
    std::function<void(const Record &)> check_accepted;
};

namespace hostile_detail {

// The platform's heap is its own between the decodes: nothing is left from before.
inline bool heap_is_clear(FakePlatform &fake, const Bytes &input, const char *when) {
    EXPECT_EQ(fake.live_allocations(), 0)
        << when << "; input " << to_hex(input.data(), input.size());
    return fake.live_allocations() == 0;
}

template <typename Record>
struct Outcome {
    std::unique_ptr<Record> record = std::make_unique<Record>();
    rpc_bool accepted = 0;
    uint16_t consumed = 0;
};

// Decodes on a memory stream over the input that grants windows_to_grant window
// requests (kEveryWindow: all of them) and refuses the rest.
template <typename Record>
Outcome<Record> decode_once(const HostileDecoder<Record> &decoder, const ExactInput &input,
                            int windows_to_grant) {
    Outcome<Record> outcome;
    decoder.prepare(*outcome.record);
    stream_probe probe;
    probe.windows_to_grant = windows_to_grant;
    xdr_stream s;
    probed_xdrmem_create(&s, input.data(), input.size(), XDR_DIR_DECODE, &probe);
    outcome.accepted = decoder.filter(&s, *outcome.record);
    outcome.consumed = s.ops->get_position(&s);
    return outcome;
}

template <typename Record>
rpc_bool free_record(const HostileDecoder<Record> &decoder, Record &record) {
    xdr_stream s = free_stream();
    return decoder.filter(&s, record);
}

} // namespace hostile_detail

// Decodes one input on both memory stream kinds and frees what each decode made; false
// once the test has failed, so that a sweep can stop at the first input that shows a
// fault instead of repeating it for every variant.
template <typename Record>
bool decode_hostile(const HostileDecoder<Record> &decoder, const Bytes &input, FakePlatform &fake,
                    HostileTally &tally) {
    using namespace hostile_detail;
    if (!heap_is_clear(fake, input, "before decoding"))
        return false;
    // The input starts at every address modulo 4 in turn; the second stream grants no
    // window, or only the first, the first two or the first three.
    int turn = static_cast<int>(tally.inputs % 4);
    ExactInput exact(input, static_cast<size_t>(turn));
    ++tally.inputs;
    Outcome<Record> windowed = decode_once(decoder, exact, kEveryWindow);
    Outcome<Record> fewer_windows = decode_once(decoder, exact, turn);
    tally.decodes += 2;
    (windowed.accepted ? tally.accepted : tally.refused) += 1;
    EXPECT_EQ(windowed.accepted, fewer_windows.accepted)
        << "the stream kinds disagree; input " << to_hex(input.data(), input.size());
    if (windowed.accepted && fewer_windows.accepted) {
        EXPECT_EQ(decoder.describe(*windowed.record), decoder.describe(*fewer_windows.record))
            << "input " << to_hex(input.data(), input.size());
        EXPECT_EQ(windowed.consumed, fewer_windows.consumed)
            << "input " << to_hex(input.data(), input.size());
        if (decoder.check_accepted)
            decoder.check_accepted(*windowed.record);
    }
    // Releasing what a successful decode made must succeed; after a failed one it may
    // fail (a record that is not a reply, say), but it must still release everything.
    EXPECT_TRUE(free_record(decoder, *windowed.record) || !windowed.accepted)
        << "input " << to_hex(input.data(), input.size());
    EXPECT_TRUE(free_record(decoder, *fewer_windows.record) || !fewer_windows.accepted)
        << "input " << to_hex(input.data(), input.size());
    heap_is_clear(fake, input, "after the free pass");
    return !::testing::Test::HasFailure();
}

// Decodes every hostile variant of a valid encoding (hostile_variants with the seed and
// count given); false once the test has failed.
template <typename Record>
bool decode_hostile_variants(const HostileDecoder<Record> &decoder, const Bytes &valid,
                             uint64_t seed, int random_count, FakePlatform &fake,
                             HostileTally &tally) {
    for (const Bytes &input : hostile_variants(valid, seed, random_count))
        if (!decode_hostile(decoder, input, fake, tally))
            return false;
    return true;
}

// Decodes a valid input with its 1st, 2nd, ... allocation failing, and then with every
// allocation from the kth on failing, on both memory stream kinds: each decode that
// reached the failing allocation must fail and say so on the standard error stream,
// and the free pass must release what was allocated before. Returns how many
// allocations a decode of the input makes.
template <typename Record>
long sweep_allocation_failures(const HostileDecoder<Record> &decoder, const Bytes &valid,
                               FakePlatform &fake) {
    using namespace hostile_detail;
    ExactInput exact(valid);
    long needed = 0;
    for (int windows : {kEveryWindow, 0}) {
        long before = fake.allocation_count();
        Outcome<Record> normal = decode_once(decoder, exact, windows);
        needed = fake.allocation_count() - before;
        EXPECT_TRUE(normal.accepted) << "input " << to_hex(valid.data(), valid.size());
        free_record(decoder, *normal.record);
        if (!heap_is_clear(fake, valid, "after a decode without failures"))
            return needed;
        for (long k = 1; k <= needed; ++k) {
            for (bool all_from_k : {false, true}) {
                fake.clear_output();
                long start = fake.allocation_count();
                if (all_from_k)
                    fake.fail_allocations_from(static_cast<int>(k));
                else
                    fake.fail_allocation(static_cast<int>(k));
                Outcome<Record> failed = decode_once(decoder, exact, windows);
                bool reached = fake.allocation_count() - start >= k;
                fake.allow_allocations();
                EXPECT_TRUE(reached) << "allocation " << k << " never made";
                EXPECT_FALSE(failed.accepted)
                    << "success reported with allocation " << k << " failed";
                EXPECT_NE(fake.stderr_text().find(": out of memory\n"), std::string::npos)
                    << "allocation " << k << ": " << fake.stderr_text();
                free_record(decoder, *failed.record);
                if (!heap_is_clear(fake, valid, "after a decode with a failed allocation"))
                    return needed;
            }
        }
    }
    fake.clear_output();
    return needed;
}

} // namespace corvus::test

#endif
