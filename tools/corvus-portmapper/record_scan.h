// Finds where the first whole record of record-marked input (RFC 1057, record marking)
// ends, so that only whole records are handed to the server side.
#ifndef CORVUS_TOOLS_PORTMAPPER_RECORD_SCAN_H
#define CORVUS_TOOLS_PORTMAPPER_RECORD_SCAN_H

#include <cstddef>
#include <cstdint>

namespace portmapper {

enum class record_state {
    incomplete, // more bytes are needed
    complete,   // the first record ends at `length`
    too_large,  // the record, headers included, would exceed the limit
};

struct record_scan {
    record_state state;
    std::size_t length; // complete: the bytes of the record, fragment headers included
};

// Walks the fragment headers of the input. A record longer than `limit` bytes (its
// headers included) is too large as soon as a header says so.
record_scan scan_record(const unsigned char *input, std::size_t available, std::size_t limit);

// The first unit of the message a whole record carries (a call's xid), read across its
// fragment headers; 0 when the message is shorter than a unit.
uint32_t record_xid(const unsigned char *record, std::size_t length);

} // namespace portmapper

#endif
