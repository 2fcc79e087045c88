// Counted arrays, fixed vectors, references and optional objects.
#include "lib/xdr/xdr_internal.h"
#include "lib/xdr/xdr_kernels.h"
#include "lib/xdr/xdr_rec.h"

#include <algorithm>
#include <cstring>

using namespace corvus;

namespace {

// Elements whose filter is one of the library's single-unit filters are moved a run at a
// time through the stream's window by the kernels of xdr_kernels.h. The bytes, the
// result, the stream's position and the elements written are those of the element filter
// run one element at a time, also when the stream runs out part-way.
enum class unit_element { none, word32, signed16, unsigned16, boolean };

unit_element unit_element_of(xdr_filter filter, uint16_t element_size) {
    if (element_size == 4) {
        if (filter == as_filter(&corvus_own_xdr_long) ||
            filter == as_filter(&corvus_own_xdr_u_long) ||
            filter == as_filter(&corvus_own_xdr_float))
            return unit_element::word32;
    } else if (element_size == 2) {
        if (filter == as_filter(&corvus_own_xdr_int) ||
            filter == as_filter(&corvus_own_xdr_short) || filter == as_filter(&corvus_own_xdr_enum))
            return unit_element::signed16;
        if (filter == as_filter(&corvus_own_xdr_u_int) ||
            filter == as_filter(&corvus_own_xdr_u_short))
            return unit_element::unsigned16;
        if (filter == as_filter(&corvus_own_xdr_bool))
            return unit_element::boolean;
    }
    return unit_element::none;
}

constexpr uint16_t size_of(unit_element kind) {
    return kind == unit_element::word32 ? 4 : 2;
}

// The longest window asked for at once: a window's length is 16-bit signed.
constexpr uint16_t kMostUnitsPerWindow = INT16_MAX / kXdrUnit;

// How many of count units to ask the next window for: as many as the stream holds (a
// memory stream's room, a record stream's area), or, for a kind that does not say,
// all of them (a refusal then sends the rest element by element). *known says which.
uint16_t units_to_ask(xdr_stream *s, uint16_t count, bool *known) {
    int32_t room;
    *known = true;
    if (s->ops == &memory_stream_ops)
        room = s->remaining;
    else if (s->ops == &record_stream_ops)
        room = record_window_room(s);
    else {
        *known = false;
        room = INT16_MAX;
    }
    uint32_t units = static_cast<uint32_t>(std::max<int32_t>(room, 0)) / kXdrUnit;
    return static_cast<uint16_t>(std::min<uint32_t>({units, count, kMostUnitsPerWindow}));
}

// A memory stream's window, taken as its inline_window operation takes it, without the
// call through its table.
char *take_window(xdr_stream *s, uint16_t units) {
    auto length = static_cast<int16_t>(units * kXdrUnit);
    if (s->ops != &memory_stream_ops)
        return xdr_inline_window(s, length);
    char *window = static_cast<char *>(s->private_data);
    s->private_data = window + length;
    s->remaining = static_cast<int16_t>(s->remaining - length);
    return window;
}

bool overlap(const char *a, size_t a_size, const char *b, size_t b_size) {
    auto a_at = reinterpret_cast<uintptr_t>(a), b_at = reinterpret_cast<uintptr_t>(b);
    return a_at < b_at + b_size && b_at < a_at + a_size;
}

// The kernel that moves elements of a kind in a direction.
template <unit_element Kind>
unit_kernel kernel_of(const unit_kernels &k, bool encode) {
    switch (Kind) {
    case unit_element::word32:
        return k.swap32;
    case unit_element::signed16:
        return encode ? k.widen_signed : k.narrow;
    case unit_element::unsigned16:
        return encode ? k.widen_unsigned : k.narrow;
    default:
        return encode ? k.encode_bool : k.decode_bool;
    }
}

// Moves count elements between elements and the window of count units. The vector
// kernels take the two ranges to be apart; where they overlap (a caller decoding in
// place) the plain ones go element after element, as the filters would.
template <unit_element Kind>
void move_units(bool encode, char *window, char *elements, uint16_t count) {
    constexpr uint16_t size = size_of(Kind);
    const unit_kernels &k =
        overlap(window, size_t{kXdrUnit} * count, elements, size_t{size} * count)
            ? plain_unit_kernels
            : active_unit_kernels();
    unit_kernel move = kernel_of<Kind>(k, encode);
    if (encode)
        move(window, elements, count);
    else
        move(elements, window, count);
}

// Runs the element filter over count elements, stopping at the first failure.
rpc_bool each_element(xdr_stream *s, char *elements, uint32_t count, uint16_t element_size,
                      xdr_filter element) {
    for (uint32_t i = 0; i < count; ++i)
        if (!run_element_filter(element, s, elements + i * element_size))
            return 0;
    return 1;
}

// Unit elements, encoding or decoding: windows as long as the stream lends them; where
// it has no whole unit to lend (a record stream's area is full, or its buffered input
// ends inside a unit) one element goes through its filter, which writes the area out or
// reads more, and the windows resume. A kind that does not say what it holds is asked
// once for the whole run, and goes element by element if it refuses.
template <unit_element Kind>
[[gnu::noinline]] rpc_bool unit_elements_in_pieces(xdr_stream *s, char *elements, uint16_t count,
                                                   xdr_filter element) {
    constexpr uint16_t size = size_of(Kind);
    const bool encode = s->direction == XDR_DIR_ENCODE;
    while (count > 0) {
        bool known;
        uint16_t units = units_to_ask(s, count, &known);
        char *window = units ? take_window(s, units) : nullptr;
        if (window != nullptr) {
            move_units<Kind>(encode, window, elements, units);
        } else if (!known) {
            return each_element(s, elements, count, size, element);
        } else {
            if (!run_element_filter(element, s, elements))
                return 0;
            units = 1;
        }
        elements += size * units;
        count = static_cast<uint16_t>(count - units);
    }
    return 1;
}

// The common case first: a memory stream with room for the whole run, one window.
template <unit_element Kind>
rpc_bool unit_elements(xdr_stream *s, char *elements, uint16_t count, xdr_filter element) {
    if (s->ops == &memory_stream_ops && count <= s->remaining / kXdrUnit) {
        move_units<Kind>(s->direction == XDR_DIR_ENCODE, take_window(s, count), elements, count);
        return 1;
    }
    return unit_elements_in_pieces<Kind>(s, elements, count, element);
}

// Runs the element filter over count elements, or the kernels for unit elements.
rpc_bool filter_elements(xdr_stream *s, char *elements, uint16_t count, uint16_t element_size,
                         xdr_filter element) {
    unit_element kind = unit_element_of(element, element_size);
    if (kind != unit_element::none) {
        if (s->direction == XDR_DIR_FREE)
            return 1; // scalar elements own nothing
        if (s->direction == XDR_DIR_ENCODE || s->direction == XDR_DIR_DECODE) {
            switch (kind) {
            case unit_element::word32:
                return unit_elements<unit_element::word32>(s, elements, count, element);
            case unit_element::signed16:
                return unit_elements<unit_element::signed16>(s, elements, count, element);
            case unit_element::unsigned16:
                return unit_elements<unit_element::unsigned16>(s, elements, count, element);
            case unit_element::boolean:
                return unit_elements<unit_element::boolean>(s, elements, count, element);
            case unit_element::none:
                break;
            }
        }
    }
    return each_element(s, elements, count, element_size, element);
}

} // namespace

