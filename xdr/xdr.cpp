// Scalar filters and xdr_free.
//
// The 16-bit filters widen on encode and keep the low 16 bits on decode, with no range
// check: that is what the 16-bit interface puts on the wire.
#include "xdr/xdr_internal.h"

using namespace corvus;

namespace {

// Filters a 16-bit object through one unit; Wide is the 32-bit form on the wire.
template <typename Narrow, typename Wide>
rpc_bool filter_narrow(xdr_stream *s, Narrow *object) {
    switch (s->direction) {
    case XDR_DIR_ENCODE: {
        int32_t unit = static_cast<int32_t>(static_cast<Wide>(*object));
        return xdr_put_long(s, &unit);
    }
    case XDR_DIR_DECODE: {
        int32_t unit;
        if (!xdr_get_long(s, &unit))
            return 0;
        *object = static_cast<Narrow>(unit);
        return 1;
    }
    case XDR_DIR_FREE:
        return 1;
    default:
        return 0;
    }
}

// Filters a 32-bit object; decoding hands the object itself to the stream.
template <typename T>
rpc_bool filter_unit(xdr_stream *s, T *object) {
    static_assert(sizeof(T) == 4);
    switch (s->direction) {
    case XDR_DIR_ENCODE:
        return xdr_put_long(s, reinterpret_cast<const int32_t *>(object));
    case XDR_DIR_DECODE:
        return xdr_get_long(s, reinterpret_cast<int32_t *>(object));
    case XDR_DIR_FREE:
        return 1;
    default:
        return 0;
    }
}

} // namespace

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
    switch (s->direction) {
    case XDR_DIR_ENCODE: {
        int32_t unit = *value ? 1 : 0;
        return xdr_put_long(s, &unit);
    }
    case XDR_DIR_DECODE: {
        int32_t unit;
        if (!xdr_get_long(s, &unit))
            return 0;
        *value = unit ? 1 : 0;
        return 1;
    }
    case XDR_DIR_FREE:
        return 1;
    default:
        return 0;
    }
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

// The high-order half (bytes 4 to 7 of the little-endian double) travels first.
rpc_bool xdr_double(xdr_stream *s, double *value) {
    int32_t *halves = reinterpret_cast<int32_t *>(value);
    switch (s->direction) {
    case XDR_DIR_ENCODE:
        return xdr_put_long(s, &halves[1]) && xdr_put_long(s, &halves[0]);
    case XDR_DIR_DECODE:
        return xdr_get_long(s, &halves[1]) && xdr_get_long(s, &halves[0]);
    case XDR_DIR_FREE:
        return 1;
    default:
        return 0;
    }
}

void xdr_free(xdr_filter filter, void *object) {
    xdr_stream stream;
    stream.direction = XDR_DIR_FREE;
    run_filter2(filter, &stream, object);
}

} // extern "C"
