// What the XDR layer shares between its streams and filters.
#ifndef CORVUS_XDR_INTERNAL_H
#define CORVUS_XDR_INTERNAL_H

#include <corvus/corvus.h>

#include "lib/platform/platform.h"

#include <cstring>

namespace corvus {

inline constexpr uint16_t kXdrUnit = 4;

// n rounded up to a whole number of XDR units.
inline constexpr uint32_t round4(uint32_t n) {
    return (n + 3u) & ~3u;
}

// Padding after n data bytes.
inline constexpr uint16_t padding_for(uint32_t n) {
    return static_cast<uint16_t>((4u - n % 4u) % 4u);
}

// Reads and writes one big-endian unit at p, which need not be aligned.
inline uint32_t load_unit(const void *p) {
    uint32_t raw;
    std::memcpy(&raw, p, sizeof raw);
    return lswap(raw);
}
inline void store_unit(void *p, uint32_t value) {
    uint32_t raw = lswap(value);
    std::memcpy(p, &raw, sizeof raw);
}

// Stream operations, as the filters call them.
inline rpc_bool xdr_get_long(xdr_stream *s, int32_t *v) {
    return s->ops->get_long(s, v);
}
inline rpc_bool xdr_put_long(xdr_stream *s, const int32_t *v) {
    return s->ops->put_long(s, v);
}
inline rpc_bool xdr_get_bytes(xdr_stream *s, void *d, uint16_t n) {
    return s->ops->get_bytes(s, d, n);
}
inline rpc_bool xdr_put_bytes(xdr_stream *s, const void *d, uint16_t n) {
    return s->ops->put_bytes(s, d, n);
}
inline uint16_t xdr_get_position(xdr_stream *s) {
    return s->ops->get_position(s);
}
inline rpc_bool xdr_set_position(xdr_stream *s, uint16_t p) {
    return s->ops->set_position(s, p);
}
inline char *xdr_inline_window(xdr_stream *s, int16_t n) {
    return static_cast<char *>(s->ops->inline_window(s, n));
}
inline void xdr_destroy(xdr_stream *s) {
    if (s->ops && s->ops->destroy)
        s->ops->destroy(s);
}

// ---- Units that are not plain values ----
//
// The interface keeps lengths, counts, flavors and ids in 16 bits, yet on the wire each
// is a 32-bit unit. Plain values keep only their low 16 bits when decoded (that is the
// data model of xdr_int and its kin), but a length or an identity cut down that way
// would alias another: a string of 65539 bytes read as one of 3, uid 65536 as root. So
// lengths, counts and flavors are refused when the unit is not what a 16-bit field could
// have sent, and a user or group id that no 16-bit id widens to is nobody.

// A length or count: its high 16 bits are zero.
inline constexpr bool unit_is_16_bit_length(uint32_t unit) {
    return (unit >> 16) == 0;
}

// A flavor or an id: the widening of a 16-bit value, with zeros (65534) or with its
// sign (0xFFFFFFFE, -2); both read as the same 16 bits. All-one high bits over a low
// half without its sign bit (0xFFFF0001) are neither.
inline constexpr bool unit_widens_16_bits(uint32_t unit) {
    return (unit >> 16) == 0 || (unit >> 15) == 0x1FFFFu;
}

// xdr_u_int for a length or count: decoding refuses a unit that does not fit 16 bits.
rpc_bool xdr_length(xdr_stream *s, uint16_t *length);

// The id that a user or group id beyond 16 bits stands for: 65534, the usual "nobody".
inline constexpr int16_t kNobodyId = -2;

// A uid, gid or group id from its unit: the 16-bit id it widens, else nobody. Read as its
// low 16 bits, 65536 would be root and 100000 another user.
inline constexpr int16_t id_of_unit(uint32_t unit) {
    return unit_widens_16_bits(unit) ? static_cast<int16_t>(unit) : kNobodyId;
}

// xdr_int for a flavor: decoding refuses a unit that is not the widening of a 16-bit
// value (65537 would read as AUTH_UNIX). Encoding writes what xdr_int writes.
rpc_bool xdr_flavor(xdr_stream *s, int16_t *flavor);

// xdr_int for a uid, gid or group id: decoding gives id_of_unit of the unit, so one
// beyond 16 bits is nobody. Encoding writes what xdr_int writes.
rpc_bool xdr_identity(xdr_stream *s, int16_t *id);

// The count that leads counted items (xdr_bytes, xdr_array). Encoding refuses it before
// it is written when there are no items to read for it; once moved, a count over maximum
// fails except when freeing, which releases whatever there is.
inline rpc_bool filter_count(xdr_stream *s, const void *items, uint16_t *count, uint16_t maximum) {
    if (s->direction == XDR_DIR_ENCODE && items == nullptr && *count != 0)
        return 0;
    if (!xdr_length(s, count))
        return 0;
    return *count <= maximum || s->direction == XDR_DIR_FREE;
}

// Calls an element filter the way composite filters do: with XDR_NO_LIMIT third.
inline rpc_bool run_element_filter(xdr_filter filter, xdr_stream *s, void *object) {
    return filter(s, object, XDR_NO_LIMIT);
}

// Converts between function pointer types; the filter calling convention makes a
// two-argument filter callable as a three-argument one and the other way round.
template <typename To, typename From>
inline To function_cast(From *function) {
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(function));
}