extern "C" {

rpc_bool xdr_array(xdr_stream *s, char **array, uint16_t *count, uint16_t maximum,
                   uint16_t element_size, xdr_filter element) {
    char *elements = *array;
    if (!filter_count(s, elements, count, maximum))
        return 0;
    if (elements == nullptr) {
        if (s->direction == XDR_DIR_FREE)
            return 1;
        if (s->direction == XDR_DIR_DECODE) {
            if (*count == 0)
                return 1;
            uint32_t bytes = static_cast<uint32_t>(*count) * element_size;
            // The array must fit one 16-bit allocation.
            if (bytes > UINT16_MAX)
                return 0;
            elements = static_cast<char *>(mem_alloc(static_cast<uint16_t>(bytes)));
            if (elements == nullptr) {
                report_out_of_memory("xdr_array");
                return 0;
            }
            std::memset(elements, 0, bytes);
            *array = elements;
        }
    }
    rpc_bool result = filter_elements(s, elements, *count, element_size, element);
    if (s->direction == XDR_DIR_FREE) {
        mem_free(elements);
        *array = nullptr;
    }
    return result;
}

rpc_bool xdr_vector(xdr_stream *s, char *first, uint16_t count, uint16_t element_size,
                    xdr_filter element) {
    // A null vector has no elements to move, and in the FREE direction none to release.
    if (first == nullptr && count != 0)
        return s->direction == XDR_DIR_FREE;
    return filter_elements(s, first, count, element_size, element);
}

rpc_bool xdr_reference(xdr_stream *s, char **object, uint16_t size, xdr_filter filter) {
    char *target = *object;
    if (target == nullptr) {
        switch (s->direction) {
        case XDR_DIR_FREE:
            return 1;
        case XDR_DIR_DECODE:
            target = static_cast<char *>(mem_alloc(size));
            if (target == nullptr) {
                report_out_of_memory("xdr_reference");
                return 0;
            }
            std::memset(target, 0, size);
            *object = target;
            break;
        default:
            // Nothing to encode from.
            return 0;
        }
    }
    rpc_bool result = run_element_filter(filter, s, target);
    if (s->direction == XDR_DIR_FREE) {
        mem_free(target);
        *object = nullptr;
    }
    return result;
}

rpc_bool xdr_pointer(xdr_stream *s, char **object, uint16_t size, xdr_filter filter) {
    rpc_bool present = *object != nullptr;
    if (!xdr_bool(s, &present))
        return 0;
    if (!present) {
        *object = nullptr;
        return 1;
    }
    return xdr_reference(s, object, size, filter);
}

} // extern "C"
