// The TCP server transports. A listening transport accepts connections and makes a
// connection transport for each; a connection transport carries calls and replies as
// records of the record-marking stream until the connection fails or closes.
//
// No call here waits on a peer. A connection's bytes are gathered, a read at a time as
// the socket has them, until the fragment headers show a whole record; only whole
// records reach the record stream, so decoding never asks the network for more. A reply
// the socket cannot take at once waits in the connection's queue and leaves as the
// socket drains. A record must be whole within its time from its first byte (35 s
// unless the limits say otherwise), and a queue that makes no progress for its time
// closes its connection; so does one idle for its idle time, when it has one.
//
// A caller that shuts its sending side is still answered: under svc_run the connection
// stays until its queued replies are out and its deferred calls answered or forgotten.
//
// Connections are bounded by the descriptors the process may still open, and by the
// listener's own bounds when it has them (in all, and per source address). Room for a
// new one is made, unless the limits say to refuse it, from the source address holding
// the most connections, and within it in the order of `standing` below: a record left
// incomplete the longest first, a client that called recently and a connection still
// in its grace last.
//
// Listeners and connections are of either family; sources are told apart by their
// whole address (an IPv6 one with its scope), IPv4 ones as before.
#include "lib/platform/platform.h"
#include "lib/rpc/rpc_internal.h"
#include "lib/svc/svc_internal.h"
#include "lib/svc/svc_tcp_io.h"
#include "lib/xdr/xdr_internal.h"
#include "lib/xdr/xdr_rec.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvus {
namespace {

constexpr int16_t kSOCK_STREAM = 1;
constexpr int16_t kIPPROTO_TCP = 6;
// The system's usual bound on pending connections (SOMAXCONN).
constexpr int16_t kBacklog = 4096;
// The limits themselves (svc_limits) are each transport's; those of a fresh process are
// kDefaultLimits: a record whole within 35 s of its first byte, a queue that moves within
// 35 s, a grace of 3 s for a new connection's first call (a caller's first record comes
// within a round trip of its connect; 3 s also covers its first segment lost and sent
// again twice, as RFC 6298 starts at 1 s and doubles; a flood of empty connects keeps at
// most its rate times 3 s connections in their grace), 68 KiB of record data (64 KiB of
// arguments, the most that 16-bit sizes let a call decode into, and 4 KiB for the call
// header with its credential and verifier, 840 bytes at most), 65532 bytes of queued
// replies, and a pause of 100 ms for a listener that finds no descriptor.
//
// How often, at most, the descriptors the process holds besides the connections are
// counted again (the count reads a directory); the limit itself is read every time.
constexpr int64_t kRecountMs = 1000;
// Gathered input is kept in the connection's own area, and what does not fit there in
// areas of the same size from the heap, each released once the stream has taken it.
constexpr uint16_t kChunkSize = 4000;

struct svctcp_listener {
    uint16_t send_size;
    uint16_t receive_size;
    int64_t paused_until_ms; // 0: waited on
    uint32_t number;         // what its connections know it by
    svc_limits limits;       // for the connections it accepts
    int16_t family;          // of its socket and of what it accepts
    // A layer told of each connection accepted (TLS), or null.
    const corvus_svc_tcp_layer *layer;
    void *layer_context;
};

struct input_chunk {
    input_chunk *next;
    uint16_t length; // bytes filled
    char bytes[kChunkSize];
};

struct svctcp_connection {
    svc_transport_state state;
    int16_t close_reason; // what the observer hears when it closes
    uint32_t last_xid;
    xdr_stream stream;
    char verifier_body[AUTH_BODY_MAX];
    // Gathered input not yet handed to the stream: `held` bytes from head_offset in the
    // chain from head to tail, of which the first `whole` make whole records. Offsets
    // count from the next byte the stream takes.
    input_chunk *head;
    input_chunk *tail;
    uint16_t head_offset;
    uint32_t held;
    uint32_t whole;
    // The record being gathered: where its header is kept, its data so far, and the
    // fragment being read (its header bytes so far, or the data it still has to come).
    uint32_t record_at;
    uint32_t record_payload;
    uint32_t fragment_left;
    uint32_t header;
    uint8_t header_got;
    bool record_open;
    bool keeping_header;
    bool fragment_last;
    bool input_refused; // a record passed the limit: the whole ones before it are served
    // Reply bytes the socket has not taken yet, from queue + queue_start.
    char *queue;
    uint16_t queue_start;
    uint16_t queued;
    // The time limits. The record's clock stands still while replies wait in the queue,
    // since svc_run does not read the connection then; its age at that moment is kept.
    int64_t record_started_ms;
    int64_t record_age_held_ms;
    int64_t queue_moved_ms;
    int64_t last_activity_ms; // accepted, a call taken, a queue emptied, a deferred call ended
    // What the order of eviction looks at.
    int64_t accepted_ms;
    int64_t last_call_ms; // when the last call was taken (once has_called)
    bool has_called;
    uint32_t accept_order;
    // The caller has shut its sending side: nothing more is read.
    bool peer_done;
    // Calls whose answer was deferred and is still to come.
    uint16_t deferred;
    // What svc_get_call_info tells: the connection's number, and its local address once
    // asked for.
    uint32_t number;
    net_address local;
    bool local_known;
    // The family of its socket, and an IPv6 caller, which the transport's own record (an
    // IPv4 address) cannot hold.
    int16_t family;
    net_address remote6;
    uint32_t listener; // the number of the listener that accepted it; 0: made by svcfd_create
    svc_limits limits;
    // The I/O the connection reads and writes through: the socket's, or a layer's over
    // it. A layer's answer that has not left whole yet waits for io->answered.
    const corvus_svc_tcp_io *io;
    void *io_context;
    bool answer_pending;
    input_chunk inbox;
};

// Per process: the connections open now, those of them with replies queued, the order
// of the next one made, and the numbers given to listeners and connections.
uint16_t open_connections = 0;
uint16_t queued_connections = 0;
uint32_t next_accept_order = 0;
uint32_t listeners_numbered = 0;
uint32_t connections_numbered = 0;

// The descriptors the connections may use: the process's limit, and what it holds
// besides its connections when last counted.
struct descriptor_budget {
    int32_t limit;
    int32_t others;
    int64_t counted_ms;
    bool counted;
};
descriptor_budget budget = {0, 0, 0, false};

svctcp_connection *connection_of(svc_transport *t) {
    return static_cast<svctcp_connection *>(t->private1);
}

svctcp_listener *listener_of(svc_transport *t) {
    return static_cast<svctcp_listener *>(t->private1);
}

int64_t now_ms() {
    timeval now{};
    platform_gettimeofday(&now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

bool would_block(int error) {
    return error == EWOULDBLOCK || error == EAGAIN || error == EINTR;
}

// ---- The socket's I/O ----

int16_t socket_receive(void *context, char *buffer, uint16_t length) {
    return platform_recv(static_cast<svc_transport *>(context)->socket, buffer, length,
                         kMSG_DONTWAIT);
}

int16_t socket_send(void *context, const char *buffer, uint16_t length) {
    return platform_send(static_cast<svc_transport *>(context)->socket, buffer, length,
                         kMSG_DONTWAIT);
}

const corvus_svc_tcp_io socket_io = {socket_receive, socket_send, nullptr, nullptr, nullptr,
                                     nullptr,        nullptr,     nullptr, nullptr};

bool layer_holds_input(const svctcp_connection *c) {
    return c->io->holds_input && c->io->holds_input(c->io_context);
}

bool layer_opening(const svctcp_connection *c) {
    return c->io->opening && c->io->opening(c->io_context);
}

bool layer_wants_output(const svctcp_connection *c) {
    return c->io->wants_output && c->io->wants_output(c->io_context);
}

// The first reason stands: what ended the connection, not what followed.
void mark_died(svctcp_connection *c, int16_t reason) {
    if (c->state != TRANSPORT_DIED)
        c->close_reason = reason;
    c->state = TRANSPORT_DIED;
}

// Closes a connection for the reason given (the observer hears it).
void close_connection(svc_transport *t, int16_t reason) {
    connection_of(t)->close_reason = reason;
    t->ops->destroy(t);
}

// ---- Gathering input ----

// The next bytes of the input, past any already buffered.
char *fill_point(const svctcp_connection *c) {
    return c->tail->bytes + c->tail->length;
}

// The byte at an offset from the next one the stream takes.
char *input_at(svctcp_connection *c, uint32_t offset) {
    input_chunk *chunk = c->head;
    offset += c->head_offset;
    while (offset >= chunk->length) {
        offset -= chunk->length;
        chunk = chunk->next;
    }
    return chunk->bytes + offset;
}

// The record being gathered is whole: its header gets its length, and it joins the
// records the stream may take.
void complete_record(svctcp_connection *c, uint32_t end) {
    uint32_t header = c->record_payload | LAST_FRAGMENT_FLAG;
    for (uint32_t i = 0; i < 4; ++i)
        *input_at(c, c->record_at + i) = static_cast<char>(header >> (24 - 8 * i));
    c->whole = end;
    c->record_open = false;
    c->record_payload = 0;
}

// Takes the fragment headers out of bytes just read into the last area, keeping in
// their place one header per record, which gets the record's length once its last
// fragment is complete: the stream sees each record as one fragment, and a caller
// sending empty fragments costs no memory. The bytes before `from` are the `held`
// ones. False when a record is longer than the limit.
bool frame_new_input(svctcp_connection *c, char *from, char *to, int64_t now) {
    char *const base = from;
    char *kept = from; // never ahead of `from`: only a record's first header is kept
    auto offset_of = [&](const char *p) { return c->held + static_cast<uint32_t>(p - base); };
    while (from < to) {
        if (c->fragment_left > 0) {
            auto n = static_cast<uint32_t>(std::min<std::ptrdiff_t>(to - from, c->fragment_left));
            if (kept != from)
                std::memmove(kept, from, n);
            kept += n;
            from += n;
            c->fragment_left -= n;
            c->record_payload += n;
        } else {
            if (c->header_got == 0 && !c->record_open) {
                c->record_open = true;
                c->keeping_header = true;
                c->record_at = offset_of(kept);
                c->record_started_ms = now;
                c->record_age_held_ms = 0;
            }
            c->header = (c->header << 8) | static_cast<unsigned char>(*from++);
            if (c->keeping_header)
                *kept++ = 0;
            if (++c->header_got < 4)
                continue;
            c->fragment_left = c->header & ~LAST_FRAGMENT_FLAG;
            c->fragment_last = (c->header & LAST_FRAGMENT_FLAG) != 0;
            c->header_got = 0;
            c->header = 0;
            c->keeping_header = false;
            if (c->fragment_left > c->limits.record_max - c->record_payload) {
                // The whole records before this one are still served; nothing after.
                c->tail->length = static_cast<uint16_t>(c->tail->length - (to - kept));
                c->held = offset_of(kept);
                return false;
            }
        }
        if (c->fragment_left == 0 && c->fragment_last) {
            c->fragment_last = false;
            complete_record(c, offset_of(kept));
        }
    }
    c->tail->length = static_cast<uint16_t>(c->tail->length - (to - kept));
    c->held = offset_of(kept);
    return true;
}

// A layer's handshake counts as a record being gathered: it is bounded by the same time
// and gives way first.
bool input_incomplete(const svctcp_connection *c) {
    return c->held > c->whole || layer_opening(c);
}

// How long the record being gathered has been open while the connection was read.
int64_t record_age(const svctcp_connection *c, int64_t now) {
    return c->queued > 0 ? c->record_age_held_ms : now - c->record_started_ms;
}

bool has_buffered_record(svctcp_connection *c);

// Nothing gathered, queued or deferred, and its caller still there: what the idle time
// counts.
bool idle(svctcp_connection *c) {
    return c->held == 0 && c->queued == 0 && c->deferred == 0 && !c->peer_done &&
           !has_buffered_record(c);
}

// The limit of time the connection has passed, as the observer hears it; -1 for none.
int16_t time_limit_passed(svctcp_connection *c, int64_t now) {
    if (input_incomplete(c) && record_age(c, now) >= c->limits.record_time_ms)
        return SVC_CLOSED_RECORD_TIME;
    if (c->queued > 0 && now - c->queue_moved_ms >= c->limits.queue_stall_ms)
        return SVC_CLOSED_QUEUE_STALLED;
    if (c->limits.idle_ms > 0 && idle(c) && now - c->last_activity_ms >= c->limits.idle_ms)
        return SVC_CLOSED_IDLE;
    return -1;
}

// When the connection reaches a limit if nothing changes; -1 when none applies.
int64_t limit_due(svctcp_connection *c) {
    if (c->queued > 0)
        return c->queue_moved_ms + c->limits.queue_stall_ms;
    if (input_incomplete(c))
        return c->record_started_ms + c->limits.record_time_ms;
    if (c->limits.idle_ms > 0 && idle(c))
        return c->last_activity_ms + c->limits.idle_ms;
    return -1;
}

// Its caller is done, and nothing is left to send it or to wait for.
bool finished(const svctcp_connection *c) {
    return c->peer_done && c->queued == 0 && c->deferred == 0;
}

// Room for the next read: at the end of the last area, else, while the connection's
// own area holds all there is, by moving its bytes to its start, else in a new area of
// the heap. False when no memory is left.
bool make_room(svctcp_connection *c) {
    if (c->tail->length < kChunkSize)
        return true;
    if (c->head == c->tail && c->head_offset > 0) {
        c->tail->length = static_cast<uint16_t>(c->tail->length - c->head_offset);
        std::memmove(c->tail->bytes, c->tail->bytes + c->head_offset, c->tail->length);
        c->head_offset = 0;
        return true;
    }
    auto *chunk = static_cast<input_chunk *>(mem_alloc(sizeof(input_chunk)));
    if (!chunk)
        return false;
    chunk->next = nullptr;
    chunk->length = 0;
    c->tail->next = chunk;
    c->tail = chunk;
    return true;
}

// Areas of the heap go as soon as the stream has taken their bytes.
void release_taken_input(svctcp_connection *c) {
    while (c->head_offset == c->head->length && c->head != c->tail) {
        input_chunk *done = c->head;
        c->head = done->next;
        c->head_offset = 0;
        if (done != &c->inbox)
            mem_free(done);
    }
    if (c->held == 0) {
        if (c->head != &c->inbox)
            mem_free(c->head);
        c->head = c->tail = &c->inbox;
        c->inbox.next = nullptr;
        c->inbox.length = 0;
        c->head_offset = 0;
    }
}

void release_all_input(svctcp_connection *c) {
    for (input_chunk *chunk = c->head; chunk != nullptr;) {
        input_chunk *next = chunk->next;
        if (chunk != &c->inbox)
            mem_free(chunk);
        chunk = next;
    }
    c->held = c->whole = 0;
    c->head = c->tail = &c->inbox;
    c->inbox.next = nullptr;
    c->inbox.length = 0;
    c->head_offset = 0;
}

// The caller has shut its sending side. Under svc_run, which waits for room on the
// connection, what is queued or deferred for it still goes out, and then the connection
// closes; a program's own loop cannot wait for room, and a socket at its end of input
// would keep it spinning, so there the connection closes now, with what its socket has
// not taken of the queue (the queue was just sent on as far as the socket takes it).
void caller_done(svctcp_connection *c) {
    c->peer_done = true;
    if (!inside_svc_run() || finished(c))
        mark_died(c, SVC_CLOSED_CALLER_DONE);
}

// One read through the connection's I/O, without waiting. The connection dies on an
// error, or when its incomplete record has made no progress within the limit; a record
// too long ends it once the whole records before it are served. True when bytes came and
// more may be read at once (a layer holds more than the socket shows).
bool gather_once(svc_transport *t) {
    svctcp_connection *c = connection_of(t);
    if (c->input_refused) {
        mark_died(c, SVC_CLOSED_RECORD_LONG);
        return false;
    }
    if (!make_room(c)) {
        mark_died(c, SVC_CLOSED_FAILED);
        return false;
    }
    auto room = static_cast<uint16_t>(kChunkSize - c->tail->length);
    int16_t got = c->io->receive(c->io_context, fill_point(c), room);
    if (got > room) {
        mark_died(c, SVC_CLOSED_FAILED);
        return false;
    }
    if (got > 0) {
        char *from = fill_point(c);
        c->tail->length = static_cast<uint16_t>(c->tail->length + got);
        if (!frame_new_input(c, from, from + got, now_ms())) {
            c->input_refused = true;
            return false;
        }
        return c->whole == 0 && layer_holds_input(c);
    }
    if (got == 0) {
        caller_done(c);
        return false;
    }
    if (!would_block(errno)) {
        mark_died(c, SVC_CLOSED_FAILED);
        return false;
    }
    int16_t limit = time_limit_passed(c, now_ms());
    if (limit >= 0)
        mark_died(c, limit);
    return false;
}

// Reads what the connection has now, without waiting: with the socket's I/O one read; a
// layer that holds more than the socket shows is read on until a record is whole.
void gather_input(svc_transport *t) {
    while (gather_once(t)) {
    }
}

// The record stream's read callback: hands out bytes of whole records only, so it never
// waits. The stream asks for no more than the record it is reading.
int16_t connection_read(void *handle, char *buffer, uint16_t length) {
    svctcp_connection *c = connection_of(static_cast<svc_transport *>(handle));
    uint16_t handed = 0;
    while (handed < length && c->whole > 0) {
        uint32_t in_chunk = c->head->length - c->head_offset;
        auto n = static_cast<uint16_t>(
            std::min<uint32_t>({static_cast<uint32_t>(length - handed), c->whole, in_chunk}));
        std::memcpy(buffer + handed, c->head->bytes + c->head_offset, n);
        handed = static_cast<uint16_t>(handed + n);
        c->head_offset = static_cast<uint16_t>(c->head_offset + n);
        c->held -= n;
        c->whole -= n;
        c->record_at -= c->record_open ? n : 0;
        release_taken_input(c);
    }
    return handed > 0 ? static_cast<int16_t>(handed) : -1;
}

// ---- Queued output ----

// The record's clock runs on from the age it had when replies began to wait.
void release_queue(svctcp_connection *c) {
    if (c->queue && input_incomplete(c))
        c->record_started_ms = now_ms() - c->record_age_held_ms;
    if (c->queue)
        --queued_connections;
    mem_free(c->queue);
    c->queue = nullptr;
    c->queue_start = 0;
    c->queued = 0;
}

// Sends what the socket takes now. False when the connection failed.
bool send_now(svc_transport *t, const char *bytes, uint16_t length, uint16_t *sent) {
    *sent = 0;
    svctcp_connection *c = connection_of(t);
    while (*sent < length) {
        int16_t n =
            c->io->send(c->io_context, bytes + *sent, static_cast<uint16_t>(length - *sent));
        if (n > 0) {
            *sent = static_cast<uint16_t>(*sent + n);
            continue;
        }
        return n < 0 && would_block(errno);
    }
    return true;
}

void answer_left(svc_transport *t);

// A layer's own bytes go first: they belong before any reply still queued.
bool drain_queue(svc_transport *t) {
    svctcp_connection *c = connection_of(t);
    if (c->io->flush && c->io->flush(c->io_context) < 0)
        return false;
    if (c->queued == 0)
        return true;
    uint16_t sent;
    if (!send_now(t, c->queue + c->queue_start, c->queued, &sent))
        return false;
    if (sent > 0)
        c->queue_moved_ms = now_ms();
    c->queue_start = static_cast<uint16_t>(c->queue_start + sent);
    c->queued = static_cast<uint16_t>(c->queued - sent);
    if (c->queued == 0) {
        release_queue(c);
        c->last_activity_ms = now_ms();
        answer_left(t);
    }
    return true;
}

// The queue is allocated at its full size (the connection's queue_max) when a reply
// first waits, and released when it empties. A reply that would pass it ends the
// connection, as does a failed allocation.
bool enqueue(svctcp_connection *c, const char *bytes, uint16_t length) {
    uint16_t limit = c->limits.queue_max;
    if (static_cast<uint32_t>(c->queued) + length > limit) {
        mark_died(c, SVC_CLOSED_QUEUE_FULL);
        return false;
    }
    if (!c->queue) {
        c->queue = static_cast<char *>(mem_alloc(limit));
        if (!c->queue) {
            mark_died(c, SVC_CLOSED_FAILED);
            return false;
        }
        ++queued_connections;
        int64_t now = now_ms();
        c->queue_moved_ms = now;
        c->record_age_held_ms = input_incomplete(c) ? now - c->record_started_ms : 0;
    }
    if (c->queue_start + c->queued + length > limit) {
        std::memmove(c->queue, c->queue + c->queue_start, c->queued);
        c->queue_start = 0;
    }
    std::memcpy(c->queue + c->queue_start + c->queued, bytes, length);
    c->queued = static_cast<uint16_t>(c->queued + length);
    return true;
}

// The record stream's write callback. The bytes go out as far as the socket takes them
// and the rest waits in the queue, behind anything already waiting there; a queue that
// would overflow ends the connection. The bytes are those of a plain send.
int16_t connection_write(void *handle, char *buffer, uint16_t length) {
    auto *t = static_cast<svc_transport *>(handle);
    svctcp_connection *c = connection_of(t);
    if (c->state == TRANSPORT_DIED || !drain_queue(t)) {
        mark_died(c, SVC_CLOSED_FAILED);
        return -1;
    }
    uint16_t sent = 0;
    if (c->queued == 0 && !send_now(t, buffer, length, &sent)) {
        mark_died(c, SVC_CLOSED_FAILED);
        return -1;
    }
    if (sent < length && !enqueue(c, buffer + sent, static_cast<uint16_t>(length - sent)))
        return -1;
    return static_cast<int16_t>(length);
}

// ---- A layer's answers ----

// Bytes past the answered call: gathered, begun, or in the stream's buffer.
bool holds_past_the_call(svctcp_connection *c) {
    return c->held > 0 || c->header_got > 0 || !xdrrec_eof(&c->stream);
}

// The layer's answer has left whole; until then nothing more was read or served. Bytes
// that came after the call, before the answer could have been read, are no answer to
// it: the connection closes without a word (what was queued before has left). Otherwise
// the layer takes over; while it opens, the connection is timed as a record from now.
void answer_left(svc_transport *t) {
    svctcp_connection *c = connection_of(t);
    if (!c->answer_pending || c->queued > 0)
        return;
    c->answer_pending = false;
    if (holds_past_the_call(c)) {
        mark_died(c, SVC_CLOSED_FAILED);
        return;
    }
    if (c->io->answered)
        c->io->answered(c->io_context);
    c->record_started_ms = now_ms();
    c->record_age_held_ms = 0;
}

void tell_auth_refusal(svc_transport *t, const rpc_msg *call, auth_stat why) {
    svc_refusal refusal{};
    refusal.reason = SVC_REFUSED_AUTH;
    refusal.xid = call->xid;
    refusal.rpc_version = call->cbody.rpcvers;
    refusal.program = call->cbody.prog;
    refusal.version = call->cbody.vers;
    refusal.procedure = call->cbody.proc;
    refusal.credential_flavor = call->cbody.cred.flavor;
    refusal.why = why;
    tell_refusal(t, refusal);
}

rpc_bool connection_reply(svc_transport *t, rpc_msg *msg);

// The layer's look at a decoded call: true when the layer has answered it here.
bool screened_out(svc_transport *t, const rpc_msg *call) {
    svctcp_connection *c = connection_of(t);
    if (!c->io->screen || call->mtype != CALL || call->cbody.rpcvers != RPC_MSG_VERSION)
        return false;
    opaque_auth verifier = {AUTH_NULL, c->verifier_body, 0};
    auth_stat why = AUTH_OK;
    corvus_svc_verdict verdict = c->io->screen(c->io_context, call, &verifier, &why);
    if (verdict == CORVUS_SVC_PASS)
        return false;
    rpc_msg reply{};
    reply.mtype = REPLY;
    if (verdict == CORVUS_SVC_ANSWER) {
        reply.rbody.stat = MSG_ACCEPTED;
        reply.rbody.areply.verf = verifier;
        reply.rbody.areply.stat = SUCCESS;
        reply.rbody.areply.result_object = nullptr;
        reply.rbody.areply.result_filter = XDR_FILTER(xdr_void);
        c->answer_pending = true;
        connection_reply(t, &reply);
        answer_left(t);
    } else {
        reply.rbody.stat = MSG_DENIED;
        reply.rbody.rreply.stat = AUTH_ERROR;
        reply.rbody.rreply.why = why;
        connection_reply(t, &reply);
        tell_auth_refusal(t, call, why);
    }
    return true;
}

// ---- Operations shared by both kinds ----

// The layer before is released; a listener being destroyed releases its own.
void set_listener_layer(svctcp_listener *l, const corvus_svc_tcp_layer *layer, void *context) {
    const corvus_svc_tcp_layer *before = l->layer;
    void *before_context = l->layer_context;
    l->layer = layer;
    l->layer_context = context;
    if (before && before->release)
        before->release(before_context);
}

// A listening transport is the one with a port. A connection's observer hears of its
// end first, while the transport is still whole.
void tcp_destroy(svc_transport *t) {
    if (t->port == 0) {
        tell_observer(t, connection_of(t)->close_reason);
        forget_deferred_of(t);
        svctcp_connection *c = connection_of(t);
        if (c->io->release)
            c->io->release(c->io_context);
    } else {
        set_listener_layer(listener_of(t), nullptr, nullptr);
    }
    xprt_unregister(t);
    platform_soclose(t->socket);
    if (t->port != 0) {
        t->port = 0;
    } else {
        svctcp_connection *c = connection_of(t);
        xdr_destroy(&c->stream);
        release_all_input(c);
        release_queue(c);
        --open_connections;
    }
    mem_free(t->private1);
    mem_free(t);
}

// ---- Connection operations ----

bool has_buffered_record(svctcp_connection *c) {
    xdr_record_state *rs = record_state_of(&c->stream);
    return c->whole > 0 || rs->receive_end > rs->receive_next;
}

// The xid is kept also when the call is refused, so that a call of another RPC version
// can be answered with it. Once the caller is done nothing more is read.
rpc_bool connection_receive(svc_transport *t, rpc_msg *msg) {
    svctcp_connection *c = connection_of(t);
    if (!drain_queue(t))
        mark_died(c, SVC_CLOSED_FAILED);
    if (c->answer_pending)
        return 0; // nothing is read until the layer's answer has left and it takes over
    if (c->state != TRANSPORT_DIED && !has_buffered_record(c) && !c->peer_done)
        gather_input(t);
    if (c->state == TRANSPORT_DIED || !has_buffered_record(c))
        return 0;
    c->stream.direction = XDR_DIR_DECODE;
    xdrrec_skiprecord(&c->stream);
    rpc_bool decoded = xdr_callmsg(&c->stream, msg);
    c->last_xid = msg->xid;
    if (decoded) {
        c->has_called = true;
        c->last_call_ms = c->last_activity_ms = now_ms();
    }
    return decoded && !screened_out(t, msg);
}

// More requests while whole records are buffered; what is still incomplete waits for
// the socket to be readable again.
svc_transport_state connection_status(svc_transport *t) {
    svctcp_connection *c = connection_of(t);
    if (c->state == TRANSPORT_DIED)
        return TRANSPORT_DIED;
    if (c->answer_pending)
        return TRANSPORT_IDLE; // what is gathered waits for the layer's answer to leave
    if (!xdrrec_eof(&c->stream) || c->whole > 0 || (c->queued == 0 && layer_holds_input(c)))
        return TRANSPORT_MORE_REQUESTS;
    if (c->input_refused) {
        mark_died(c, SVC_CLOSED_RECORD_LONG);
        return TRANSPORT_DIED;
    }
    return TRANSPORT_IDLE;
}

rpc_bool connection_get_args(svc_transport *t, xdr_filter filter, void *args) {
    return decode_args(&connection_of(t)->stream, filter, args);
}

// The record is ended and sent even when the reply did not encode, so the stream is
// ready for the next one.
rpc_bool connection_reply(svc_transport *t, rpc_msg *msg) {
    svctcp_connection *c = connection_of(t);
    c->stream.direction = XDR_DIR_ENCODE;
    msg->xid = c->last_xid;
    rpc_bool encoded = xdr_replymsg(&c->stream, msg);
    xdrrec_endofrecord(&c->stream, 1);
    return encoded;
}

rpc_bool connection_free_args(svc_transport *t, xdr_filter filter, void *args) {
    return free_args_of(&connection_of(t)->stream, filter, args);
}

const svc_transport_ops connection_ops = {
    connection_receive, connection_status,    connection_get_args,
    connection_reply,   connection_free_args, tcp_destroy,
};

// ---- Bounded connections ----

// Counts what the process holds besides its connections, and reads its limit. Without a
// count (no descriptor left to read it with) the last one stands.
void count_descriptors(int64_t now) {
    budget.limit = platform_descriptor_limit();
    int32_t in_use = platform_descriptors_in_use();
    if (in_use >= 0)
        budget.others = std::max<int32_t>(in_use - open_connections, 0);
    budget.counted_ms = now;
    budget.counted = true;
}

// Counted afresh once a second at most, and at once when the limit has changed.
void count_descriptors_if_stale(int64_t now) {
    bool stale = !budget.counted || now - budget.counted_ms >= kRecountMs ||
                 now < budget.counted_ms || platform_descriptor_limit() != budget.limit;
    if (stale)
        count_descriptors(now);
}

// Connections stay below the descriptor limit less the descriptors the process holds
// otherwise, leaving room besides for those it opens for a moment (a port mapper call,
// a file), and below what can be registered.
uint16_t connection_limit() {
    int32_t limit = std::min<int32_t>(budget.limit, SVC_TABLE_SIZE);
    int32_t spare = limit / 8 + 8;
    return static_cast<uint16_t>(std::max<int32_t>(limit - spare - budget.others, 1));
}

bool is_connection(const svc_transport *t) {
    return t != nullptr && t->ops == &connection_ops;
}

bool holds_nothing(svctcp_connection *c) {
    return c->held == 0 && c->queued == 0 && c->deferred == 0 && !has_buffered_record(c);
}

// The order in which connections give way, first to last; within a standing the one
// with the earliest moment goes first.
enum class standing : uint8_t {
    incomplete_record, // part of a record gathered: by the record's first byte
    never_called,      // no call taken since accepted at least the grace ago: by acceptance
    idle,              // nothing gathered, queued or deferred: by its last call
    busy,              // replies queued or deferred, or whole calls gathered: by its last call
    in_grace,          // accepted within the grace, no call yet: by its acceptance
};

struct eviction_rank {
    standing place;
    int64_t since_ms;
    uint32_t order;

    bool before(const eviction_rank &other) const {
        if (place != other.place)
            return place < other.place;
        if (since_ms != other.since_ms)
            return since_ms < other.since_ms;
        return order < other.order;
    }
};

eviction_rank rank_of(svctcp_connection *c, int64_t now) {
    if (input_incomplete(c))
        return {standing::incomplete_record, now - record_age(c, now), c->accept_order};
    int64_t last = c->has_called ? c->last_call_ms : c->accepted_ms;
    if (!holds_nothing(c))
        return {standing::busy, last, c->accept_order};
    if (c->has_called)
        return {standing::idle, last, c->accept_order};
    bool in_grace = now - c->accepted_ms < c->limits.grace_ms;
    return {in_grace ? standing::in_grace : standing::never_called, last, c->accept_order};
}

// A source address as the bounds count them: the 16 bytes of an IPv6 address with its
// scope, an IPv4 one as the IPv4-mapped IPv6 address it stands for.
struct source_key {
    uint8_t bytes[16];
    uint32_t scope;

    friend bool operator<(const source_key &a, const source_key &b) {
        int order = std::memcmp(a.bytes, b.bytes, sizeof a.bytes);
        return order < 0 || (order == 0 && a.scope < b.scope);
    }
    friend bool operator==(const source_key &a, const source_key &b) {
        return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0 && a.scope == b.scope;
    }
};

source_key ipv4_source(uint32_t address) {
    source_key key{};
    key.bytes[10] = key.bytes[11] = 0xff;
    std::memcpy(key.bytes + 12, &address, sizeof address);
    return key;
}

source_key ipv6_source(const sockaddr_in6 &address) {
    source_key key{};
    std::memcpy(key.bytes, &address.sin6_addr, sizeof key.bytes);
    key.scope = address.sin6_scope_id;
    return key;
}

source_key source_of(const svc_transport *t) {
    svctcp_connection *c = connection_of(const_cast<svc_transport *>(t));
    if (c->family == AF_INET6)
        return ipv6_source(c->remote6.in6);
    return ipv4_source(t->remote_address.sin_addr.s_addr);
}

// Which connections a choice of the one to give way is made among: of one listener or
// of all, of one source address or of all, and those whose socket is below a number
// (one the system hands out again, when descriptors ran out); busiest_source narrows
// them to the sources holding the most.
struct eviction_scope {
    uint32_t listener = 0; // 0: every connection
    bool one_source = false;
    source_key source{};
    int32_t below = INT32_MAX;
    bool busiest_source = true;

    bool covers(const svc_transport *t) const {
        return is_connection(t) && t->socket < below &&
               (listener == 0 ||
                connection_of(const_cast<svc_transport *>(t))->listener == listener) &&
               (!one_source || source_of(t) == source);
    }
};

// The sources of the connections a choice is made among, sorted: the server side is
// for one thread, so one area serves every choice.
source_key sources[SVC_TABLE_SIZE];

// How many of the sorted sources are this one.
int16_t connections_from(const source_key *sorted, int16_t count, const source_key &source) {
    auto range = std::equal_range(sorted, sorted + count, source);
    return static_cast<int16_t>(range.second - range.first);
}

// The connection that gives way among those of the scope: with busiest_source, from the
// source address holding the most of them (every source that holds that many), so that
// many connections from one address cannot push out another's; among those, the first
// by standing. Null when there is none.
svc_transport *connection_to_evict(int64_t now, const eviction_scope &scope) {
    int16_t count = 0;
    for (int16_t i = 0; i < noregistered; ++i) {
        svc_transport *t = registered_transport(svc_socks[i]);
        if (scope.covers(t))
            sources[count++] = source_of(t);
    }
    std::sort(sources, sources + count);
    int16_t most = 0;
    for (int16_t i = 0; i < count;) {
        int16_t run = connections_from(sources + i, static_cast<int16_t>(count - i), sources[i]);
        most = std::max(most, run);
        i = static_cast<int16_t>(i + run);
    }
    svc_transport *chosen = nullptr;
    eviction_rank first{};
    for (int16_t i = 0; i < noregistered; ++i) {
        svc_transport *t = registered_transport(svc_socks[i]);
        if (!scope.covers(t) ||
            (scope.busiest_source && connections_from(sources, count, source_of(t)) != most))
            continue;
        eviction_rank rank = rank_of(connection_of(t), now);
        if (!chosen || rank.before(first)) {
            chosen = t;
            first = rank;
        }
    }
    return chosen;
}

// How many connections the scope covers.
int16_t connections_in(const eviction_scope &scope) {
    int16_t count = 0;
    for (int16_t i = 0; i < noregistered; ++i)
        if (scope.covers(registered_transport(svc_socks[i])))
            ++count;
    return count;
}

// Closes connections of the scope in the order of eviction until at most `bound` of
// them are open (open_connections for the whole process). True when any was closed.
bool evict_down_to(uint16_t bound, int64_t now, const eviction_scope &scope = {}) {
    bool closed = false;
    bool whole_process = scope.listener == 0 && !scope.one_source;
    while ((whole_process ? open_connections : connections_in(scope)) > bound) {
        svc_transport *t = connection_to_evict(now, scope);
        if (!t)
            break;
        close_connection(t, SVC_CLOSED_FOR_ROOM);
        closed = true;
    }
    return closed;
}

// Room for one more connection from the source, under each bound in turn: the source's
// own bound on the listener, the listener's bound, the process's bound from the
// descriptors. False when the listener's limits say to refuse it instead.
bool make_room_for_a_connection(const svctcp_listener *l, const source_key &source, int64_t now) {
    const svc_limits &limits = l->limits;
    bool refuse = limits.room == SVC_ROOM_REFUSE;
    eviction_scope scope;
    scope.listener = l->number;
    scope.busiest_source = limits.room == SVC_ROOM_BUSIEST_SOURCE;
    if (limits.per_source_max > 0) {
        eviction_scope from_source = scope;
        from_source.one_source = true;
        from_source.source = source;
        if (refuse && connections_in(from_source) >= limits.per_source_max)
            return false;
        evict_down_to(static_cast<uint16_t>(limits.per_source_max - 1), now, from_source);
    }
    if (limits.connections_max > 0) {
        if (refuse && connections_in(scope) >= limits.connections_max)
            return false;
        evict_down_to(static_cast<uint16_t>(limits.connections_max - 1), now, scope);
    }
    eviction_scope process;
    process.busiest_source = scope.busiest_source;
    if (refuse && open_connections >= connection_limit())
        return false;
    evict_down_to(static_cast<uint16_t>(connection_limit() - 1), now, process);
    return true;
}

// No descriptor for an accept: one connection gives way, one whose descriptor the
// system can hand out again (a number below the limit). True when one did.
bool free_a_descriptor(const svctcp_listener *l, int64_t now) {
    if (l->limits.room == SVC_ROOM_REFUSE)
        return false;
    count_descriptors(now);
    eviction_scope scope;
    scope.below = budget.limit;
    scope.busiest_source = l->limits.room == SVC_ROOM_BUSIEST_SOURCE;
    svc_transport *t = connection_to_evict(now, scope);
    if (!t)
        return false;
    close_connection(t, SVC_CLOSED_FOR_ROOM);
    return true;
}

// ---- Listening operations ----

// One connection per readiness, without waiting: a connection reset before it is taken
// leaves nothing to accept. Without a free descriptor a connection gives way and the
// accept is tried once more; when that fails too the listener leaves svc_run's wait for
// a moment, so that the pending connection does not keep the loop spinning. A
// connection that no transport can serve is closed at once: one that cannot be
// registered would never be waited on, and nothing would ever close it. So is one the
// listener's limits refuse.
int16_t accept_one(svc_transport *t, net_address *peer, int16_t *length) {
    int16_t family = listener_of(t)->family;
    int16_t s;
    do {
        *length = address_length_of(family);
        s = platform_accept_any(family, t->socket, &peer->any, length);
    } while (s < 0 && errno == EINTR);
    return s;
}

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

svc_transport *makefd_xprt(int16_t s, uint16_t send_size, uint16_t receive_size,
                           const svc_limits &limits, uint32_t listener, int16_t family);

// The caller of a new connection: an IPv4 one in the transport's record, where
// svc_getcaller finds it; an IPv6 one in the connection's, with the family and port in
// the transport's (the address does not fit there).
void set_caller(svc_transport *connection, const net_address &peer, int16_t length) {
    svctcp_connection *c = connection_of(connection);
    if (c->family == AF_INET) {
        connection->remote_address = peer.in;
        connection->address_length = length;
        return;
    }
    c->remote6 = peer;
    connection->remote_address = sockaddr_in{};
    connection->remote_address.sin_family = AF_INET6;
    connection->remote_address.sin_port = peer.in6.sin6_port;
    connection->address_length = 0;
}

source_key source_of_peer(int16_t family, const net_address &peer) {
    return family == AF_INET6 ? ipv6_source(peer.in6) : ipv4_source(peer.in.sin_addr.s_addr);
}

rpc_bool listener_receive(svc_transport *t, rpc_msg *) {
    net_address peer{};
    int16_t length;
    svctcp_listener *l = listener_of(t);
    int64_t now = now_ms();
    count_descriptors_if_stale(now);
    int16_t s = accept_one(t, &peer, &length);
    if (s < 0 && out_of_descriptors(errno) && free_a_descriptor(l, now))
        s = accept_one(t, &peer, &length);
    if (s < 0) {
        if (out_of_descriptors(errno))
            l->paused_until_ms = now + l->limits.accept_pause_ms;
        return 0;
    }
    bool room = registrable_socket(s) &&
                make_room_for_a_connection(l, source_of_peer(l->family, peer), now);
    svc_transport *connection =
        room ? makefd_xprt(s, l->send_size, l->receive_size, l->limits, l->number, l->family)
             : nullptr;
    if (!connection) {
        platform_soclose(s);
        return 0;
    }
    set_caller(connection, peer, length);
    tell_observer(connection, SVC_CONNECTION_OPENED);
    if (l->layer)
        l->layer->accepted(l->layer_context, connection);
    return 0;
}

svc_transport_state always_idle(svc_transport *) {
    return TRANSPORT_IDLE;
}

// The dispatcher never gets here: a listening transport never yields a call.
rpc_bool listener_cannot_decode(svc_transport *, xdr_filter, void *) {
    platform_abort();
    return 0;
}

rpc_bool listener_cannot_reply(svc_transport *, rpc_msg *) {
    platform_abort();
    return 0;
}

const svc_transport_ops listener_ops = {
    listener_receive,       always_idle, listener_cannot_decode, listener_cannot_reply,
    listener_cannot_decode, tcp_destroy,
};

bool is_listener(const svc_transport *t) {
    return t != nullptr && t->ops == &listener_ops;
}

// ---- Construction ----

void report_makefd_out_of_memory() {
    print_error("svc_tcp: makefd_xprt: out of memory\n");
}

void start_connection(svctcp_connection *c, const svc_limits &limits, uint32_t listener,
                      int16_t family) {
    c->state = TRANSPORT_IDLE;
    c->close_reason = SVC_CLOSED_BY_PROGRAM;
    c->last_xid = 0;
    c->inbox.next = nullptr;
    c->inbox.length = 0;
    c->head = c->tail = &c->inbox;
    c->head_offset = 0;
    c->held = c->whole = 0;
    c->record_at = c->record_payload = c->fragment_left = c->header = 0;
    c->header_got = 0;
    c->record_open = c->keeping_header = c->fragment_last = c->input_refused = false;
    c->queue = nullptr;
    c->queue_start = c->queued = 0;
    c->record_started_ms = c->record_age_held_ms = c->queue_moved_ms = 0;
    c->accepted_ms = c->last_activity_ms = now_ms();
    c->last_call_ms = 0;
    c->has_called = false;
    c->accept_order = next_accept_order++;
    c->peer_done = false;
    c->deferred = 0;
    if (++connections_numbered == 0)
        connections_numbered = 1;
    c->number = connections_numbered;
    c->local = net_address{};
    c->local_known = false;
    c->family = family;
    c->remote6 = net_address{};
    c->listener = listener;
    c->limits = limits;
}

// A socket that cannot be registered gets no transport: nothing would ever serve it.
svc_transport *makefd_xprt(int16_t s, uint16_t send_size, uint16_t receive_size,
                           const svc_limits &limits, uint32_t listener, int16_t family) {
    if (!registrable_socket(s))
        return nullptr;
    auto *t = static_cast<svc_transport *>(mem_alloc(sizeof(svc_transport)));
    if (!t) {
        report_makefd_out_of_memory();
        return nullptr;
    }
    auto *c = static_cast<svctcp_connection *>(mem_alloc(sizeof(svctcp_connection)));
    if (!c) {
        report_makefd_out_of_memory();
        mem_free(t);
        return nullptr;
    }
    *t = svc_transport{};
    start_connection(c, limits, listener, family);
    c->stream = xdr_stream{};
    if (!xdrrec_try_create(&c->stream, send_size, receive_size, t, connection_read,
                           connection_write)) {
        mem_free(c);
        mem_free(t);
        return nullptr;
    }
    t->private1 = c;
    c->io = &socket_io;
    c->io_context = t;
    c->answer_pending = false;
    t->verifier.body = c->verifier_body;
    t->ops = &connection_ops;
    t->socket = s;
    ++open_connections;
    xprt_register(t);
    return t;
}

// The listener is put in non-blocking mode, so that an accept never waits.
bool start_listening(const server_socket &s, uint16_t *port) {
    if (local_port(s.number, port) && platform_listen(s.number, kBacklog) == 0) {
        int16_t on = 1;
        platform_ioctl(s.number, kFIONBIO, &on, sizeof on);
        return true;
    }
    platform_perror("svctcp_ - cannot getsockname or listen");
    close_if_made_here(s);
    return false;
}

svc_transport *make_listener(const server_socket &s, uint16_t port, uint16_t send_size,
                             uint16_t receive_size, int16_t family = AF_INET) {
    auto *l = static_cast<svctcp_listener *>(mem_alloc(sizeof(svctcp_listener)));
    auto *t = l ? static_cast<svc_transport *>(mem_alloc(sizeof(svc_transport))) : nullptr;
    if (!t) {
        mem_free(l);
        print_error("svctcp_create: out of memory\n");
        close_if_made_here(s);
        return nullptr;
    }
    if (++listeners_numbered == 0)
        listeners_numbered = 1;
    *l = {send_size,        receive_size, 0,       listeners_numbered,
          process_limits(), family,       nullptr, nullptr};
    *t = svc_transport{};
    t->private1 = l;
    t->verifier = null_verifier;
    t->ops = &listener_ops;
    t->port = port;
    t->socket = s.number;
    return t;
}

// ---- The walk of a turn ----

// Why the walk closes a connection now, or -1 to keep it.
int16_t reason_to_close(svctcp_connection *c, int64_t now) {
    if (c->state == TRANSPORT_DIED)
        return c->close_reason;
    if (finished(c))
        return SVC_CLOSED_CALLER_DONE;
    return time_limit_passed(c, now);
}

// What the main loop waits for on a transport: input (most), room to send queued
// replies (a connection whose caller has not taken them yet), or nothing for now (a
// listener that found no free descriptor, a connection whose caller is done and that
// waits for its deferred calls).
enum class svc_wait { input, output, none };

struct walk_step {
    svc_wait wait = svc_wait::input;
    int64_t due = -1;
    bool closed = false;
};

walk_step look_at_connection(svc_transport *t, int64_t now, bool send_on) {
    svctcp_connection *c = connection_of(t);
    bool sending = c->queued > 0 || layer_wants_output(c);
    if (send_on && sending && !drain_queue(t))
        mark_died(c, SVC_CLOSED_FAILED);
    int16_t reason = reason_to_close(c, now);
    if (reason >= 0) {
        close_connection(t, reason);
        return {svc_wait::none, -1, true};
    }
    svc_wait wait = c->queued > 0 || layer_wants_output(c) ? svc_wait::output
                    : c->peer_done                         ? svc_wait::none
                                                           : svc_wait::input;
    return {wait, limit_due(c), false};
}

walk_step look_at_listener(svc_transport *t, int64_t now) {
    svctcp_listener *l = listener_of(t);
    if (l->paused_until_ms > now)
        return {svc_wait::none, l->paused_until_ms, false};
    l->paused_until_ms = 0;
    return {};
}

} // namespace

// ---- What svc_run asks of the TCP transports ----

int32_t walk_transports(int64_t now, svc_wait_set *set) {
    if (budget.counted)
        evict_down_to(connection_limit(), now); // the limit was lowered meanwhile
    int64_t nearest = -1;
    int16_t placed = 0;
    int16_t writers = 0;
    for (int16_t i = 0; i < noregistered;) {
        int16_t s = svc_socks[i];
        svc_transport *t = registered_transport(s);
        walk_step step;
        if (is_connection(t))
            step = look_at_connection(t, now, set == nullptr);
        else if (is_listener(t))
            step = look_at_listener(t, now);
        if (step.closed)
            continue; // the entries after it moved up by one
        ++i;
        if (step.due >= 0 && (nearest < 0 || step.due < nearest))
            nearest = step.due;
        if (!set)
            continue;
        set->sockets[placed] = step.wait == svc_wait::input ? s : -1;
        if (step.wait == svc_wait::output) {
            set->place_of_writer[writers] = placed;
            set->writer_sockets[writers++] = s;
        }
        ++placed;
    }
    if (set) {
        set->transports = placed;
        set->writers = writers;
    }
    if (nearest < 0)
        return -1;
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(nearest - now, 0), INT32_MAX));
}

