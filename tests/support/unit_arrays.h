// Arrays and vectors of the library's single-unit scalars, run once through the path
// that moves them with the kernels and once element by element, for tests and the
// differential fuzz target (fuzz/unit_arrays_fuzz.cpp) to compare.
//
// A case names the element filter, the direction, the call (xdr_array into the caller's
// array, xdr_array into a null pointer, xdr_vector), the count, the stream and its room,
// and the bytes: the elements to encode or the units to decode. run_on_memory runs it
// on a memory stream (kernels) or on a memory stream that lends no window (element by
// element); run_on_record runs it on a record-marking stream with small areas and
// scripted reads and writes, through the library's filter or through a wrapper of it
// that the library does not know for its own (element by element). Both give what can
// be seen afterwards: the result, the bytes of the stream, the position, the elements.
//
// These files depend on the library only (not on GoogleTest).
#ifndef CORVUS_TESTS_SUPPORT_UNIT_ARRAYS_H
#define CORVUS_TESTS_SUPPORT_UNIT_ARRAYS_H

#include <corvus/corvus.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvus::test {

enum class unit_filter : uint8_t {
    xdr_long,
    xdr_u_long,
    xdr_float,
    xdr_int,
    xdr_short,
    xdr_enum,
    xdr_u_int,
    xdr_u_short,
    xdr_bool,
};
inline constexpr int kUnitFilters = 9;

struct unit_filter_info {
    const char *name;
    xdr_filter filter;  // the library's own
    xdr_filter wrapper; // calls it, but is not the library's: goes element by element
    uint16_t size;      // of one element
};
const unit_filter_info &info_of(unit_filter filter);

enum class array_call : uint8_t {
    array,      // xdr_array into the caller's array (decoding: one of maximum elements)
    null_array, // xdr_array with a null array pointer (decoding allocates)
    vector,     // xdr_vector
};
const char *name_of(array_call call);

struct unit_case {
    unit_filter filter = unit_filter::xdr_long;
    xdr_direction direction = XDR_DIR_ENCODE;
    array_call call = array_call::array;
    uint16_t count = 0;            // elements; xdr_array's count on encode
    uint16_t maximum = 0;          // xdr_array's maximum
    uint16_t capacity = 0;         // bytes of a memory stream (at most XDRMEM_MAX_SIZE)
    uint8_t misalign_stream = 0;   // the stream's buffer starts this many bytes off (0-3)
    uint8_t misalign_elements = 0; // and the elements this many elements (0-3)
    // Encode: the elements (repeated as needed). Decode: the stream's bytes (on a
    // memory stream the buffer; on a record stream the record's data).
    std::vector<uint8_t> bytes;
    // Record streams: the area size asked for, the data bytes per fragment, the sizes
    // of the reads (repeated), and the write call from which writes fail (0: none).
    uint16_t record_area = 100;
    uint16_t fragment_size = 0; // 0: the whole record in one fragment
    std::vector<uint16_t> read_sizes = {4096};
    int failing_write = 0;
};

// A readable name: "xdr_long_decode_vector_17".
std::string name_of(const unit_case &c);

struct unit_outcome {
    rpc_bool result = 0;
    uint16_t count = 0;            // xdr_array's count afterwards
    bool allocated = false;        // a null array pointer came back non-null
    std::vector<uint8_t> elements; // the elements afterwards (and a guard beyond)
    std::vector<uint8_t> stream;   // memory: the whole buffer; record: the bytes written
    uint16_t position = 0;         // memory: get_position afterwards
    std::vector<int32_t> rest;     // record decode: the units left, read afterwards
    int writes = 0;                // record encode: write calls
    rpc_bool flushed = 0;          // record encode: xdrrec_endofrecord afterwards

    bool operator==(const unit_outcome &) const = default;
};

// What differs between two outcomes, for a test's or a finding's text; empty if none.
std::string difference(const unit_outcome &kernels, const unit_outcome &reference);

// On a memory stream; windows: false for the stream that lends none.
unit_outcome run_on_memory(const unit_case &c, bool windows);

// On a record-marking stream; own_filter: false for the wrapper of the library's filter.
unit_outcome run_on_record(const unit_case &c, bool own_filter);

} // namespace corvus::test

#endif
