// What the fuzz targets share: how a target reports a fault it found, the input in a
// heap block of exactly its size, control bytes taken from the front of an input, an
// independent walk of the wire form that says what a decoder must accept and what its
// re-encoding must be, and the run of one memory-stream decoder that checks all of it.
//
// A target is a function int fuzz_<name>(const uint8_t *data, size_t size) in its own
// file fuzz/<name>_fuzz.cpp. In the fuzz configuration the file also defines
// LLVMFuzzerTestOneInput (CORVUS_FUZZ_ENTRY); in the test suite it is called for every
// seed and regression input (tests/fuzz).
#ifndef CORVUS_FUZZ_FUZZ_SUPPORT_H
#define CORVUS_FUZZ_FUZZ_SUPPORT_H

#include <corvus/corvus.h>

#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/test_streams.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvus::fuzz {

using test::Bytes;
using test::FakePlatform;

// ---- Findings ----

// Receives the text of a fault and must not return: the fuzz targets print it and
// abort, so that the fuzzer keeps the input; the tests throw it as a FuzzFinding.
using finding_handler = void (*)(const std::string &text);
finding_handler set_finding_handler(finding_handler handler);

struct FuzzFinding {
    std::string text;
};

[[noreturn]] void report_finding(const char *condition, const char *file, int line,
                                 const std::string &detail);

#define FUZZ_CHECK_DETAIL(condition, detail)                                                       \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::corvus::fuzz::report_finding(#condition, __FILE__, __LINE__, (detail));              \
    } while (0)
#define FUZZ_CHECK(condition) FUZZ_CHECK_DETAIL(condition, std::string())

// The entry point libFuzzer calls, in the fuzz configuration only.
#ifdef CORVUS_FUZZ_ENTRY
#define CORVUS_FUZZ_TARGET(function)                                                               \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {                      \
        return function(data, size);                                                               \
    }
#else
#define CORVUS_FUZZ_TARGET(function)
#endif

// ---- Inputs ----

// Memory streams describe at most this many bytes; longer inputs are cut to it.
inline constexpr size_t kMaxStreamInput = XDRMEM_MAX_SIZE;

// A copy of bytes in a heap block of exactly their size, so that AddressSanitizer
// reports a read of one byte beyond them.
class ExactBytes {
  public:
    ExactBytes(const uint8_t *data, size_t size);
    char *data() const { return block_.get(); }
    uint16_t size() const { return size_; }
    const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(block_.get()); }

  private:
    std::unique_ptr<char[]> block_;
    uint16_t size_;
};

// Control bytes from the front of an input (read sizes, modes); zeros once it is used
// up. What is left afterwards is the data the target feeds on.
class ControlBytes {
  public:
    ControlBytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte();
    uint16_t word(); // two bytes, most significant first
    // The next count bytes (fewer when the input ends first), taken off the front.
    Bytes bytes(size_t count);
    const uint8_t *rest() const { return data_; }
    size_t rest_size() const { return size_; }

  private:
    const uint8_t *data_;
    size_t size_;
};

// A number made from the bytes (FNV-1a): the same input always picks the same
// allocation to fail or the same count of windows to grant.
uint32_t input_hash(const uint8_t *data, size_t size);

// ---- The wire form, walked field by field ----

