// The UDP client: each call is one datagram, sent again every retry wait until the
// call's total timeout is used up (the last wait cut to what is left of it); the first
// reply carrying the call's xid from the address and port the call went to is taken.
#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"
#include "lib/rpc/rpc_internal.h"
#include "lib/xdr/xdr_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace corvus {
namespace {

// One allocation holds this record, then the receive buffer, then the send buffer.
struct clntudp_private {
    int16_t socket;
    server_endpoint server; // the address and length handed to sendto
    timeval retry_wait;
    rpc_error error;
    xdr_stream out_stream;
    uint16_t header_length;
    uint16_t send_size;
    char *send_buffer;
    uint16_t receive_size;
};

constexpr uint32_t kFixedSize = sizeof(clntudp_private);
constexpr uint32_t kLargestAllocation = 65535;

char *receive_buffer(clntudp_private *p) {
    return reinterpret_cast<char *>(p + 1);
}

clntudp_private *private_of(rpc_client *client) {
    return static_cast<clntudp_private *>(client->private_data);
}

// ---- Time, kept as the 32-bit seconds and microseconds of the interface ----

struct span {
    uint32_t seconds;
    uint32_t microseconds;
};

span span_of(const timeval &t) {
    return {static_cast<uint32_t>(t.tv_sec), static_cast<uint32_t>(t.tv_usec)};
}

// A retry wait of nothing at all would never add up to the total timeout: it is taken
// as the smallest step a wait can last, one millisecond.
span counted_retry_wait(const timeval &retry_wait) {
    span step = span_of(retry_wait);
    if (step.seconds == 0 && step.microseconds == 0)
        step.microseconds = 1000;
    return step;
}

void normalise(span &s) {
    s.seconds += s.microseconds / 1000000u;
    s.microseconds %= 1000000u;
}

void add_span(span &total, span step) {
    total.microseconds += step.microseconds % 1000000u;
    total.seconds += step.seconds + step.microseconds / 1000000u;
    normalise(total);
}

bool span_below(span a, span b) {
    normalise(a);
    normalise(b);
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.microseconds < b.microseconds);
}

// What is left of the total once the time waited is taken off it; nothing once it is
// used up.
span span_left(span total, span waited) {
    normalise(total);
    normalise(waited);
    if (!span_below(waited, total))
        return {};
    if (total.microseconds < waited.microseconds) {
        total.microseconds += 1000000u;
        --total.seconds;
    }
    return {total.seconds - waited.seconds, total.microseconds - waited.microseconds};
}

// The longest a single select can be asked to wait.
constexpr uint64_t kLongestWaitMs = INT32_MAX;

// A span in whole milliseconds, rounded up so that a wait never ends before it.
uint64_t milliseconds_of(span s) {
    normalise(s);
    return uint64_t{s.seconds} * 1000u + (s.microseconds + 999u) / 1000u;
}

// One wait of the call: the retry wait, or what is left of the total when that is less,
// so that the call ends at its total timeout. Its select lasts the span rounded up to
// the millisecond; the span itself is what the wait counts. A span too long for one
// select is cut to the longest one, and counts only that.
struct retry_step {
    span counted;
    int32_t select_ms;
};

retry_step next_wait(const timeval &retry_wait, span total, span waited) {
    span step = counted_retry_wait(retry_wait);
    span left = span_left(total, waited);
    if (span_below(left, step))
        step = left;
    uint64_t ms = milliseconds_of(step);
    if (ms > kLongestWaitMs) {
        ms = kLongestWaitMs;
        step = {static_cast<uint32_t>(ms / 1000u), static_cast<uint32_t>(ms % 1000u) * 1000u};
    }
    return {step, static_cast<int32_t>(ms)};
}

// ---- The call ----

// Bytes 0 and 1 of the xid as sent are one 16-bit little-endian counter; bytes 2 and 3
// keep their value from creation.
void advance_xid(char *buffer) {
    auto *bytes = reinterpret_cast<unsigned char *>(buffer);
    if (++bytes[0] == 0)
        ++bytes[1];
}