bool tcp_replies_queued(svc_transport *t) {
    return is_connection(t) && connection_of(t)->queued > 0;
}

bool tcp_drain(svc_transport *t) {
    if (!is_connection(t))
        return false;
    svctcp_connection *c = connection_of(t);
    if (!drain_queue(t)) {
        close_connection(t, SVC_CLOSED_FAILED);
        return false;
    }
    if (finished(c)) {
        close_connection(t, SVC_CLOSED_CALLER_DONE);
        return false;
    }
    return c->queued == 0 && (has_buffered_record(c) || layer_holds_input(c));
}

int64_t svc_clock_ms() {
    return now_ms();
}

void forget_descriptor_count() {
    budget.counted = false;
}

bool tcp_fit_descriptors(int64_t now) {
    count_descriptors(now);
    return evict_down_to(connection_limit(), now);
}

// ---- What the server control asks of the TCP transports ----

namespace {
// The connection's own end, asked of the host once.
// A connection of svcfd_create is taken for IPv4, but the program may hand in an IPv6
// socket: the IPv4 answer then says AF_INET6 in a record too short for the address, and
// the address is asked for again in full.
void learn_local_address(svc_transport *t) {
    svctcp_connection *c = connection_of(t);
    if (c->local_known)
        return;
    net_address local{};
    int16_t length = address_length_of(c->family);
    if (platform_getsockname_any(c->family, t->socket, &local.any, &length) != 0)
        return;
    if (c->family == AF_INET && local.any.sa_family == AF_INET6) {
        local = net_address{};
        length = address_length_of(AF_INET6);
        if (platform_getsockname_any(AF_INET6, t->socket, &local.any, &length) != 0)
            return;
    }
    c->local = local;
    c->local_known = true;
}
} // namespace

