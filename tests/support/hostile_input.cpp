/*
 * Turns a valid encoding into many damaged ones and produces such encodings from filters.
 * hostile_variants first cuts the input at each length, then puts boundary values in place of
 * units, then adds random edits drawn from one SeededRandom. The edits go through edit_once, which
 * picks a place and a change. Units are written most significant byte first, and many of their
 * values are chosen by how many bytes follow them. Since each draw advances the generator, adding,
 * removing or reordering draws changes the random inputs that follow for a given seed.
 */
#include "tests/support/hostile_input.h"

#include <algorithm>
#include <cstring>

namespace corvus::test {

uint64_t SeededRandom::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// data_ is computed from block_, so block_ must stay declared before it. The size is kept in 16
// bits, so an input may have at most 65535 bytes.
ExactInput::ExactInput(const Bytes &bytes, size_t misalignment)
    : block_(new char[misalignment + bytes.size()]), data_(block_.get() + misalignment),
      size_(static_cast<uint16_t>(bytes.size())) {
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty())
        std::memcpy(data_, bytes.data(), bytes.size());
}

// With 12 bytes left the last seven values are 12, 13, 8, 4, 2, 3 and 4, as byte lengths and as
// counts of four-byte items. With fewer than 4 left the subtractions wrap to huge values, which
// are still useful as lengths. Values may repeat.
std::vector<uint32_t> boundary_units(uint32_t bytes_left) {
    return {0,
            1,
            2,
            3,
            4,
            0x1F,
            0x1E,
            0xFF,
            0x100,
            AUTH_BODY_MAX,
            AUTH_BODY_MAX + 1,
            0x7FFF,
            0x8000,
            0xFFFF,
            0x10000,
            0x10001,
            0x7FFFFFFF,
            0x80000000,
            0xFFFFFFFF,
            0xFFFFFFFE,
            bytes_left,
            bytes_left + 1,
            bytes_left - 4,
            bytes_left - 8,
            (bytes_left - 4) / 4,
            bytes_left / 4,
            bytes_left / 4 + 1};
}

namespace {

// Stops at the end of bytes, so a unit placed over the last one to three bytes is written in part
// and the size never changes.
void put_unit(Bytes &bytes, size_t at, uint32_t unit) {
    for (int i = 0; i < 4 && at + i < bytes.size(); ++i)
        bytes[at + i] = static_cast<uint8_t>(unit >> (24 - 8 * i));
}

// The bytes of an input of size bytes that follow a unit at at.
uint32_t bytes_after(size_t size, size_t at) {
    // Stays at 0 rather than wrapping when the unit reaches or passes the end: size 10 gives 2 for
    // at 4 and 0 for at 8.
    return static_cast<uint32_t>(size > at + 4 ? size - at - 4 : 0);
}

uint32_t random_unit(SeededRandom &random, uint32_t bytes_left) {
    if (random.one_in(3))
        return static_cast<uint32_t>(random.next());
    std::vector<uint32_t> boundaries = boundary_units(bytes_left);
    return boundaries[random.below(static_cast<uint32_t>(boundaries.size()))];
}

// A unit position: mostly aligned, as the decoders read them, now and then anywhere.
size_t random_unit_position(SeededRandom &random, size_t size) {
    // size must not be 0, because below() divides by it. Clearing the low two bits rounds down, 7
    // to 4, so the position stays inside the input.
    size_t at = random.below(static_cast<uint32_t>(size));
    return random.one_in(4) ? at : at & ~size_t{3};
}

void edit_once(Bytes &bytes, SeededRandom &random) {
    size_t size = bytes.size();
    // An empty input can only be inserted into: the other cases draw a position below size, which
    // would divide by zero.
    switch (random.below(size == 0 ? 1 : 8)) {
    case 0: { // insert a unit
        // Drawing from size + 1 positions lets the unit also be appended at the very end.
        size_t at = std::min(size, size == 0 ? 0 : random_unit_position(random, size + 1));
        bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), 4, 0);
        put_unit(bytes, at, random_unit(random, bytes_after(size + 4, at)));
        return;
    }
    case 1: { // flip a bit
        size_t at = random.below(static_cast<uint32_t>(size));
        bytes[at] = static_cast<uint8_t>(bytes[at] ^ (1u << random.below(8)));
        return;
    }
    case 2: { // replace a byte
        // The right side of an assignment is evaluated first, so the order of these two draws is
        // fixed and the seed decides the result.
        bytes[random.below(static_cast<uint32_t>(size))] = static_cast<uint8_t>(random.next());
        return;
    }
    // Two of the eight numbers lead here, which makes replacing a unit twice as likely as each
    // other edit.
    case 3:
    case 4: { // replace a unit
        size_t at = random_unit_position(random, size);
        put_unit(bytes, at, random_unit(random, bytes_after(size, at)));
        return;
    }
    case 5: { // delete a unit (or what is left of one)
        size_t at = random_unit_position(random, size);
        bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at),
                    bytes.begin() + static_cast<ptrdiff_t>(std::min(size, at + 4)));
        return;
    }
    case 6: { // duplicate a run
        size_t at = random_unit_position(random, size);
        size_t n = std::min<size_t>(size - at, 4 * (1 + random.below(4)));
        // The run is copied out first because a vector must not be given a range of its own
        // elements to insert.
        Bytes run(bytes.begin() + static_cast<ptrdiff_t>(at),
                  bytes.begin() + static_cast<ptrdiff_t>(at + n));
        bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), run.begin(), run.end());
        return;
    }
    case 7: { // overwrite a run with random bytes, or cut the input short
        size_t at = random.below(static_cast<uint32_t>(size));
        if (random.one_in(2)) {
            // at is below size, so this always shortens the input, possibly to nothing; a later
            // edit then inserts.
            bytes.resize(at);
            return;
        }
        size_t n = std::min<size_t>(size - at, 1 + random.below(16));
        for (size_t i = 0; i < n; ++i)
            bytes[at + i] = static_cast<uint8_t>(random.next());
        return;
    }
    }
}

} // namespace