// Casts a typed filter to the generic filter type.
template <typename F>
inline xdr_filter as_filter(F *filter) {
    return function_cast<xdr_filter>(filter);
}

// Calls a filter with exactly two arguments (xdr_free, result and argument filters).
using xdr_filter2 = rpc_bool (*)(xdr_stream *, void *);
inline rpc_bool run_filter2(xdr_filter filter, xdr_stream *s, void *object) {
    return function_cast<xdr_filter2>(filter)(s, object);
}

extern const xdr_stream_ops memory_stream_ops;
extern const xdr_stream_ops stdio_stream_ops;

// ---- Chains of optionals (lists of RFC 1057 and RFC 1833) ----

// A list element is released whole when a decode goes past the bound: the caller is left
// with no list rather than a part of one.
template <typename Element, Element *Element::*Next>
rpc_bool xdr_chain(xdr_stream *s, Element **list, rpc_bool (*fields)(xdr_stream *, Element *),
                   uint32_t max_entries);

template <typename Element, Element *Element::*Next>
rpc_bool xdr_drop_decoded_chain(xdr_stream *s, Element **list, Element **end,
                                rpc_bool (*fields)(xdr_stream *, Element *)) {
    *end = nullptr;
    s->direction = XDR_DIR_FREE;
    xdr_chain<Element, Next>(s, list, fields, UINT32_MAX);
    s->direction = XDR_DIR_DECODE;
    *list = nullptr;
    return 0;
}

// A TRUE unit before each element, FALSE after the last, walked in a loop rather than a
// recursion over the next pointers: a peer may send long lists, and each element must
// not cost a stack frame. fields filters an element's data, not its next pointer.
template <typename Element, Element *Element::*Next>
rpc_bool xdr_chain(xdr_stream *s, Element **list, rpc_bool (*fields)(xdr_stream *, Element *),
                   uint32_t max_entries) {
    const bool freeing = s->direction == XDR_DIR_FREE;
    Element **link = list;
    Element *unreleased = nullptr; // when freeing: the rest of the list, not yet released
    uint32_t decoded = 0;
    for (;;) {
        rpc_bool more = *link != nullptr;
        if (!xdr_bool(s, &more))
            return 0;
        if (!more) {
            // The decoded list ends where the received one does, even when the caller
            // decoded over a longer list of its own.
            if (s->direction == XDR_DIR_DECODE)
                *link = nullptr;
            return 1;
        }
        if (s->direction == XDR_DIR_DECODE && decoded++ == max_entries)
            return xdr_drop_decoded_chain<Element, Next>(s, list, link, fields);
        Element *following = freeing ? (*link)->*Next : nullptr;
        if (!xdr_reference(s, reinterpret_cast<char **>(link), sizeof(Element), as_filter(fields)))
            return 0;
        if (freeing) {
            unreleased = following;
            link = &unreleased;
        } else {
            link = &((*link)->*Next);
        }
    }
}

} // namespace corvus

// The library's own single-unit filters under second names that bind inside the library
// (aliases of the exported functions, defined beside them in xdr.cpp). Composite filters
// compare an element filter with these to know it for one of their own: the exported
// names may be bound to another definition (a program or a preloaded library may define
// its own xdr_long), which must then be called, while a caller that passes the library's
// function, by name or through XDR_FILTER, passes exactly this address, from the shared
// library and from the archive alike.
extern "C" {
#define CORVUS_OWN_FILTER [[gnu::visibility("hidden")]]
CORVUS_OWN_FILTER rpc_bool corvus_own_xdr_long(xdr_stream *stream, int32_t *value);
CORVUS_OWN_FILTER rpc_bool corvus_own_xdr_u_long(xdr_stream *stream, uint32_t *value);
CORVUS_OWN_FILTER rpc_bool corvus_own_xdr_float(xdr_stream *stream, float *value);
CORVUS_OWN_FILTER rpc_bool corvus_own_xdr_int(xdr_stream *stream, int16_t *value);
CORVUS_OWN_FILTER rpc_bool corvus_own_xdr_short(xdr_stream *stream, int16_t *value);
CORVUS_OWN_FILTER rpc_bool corvus_own_xdr_enum(xdr_stream *stream, int16_t *value);
CORVUS_OWN_FILTER rpc_bool corvus_own_xdr_u_int(xdr_stream *stream, uint16_t *value);
CORVUS_OWN_FILTER rpc_bool corvus_own_xdr_u_short(xdr_stream *stream, uint16_t *value);
CORVUS_OWN_FILTER rpc_bool corvus_own_xdr_bool(xdr_stream *stream, rpc_bool *value);
#undef CORVUS_OWN_FILTER
}

#endif