bool tcp_call_info(svc_transport *t, svc_call_info *info) {
    if (!is_connection(t))
        return false;
    svctcp_connection *c = connection_of(t);
    learn_local_address(t);
    *info = svc_call_info{};
    info->protocol = kIPPROTO_TCP;
    info->xid = c->last_xid;
    info->local_address = c->local.any.sa_family == AF_INET ? c->local.in.sin_addr.s_addr : 0;
    info->connection = c->number;
    return true;
}

bool tcp_call_addresses(svc_transport *t, net_address *remote, net_address *local) {
    if (!is_connection(t))
        return false;
    svctcp_connection *c = connection_of(t);
    learn_local_address(t);
    *remote = net_address{};
    if (c->family == AF_INET6)
        *remote = c->remote6;
    else
        remote->in = t->remote_address;
    *local = c->local;
    return true;
}

int16_t tcp_family(const svc_transport *t) {
    if (is_connection(t))
        return connection_of(const_cast<svc_transport *>(t))->family;
    if (is_listener(t))
        return listener_of(const_cast<svc_transport *>(t))->family;
    return 0;
}

bool is_tcp_listener(const svc_transport *t) {
    return is_listener(t);
}

bool tcp_defer(svc_transport *t, deferred_call *call) {
    if (!is_connection(t) || connection_of(t)->state == TRANSPORT_DIED)
        return false;
    svctcp_connection *c = connection_of(t);
    call->xid = c->last_xid;
    ++c->deferred;
    return true;
}

