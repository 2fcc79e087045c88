/*
 * Reads four-byte big-endian fragment headers: the top bit marks the last fragment, the other 31
 * bits give its size. One function measures the first record, the other gathers its first four
 * data bytes. Neither keeps state, so an incomplete record is scanned again from its start.
 */
#include "record_scan.h"

namespace portmapper {

namespace {

constexpr uint32_t kLastFragment = 0x80000000u;

uint32_t load_header(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

} // namespace

record_scan scan_record(const unsigned char *input, std::size_t available, std::size_t limit) {
    std::size_t offset = 0;
    for (;;) {
        if (offset + 4 > limit)
            return {record_state::too_large, 0};
        if (available - offset < 4)
            return {record_state::incomplete, 0};
        uint32_t header = load_header(input + offset);
        std::size_t fragment = header & ~kLastFragment;
        // The check above keeps this subtraction from wrapping. With a limit of 16, a first
        // fragment of 12 fits and one of 13 is too large.
        if (fragment > limit - offset - 4)
            return {record_state::too_large, 0};
        offset += 4 + fragment;
        if (offset > available)
            return {record_state::incomplete, 0};
        if (header & kLastFragment)
            return {record_state::complete, offset};
    }
}

uint32_t record_xid(const unsigned char *record, std::size_t length) {
    uint32_t xid = 0;
    int taken = 0;
    for (std::size_t offset = 0; taken < 4 && length - offset >= 4;) {
        uint32_t header = load_header(record + offset);
        offset += 4;
        std::size_t fragment = header & ~kLastFragment;
        // The unit may be split: fragments of 1 and 3 bytes together fill it.
        for (std::size_t i = 0; i < fragment && offset + i < length && taken < 4; ++i, ++taken)
            xid = (xid << 8) | record[offset + i];
        if (header & kLastFragment || fragment > length - offset)
            break;
        offset += fragment;
    }
    return taken == 4 ? xid : 0;
}

} // namespace portmapper
