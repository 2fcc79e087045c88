// The record-marking stream's private state, for its owners (the TCP client and the
// TCP connection transport) and its tests.
#ifndef CORVUS_XDR_XDR_REC_H
#define CORVUS_XDR_XDR_REC_H

#include <corvus/corvus.h>

#include <cstdint>

namespace corvus {

// Bit 31 of a fragment header: the fragment ends its record. Bits 0-30 are its length.
inline constexpr uint32_t LAST_FRAGMENT_FLAG = 0x80000000u;
inline constexpr uint16_t DEFAULT_RECORD_BUFFER = 4000;
inline constexpr uint16_t MAX_RECORD_BUFFER = 8000;
inline constexpr uint16_t MIN_RECORD_BUFFER = 100;

// One allocation (buffer) holds the send area, then the receive area. The send area
// holds finished records kept for a later write-out, then the fragment being built,
// whose header goes to header_slot.
struct xdr_record_state {
    void *callback_handle;
    char *buffer;
    xdrrec_write_fn write_callback;
    char *send_start;
    char *send_next;
    char *send_end;
    char *header_slot;
    int16_t fragment_sent;
    xdrrec_read_fn read_callback;
    uint32_t receive_capacity;
    char *receive_start;
    char *receive_next;
    char *receive_end;
    int32_t fragment_left;
    int16_t last_fragment;
    uint16_t send_size;
    uint16_t receive_size;
};

extern const xdr_stream_ops record_stream_ops;

// A requested area size as the stream uses it: below 100 the default, above 8000 the
// maximum, then rounded up to a whole number of XDR units.
uint16_t adjust_buffer_size(uint16_t requested);

// xdrrec_create for owners that need to know whether it worked: xdrrec_create itself
// only prints its message and leaves the stream untouched. On failure the stream's ops
// is null, so a later destroy through xdr_destroy does nothing.
rpc_bool xdrrec_try_create(xdr_stream *stream, uint16_t send_size, uint16_t receive_size,
                           void *handle, xdrrec_read_fn read_callback,
                           xdrrec_write_fn write_callback);

// The longest window inline_window lends now: what is left of the send area when
// encoding, the buffered rest of the fragment when decoding, 0 otherwise.
int32_t record_window_room(xdr_stream *stream);

inline xdr_record_state *record_state_of(xdr_stream *stream) {
    return static_cast<xdr_record_state *>(stream->private_data);
}

} // namespace corvus

#endif
