// Scalar filters and xdr_free.
//
// The 16-bit filters widen on encode and keep the low 16 bits on decode, with no range
// check: that is what the 16-bit interface puts on the wire. Lengths, counts, flavors
// and ids have filters of their own that never let a unit alias another value: the
// first three refuse it, an id beyond 16 bits is nobody (xdr_internal.h).
#include "lib/xdr/xdr_internal.h"

#include <cstring>

using namespace corvus;

namespace {

// What every scalar filter does with the direction: encode or decode as given, nothing to
// release when freeing, and a failure in any other direction. The steps are lambdas the
// compiler folds into the filter, so no call is added on the way to the stream.
template <typename Encode, typename Decode>
inline rpc_bool by_direction(xdr_stream *s, Encode encode, Decode decode) {
    switch (s->direction) {
    case XDR_DIR_ENCODE:
        return encode();
    case XDR_DIR_DECODE:
        return decode();
    case XDR_DIR_FREE:
        return 1;
    default:
        return 0;
    }
}

rpc_bool put_unit(xdr_stream *s, int32_t unit) {
    return xdr_put_long(s, &unit);
}

// Stores what from_unit makes of the next unit; when there is none the object keeps its
// value.
template <typename T, typename FromUnit>
rpc_bool get_unit_as(xdr_stream *s, T *object, FromUnit from_unit) {
    int32_t unit;
    if (!xdr_get_long(s, &unit))
        return 0;
    *object = from_unit(unit);
    return 1;
}

// Filters a 16-bit object through one unit; Wide is the 32-bit form on the wire.
template <typename Narrow, typename Wide>
rpc_bool filter_narrow(xdr_stream *s, Narrow *object) {
    auto low_bits = [](int32_t unit) { return static_cast<Narrow>(unit); };
    return by_direction(
        s, [=] { return put_unit(s, static_cast<int32_t>(static_cast<Wide>(*object))); },
        [=] { return get_unit_as(s, object, low_bits); });
}

// Hands a 32-bit unit between the stream and the four bytes at object, whatever their
// type. The stream works on a copy that goes back into the object whatever the outcome,
// so the object receives exactly what the stream stored, as if it had been handed the
// object itself; the copy keeps a float or half a double from being reached through an
// integer pointer.
rpc_bool put_unit_at(xdr_stream *s, const void *object) {
    int32_t unit;
    std::memcpy(&unit, object, sizeof unit);
    return xdr_put_long(s, &unit);
}

rpc_bool get_unit_into(xdr_stream *s, void *object) {
    int32_t unit;
    std::memcpy(&unit, object, sizeof unit);
    rpc_bool ok = xdr_get_long(s, &unit);
    std::memcpy(object, &unit, sizeof unit);
    return ok;
}

// Filters a 32-bit object; on decode it receives whatever the stream stored, even on a
// failure (the standard-I/O stream may store part of a unit before it fails).
template <typename T>
rpc_bool filter_unit(xdr_stream *s, T *object) {
    static_assert(sizeof(T) == 4);
    return by_direction(
        s, [=] { return put_unit_at(s, object); }, [=] { return get_unit_into(s, object); });
}

// Filters a 16-bit object as filter_narrow does, except that decoding refuses a unit
// the check does not pass, leaving the object as it was.
template <typename Narrow, typename Wide, bool (*Accepts)(uint32_t)>
rpc_bool filter_checked_narrow(xdr_stream *s, Narrow *object) {
    return by_direction(
        s, [=] { return put_unit(s, static_cast<int32_t>(static_cast<Wide>(*object))); },
        [=] {
            int32_t unit;
            if (!xdr_get_long(s, &unit) || !Accepts(static_cast<uint32_t>(unit)))
                return rpc_bool{0};
            *object = static_cast<Narrow>(unit);
            return rpc_bool{1};
        });
}

} // namespace