void tcp_deferred_ended(svc_transport *t) {
    svctcp_connection *c = connection_of(t);
    --c->deferred;
    c->last_activity_ms = now_ms();
}

// As connection_reply, with the deferred call's xid, and with the stream left as it was
// found: the answer may be given while a call of the same connection is being decoded
// (the record stream keeps its sending and receiving areas apart). A connection that
// this ends is closed by the next walk, not here: its transport may be serving a call.
rpc_bool tcp_send_deferred(const deferred_call &call, rpc_msg *reply) {
    svc_transport *t = call.transport;
    svctcp_connection *c = connection_of(t);
    tcp_deferred_ended(t);
    if (c->state == TRANSPORT_DIED)
        return 0;
    xdr_direction direction = c->stream.direction;
    c->stream.direction = XDR_DIR_ENCODE;
    reply->xid = call.xid;
    rpc_bool encoded = xdr_replymsg(&c->stream, reply);
    rpc_bool sent = xdrrec_endofrecord(&c->stream, 1);
    c->stream.direction = direction;
    return encoded && sent && c->state != TRANSPORT_DIED;
}

bool tcp_get_limits(const svc_transport *t, svc_limits *limits) {
    if (is_connection(t))
        *limits = connection_of(const_cast<svc_transport *>(t))->limits;
    else if (is_listener(t))
        *limits = listener_of(const_cast<svc_transport *>(t))->limits;
    else
        return false;
    return true;
}

