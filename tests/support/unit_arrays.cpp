/*
 * Runs one case on a memory stream or a record stream and gathers what it leaves behind in a
 * unit_outcome, so that two runs of the same case can be compared field by field. Both run
 * functions set up the stream and hand it to run_call, which lays the elements out in Elements and
 * makes the library call; they then add what the stream itself shows. Storage starts out filled
 * with fixed patterns, so a stray write makes the outcomes differ. On record streams a Script is
 * the handle of both callbacks: it feeds the input in pieces and collects the output.
 */
#include "tests/support/unit_arrays.h"

#include "tests/support/hex.h"
#include "tests/support/test_streams.h"
#include "lib/platform/platform.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace corvus::test {
namespace {

// The filter is a template argument, so each instance is a plain function with an address of its
// own and needs no context. The third argument is dropped.
template <typename T, rpc_bool (*Filter)(xdr_stream *, T *)>
rpc_bool wrapped(xdr_stream *s, void *object, uint16_t) {
    return Filter(s, static_cast<T *>(object));
}

// The rows must stay in the order of the unit_filter enumerators, because info_of uses the
// enumerator's value as the index. The last column must match the type given to wrapped.
const unit_filter_info kInfos[kUnitFilters] = {
    {"xdr_long", XDR_FILTER(xdr_long), wrapped<int32_t, xdr_long>, 4},
    {"xdr_u_long", XDR_FILTER(xdr_u_long), wrapped<uint32_t, xdr_u_long>, 4},
    {"xdr_float", XDR_FILTER(xdr_float), wrapped<float, xdr_float>, 4},
    {"xdr_int", XDR_FILTER(xdr_int), wrapped<int16_t, xdr_int>, 2},
    {"xdr_short", XDR_FILTER(xdr_short), wrapped<int16_t, xdr_short>, 2},
    {"xdr_enum", XDR_FILTER(xdr_enum), wrapped<int16_t, xdr_enum>, 2},
    {"xdr_u_int", XDR_FILTER(xdr_u_int), wrapped<uint16_t, xdr_u_int>, 2},
    {"xdr_u_short", XDR_FILTER(xdr_u_short), wrapped<uint16_t, xdr_u_short>, 2},
    {"xdr_bool", XDR_FILTER(xdr_bool), wrapped<rpc_bool, xdr_bool>, 2},
};

constexpr size_t kGuard = 16; // bytes past the elements that nothing may write
constexpr uint8_t kUntouched = 0x55;

// count bytes from the case's bytes, repeated as needed (zeros when there are none).
std::vector<uint8_t> repeated(const std::vector<uint8_t> &bytes, size_t count) {
    std::vector<uint8_t> out(count, 0);
    if (!bytes.empty())
        for (size_t i = 0; i < count; ++i)
            out[i] = bytes[i % bytes.size()];
    return out;
}

// The caller's elements: room for what the call may write, a guard, and the case's
// misalignment in front.
struct Elements {
    Elements(const unit_case &c, const unit_filter_info &info) {
        bool decode = c.direction == XDR_DIR_DECODE;
        // A decoding xdr_array takes its count from the stream and may fill up to maximum
        // elements, so the room follows maximum: with count 3, maximum 10 and xdr_long that is 40
        // bytes, not 12.
        size_t count = c.call == array_call::vector || !decode ? c.count : c.maximum;
        size = count * info.size;
        // Whole elements off, so that each element keeps the alignment of its type.
        size_t offset = size_t{c.misalign_elements} * info.size;
        // When decoding, the elements keep this pattern too, so those the call leaves alone
        // compare equal between two runs.
        storage.assign(offset + size + kGuard, kUntouched);
        if (!decode) {
            std::vector<uint8_t> values = repeated(c.bytes, size);
            std::copy(values.begin(), values.end(), storage.begin() + offset);
        }
        // Points into storage, which must not be resized from here on.
        at = reinterpret_cast<char *>(storage.data() + offset);
    }
    // The whole storage, with the bytes in front of the elements and the guard, so that a write
    // outside the elements shows as well.
    std::vector<uint8_t> seen() const { return {storage.begin(), storage.end()}; }