namespace corvus {

rpc_bool xdr_length(xdr_stream *s, uint16_t *length) {
    return filter_checked_narrow<uint16_t, uint32_t, unit_is_16_bit_length>(s, length);
}

rpc_bool xdr_flavor(xdr_stream *s, int16_t *flavor) {
    return filter_checked_narrow<int16_t, int32_t, unit_widens_16_bits>(s, flavor);
}

rpc_bool xdr_identity(xdr_stream *s, int16_t *id) {
    return by_direction(
        s, [=] { return put_unit(s, *id); },
        [=] {
            return get_unit_as(
                s, id, [](int32_t unit) { return id_of_unit(static_cast<uint32_t>(unit)); });
        });
}

} // namespace corvus

extern "C" {

rpc_bool xdr_void(void) {
    return 1;
}

rpc_bool xdr_short(xdr_stream *s, int16_t *value) {
    return filter_narrow<int16_t, int32_t>(s, value);
}

rpc_bool xdr_u_short(xdr_stream *s, uint16_t *value) {
    return filter_narrow<uint16_t, uint32_t>(s, value);
}

rpc_bool xdr_int(xdr_stream *s, int16_t *value) {
    return xdr_short(s, value);
}

rpc_bool xdr_u_int(xdr_stream *s, uint16_t *value) {
    return xdr_u_short(s, value);
}

rpc_bool xdr_enum(xdr_stream *s, int16_t *value) {
    return xdr_short(s, value);
}

rpc_bool xdr_long(xdr_stream *s, int32_t *value) {
    return filter_unit(s, value);
}

rpc_bool xdr_u_long(xdr_stream *s, uint32_t *value) {
    return filter_unit(s, value);
}

rpc_bool xdr_float(xdr_stream *s, float *value) {
    return filter_unit(s, value);
}

rpc_bool xdr_bool(xdr_stream *s, rpc_bool *value) {
    auto truth = [](int32_t unit) -> rpc_bool { return unit ? 1 : 0; };
    return by_direction(
        s, [=] { return put_unit(s, *value ? 1 : 0); },
        [=] { return get_unit_as(s, value, truth); });
}

// The byte goes through a 16-bit temporary, sign-extended first; xdr_u_char then
// zero-extends that temporary, so 0xFF travels as 00 00 FF FF.
rpc_bool xdr_char(xdr_stream *s, char *value) {
    int16_t wide = static_cast<signed char>(*value);
    if (!xdr_int(s, &wide))
        return 0;
    *value = static_cast<char>(wide);
    return 1;
}

rpc_bool xdr_u_char(xdr_stream *s, unsigned char *value) {
    uint16_t wide = static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(*value)));
    if (!xdr_u_int(s, &wide))
        return 0;
    *value = static_cast<unsigned char>(wide);
    return 1;
}

// The high-order half (bytes 4 to 7 of the little-endian double) travels first; a
// decode that fails on the second unit keeps the high-order half it already stored.
rpc_bool xdr_double(xdr_stream *s, double *value) {
    char *bytes = reinterpret_cast<char *>(value);
    return by_direction(
        s, [=] { return put_unit_at(s, bytes + 4) && put_unit_at(s, bytes); },
        [=] { return get_unit_into(s, bytes + 4) && get_unit_into(s, bytes); });
}

void xdr_free(xdr_filter filter, void *object) {
    // Only the direction matters: no filter calls a stream operation when freeing. The
    // other fields are cleared so that one which did would fail at once.
    xdr_stream stream{};
    stream.direction = XDR_DIR_FREE;
    run_filter2(filter, &stream, object);
}

} // extern "C"

// The second names of xdr_internal.h: the same functions, bound inside the library.
#define CORVUS_ALIAS(name, object)                                                                 \
    extern "C" [[gnu::alias(#name)]] rpc_bool corvus_own_##name(xdr_stream *, object *);
CORVUS_ALIAS(xdr_long, int32_t)
CORVUS_ALIAS(xdr_u_long, uint32_t)
CORVUS_ALIAS(xdr_float, float)
CORVUS_ALIAS(xdr_int, int16_t)
CORVUS_ALIAS(xdr_short, int16_t)
CORVUS_ALIAS(xdr_enum, int16_t)
CORVUS_ALIAS(xdr_u_int, uint16_t)
CORVUS_ALIAS(xdr_u_short, uint16_t)
CORVUS_ALIAS(xdr_bool, rpc_bool)
#undef CORVUS_ALIAS