// Writes procedure, credential and arguments behind the header; the datagram's length,
// or 0 when something did not encode.
uint16_t encode_call(clntudp_private *p, rpc_auth *auth, uint32_t procedure, xdr_filter encode_args,
                     void *args) {
    xdr_stream *out = &p->out_stream;
    out->direction = XDR_DIR_ENCODE;
    xdr_set_position(out, p->header_length);
    advance_xid(p->send_buffer);
    int32_t procedure_unit = static_cast<int32_t>(procedure);
    if (!xdr_put_long(out, &procedure_unit) || !auth->ops->marshal(auth, out) ||
        !run_filter2(encode_args, out, args))
        return 0;
    return xdr_get_position(out);
}

bool send_datagram(clntudp_private *p, uint16_t length) {
    int16_t sent = endpoint_sendto(p->socket, p->send_buffer, length, p->server);
    if (sent == static_cast<int16_t>(length))
        return true;
    p->error.errno_value = static_cast<int16_t>(errno);
    return false;
}

wait_outcome wait_for_datagram(clntudp_private *p, bounded_wait &wait) {
    wait_outcome outcome = wait_readable(p->socket, wait);
    if (outcome == wait_outcome::failed)
        p->error.errno_value = static_cast<int16_t>(errno);
    return outcome;
}

enum class receive_outcome { reply, other, failed };

// Takes one datagram; a reply comes from the server, is at least an xid long and
// carries the xid as sent.
receive_outcome receive_datagram(clntudp_private *p, uint16_t *length) {
    for (;;) {
        server_endpoint from;
        int16_t received =
            endpoint_recvfrom(p->socket, receive_buffer(p), p->receive_size, p->server, &from);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && errno == EWOULDBLOCK)
            return receive_outcome::other;
        if (received < 0) {
            p->error.errno_value = static_cast<int16_t>(errno);
            return receive_outcome::failed;
        }
        // Only the server called may answer: a datagram from any other address or port
        // (or, for IPv6, interface) is someone else's, however well it imitates the reply.
        if (!sent_by(p->server, from) || received < 4 ||
            std::memcmp(receive_buffer(p), p->send_buffer, 4) != 0)
            return receive_outcome::other;
        *length = static_cast<uint16_t>(received);
        return receive_outcome::reply;
    }
}

// Sends the encoded call and resends it every retry wait until a reply arrives or the
// total timeout is used up; the last wait is cut to what is left of the total.
// RPC_SUCCESS: a reply of *length bytes is in the buffer.
rpc_status transmit(clntudp_private *p, uint16_t datagram_length, timeval timeout,
                    uint16_t *length) {
    const span total = span_of(timeout);
    span waited{};
    bounded_wait wait{};
    for (;;) {
        if (!send_datagram(p, datagram_length))
            return RPC_CANT_SEND;
        retry_step step = next_wait(p->retry_wait, total, waited);
        start_wait(wait, step.select_ms);
        for (;;) {
            wait_outcome outcome = wait_for_datagram(p, wait);
            if (outcome == wait_outcome::failed)
                return RPC_CANT_RECV;
            if (outcome == wait_outcome::elapsed)
                break;
            receive_outcome received = receive_datagram(p, length);
            if (received == receive_outcome::reply)
                return RPC_SUCCESS;
            if (received == receive_outcome::failed)
                return RPC_CANT_RECV;
        }
        add_span(waited, step.counted);
        if (!span_below(waited, total))
            return RPC_TIMED_OUT;
    }
}

enum class reply_outcome { done, again };

