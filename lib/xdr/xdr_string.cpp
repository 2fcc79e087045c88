// Opaque data, counted byte strings, strings and discriminated unions.
#include "lib/xdr/xdr_internal.h"

#include <cstring>

using namespace corvus;

namespace {

// Encoding takes its padding from here, a constant that every thread may read.
constexpr char xdr_zero_padding[kXdrUnit] = {0, 0, 0, 0};

} // namespace

extern "C" {

rpc_bool xdr_opaque(xdr_stream *s, char *data, uint16_t count) {
    if (count == 0)
        return 1;
    // No bytes to move to or from: refused before the stream moves.
    if (data == nullptr)
        return s->direction == XDR_DIR_FREE;
    uint16_t pad = padding_for(count);
    switch (s->direction) {
    case XDR_DIR_DECODE:
        if (!xdr_get_bytes(s, data, count))
            return 0;
        if (pad == 0)
            return 1;
        // Padding is read and never looked at. The sink is the caller's own, so that
        // decodes on several threads at once write nothing they share.
        char padding_sink[kXdrUnit];
        return xdr_get_bytes(s, padding_sink, pad);
    case XDR_DIR_ENCODE:
        if (!xdr_put_bytes(s, data, count))
            return 0;
        return pad == 0 || xdr_put_bytes(s, xdr_zero_padding, pad);
    case XDR_DIR_FREE:
        return 1;
    default:
        return 0;
    }
}

rpc_bool xdr_bytes(xdr_stream *s, char **data, uint16_t *length, uint16_t maximum) {
    char *bytes = *data;
    if (!filter_count(s, bytes, length, maximum))
        return 0;
    switch (s->direction) {
    case XDR_DIR_DECODE:
        if (*length == 0)
            return 1;
        if (bytes == nullptr) {
            bytes = static_cast<char *>(mem_alloc(*length));
            if (bytes == nullptr) {
                report_out_of_memory("xdr_bytes");
                return 0;
            }
            *data = bytes;
        }
        return xdr_opaque(s, bytes, *length);
    case XDR_DIR_ENCODE:
        return xdr_opaque(s, bytes, *length);
    case XDR_DIR_FREE:
        if (bytes != nullptr) {
            mem_free(bytes);
            *data = nullptr;
        }
        return 1;
    default:
        return 0;
    }
}

rpc_bool xdr_netobj(xdr_stream *s, netobj_record *object) {
    return xdr_bytes(s, &object->bytes, &object->length, NETOBJ_MAX_BYTES);
}

rpc_bool xdr_string(xdr_stream *s, char **string, uint16_t maximum) {
    char *text = *string;
    uint16_t size = 0;
    switch (s->direction) {
    case XDR_DIR_FREE:
        if (text == nullptr)
            return 1;
        [[fallthrough]];
    case XDR_DIR_ENCODE: {
        // A null string has no length to send, and a longer one than 16 bits can
        // describe would go out truncated: both are refused before anything moves.
        if (text == nullptr)
            return 0;
        size_t measured = std::strlen(text);
        if (measured > UINT16_MAX)
            return 0;
        size = static_cast<uint16_t>(measured);
        break;
    }
    default:
        break;
    }
    if (!xdr_length(s, &size))
        return 0;
    if (size > maximum)
        return 0;
    switch (s->direction) {
    case XDR_DIR_DECODE:
        if (text == nullptr) {
            // size + 1 must fit one 16-bit allocation.
            if (size == UINT16_MAX)
                return 0;
            text = static_cast<char *>(mem_alloc(static_cast<uint16_t>(size + 1)));
            if (text == nullptr) {
                report_out_of_memory("xdr_string");
                return 0;
            }
            *string = text;
        }
        text[size] = '\0';
        return xdr_opaque(s, text, size);
    case XDR_DIR_ENCODE:
        return xdr_opaque(s, text, size);
    case XDR_DIR_FREE:
        mem_free(text);
        *string = nullptr;
        return 1;
    default:
        return 0;
    }
}

rpc_bool xdr_wrapstring(xdr_stream *s, char **string) {
    return xdr_string(s, string, XDR_NO_LIMIT) ? 1 : 0;
}

rpc_bool xdr_union(xdr_stream *s, int16_t *discriminant, void *body, const xdr_union_arm *arms,
                   xdr_filter default_filter) {
    if (!xdr_enum(s, discriminant))
        return 0;
    for (const xdr_union_arm *arm = arms; arm->filter != nullptr; ++arm)
        if (arm->value == *discriminant)
            return run_element_filter(arm->filter, s, body);
    if (default_filter == nullptr)
        return 0;
    return run_element_filter(default_filter, s, body);
}

} // extern "C"
