// The record-marking stream: XDR data framed as records of fragments on a byte stream
// (a TCP connection) that the owner reads and writes through two callbacks.
//
// Input bookkeeping is exact at every point where a read can fail: fragment_left
// drops with each byte consumed, and a fragment header is taken out of the receive
// area only once all four of its bytes are there. A read that fails (a timeout, say)
// therefore leaves the stream where a later read can pick up, and the TCP client,
// which keeps using its stream after a timed-out call, stays in step with the peer.
#include "lib/xdr/xdr_rec.h"

#include "lib/xdr/xdr_internal.h"

#include <algorithm>
#include <cstddef>
#include <new>

namespace corvus {
namespace {

constexpr uint16_t kNoPosition = 65535;

xdr_record_state *state_of(xdr_stream *s) {
    return record_state_of(s);
}

// ---- Output ------------------------------------------------------------------

// Finishes the header of the fragment being built and hands the whole send area
// (records kept by xdrrec_endofrecord, then this fragment) to one write callback call.
// On failure the area keeps its contents and positions.
bool flush_send_area(xdr_record_state *rs, bool last) {
    uint32_t length = static_cast<uint32_t>(rs->send_next - rs->header_slot - 4);
    store_unit(rs->header_slot, last ? length | LAST_FRAGMENT_FLAG : length);
    auto count = static_cast<uint16_t>(rs->send_next - rs->send_start);
    if (rs->write_callback(rs->callback_handle, rs->send_start, count) !=
        static_cast<int16_t>(count))
        return false;
    rs->header_slot = rs->send_start;
    rs->send_next = rs->send_start + 4;
    return true;
}

// The area is full in the middle of a record: out goes a fragment that does not end it.
bool flush_inner_fragment(xdr_record_state *rs) {
    rs->fragment_sent = 1;
    return flush_send_area(rs, false);
}

rpc_bool rec_put_long(xdr_stream *s, const int32_t *value) {
    xdr_record_state *rs = state_of(s);
    if (rs->send_end - rs->send_next < 4 && !flush_inner_fragment(rs))
        return 0;
    store_unit(rs->send_next, static_cast<uint32_t>(*value));
    rs->send_next += 4;
    return 1;
}

rpc_bool rec_put_bytes(xdr_stream *s, const void *src, uint16_t count) {
    xdr_record_state *rs = state_of(s);
    const char *from = static_cast<const char *>(src);
    while (count > 0) {
        auto chunk =
            static_cast<uint16_t>(std::min<ptrdiff_t>(count, rs->send_end - rs->send_next));
        std::memcpy(rs->send_next, from, chunk);
        rs->send_next += chunk;
        from += chunk;
        count = static_cast<uint16_t>(count - chunk);
        if (rs->send_next == rs->send_end && !flush_inner_fragment(rs))
            return 0;
    }
    return 1;
}

// ---- Input -------------------------------------------------------------------

ptrdiff_t unread_bytes(const xdr_record_state *rs) {
    return rs->receive_end - rs->receive_next;
}

uintptr_t alignment_of(const char *p) {
    return reinterpret_cast<uintptr_t>(p) & 3u;
}

// Reads more input. Called when fewer than 4 unread bytes are left (none, except while
// a fragment header is being gathered): those bytes move to the start of the area at
// the alignment modulo 4 they had, and the new input follows them, so the input keeps
// the alignment it would have in one continuous buffer. The whole free area is asked
// for. A result of 0 asks again; -1, or any result the area cannot hold, fails.
bool fill_receive_area(xdr_record_state *rs) {
    auto kept = static_cast<uint16_t>(unread_bytes(rs));
    char *kept_at = rs->receive_start + alignment_of(rs->receive_next);
    std::memmove(kept_at, rs->receive_next, kept);
    rs->receive_next = kept_at;
    rs->receive_end = kept_at + kept;
    auto room = static_cast<uint16_t>(rs->receive_capacity -
                                      static_cast<uint32_t>(rs->receive_end - rs->receive_start));
    for (;;) {
        int16_t got = rs->read_callback(rs->callback_handle, rs->receive_end, room);
        if (got > 0 && got <= room) {
            rs->receive_end += got;
            return true;
        }
        if (got != 0)
            return false;
    }
}

// Takes the next fragment header out of the input. Its bytes are consumed only once
// all four are buffered. No check on the length: any 31-bit value, 0 included, is a
// valid fragment.
bool read_fragment_header(xdr_record_state *rs) {
    while (unread_bytes(rs) < 4) {
        if (!fill_receive_area(rs))
            return false;
    }
    uint32_t header = load_unit(rs->receive_next);
    rs->receive_next += 4;
    rs->last_fragment = (header & LAST_FRAGMENT_FLAG) != 0;
    rs->fragment_left = static_cast<int32_t>(header & ~LAST_FRAGMENT_FLAG);
    return true;
}

// Record data for get_bytes: reads headers as they are reached and fails at the end of
// the record's last fragment without reading further.
rpc_bool rec_get_bytes(xdr_stream *s, void *dest, uint16_t count) {
    xdr_record_state *rs = state_of(s);
    char *to = static_cast<char *>(dest);
    while (count > 0) {
        if (rs->fragment_left == 0) {
            if (rs->last_fragment || !read_fragment_header(rs))
                return 0;
            continue;
        }
        if (unread_bytes(rs) == 0 && !fill_receive_area(rs))
            return 0;
        auto chunk = static_cast<uint16_t>(std::min<ptrdiff_t>(
            {static_cast<ptrdiff_t>(count), rs->fragment_left, unread_bytes(rs)}));
        std::memcpy(to, rs->receive_next, chunk);
        rs->receive_next += chunk;
        rs->fragment_left -= chunk;
        to += chunk;
        count = static_cast<uint16_t>(count - chunk);
    }
    return 1;
}

// A unit that crosses a fragment header or the end of the buffered input.
[[gnu::noinline]] rpc_bool get_long_piecewise(xdr_stream *s, int32_t *value) {
    char unit[4];
    if (!rec_get_bytes(s, unit, sizeof unit))
        return 0;
    *value = static_cast<int32_t>(load_unit(unit));
    return 1;
}

rpc_bool rec_get_long(xdr_stream *s, int32_t *value) {
    xdr_record_state *rs = state_of(s);
    if (rs->fragment_left >= 4 && unread_bytes(rs) >= 4) {
        *value = static_cast<int32_t>(load_unit(rs->receive_next));
        rs->receive_next += 4;
        rs->fragment_left -= 4;
        return 1;
    }
    return get_long_piecewise(s, value);
}

// Discards the rest of the current fragment, counting each byte off as it goes.
bool skip_fragment_rest(xdr_record_state *rs) {
    while (rs->fragment_left > 0) {
        if (unread_bytes(rs) == 0 && !fill_receive_area(rs))
            return false;
        ptrdiff_t chunk = std::min<ptrdiff_t>(rs->fragment_left, unread_bytes(rs));
        rs->receive_next += chunk;
        rs->fragment_left -= static_cast<int32_t>(chunk);
    }
    return true;
}

// Discards input up to the end of the current record.
bool skip_to_record_end(xdr_record_state *rs) {
    while (rs->fragment_left > 0 || !rs->last_fragment) {
        if (!skip_fragment_rest(rs))
            return false;
        if (!rs->last_fragment && !read_fragment_header(rs))
            return false;
    }
    return true;
}

// ---- Positions ---------------------------------------------------------------

// The callback handle carries, in its low 16 bits, the number of the file that the
// callbacks read and write.
int16_t file_number_of(const void *handle) {
    return static_cast<int16_t>(reinterpret_cast<uintptr_t>(handle) & 0xFFFFu);
}

uint16_t rec_get_position(xdr_stream *s) {
    xdr_record_state *rs = state_of(s);
    int32_t offset = platform_file_offset(file_number_of(rs->callback_handle));
    if (offset < 0)
        return kNoPosition;
    switch (s->direction) {
    case XDR_DIR_ENCODE:
        return static_cast<uint16_t>(offset + (rs->send_next - rs->send_start));
    case XDR_DIR_DECODE:
        return static_cast<uint16_t>(offset - unread_bytes(rs));
    default:
        return kNoPosition;
    }
}

// Output: the position may move within the fragment being built, never into its header.
bool move_output(xdr_record_state *rs, int16_t move) {
    ptrdiff_t target = (rs->send_next - rs->send_start) + move;
    ptrdiff_t first_data = (rs->header_slot - rs->send_start) + 4;
    if (target < first_data || target >= rs->send_size)
        return false;
    rs->send_next = rs->send_start + target;
    return true;
}

// Input: only forward, over bytes of the current fragment already buffered. Going back
// could cross a fragment header, whose place in the area the stream does not keep.
bool move_input(xdr_record_state *rs, int16_t move) {
    if (move < 0 || move > rs->fragment_left || move > unread_bytes(rs))
        return false;
    rs->receive_next += move;
    rs->fragment_left -= move;
    return true;
}

rpc_bool rec_set_position(xdr_stream *s, uint16_t position) {
    uint16_t current = rec_get_position(s);
    if (current == kNoPosition)
        return 0;
    // Positions count modulo 65536, and so does the distance between two of them.
    auto move = static_cast<int16_t>(position - current);
    switch (s->direction) {
    case XDR_DIR_ENCODE:
        return move_output(state_of(s), move);
    case XDR_DIR_DECODE:
        return move_input(state_of(s), move);
    default:
        return 0;
    }
}

// ---- Windows and destroy -----------------------------------------------------

void *rec_inline_window(xdr_stream *s, int16_t length) {
    xdr_record_state *rs = state_of(s);
    if (length < 0 || length > record_window_room(s))
        return nullptr;
    char *window = nullptr;
    if (s->direction == XDR_DIR_ENCODE) {
        window = rs->send_next;
        rs->send_next += length;
    } else if (s->direction == XDR_DIR_DECODE) {
        window = rs->receive_next;
        rs->receive_next += length;
        rs->fragment_left -= length;
    }
    return window;
}

void rec_destroy(xdr_stream *s) {
    xdr_record_state *rs = state_of(s);
    mem_free(rs->buffer);
    mem_free(rs);
}

char *first_unit_boundary(char *p) {
    return p + (4u - alignment_of(p)) % 4u;
}

void start_output(xdr_record_state *rs) {
    rs->header_slot = rs->send_start;
    rs->send_next = rs->send_start + 4;
    rs->fragment_sent = 0;
}

void start_input(xdr_record_state *rs) {
    rs->receive_capacity = rs->receive_size;
    rs->receive_next = rs->receive_end = rs->receive_start + rs->receive_size;
    rs->fragment_left = 0;
    rs->last_fragment = 1;
}

static_assert(sizeof(xdr_record_state) <= 0xFFFF);
static_assert(2 * MAX_RECORD_BUFFER + 4 <= 0xFFFF);

} // namespace

const xdr_stream_ops record_stream_ops = {
    rec_get_long,     rec_put_long,     rec_get_bytes,     rec_put_bytes,
    rec_get_position, rec_set_position, rec_inline_window, rec_destroy,
};

// Encoding: the room left in the send area. Decoding: the bytes of the current fragment
// already buffered. No window in any other direction.
int32_t record_window_room(xdr_stream *s) {
    xdr_record_state *rs = state_of(s);
    switch (s->direction) {
    case XDR_DIR_ENCODE:
        return static_cast<int32_t>(rs->send_end - rs->send_next);
    case XDR_DIR_DECODE:
        return static_cast<int32_t>(std::min<ptrdiff_t>(rs->fragment_left, unread_bytes(rs)));
    default:
        return 0;
    }
}

uint16_t adjust_buffer_size(uint16_t requested) {
    uint16_t size = requested < MIN_RECORD_BUFFER   ? DEFAULT_RECORD_BUFFER
                    : requested > MAX_RECORD_BUFFER ? MAX_RECORD_BUFFER
                                                    : requested;
    return static_cast<uint16_t>(round4(size));
}

rpc_bool xdrrec_try_create(xdr_stream *stream, uint16_t send_size, uint16_t receive_size,
                           void *handle, xdrrec_read_fn read_callback,
                           xdrrec_write_fn write_callback) {
    stream->ops = nullptr;
    xdrrec_create(stream, send_size, receive_size, handle, read_callback, write_callback);
    return stream->ops == &record_stream_ops;
}

} // namespace corvus