bool tcp_set_limits(svc_transport *t, const svc_limits &limits) {
    if (is_connection(t))
        connection_of(t)->limits = limits;
    else if (is_listener(t))
        listener_of(t)->limits = limits;
    else
        return false;
    return true;
}

} // namespace corvus

using namespace corvus;

svc_transport *svctcp_create(int16_t socket, uint16_t send_size, uint16_t receive_size) {
    server_socket s;
    if (!open_server_socket(socket, kSOCK_STREAM, kIPPROTO_TCP,
                            "svctcp_ - udp socket creation problem", &s))
        return nullptr;
    if (!registrable_socket(s.number)) {
        close_if_made_here(s);
        return nullptr;
    }
    bind_to_any_port(s.number);
    uint16_t port;
    if (!start_listening(s, &port))
        return nullptr;
    svc_transport *t = make_listener(s, port, send_size, receive_size);
    if (t)
        xprt_register(t);
    return t;
}

// The connection transport of an accepted socket, or of one the caller connected.
svc_transport *svcfd_create(int16_t socket, uint16_t send_size, uint16_t receive_size) {
    return makefd_xprt(socket, send_size, receive_size, process_limits(), 0, AF_INET);
}

namespace corvus {

// The listener on an address of either family, with its failures in errno.
svc_transport *tcp_listener_on(const sockaddr *address, int16_t length, uint16_t send_size,
                               uint16_t receive_size) {
    auto family = static_cast<int16_t>(address->sa_family);
    int16_t number = open_bound_socket(address, length, kSOCK_STREAM, kIPPROTO_TCP);
    if (number < 0)
        return nullptr;
    server_socket s = {number, true};
    uint16_t port;
    if (!local_port(number, &port, family) || platform_listen(number, kBacklog) != 0) {
        int error = errno;
        platform_soclose(number);
        errno = error;
        return nullptr;
    }
    int16_t on = 1;
    platform_ioctl(number, kFIONBIO, &on, sizeof on);
    svc_transport *t = make_listener(s, port, send_size, receive_size, family);
    if (!t) {
        errno = ENOMEM;
        return nullptr;
    }
    xprt_register(t);
    return t;
}

} // namespace corvus