Bytes randomly_edited(const Bytes &bytes, SeededRandom &random) {
    Bytes edited = bytes;
    // Usually one to three edits, and one time in four up to eight. Later edits work on the result
    // of earlier ones.
    int edits = 1 + static_cast<int>(random.below(random.one_in(4) ? 8 : 3));
    for (int i = 0; i < edits; ++i)
        edit_once(edited, random);
    return edited;
}

constexpr size_t kFirstUnitsReplaced = 48;
constexpr size_t kLastUnitsReplaced = 8;

std::vector<Bytes> hostile_variants(const Bytes &valid, uint64_t seed, int random_count) {
    std::vector<Bytes> variants;
    for (size_t n = 0; n < valid.size(); ++n)
        variants.emplace_back(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(n));
    size_t units = valid.size() / 4;
    // With 100 units, 0 to 47 and 92 to 99 are replaced; with 56 or fewer none is skipped. Up to
    // three bytes after the last whole unit are left alone here.
    for (size_t unit = 0; unit < units; ++unit) {
        // Long opaque bodies add nothing unit by unit: their ends are what matters.
        if (unit >= kFirstUnitsReplaced && unit + kLastUnitsReplaced < units)
            continue;
        // Taken before the inner loop, whose unit is a value and hides the index.
        size_t at = 4 * unit;
        for (uint32_t unit : boundary_units(bytes_after(valid.size(), at))) {
            Bytes variant = valid;
            put_unit(variant, at, unit);
            variants.push_back(std::move(variant));
        }
    }
    SeededRandom random(seed);
    for (int i = 0; i < random_count; ++i) {
        if (random.one_in(32)) {
            Bytes noise(random.below(static_cast<uint32_t>(valid.size() + 64)));
            for (uint8_t &byte : noise)
                byte = static_cast<uint8_t>(random.next());
            variants.push_back(std::move(noise));
        } else {
            variants.push_back(randomly_edited(valid, random));
        }
    }
    return variants;
}

Bytes encoded_by(const std::function<rpc_bool(xdr_stream *)> &encode) {
    std::vector<char> buffer(XDRMEM_MAX_SIZE);
    xdr_stream s;
    xdrmem_create(&s, buffer.data(), static_cast<uint16_t>(buffer.size()), XDR_DIR_ENCODE);
    // A failed encode fails the test but does not stop it; the bytes up to the stream's position
    // are still returned.
    EXPECT_TRUE(encode(&s));
    uint16_t end = s.ops->get_position(&s);
    return Bytes(buffer.begin(), buffer.begin() + end);
}

} // namespace corvus::test