    std::vector<uint8_t> storage;
    size_t size = 0;
    char *at = nullptr;
};

// Runs the case's call on s, filling in the result, the count and the elements.
void run_call(const unit_case &c, xdr_filter filter, xdr_stream *s, unit_outcome *out) {
    const unit_filter_info &info = info_of(c.filter);
    Elements elements(c, info);
    switch (c.call) {
    case array_call::vector:
        out->result = xdr_vector(s, elements.at, c.count, info.size, filter);
        out->count = c.count;
        break;
    case array_call::array: {
        // Freeing releases the array: it must then come from the library's heap.
        bool freeing = c.direction == XDR_DIR_FREE;
        char *array = elements.at;
        if (freeing) {
            array = static_cast<char *>(mem_alloc(static_cast<uint16_t>(elements.size + 1)));
            std::memcpy(array, elements.at, elements.size);
        }
        // On decode the count is an output; a fixed start value shows whether the call set it.
        uint16_t count = c.direction == XDR_DIR_ENCODE || freeing ? c.count : 0xABCD;
        out->result = xdr_array(s, &array, &count, c.maximum, info.size, filter);
        out->count = count;
        if (freeing) {
            out->allocated = array != nullptr; // not released
            mem_free(array);
        }
        break;
    }
    case array_call::null_array: {
        char *array = nullptr;
        uint16_t count =
            c.direction == XDR_DIR_ENCODE || c.direction == XDR_DIR_FREE ? c.count : 0xABCD;
        out->result = xdr_array(s, &array, &count, c.maximum, info.size, filter);
        out->count = count;
        out->allocated = array != nullptr;
        if (array != nullptr) {
            // The decoded elements are copied to the caller's storage, where seen() finds them,
            // before the freeing call below releases the array.
            std::memcpy(elements.at, array, size_t{count} * info.size);
            xdr_stream f = free_stream();
            xdr_array(&f, &array, &count, c.maximum, info.size, filter);
        }
        break;
    }
    }
    out->elements = elements.seen();
}

// ---- Record streams ----

struct Script {
    std::vector<uint8_t> input; // decode: the record as it arrives
    size_t delivered = 0;
    // Borrowed from the case, which must outlive the script.
    const std::vector<uint16_t> *read_sizes = nullptr;
    size_t reads = 0;
    std::vector<uint8_t> written;
    int writes = 0;
    int failing_write = 0;
};

// Hands out the input in pieces and gives -1 once it is used up. With sizes {3, 5}, 10 bytes of
// input and a large buffer, the calls return 3, 5, 2 and then -1.
int16_t scripted_read(void *handle, char *buffer, uint16_t count) {
    Script &script = *static_cast<Script *>(handle);
    if (script.delivered == script.input.size())
        return -1;
    const std::vector<uint16_t> &sizes = *script.read_sizes;
    // A size of 0 counts as 1, so a read with room in the buffer makes progress.
    size_t wanted =
        sizes.empty() ? count : std::max<uint16_t>(sizes[script.reads % sizes.size()], 1);
    ++script.reads;
    size_t n = std::min({wanted, size_t{count}, script.input.size() - script.delivered});
    std::memcpy(buffer, script.input.data() + script.delivered, n);
    script.delivered += n;
    return static_cast<int16_t>(n);
}

int16_t scripted_write(void *handle, char *buffer, uint16_t count) {
    Script &script = *static_cast<Script *>(handle);
    ++script.writes;
    // The failure lasts: with failing_write 2 the first call succeeds and every later one fails.
    // Failed calls are counted too.
    if (script.failing_write != 0 && script.writes >= script.failing_write)
        return -1;
    script.written.insert(script.written.end(), buffer, buffer + count);
    return static_cast<int16_t>(count);
}

// Most significant byte first: 0x80000005 becomes 80 00 00 05.
void put_header(std::vector<uint8_t> &out, uint32_t header) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(header >> shift));
}

// The record of the case's bytes, in fragments of fragment_size data bytes.
std::vector<uint8_t> record_of(const unit_case &c) {
    std::vector<uint8_t> out;
    size_t step = c.fragment_size ? c.fragment_size : std::max<size_t>(c.bytes.size(), 1);
    size_t at = 0;
    // The body runs once even for an empty record, which still needs a header: 0x80000000, last
    // fragment, no data. Ten bytes with a fragment_size of 4 give the headers 4, 4 and 0x80000002.
    do {
        size_t n = std::min(step, c.bytes.size() - at);
        bool last = at + n == c.bytes.size();
        put_header(out, static_cast<uint32_t>(n) | (last ? 0x80000000u : 0));
        out.insert(out.end(), c.bytes.begin() + at, c.bytes.begin() + at + n);
        at += n;
    } while (at < c.bytes.size());
    return out;
}

} // namespace

const unit_filter_info &info_of(unit_filter filter) {
    return kInfos[static_cast<int>(filter)];
}