using namespace corvus;

extern "C" void xdrrec_create(xdr_stream *stream, uint16_t send_size, uint16_t receive_size,
                              void *handle, xdrrec_read_fn read_callback,
                              xdrrec_write_fn write_callback) {
    void *block = mem_alloc(sizeof(xdr_record_state));
    if (!block) {
        report_out_of_memory("xdrrec_create");
        return;
    }
    auto *rs = new (block) xdr_record_state{};
    rs->send_size = adjust_buffer_size(send_size);
    rs->receive_size = adjust_buffer_size(receive_size);
    rs->buffer =
        static_cast<char *>(mem_alloc(static_cast<uint16_t>(rs->send_size + rs->receive_size + 4)));
    if (!rs->buffer) {
        report_out_of_memory("xdrrec_create");
        mem_free(rs);
        return;
    }
    rs->send_start = first_unit_boundary(rs->buffer);
    rs->send_end = rs->send_start + rs->send_size;
    rs->receive_start = rs->send_end;
    stream->ops = &record_stream_ops;
    stream->private_data = rs;
    rs->callback_handle = handle;
    rs->read_callback = read_callback;
    rs->write_callback = write_callback;
    start_output(rs);
    start_input(rs);
}

extern "C" rpc_bool xdrrec_endofrecord(xdr_stream *stream, rpc_bool send_now) {
    xdr_record_state *rs = record_state_of(stream);
    if (send_now || rs->fragment_sent || rs->send_end - rs->send_next <= 4) {
        rs->fragment_sent = 0;
        return flush_send_area(rs, true);
    }
    // Room is left: the finished record waits in the area for the next write-out.
    auto length = static_cast<uint32_t>(rs->send_next - rs->header_slot - 4);
    store_unit(rs->header_slot, length | LAST_FRAGMENT_FLAG);
    rs->header_slot = rs->send_next;
    rs->send_next += 4;
    return 1;
}

extern "C" rpc_bool xdrrec_skiprecord(xdr_stream *stream) {
    xdr_record_state *rs = record_state_of(stream);
    if (!skip_to_record_end(rs))
        return 0;
    rs->last_fragment = 0;
    return 1;
}

extern "C" rpc_bool xdrrec_eof(xdr_stream *stream) {
    xdr_record_state *rs = record_state_of(stream);
    if (!skip_to_record_end(rs))
        return 1;
    return unread_bytes(rs) == 0;
}