// Decodes the reply straight into the caller's results and maps it. again: the
// credential was refreshed and the call is to be made anew.
reply_outcome take_reply(clntudp_private *p, rpc_auth *auth, uint16_t length,
                         xdr_filter decode_results, void *results) {
    rpc_msg reply;
    prepare_reply(&reply, decode_results, results);
    xdr_stream in;
    xdrmem_create(&in, receive_buffer(p), length, XDR_DIR_DECODE);
    rpc_bool decoded = xdr_replymsg(&in, &reply);
    xdr_destroy(&in);
    if (!decoded) {
        release_reply_verifier(&p->out_stream, &reply);
        p->error.status = RPC_CANT_DECODE_RESULTS;
        return reply_outcome::done;
    }
    _seterr_reply(&reply, &p->error);
    if (p->error.status == RPC_SUCCESS) {
        if (!auth->ops->validate(auth, &reply.rbody.areply.verf)) {
            p->error.status = RPC_AUTH_ERROR;
            p->error.why = AUTH_INVALID_RESPONSE;
        }
        release_reply_verifier(&p->out_stream, &reply);
        return reply_outcome::done;
    }
    release_reply_verifier(&p->out_stream, &reply);
    return auth->ops->refresh(auth) ? reply_outcome::again : reply_outcome::done;
}

rpc_status clntudp_call(rpc_client *client, uint32_t procedure, xdr_filter encode_args, void *args,
                        xdr_filter decode_results, void *results, timeval timeout) {
    clntudp_private *p = private_of(client);
    for (;;) {
        uint16_t datagram_length = encode_call(p, client->auth, procedure, encode_args, args);
        if (datagram_length == 0)
            return p->error.status = RPC_CANT_ENCODE_ARGS;
        uint16_t reply_length = 0;
        rpc_status status = transmit(p, datagram_length, timeout, &reply_length);
        if (status != RPC_SUCCESS)
            return p->error.status = status;
        if (take_reply(p, client->auth, reply_length, decode_results, results) ==
            reply_outcome::done)
            return p->error.status;
    }
}

void clntudp_abort(rpc_client *) {}

void clntudp_get_error(rpc_client *client, rpc_error *error) {
    *error = private_of(client)->error;
}

rpc_bool clntudp_free_results(rpc_client *client, xdr_filter filter, void *results) {
    xdr_stream *out = &private_of(client)->out_stream;
    out->direction = XDR_DIR_FREE;
    return run_filter2(filter, out, results);
}

// The socket stays open: it is the caller's.
void clntudp_destroy(rpc_client *client) {
    clntudp_private *p = private_of(client);
    xdr_destroy(&p->out_stream);
    mem_free(p);
    mem_free(client);
}

constexpr rpc_client_ops clntudp_ops = {
    clntudp_call, clntudp_abort, clntudp_get_error, clntudp_free_results, clntudp_destroy,
};

// ---- Creation ----

uint32_t rounded_size(uint16_t size) {
    return (static_cast<uint32_t>(size) + 3u) & ~3u;
}

void report_creation_out_of_memory() {
    report_out_of_memory("clntudp_create");
    set_create_error_from_errno();
}

// The private record with both buffers, or null (reported) when it cannot be had. Sizes
// whose sum does not fit one 16-bit allocation are refused like a failed allocation.
clntudp_private *allocate_private(uint32_t send_size, uint32_t receive_size) {
    uint32_t total = kFixedSize + send_size + receive_size;
    void *block = nullptr;
    if (total <= kLargestAllocation)
        block = mem_alloc(static_cast<uint16_t>(total));
    else
        errno = ENOMEM;
    if (block == nullptr) {
        report_creation_out_of_memory();
        return nullptr;
    }
    std::memset(block, 0, kFixedSize);
    return static_cast<clntudp_private *>(block);
}

bool encode_header(clntudp_private *p, uint32_t program, uint32_t version, const timeval &now) {
    rpc_msg header{};
    header.xid = initial_xid(now);
    header.mtype = CALL;
    header.cbody.rpcvers = RPC_MSG_VERSION;
    header.cbody.prog = program;
    header.cbody.vers = version;
    xdrmem_create(&p->out_stream, p->send_buffer, p->send_size, XDR_DIR_ENCODE);
    if (!xdr_callhdr(&p->out_stream, &header))
        return false;
    p->header_length = xdr_get_position(&p->out_stream);
    return true;
}