// Walks an XDR encoding the way a decoder reads it and builds the canonical form of what
// it read: what an encoder writes for the decoded values. 16-bit values keep the low
// half of their unit (signed ones go back sign-extended), lengths and counts beyond 16
// bits are refused, and so are flavors that are not a 16-bit value widened with zeros or
// with its sign (a user or group id that is not one is nobody, -2); flags become 0 or 1, padding
// becomes zeros. Each step fails once the input is used up (complete() is then false), or when the
// walk refuses what it read (refuse(); accepted() is then false).
class WireWalk {
  public:
    WireWalk(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool unit(uint32_t *value = nullptr);  // a 32-bit field, as it stands
    bool narrow(int16_t *value = nullptr); // enum, int, short: low half, sign-extended
    bool count(uint16_t *value = nullptr); // a length or count: refused beyond 16 bits
    bool id(int16_t *value = nullptr);     // a flavor: refused unless a widening
    // A uid, gid or group id: the 16-bit id it widens, else nobody (-2).
    bool identity(int16_t *value = nullptr);
    // A flavor read as narrow() does; *widens says whether its unit is a widening.
    bool flavor(int16_t *value, bool *widens);
    // Puts other bytes in place of canonical()[from, to): what an encoder writes for a
    // record the decoder changed as it read it.
    void rewrite_canonical(size_t from, size_t to, const Bytes &with);
    bool flag(bool *value = nullptr); // a boolean: 0 or 1
    bool bytes(uint16_t length);      // opaque bytes and their padding
    // The bytes of the last bytes() step, as they stand in the input.
    const uint8_t *last_bytes() const { return last_bytes_; }
    uint16_t last_length() const { return last_length_; }
    // Marks the encoding as one a decoder must refuse.
    bool refuse() { return refused_ = true, false; }

    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    bool complete() const { return !short_; }
    bool accepted() const { return !short_ && !refused_; }
    size_t consumed() const { return position_; }
    const Bytes &canonical() const { return canonical_; }

  private:
    bool take(size_t count);
    void put_unit(uint32_t value);
    template <typename Field, typename Canonical>
    bool field(Field *value, Canonical canonical);

    const uint8_t *data_;
    size_t size_;
    size_t position_ = 0;
    bool short_ = false;
    bool refused_ = false;
    const uint8_t *last_bytes_ = nullptr;
    uint16_t last_length_ = 0;
    Bytes canonical_;
};

// ---- Memory-stream decoders ----

// One filter over one kind of record, run on arbitrary input by check_memory_decoder.
template <typename Record>
struct MemoryDecoder {
    // Readies a value-initialised record to be decoded into.
    std::function<void(Record &)> prepare = [](Record &) {};
    // The filter, in whichever direction the stream has.
    std::function<rpc_bool(xdr_stream *, Record &)> filter;
    // Walks the wire form as the filter should: false where it must refuse the input.
    std::function<bool(WireWalk &)> walk;
    // Whether the decoded record encodes back to the canonical form (false where the
    // walk saw a value the record cannot carry, such as a NUL inside a string).
    std::function<bool(const WireWalk &)> encodes_back = [](const WireWalk &) { return true; };
    // Further checks of a decoded record (optional).
    std::function<void(const Record &, const WireWalk &)> check_decoded;
};

// Bytes a filter writes on a memory stream of the given capacity; empty when it fails.
Bytes encode_on_memory(const std::function<rpc_bool(xdr_stream *)> &encode, uint16_t capacity,
                       bool *ok);

// The heap of the double holds no block.
void check_heap_clear(const FakePlatform &fake, const char *when);

// The first bytes of an input, in hexadecimal, for the text of a finding.
std::string input_text(const uint8_t *data, size_t size);

namespace detail {

template <typename Record>
struct DecodeRun {
    std::unique_ptr<Record> record = std::make_unique<Record>();
    rpc_bool accepted = 0;
    uint16_t consumed = 0;
    long allocations = 0;
};

// windows: how many window requests the stream grants (test::kEveryWindow: all).
template <typename Record>
DecodeRun<Record> decode_once(const MemoryDecoder<Record> &decoder, const ExactBytes &input,
                              int windows, FakePlatform &fake) {
    DecodeRun<Record> run;
    decoder.prepare(*run.record);
    test::stream_probe probe;
    probe.windows_to_grant = windows;
    xdr_stream s;
    test::probed_xdrmem_create(&s, input.data(), input.size(), XDR_DIR_DECODE, &probe);
    long before = fake.allocation_count();
    run.accepted = decoder.filter(&s, *run.record);
    run.consumed = s.ops->get_position(&s);
    run.allocations = fake.allocation_count() - before;
    return run;
}

template <typename Record>
rpc_bool free_record(const MemoryDecoder<Record> &decoder, Record &record) {
    xdr_stream s = test::free_stream();
    return decoder.filter(&s, record);
}

template <typename Record>
Bytes encode_record(const MemoryDecoder<Record> &decoder, Record &record, size_t expected_size) {
    bool ok = false;
    Bytes out =
        encode_on_memory([&](xdr_stream *s) { return decoder.filter(s, record); },
                         static_cast<uint16_t>(std::min(expected_size + 64, kMaxStreamInput)), &ok);
    FUZZ_CHECK_DETAIL(ok, "a decoded record does not encode");
    return out;
}

} // namespace detail

// Decodes the input on a memory stream that lends every window and on one that lends
// only the first few (how many, the input decides), and checks: both accept exactly what
// the walk accepts, consume what it consumed and encode back to its canonical form;
// the free direction releases everything; a decode whose nth allocation fails is
// refused, says so on standard error, and leaves nothing behind once freed.
template <typename Record>
void check_memory_decoder(const MemoryDecoder<Record> &decoder, const uint8_t *data, size_t size) {
    using namespace detail;
    ExactBytes input(data, size);
    const std::string text = input_text(input.bytes(), input.size());
    WireWalk walk(input.bytes(), input.size());
    const bool expected = decoder.walk(walk) && walk.accepted();
    const uint32_t hash = input_hash(input.bytes(), input.size());

    FakePlatform fake;
    DecodeRun<Record> windowed = decode_once(decoder, input, test::kEveryWindow, fake);
    DecodeRun<Record> fewer = decode_once(decoder, input, static_cast<int>(hash % 4), fake);
    FUZZ_CHECK_DETAIL(windowed.accepted == expected, text);
    FUZZ_CHECK_DETAIL(fewer.accepted == expected, text);
    if (expected) {
        FUZZ_CHECK_DETAIL(windowed.consumed == walk.consumed(), text);
        FUZZ_CHECK_DETAIL(fewer.consumed == walk.consumed(), text);
        Bytes again = encode_record(decoder, *windowed.record, walk.canonical().size());
        FUZZ_CHECK_DETAIL(again == encode_record(decoder, *fewer.record, again.size()), text);
        if (decoder.encodes_back(walk))
            FUZZ_CHECK_DETAIL(again == walk.canonical(), text);
        if (decoder.check_decoded)
            decoder.check_decoded(*windowed.record, walk);
    }
    FUZZ_CHECK_DETAIL(free_record(decoder, *windowed.record) || !expected, text);
    FUZZ_CHECK_DETAIL(free_record(decoder, *fewer.record) || !expected, text);
    check_heap_clear(fake, "after the free pass");

    if (expected && windowed.allocations > 0) {
        fake.clear_output();
        fake.fail_allocation(static_cast<int>(1 + hash % windowed.allocations));
        DecodeRun<Record> starved = decode_once(decoder, input, test::kEveryWindow, fake);
        fake.allow_allocations();
        FUZZ_CHECK_DETAIL(!starved.accepted, text);
        FUZZ_CHECK_DETAIL(fake.stderr_text().find(": out of memory\n") != std::string::npos,
                          fake.stderr_text());
        free_record(decoder, *starved.record);
        check_heap_clear(fake, "after a decode that ran out of memory");
    }
}

} // namespace corvus::fuzz

#endif
