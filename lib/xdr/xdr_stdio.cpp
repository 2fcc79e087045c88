// The standard-I/O stream: plain XDR bytes in a caller's buffered file, no framing.
// Each operation is one call of the C library's file functions on that file.
#include "lib/xdr/xdr_internal.h"

#include <cstdio>

namespace corvus {
namespace {

FILE *file_of(xdr_stream *s) {
    return static_cast<FILE *>(s->private_data);
}

rpc_bool stdio_get_long(xdr_stream *s, int32_t *value) {
    if (std::fread(value, sizeof *value, 1, file_of(s)) != 1)
        return 0;
    *value = static_cast<int32_t>(lswap(static_cast<uint32_t>(*value)));
    return 1;
}

rpc_bool stdio_put_long(xdr_stream *s, const int32_t *value) {
    uint32_t unit = lswap(static_cast<uint32_t>(*value));
    return std::fwrite(&unit, sizeof unit, 1, file_of(s)) == 1;
}

rpc_bool stdio_get_bytes(xdr_stream *s, void *dest, uint16_t count) {
    return count == 0 || std::fread(dest, count, 1, file_of(s)) == 1;
}

rpc_bool stdio_put_bytes(xdr_stream *s, const void *src, uint16_t count) {
    return count == 0 || std::fwrite(src, count, 1, file_of(s)) == 1;
}

// File offsets modulo 65536; a failed query (-1) reads as 65535.
uint16_t stdio_get_position(xdr_stream *s) {
    return static_cast<uint16_t>(std::ftell(file_of(s)));
}

rpc_bool stdio_set_position(xdr_stream *s, uint16_t position) {
    return std::fseek(file_of(s), static_cast<long>(static_cast<uint32_t>(position)), SEEK_SET) >=
           0;
}

// The stream has no buffer of its own to lend.
void *stdio_inline_window(xdr_stream *, int16_t) {
    return nullptr;
}

// The file stays open and the caller's; only what the run time buffered goes out.
void stdio_destroy(xdr_stream *s) {
    std::fflush(file_of(s));
}

} // namespace

const xdr_stream_ops stdio_stream_ops = {
    stdio_get_long,     stdio_put_long,     stdio_get_bytes,     stdio_put_bytes,
    stdio_get_position, stdio_set_position, stdio_inline_window, stdio_destroy,
};

} // namespace corvus

extern "C" void xdrstdio_create(xdr_stream *stream, FILE *file, xdr_direction direction) {
    stream->direction = direction;
    stream->ops = &corvus::stdio_stream_ops;
    stream->private_data = file;
    stream->remaining = 0;
    stream->base = nullptr;
}
