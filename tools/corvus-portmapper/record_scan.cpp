/*
 * Walks the fragment headers in a byte buffer and reports whether the first record is whole, still
 * short or over the limit, keeping nothing between calls.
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
        // The test above keeps this subtraction from wrapping; with a limit of 16384, a first
        // fragment of 16381 bytes is refused from its header alone.
        if (fragment > limit - offset - 4)
            return {record_state::too_large, 0};
        offset += 4 + fragment;
        if (offset > available)
            return {record_state::incomplete, 0};
        if (header & kLastFragment)
            return {record_state::complete, offset};
    }
}

} // namespace portmapper