// A negative socket number asks for a socket of our own, non-blocking, bound to nothing.
bool make_socket_if_asked(int16_t *socket, const server_endpoint &server, own_socket kind) {
    if (*socket >= 0)
        return true;
    *socket = endpoint_socket(server, SOCK_DGRAM, IPPROTO_UDP);
    if (*socket < 0) {
        set_create_error_from_errno();
        return false;
    }
    int16_t nonblocking = 1;
    platform_ioctl(*socket, kFIONBIO, &nonblocking, sizeof nonblocking);
    if (kind == own_socket::connected && endpoint_connect(*socket, server) < 0) {
        // A socket made for nothing is closed again, and its number is not left behind
        // for anyone to close a second time.
        set_create_error_from_errno();
        platform_soclose(*socket);
        *socket = ANY_SOCKET;
        return false;
    }
    return true;
}

// The server is the caller's IPv4 record (whose port 0 is looked up and stored back into
// it), or, without one, the endpoint given.
rpc_client *create_udp_client(sockaddr_in *ipv4_record, const server_endpoint *given,
                              uint32_t program, uint32_t version, timeval retry_wait,
                              int16_t *socket, uint16_t send_size, uint16_t receive_size,
                              own_socket kind) {
    auto *client = static_cast<rpc_client *>(mem_alloc(sizeof(rpc_client)));
    if (client == nullptr) {
        report_creation_out_of_memory();
        return nullptr;
    }
    uint32_t send_rounded = rounded_size(send_size);
    uint32_t receive_rounded = rounded_size(receive_size);
    clntudp_private *p = allocate_private(send_rounded, receive_rounded);
    if (p == nullptr) {
        mem_free(client);
        return nullptr;
    }
    p->send_buffer = receive_buffer(p) + receive_rounded;
    timeval now{};
    platform_gettimeofday(&now);
    bool made = !ipv4_record || ipv4_record->sin_port != 0 ||
                look_up_port(ipv4_record, program, version, IPPROTO_UDP);
    if (made) {
        client->ops = &clntudp_ops;
        client->private_data = p;
        p->server = ipv4_record ? ipv4_endpoint(*ipv4_record) : *given;
        p->retry_wait = retry_wait;
        p->send_size = static_cast<uint16_t>(send_rounded);
        p->receive_size = static_cast<uint16_t>(receive_rounded);
        made = encode_header(p, program, version, now) &&
               make_socket_if_asked(socket, p->server, kind);
    }
    if (!made) {
        mem_free(p);
        mem_free(client);
        return nullptr;
    }
    p->socket = *socket;
    client->auth = authnone_create();
    return client;
}

} // namespace

rpc_client *clntudp_bufcreate(sockaddr_in *address, uint32_t program, uint32_t version,
                              timeval retry_wait, int16_t *socket, uint16_t send_size,
                              uint16_t receive_size) {
    return create_udp_client(address, nullptr, program, version, retry_wait, socket, send_size,
                             receive_size, own_socket::unconnected);
}

rpc_client *clntudp_connected_create(sockaddr_in *address, uint32_t program, uint32_t version,
                                     timeval retry_wait, int16_t *socket, uint16_t send_size,
                                     uint16_t receive_size) {
    return create_udp_client(address, nullptr, program, version, retry_wait, socket, send_size,
                             receive_size, own_socket::connected);
}

rpc_client *clntudp_endpoint_create(const server_endpoint &server, uint32_t program,
                                    uint32_t version, timeval retry_wait, int16_t *socket,
                                    uint16_t send_size, uint16_t receive_size, own_socket kind) {
    return create_udp_client(nullptr, &server, program, version, retry_wait, socket, send_size,
                             receive_size, kind);
}

} // namespace corvus

using namespace corvus;

extern "C" rpc_client *clntudp_create(sockaddr_in *address, uint32_t program, uint32_t version,
                                      timeval retry_wait, int16_t *socket) {
    return clntudp_bufcreate(address, program, version, retry_wait, socket, DEFAULT_MESSAGE_SIZE,
                             DEFAULT_MESSAGE_SIZE);
}