const char *name_of(array_call call) {
    switch (call) {
    case array_call::array:
        return "array";
    case array_call::null_array:
        return "null_array";
    case array_call::vector:
        return "vector";
    }
    return "";
}

// Streams, sizes and misalignment are left out, so cases that differ only in those share a name.
std::string name_of(const unit_case &c) {
    return std::string(info_of(c.filter).name) +
           (c.direction == XDR_DIR_ENCODE   ? "_encode_"
            : c.direction == XDR_DIR_DECODE ? "_decode_"
                                            : "_other_") +
           name_of(c.call) + "_" + std::to_string(c.count);
}

std::string difference(const unit_outcome &kernels, const unit_outcome &reference) {
    std::ostringstream out;
    auto compare = [&](const char *what, auto a, auto b) {
        if (a != b)
            out << what << ": " << a << " against " << b << "; ";
    };
    compare("result", kernels.result, reference.result);
    compare("count", kernels.count, reference.count);
    compare("allocated", kernels.allocated, reference.allocated);
    compare("position", kernels.position, reference.position);
    compare("writes", kernels.writes, reference.writes);
    compare("flushed", kernels.flushed, reference.flushed);
    if (kernels.elements != reference.elements)
        out << "elements: " << to_hex(kernels.elements.data(), kernels.elements.size())
            << " against " << to_hex(reference.elements.data(), reference.elements.size()) << "; ";
    if (kernels.stream != reference.stream)
        out << "stream: " << to_hex(kernels.stream.data(), kernels.stream.size()) << " against "
            << to_hex(reference.stream.data(), reference.stream.size()) << "; ";
    // Only the lengths are printed, as the lists can be long; equal lengths here mean that the
    // values differ.
    if (kernels.rest != reference.rest)
        out << "units left differ (" << kernels.rest.size() << " against " << reference.rest.size()
            << "); ";
    return out.str();
}

unit_outcome run_on_memory(const unit_case &c, bool windows) {
    unit_outcome out;
    // On encode, bytes the call does not write stay 0xEE, including the misaligned ones in front.
    std::vector<uint8_t> storage(c.misalign_stream + c.capacity, 0xEE);
    if (c.direction == XDR_DIR_DECODE) {
        std::vector<uint8_t> wire = repeated(c.bytes, c.capacity);
        std::copy(wire.begin(), wire.end(), storage.begin() + c.misalign_stream);
    }
    char *buffer = reinterpret_cast<char *>(storage.data() + c.misalign_stream);
    xdr_stream s;
    (windows ? xdrmem_create : windowless_xdrmem_create)(&s, buffer, c.capacity, c.direction);
    // Both kinds of stream get the library's own filter here; only the stream decides the path.
    run_call(c, info_of(c.filter).filter, &s, &out);
    out.position = s.ops->get_position(&s);
    out.stream = storage;
    return out;
}

unit_outcome run_on_record(const unit_case &c, bool own_filter) {
    unit_outcome out;
    const unit_filter_info &info = info_of(c.filter);
    Script script;
    script.read_sizes = &c.read_sizes;
    script.failing_write = c.failing_write;
    if (c.direction == XDR_DIR_DECODE)
        script.input = record_of(c);
    // Zeroed, so that ops is still null if xdrrec_create fails to set the stream up; the outcome
    // then keeps its defaults.
    xdr_stream s{};
    xdrrec_create(&s, c.record_area, c.record_area, &script, scripted_read, scripted_write);
    if (s.ops == nullptr)
        return out;
    // xdrrec_create takes no direction, so it is set before the first use.
    s.direction = c.direction;
    // Moves to the start of the first record, which a record stream needs before anything is
    // decoded.
    if (c.direction == XDR_DIR_DECODE)
        xdrrec_skiprecord(&s);
    run_call(c, own_filter ? info.filter : info.wrapper, &s, &out);
    if (c.direction == XDR_DIR_ENCODE) {
        // The 1 sends the record at once, so the writes and the bytes are read from the script
        // only after this call.
        out.flushed = xdrrec_endofrecord(&s, 1);
        out.writes = script.writes;
        out.stream = script.written;
    } else if (c.direction == XDR_DIR_DECODE) {
        int32_t unit;
        // Reading on to the end shows whether both paths left the stream at the same place; the
        // limit bounds the loop.
        while (out.rest.size() < 20000 && s.ops->get_long(&s, &unit))
            out.rest.push_back(unit);
    }
    s.ops->destroy(&s);
    return out;
}

} // namespace corvus::test
