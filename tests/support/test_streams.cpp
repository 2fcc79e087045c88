/*
 * Turns ordinary memory streams into ones a test can restrict or watch, by creating them with
 * xdrmem_create and then replacing their table of operations. The windowless table differs in one
 * entry; the probed table notes each call in the stream_probe behind user_data before the memory
 * stream does the work. The rest are small fixtures that turn hexadecimal text into streams and
 * back.
 */
#include "tests/support/test_streams.h"

#include "lib/xdr/xdr_internal.h"

namespace corvus::test {
namespace {

// ---- Windowless: the memory stream's own operations but for inline_window ----

void *refuse_window(xdr_stream *, int16_t) {
    return nullptr;
}

const xdr_stream_ops &windowless_ops() {
    // Copied from the memory stream's table on first use, so the order in which source files
    // initialise their globals does not matter.
    static const xdr_stream_ops ops = [] {
        xdr_stream_ops memory = memory_stream_ops;
        memory.inline_window = refuse_window;
        return memory;
    }();
    return ops;
}

// ---- Probed: every operation counted, then done by the memory stream ----

stream_probe &probe_of(xdr_stream *s) {
    return *static_cast<stream_probe *>(s->user_data);
}

rpc_bool probed_get_long(xdr_stream *s, int32_t *value) {
    ++probe_of(s).get_long;
    return memory_stream_ops.get_long(s, value);
}
rpc_bool probed_put_long(xdr_stream *s, const int32_t *value) {
    ++probe_of(s).put_long;
    return memory_stream_ops.put_long(s, value);
}
rpc_bool probed_get_bytes(xdr_stream *s, void *dest, uint16_t count) {
    ++probe_of(s).get_bytes;
    return memory_stream_ops.get_bytes(s, dest, count);
}
rpc_bool probed_put_bytes(xdr_stream *s, const void *src, uint16_t count) {
    ++probe_of(s).put_bytes;
    return memory_stream_ops.put_bytes(s, src, count);
}
uint16_t probed_get_position(xdr_stream *s) {
    ++probe_of(s).get_position;
    return memory_stream_ops.get_position(s);
}
rpc_bool probed_set_position(xdr_stream *s, uint16_t position) {
    ++probe_of(s).set_position;
    return memory_stream_ops.set_position(s, position);
}
// Notes the request before deciding. With windows_to_grant at 1, the first request lowers it to 0
// and is passed on, and the second gets null. A negative value never changes. A request that the
// memory stream itself turns down still uses up a grant.
void *probed_inline_window(xdr_stream *s, int16_t length) {
    stream_probe &probe = probe_of(s);
    probe.window_requests.push_back(length);
    if (probe.windows_to_grant == 0)
        return nullptr;
    if (probe.windows_to_grant > 0)
        --probe.windows_to_grant;
    return memory_stream_ops.inline_window(s, length);
}
void probed_destroy(xdr_stream *s) {
    ++probe_of(s).destroy;
    memory_stream_ops.destroy(s);
}

// Filled by position, so the entries must keep the field order of xdr_stream_ops.
const xdr_stream_ops probed_ops = {
    probed_get_long,     probed_put_long,     probed_get_bytes,     probed_put_bytes,
    probed_get_position, probed_set_position, probed_inline_window, probed_destroy,
};

} // namespace

void windowless_xdrmem_create(xdr_stream *stream, char *buffer, uint16_t size,
                              xdr_direction direction) {
    xdrmem_create(stream, buffer, size, direction);
    stream->ops = &windowless_ops();
}

void probed_xdrmem_create(xdr_stream *stream, char *buffer, uint16_t size, xdr_direction direction,
                          stream_probe *probe) {
    xdrmem_create(stream, buffer, size, direction);
    // Must follow xdrmem_create, which installs the memory stream's own table.
    stream->ops = &probed_ops;
    stream->user_data = probe;
}

xdr_stream free_stream() {
    xdr_stream s{};
    s.direction = XDR_DIR_FREE;
    return s;
}

std::string written_hex(const xdr_stream &stream) {
    // Holds the current position only in memory-based streams, so no other kind may be passed.
    const char *position = static_cast<const char *>(stream.private_data);
    return to_hex(stream.base, static_cast<std::size_t>(position - stream.base));
}

HexInput::HexInput(const std::string &hex, memory_stream_creator create) : bytes(from_hex(hex)) {
    // The stream points into bytes, which is why copying is deleted and bytes must not be resized.
    create(&stream, bytes.data(), static_cast<uint16_t>(bytes.size()), XDR_DIR_DECODE);
}

MemoryOutput::MemoryOutput(uint16_t size, memory_stream_creator create) : bytes(size, '\xEE') {
    create(&stream, bytes.data(), size, XDR_DIR_ENCODE);
}

} // namespace corvus::test
