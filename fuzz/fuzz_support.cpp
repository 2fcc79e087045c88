/*
 * Turns a failed check into text for the installed handler, splits an input into control bytes and
 * data, and works out from wire bytes what a decoder should make of them. A WireWalk moves forward
 * through the input while it appends to a second buffer, the canonical form. Its reading steps all
 * rest on take(), which tests what is left and remembers a shortage. Running short and being
 * refused are separate flags that stay set, so callers look at accepted() once the steps are done.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvus::fuzz {
namespace {

[[noreturn]] void print_and_abort(const std::string &text) {
    std::fprintf(stderr, "fuzz finding: %s\n", text.c_str());
    std::abort();
}

// Never null: set_finding_handler puts print_and_abort back when it is given null, so
// report_finding calls this without a test.
finding_handler current_handler = print_and_abort;

} // namespace

finding_handler set_finding_handler(finding_handler handler) {
    finding_handler previous = current_handler;
    current_handler = handler ? handler : print_and_abort;
    return previous;
}

void report_finding(const char *condition, const char *file, int line, const std::string &detail) {
    std::string text = std::string(file) + ":" + std::to_string(line) + ": " + condition;
    if (!detail.empty())
        text += " (" + detail + ")";
    current_handler(text);
    // A handler that returned would let the target run on past the fault.
    print_and_abort(text);
}

ExactBytes::ExactBytes(const uint8_t *data, size_t size)
    : block_(new char[std::min(size, kMaxStreamInput)]),
      size_(static_cast<uint16_t>(std::min(size, kMaxStreamInput))) {
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size_ != 0)
        std::memcpy(block_.get(), data, size_);
}

uint8_t ControlBytes::byte() {
    if (size_ == 0)
        return 0;
    --size_;
    return *data_++;
}

// The high byte is read in a statement of its own because the order of two byte() calls within one
// expression is unspecified. With only 0x12 left the result is 0x1200.
uint16_t ControlBytes::word() {
    uint16_t high = byte();
    return static_cast<uint16_t>(high << 8 | byte());
}

Bytes ControlBytes::bytes(size_t count) {
    count = std::min(count, size_);
    Bytes taken(data_, data_ + count);
    data_ += count;
    size_ -= count;
    return taken;
}

// An empty input gives the starting value 2166136261, so check_memory_decoder then grants
// 2166136261 % 4 = 1 window.
uint32_t input_hash(const uint8_t *data, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return hash;
}

std::string input_text(const uint8_t *data, size_t size) {
    constexpr size_t kShown = 96;
    std::string text = "input of " + std::to_string(size) +
                       " bytes: " + test::to_hex(data, std::min(size, kShown));
    return size > kShown ? text + " ..." : text;
}

// ---- WireWalk ----

bool WireWalk::take(size_t count) {
    // position_ never passes size_, so the subtraction cannot wrap, while position_ + count could.
    // Once short_ is set, even a step of zero bytes fails.
    if (short_ || size_ - position_ < count) {
        short_ = true;
        return false;
    }
    return true;
}

void WireWalk::put_unit(uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        canonical_.push_back(static_cast<uint8_t>(value >> shift));
}

bool WireWalk::unit(uint32_t *value) {
    if (!take(4))
        return false;
    const uint8_t *p = data_ + position_;
    uint32_t v = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    position_ += 4;
    put_unit(v);
    if (value)
        *value = v;
    return true;
}

// A unit whose canonical form differs from what was read.
template <typename Field, typename Canonical>
bool WireWalk::field(Field *value, Canonical canonical) {
    uint32_t raw;
    if (!unit(&raw))
        return false;
    Field decoded = canonical(raw);
    // unit() has already appended the raw four bytes, so they are dropped and the decoded value is
    // written instead. A flag read as 7 leaves 00 00 00 01; a signed 16-bit value is sign-extended
    // by the cast, so 0x0001FFFE becomes 0xFFFFFFFE.
    canonical_.resize(canonical_.size() - 4);
    put_unit(static_cast<uint32_t>(decoded));
    if (value)
        *value = decoded;
    return true;
}

bool WireWalk::narrow(int16_t *value) {
    // Stored as the low half, written back widened with its sign.
    return field(value, [](uint32_t raw) { return static_cast<int16_t>(raw); });
}

// The value is stored before the refusal: 0x00010004 yields 4 and then false. Running short
// returns false without marking the input refused.
bool WireWalk::count(uint16_t *value) {
    bool fits = true;
    if (!field(value, [&](uint32_t raw) {
            fits = raw >> 16 == 0;
            return static_cast<uint16_t>(raw);
        }))
        return false;
    return fits || refuse();
}

bool WireWalk::flavor(int16_t *value, bool *widens) {
    // A widening has its top 16 bits clear or its top 17 bits set, so 0x0000FFFE and 0xFFFFFFFE
    // both pass as -2 and 0xFFFF7FFF does not. When the input is short, *widens is left untouched.
    return field(value, [&](uint32_t raw) {
        *widens = raw >> 16 == 0 || raw >> 15 == 0x1FFFFu;
        return static_cast<int16_t>(raw);
    });
}

bool WireWalk::id(int16_t *value) {
    bool widens = true;
    if (!flavor(value, &widens))
        return false;
    return widens || refuse();
}

bool WireWalk::identity(int16_t *value) {
    return field(value, [](uint32_t raw) {
        const bool widens = raw >> 16 == 0 || raw >> 15 == 0x1FFFFu;
        return widens ? static_cast<int16_t>(raw) : int16_t{-2};
    });
}

// The offsets count in canonical_, not in the input, and consumed() stays as it was. The new bytes
// may differ in length but must not be canonical_ itself, which the erase changes first.
void WireWalk::rewrite_canonical(size_t from, size_t to, const Bytes &with) {
    canonical_.erase(canonical_.begin() + static_cast<std::ptrdiff_t>(from),
                     canonical_.begin() + static_cast<std::ptrdiff_t>(to));
    canonical_.insert(canonical_.begin() + static_cast<std::ptrdiff_t>(from), with.begin(),
                      with.end());
}

bool WireWalk::flag(bool *value) {
    return field(value, [](uint32_t raw) { return raw != 0; });
}

bool WireWalk::bytes(uint16_t length) {
    // Rounds up to whole units: 5 becomes 8, and 65535 becomes 65536, which is why the sum is made
    // in size_t.
    size_t padded = (size_t{length} + 3) & ~size_t{3};
    if (!take(padded))
        return false;
    last_bytes_ = data_ + position_;
    last_length_ = length;
    canonical_.insert(canonical_.end(), last_bytes_, last_bytes_ + length);
    canonical_.insert(canonical_.end(), padded - length, 0);
    position_ += padded;
    return true;
}

// ---- Memory-stream decoders ----

Bytes encode_on_memory(const std::function<rpc_bool(xdr_stream *)> &encode, uint16_t capacity,
                       bool *ok) {
    std::vector<char> buffer(capacity);
    xdr_stream s;
    xdrmem_create(&s, buffer.data(), capacity, XDR_DIR_ENCODE);
    *ok = encode(&s) != 0;
    // The position after the filter has run tells how much of the buffer was written; the rest is
    // cut off.
    uint16_t used = s.ops->get_position(&s);
    return Bytes(buffer.begin(), buffer.begin() + used);
}

// Counts every live block of the double, so callers must first free their records and destroy
// their transports.
void check_heap_clear(const FakePlatform &fake, const char *when) {
    FUZZ_CHECK_DETAIL(fake.live_allocations() == 0, std::string(when) + ": " +
                                                        std::to_string(fake.live_allocations()) +
                                                        " blocks still allocated");
}

} // namespace corvus::fuzz
