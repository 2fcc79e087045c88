// Counted arrays, fixed vectors, references and optional objects.
#include "xdr/xdr_internal.h"

#include <cstring>

using namespace corvus;

namespace {

// Elements whose filter moves exactly one unit of a plain integer type can be moved
// through one window of the stream's buffer, with one bounds check for the whole run.
// The bytes are those the element filter would produce, one element at a time.
enum class unit_element { none, signed32, signed16, unsigned16 };

unit_element unit_element_of(xdr_filter filter, uint16_t element_size) {
    if (element_size == 4 && (filter == as_filter(&xdr_long) || filter == as_filter(&xdr_u_long) ||
                              filter == as_filter(&xdr_float)))
        return unit_element::signed32;
    if (element_size == 2 && (filter == as_filter(&xdr_int) || filter == as_filter(&xdr_short) ||
                              filter == as_filter(&xdr_enum)))
        return unit_element::signed16;
    if (element_size == 2 && (filter == as_filter(&xdr_u_int) || filter == as_filter(&xdr_u_short)))
        return unit_element::unsigned16;
    return unit_element::none;
}

template <unit_element Kind>
constexpr uint16_t element_bytes = Kind == unit_element::signed32 ? 4 : 2;

// The unit one element travels as: what its filter would hand to put_long.
template <unit_element Kind>
uint32_t wire_value(const char *element) {
    if constexpr (Kind == unit_element::signed32) {
        uint32_t value;
        std::memcpy(&value, element, 4);
        return value;
    } else {
        uint16_t half;
        std::memcpy(&half, element, 2);
        if constexpr (Kind == unit_element::signed16)
            return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(half)));
        else
            return half;
    }
}

// What the element's filter would store for a decoded unit: all of it, or the low 16 bits.
template <unit_element Kind>
void store_element(char *element, uint32_t value) {
    if constexpr (Kind == unit_element::signed32) {
        std::memcpy(element, &value, 4);
    } else {
        uint16_t half = static_cast<uint16_t>(value);
        std::memcpy(element, &half, 2);
    }
}

// One loop per kind: each a plain load, swap and store with no test of the kind inside.
template <unit_element Kind>
void encode_run(char *window, const char *elements, uint16_t count) {
    const char *end = window + kXdrUnit * count;
    for (; window != end; window += kXdrUnit, elements += element_bytes<Kind>)
        store_unit(window, wire_value<Kind>(elements));
}

template <unit_element Kind>
void decode_run(const char *window, char *elements, uint16_t count) {
    const char *end = window + kXdrUnit * count;
    for (; window != end; window += kXdrUnit, elements += element_bytes<Kind>)
        store_element<Kind>(elements, load_unit(window));
}

void encode_units(char *window, const char *elements, uint16_t count, unit_element kind) {
    switch (kind) {
    case unit_element::signed32:
        return encode_run<unit_element::signed32>(window, elements, count);
    case unit_element::signed16:
        return encode_run<unit_element::signed16>(window, elements, count);
    case unit_element::unsigned16:
        return encode_run<unit_element::unsigned16>(window, elements, count);
    case unit_element::none:
        return;
    }
}

void decode_units(const char *window, char *elements, uint16_t count, unit_element kind) {
    switch (kind) {
    case unit_element::signed32:
        return decode_run<unit_element::signed32>(window, elements, count);
    case unit_element::signed16:
        return decode_run<unit_element::signed16>(window, elements, count);
    case unit_element::unsigned16:
        return decode_run<unit_element::unsigned16>(window, elements, count);
    case unit_element::none:
        return;
    }
}

// Moves count unit elements through one window; false when the stream lends none, in
// which case nothing has moved and the caller goes element by element.
bool try_unit_window(xdr_stream *s, char *elements, uint16_t count, unit_element kind) {
    if (kind == unit_element::none || count == 0 || count > INT16_MAX / kXdrUnit)
        return false;
    if (s->direction != XDR_DIR_ENCODE && s->direction != XDR_DIR_DECODE)
        return false;
    char *window = xdr_inline_window(s, static_cast<int16_t>(count * kXdrUnit));
    if (window == nullptr)
        return false;
    if (s->direction == XDR_DIR_ENCODE)
        encode_units(window, elements, count, kind);
    else
        decode_units(window, elements, count, kind);
    return true;
}

// Runs the element filter over count elements, stopping at the first failure.
rpc_bool filter_elements(xdr_stream *s, char *elements, uint16_t count, uint16_t element_size,
                         xdr_filter element) {
    unit_element kind = unit_element_of(element, element_size);
    if (kind != unit_element::none && s->direction == XDR_DIR_FREE)
        return 1; // scalar elements own nothing
    if (try_unit_window(s, elements, count, kind))
        return 1;
    for (uint32_t i = 0; i < count; ++i)
        if (!run_element_filter(element, s, elements + i * element_size))
            return 0;
    return 1;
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
