// The memory stream: XDR units and bytes inside one caller-owned buffer.
#include "lib/xdr/xdr_internal.h"

namespace corvus {
namespace {

char *position_of(xdr_stream *s) {
    return static_cast<char *>(s->private_data);
}

// Moves the position and the room left together, so their sum stays at the buffer's end. Callers
// check count against remaining first; otherwise remaining could go negative.
void advance(xdr_stream *s, uint16_t count) {
    s->private_data = position_of(s) + count;
    s->remaining = static_cast<int16_t>(s->remaining - count);
}

rpc_bool mem_get_long(xdr_stream *s, int32_t *value) {
    if (s->remaining < 4)
        return 0;
    *value = static_cast<int32_t>(load_unit(position_of(s)));
    advance(s, 4);
    return 1;
}

rpc_bool mem_put_long(xdr_stream *s, const int32_t *value) {
    if (s->remaining < 4)
        return 0;
    store_unit(position_of(s), static_cast<uint32_t>(*value));
    advance(s, 4);
    return 1;
}

rpc_bool mem_get_bytes(xdr_stream *s, void *dest, uint16_t count) {
    if (count > s->remaining)
        return 0;
    // A zero count succeeds without touching dest, which may then be null, even when no room is
    // left.
    if (count) {
        std::memcpy(dest, position_of(s), count);
        advance(s, count);
    }
    return 1;
}

rpc_bool mem_put_bytes(xdr_stream *s, const void *src, uint16_t count) {
    if (count > s->remaining)
        return 0;
    if (count) {
        std::memcpy(position_of(s), src, count);
        advance(s, count);
    }
    return 1;
}

uint16_t mem_get_position(xdr_stream *s) {
    return static_cast<uint16_t>(position_of(s) - s->base);
}

rpc_bool mem_set_position(xdr_stream *s, uint16_t position) {
    // Bytes behind the position plus bytes ahead give the usable size, wherever the stream stands.
    // With 100 bytes and 40 consumed, 40 + 60 = 100: position 100 is accepted and leaves 0
    // remaining, 101 is refused.
    int32_t end = mem_get_position(s) + s->remaining;
    if (position > end)
        return 0;
    s->private_data = s->base + position;
    s->remaining = static_cast<int16_t>(end - position);
    return 1;
}

// A negative length describes no window: refused like one that does not fit.
void *mem_inline_window(xdr_stream *s, int16_t length) {
    if (length < 0 || length > s->remaining)
        return nullptr;
    // The window points into the caller's buffer, with no copy, so it lasts only as long as that
    // buffer. The stream moves past it at once.
    char *window = position_of(s);
    advance(s, static_cast<uint16_t>(length));
    return window;
}

// The buffer belongs to the caller, so there is nothing to free.
void mem_destroy(xdr_stream *) {}

} // namespace

const xdr_stream_ops memory_stream_ops = {
    mem_get_long,     mem_put_long,     mem_get_bytes,     mem_put_bytes,
    mem_get_position, mem_set_position, mem_inline_window, mem_destroy,
};

} // namespace corvus

using namespace corvus;

// Nothing is reported for an oversized buffer: the stream is set up, and its first non-empty
// transfer fails. The direction is stored, but the memory operations never consult it.
extern "C" void xdrmem_create(xdr_stream *stream, char *buffer, uint16_t size,
                              xdr_direction direction) {
    stream->direction = direction;
    stream->ops = &memory_stream_ops;
    stream->private_data = buffer;
    stream->base = buffer;
    // A size the 16-bit signed count cannot hold is refused: no room at all.
    stream->remaining = size > XDRMEM_MAX_SIZE ? 0 : static_cast<int16_t>(size);
}