// ---- The hook of libcorvus-tls (svc/svc_tcp_io.h) ----

extern "C" {

CORVUS_API rpc_bool corvus_svctcp_set_layer(svc_transport *listener,
                                            const corvus_svc_tcp_layer *layer, void *context) {
    if (!is_listener(listener))
        return 0;
    set_listener_layer(listener_of(listener), layer, layer ? context : nullptr);
    return 1;
}

CORVUS_API rpc_bool corvus_svctcp_push_io(svc_transport *connection, const corvus_svc_tcp_io *io,
                                          void *context, corvus_svc_tcp_below *below) {
    if (!is_connection(connection) || io == nullptr || io->receive == nullptr ||
        io->send == nullptr)
        return 0;
    svctcp_connection *c = connection_of(connection);
    if (c->io != &socket_io)
        return 0;
    below->io = &socket_io;
    below->context = connection;
    c->io = io;
    c->io_context = context;
    return 1;
}

CORVUS_API void *corvus_svctcp_io_context(const svc_transport *connection,
                                          const corvus_svc_tcp_io *io) {
    if (!is_connection(connection))
        return nullptr;
    svctcp_connection *c = connection_of(const_cast<svc_transport *>(connection));
    return c->io == io ? c->io_context : nullptr;
}

} // extern "C"
