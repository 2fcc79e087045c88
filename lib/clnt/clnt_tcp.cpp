// The TCP client: every call is one record of a record-marking stream over a connected
// stream socket, and reply records are read from the same connection until one carries
// the call's xid. A call without a result filter and with a zero timeout is only
// buffered, so that such calls leave together with the next call that is flushed.
#include "lib/clnt/clnt_tcp.h"

#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"
#include "lib/rpc/rpc_internal.h"
#include "lib/xdr/xdr_internal.h"
#include "lib/xdr/xdr_rec.h"

#include <cerrno>
#include <new>

namespace corvus {
namespace {

clnttcp_private *private_of(rpc_client *client) {
    return static_cast<clnttcp_private *>(client->private_data);
}

// ---- The socket's I/O --------------------------------------------------------------
// What every client starts with and plain clients keep: the calls the record stream's
// callbacks have always made on the socket.

int16_t socket_receive(void *context, char *buffer, uint16_t length) {
    return platform_recv(static_cast<clnttcp_private *>(context)->socket, buffer, length, 0);
}

int16_t socket_send(void *context, const char *buffer, uint16_t length) {
    return platform_send(static_cast<clnttcp_private *>(context)->socket, buffer, length,
                         kMSG_DONTWAIT);
}

int16_t socket_wait(void *context, int16_t for_sending, int64_t deadline_us) {
    int16_t sockets[1] = {static_cast<clnttcp_private *>(context)->socket};
    return platform_select(sockets, for_sending ? 0 : 1, for_sending ? 1 : 0, 0,
                           milliseconds_until(deadline_us));
}

const corvus_tcp_io socket_io = {socket_receive, socket_send, socket_wait, nullptr, nullptr};

// ---- Callbacks ---------------------------------------------------------------------

// A layer under the stream whose peer refused it (a TLS handshake the server turned
// down) makes the failure an authentication error with the layer's reason.
bool refused_by_layer(clnttcp_private *ct) {
    if (!ct->io->refusal)
        return false;
    auth_stat why = ct->io->refusal(ct->io_context);
    if (why == AUTH_OK)
        return false;
    ct->error.status = RPC_AUTH_ERROR;
    ct->error.why = why;
    return true;
}

int16_t fail_receive(clnttcp_private *ct, int error) {
    if (refused_by_layer(ct))
        return -1;
    ct->error.status = RPC_CANT_RECV;
    ct->error.errno_value = static_cast<int16_t>(error);
    return -1;
}

int16_t refuse_send(clnttcp_private *ct) {
    if (refused_by_layer(ct))
        return -1;
    ct->error.status = RPC_CANT_SEND;
    ct->error.errno_value = ct->send_errno;
    return -1;
}

int16_t fail_send(clnttcp_private *ct, int error) {
    ct->sending_broken = true;
    ct->send_errno = static_cast<int16_t>(error);
    return refuse_send(ct);
}

// 0 once the socket has room for bytes, otherwise the errno the wait ended with
// (ETIMEDOUT when the call's deadline came first).
int wait_until_writable(clnttcp_private *ct) {
    for (;;) {
        int16_t ready = ct->io->wait(ct->io_context, 1, ct->deadline_us);
        if (ready > 0)
            return 0;
        if (ready == 0)
            return ETIMEDOUT;
        if (errno != EINTR)
            return errno;
    }
}

bool nothing_sent_for_want_of_room(int16_t sent) {
    return sent == 0 || errno == EWOULDBLOCK || errno == EINTR;
}

bool deadline_passed(const clnttcp_private *ct) {
    return time_of_day_us() >= ct->deadline_us;
}

} // namespace

// Waits for what is left until the call's deadline; once it has passed, only bytes that
// are already there are taken.
int16_t clnttcp_read(void *handle, char *buffer, uint16_t length) {
    auto *ct = static_cast<clnttcp_private *>(handle);
    if (length == 0)
        return 0;
    for (;;) {
        int16_t ready = ct->io->wait(ct->io_context, 0, ct->deadline_us);
        if (ready > 0)
            break;
        if (ready == 0) {
            ct->error.status = RPC_TIMED_OUT;
            return -1;
        }
        if (errno != EINTR)
            return fail_receive(ct, errno);
    }
    int16_t got = ct->io->receive(ct->io_context, buffer, length);
    if (got < 0)
        return fail_receive(ct, errno);
    if (got == 0)
        return fail_receive(ct, ECONNRESET); // the server closed the connection
    return got;
}

// Sends at once and never blocks; only when the socket does not take everything does it
// wait for room, until the call's deadline, so a server that stops reading holds the
// call no longer than its timeout.
int16_t clnttcp_write(void *handle, char *buffer, uint16_t length) {
    auto *ct = static_cast<clnttcp_private *>(handle);
    if (ct->sending_broken)
        return refuse_send(ct);
    uint16_t left = length;
    for (;;) {
        int16_t sent = ct->io->send(ct->io_context, buffer, left);
        if (sent > 0) {
            buffer += sent;
            left = static_cast<uint16_t>(left - sent);
            if (left == 0)
                return static_cast<int16_t>(length);
        } else if (!nothing_sent_for_want_of_room(sent)) {
            return fail_send(ct, errno);
        }
        if (int error = wait_until_writable(ct))
            return fail_send(ct, error);
    }
}

namespace {

// ---- Call --------------------------------------------------------------------------

// Bytes 0-3 of the header, taken as one little-endian number, go down by one: byte 0
// first, each byte borrowing from the next when it wraps.
void step_xid_back(char *header) {
    for (int i = 0; i < 4; ++i) {
        auto byte = static_cast<unsigned char>(header[i]);
        header[i] = static_cast<char>(byte - 1);
        if (byte != 0)
            return;
    }
}

// The xid the reply has to carry: the header's first four bytes in network byte order.
uint32_t expected_xid(const clnttcp_private *ct) {
    return load_unit(ct->header);
}

bool encode_call(rpc_client *client, clnttcp_private *ct, uint32_t procedure,
                 xdr_filter encode_args, void *args) {
    xdr_stream *s = &ct->stream;
    auto procedure_unit = static_cast<int32_t>(procedure);
    return xdr_put_bytes(s, ct->header, ct->header_length) && xdr_put_long(s, &procedure_unit) &&
           client->auth->ops->marshal(client->auth, s) && run_filter2(encode_args, s, args);
}

// A new xid, the call encoded and its record ended: sent, or kept for a later flush.
rpc_status send_call(rpc_client *client, clnttcp_private *ct, uint32_t procedure,
                     xdr_filter encode_args, void *args, bool send_now) {
    if (ct->sending_broken) {
        refuse_send(ct);
        return ct->error.status;
    }
    ct->stream.direction = XDR_DIR_ENCODE;
    ct->error.status = RPC_SUCCESS;
    step_xid_back(ct->header);
    if (!encode_call(client, ct, procedure, encode_args, args)) {
        // What was encoded still goes out as a record, so the server sees where it ends.
        if (ct->error.status == RPC_SUCCESS)
            ct->error.status = RPC_CANT_ENCODE_ARGS;
        xdrrec_endofrecord(&ct->stream, 1);
        return ct->error.status;
    }
    // A failed write-out has said why (a layer's refusal is an authentication error).
    if (!xdrrec_endofrecord(&ct->stream, send_now) && ct->error.status == RPC_SUCCESS)
        ct->error.status = RPC_CANT_SEND;
    return ct->error.status;
}

// Reads records until one decodes as the reply with the call's xid. Replies to earlier
// calls and records that do not decode are passed over, their verifiers released, as
// long as the call's deadline has not passed: no stream of them holds the call longer.
// False when reading failed; the status says why.
bool read_matching_reply(clnttcp_private *ct, rpc_msg *reply) {
    xdr_stream *s = &ct->stream;
    s->direction = XDR_DIR_DECODE;
    for (;;) {
        prepare_reply(reply, as_filter(&xdr_void), nullptr);
        if (!xdrrec_skiprecord(s))
            return false;
        bool decoded = xdr_replymsg(s, reply);
        if (decoded && reply->xid == expected_xid(ct))
            return true;
        release_reply_verifier(s, reply);
        if (!decoded && ct->error.status != RPC_SUCCESS)
            return false;
        if (deadline_passed(ct)) {
            ct->error.status = RPC_TIMED_OUT;
            return false;
        }
    }
}

// A reply that says SUCCESS: the verifier is checked, then the results are decoded
// straight from the record into the caller's object.
void take_results(rpc_client *client, clnttcp_private *ct, rpc_msg *reply,
                  xdr_filter decode_results, void *results) {
    if (!client->auth->ops->validate(client->auth, &reply->rbody.areply.verf)) {
        ct->error.status = RPC_AUTH_ERROR;
        ct->error.why = AUTH_INVALID_RESPONSE;
    } else if (decode_results == nullptr || !run_filter2(decode_results, &ct->stream, results)) {
        // A call that expects a reply and gave no filter for its results cannot take them.
        if (ct->error.status == RPC_SUCCESS)
            ct->error.status = RPC_CANT_DECODE_RESULTS;
    }
    release_reply_verifier(&ct->stream, reply);
}

// A batched call has a zero timeout, yet it writes out the send area when the area
// fills. It may wait this long for room, so that a server that is only slow to read does
// not break batching, while one that stops reading still cannot hold the client forever.
constexpr int64_t kBatchedSendWaitUs = 25'000'000;

bool sends_at_once(xdr_filter decode_results, const timeval &timeout) {
    return decode_results != nullptr || timeout.tv_sec != 0 || timeout.tv_usec != 0;
}

// The timeout, seconds and microseconds, as the span the call's waits may take; every
// wait asks select for what is left of it, rounded up to the millisecond.
int64_t timeout_us(const timeval &timeout) {
    return int64_t{static_cast<int32_t>(timeout.tv_sec)} * 1'000'000 +
           static_cast<int32_t>(timeout.tv_usec);
}

rpc_status tcp_call(rpc_client *client, uint32_t procedure, xdr_filter encode_args, void *args,
                    xdr_filter decode_results, void *results, timeval timeout) {
    clnttcp_private *ct = private_of(client);
    ct->called = true;
    ct->wait = timeout;
    const bool send_now = sends_at_once(decode_results, timeout);
    ct->deadline_us = time_of_day_us() + (send_now ? timeout_us(timeout) : kBatchedSendWaitUs);
    for (;;) {
        if (send_call(client, ct, procedure, encode_args, args, send_now) != RPC_SUCCESS ||
            !send_now)
            return ct->error.status;
        rpc_msg reply;
        if (!read_matching_reply(ct, &reply))
            return ct->error.status;
        _seterr_reply(&reply, &ct->error);
        if (ct->error.status == RPC_SUCCESS) {
            take_results(client, ct, &reply, decode_results, results);
            return ct->error.status;
        }
        release_reply_verifier(&ct->stream, &reply);
        if (!client->auth->ops->refresh(client->auth))
            return ct->error.status;
    }
}

void tcp_abort(rpc_client *) {}

void tcp_get_error(rpc_client *client, rpc_error *error) {
    *error = private_of(client)->error;
}

rpc_bool tcp_free_results(rpc_client *client, xdr_filter filter, void *results) {
    xdr_stream *s = &private_of(client)->stream;
    s->direction = XDR_DIR_FREE;
    return run_filter2(filter, s, results);
}

// The connection stays open: the socket is the caller's. A layer over it goes first.
void tcp_destroy(rpc_client *client) {
    clnttcp_private *ct = private_of(client);
    if (ct->io->release)
        ct->io->release(ct->io_context);
    xdr_destroy(&ct->stream);
    mem_free(ct);
    mem_free(client);
}

const rpc_client_ops tcp_ops = {
    tcp_call, tcp_abort, tcp_get_error, tcp_free_results, tcp_destroy,
};

// ---- Creation ----------------------------------------------------------------------

// Releases what creation had allocated and closes the socket the caller's variable holds,
// whether the client made it or the caller passed it in. The variable then says
// ANY_SOCKET, so that no one closes the number again: by then it may be another
// thread's descriptor.
rpc_client *fail_creation(rpc_client *client, clnttcp_private *ct, int16_t *socket) {
    mem_free(ct);
    mem_free(client);
    if (*socket >= 0)
        platform_soclose(*socket);
    *socket = ANY_SOCKET;
    return nullptr;
}

rpc_client *out_of_memory(rpc_client *client, int16_t *socket) {
    set_create_error_from_errno();
    report_out_of_memory("clnttcp_create");
    return fail_creation(client, nullptr, socket);
}

// A failed port lookup comes before any socket is this client's business: nothing is
// closed and the caller's variable keeps what it holds.
rpc_client *fail_lookup(rpc_client *client, clnttcp_private *ct) {
    mem_free(ct);
    mem_free(client);
    return nullptr;
}

// A connect whose end is left to the system, as a user's clnttcp_create has it.
constexpr int64_t kSystemConnectLimit = -1;

// 0 once the connect in progress on the socket has ended, with its outcome in *error;
// otherwise the errno the wait ended with (ETIMEDOUT when the deadline came first).
int wait_for_connect(int16_t socket, int64_t deadline_us, int16_t *error) {
    for (;;) {
        int16_t sockets[1] = {socket};
        int16_t ready = platform_select(sockets, 0, 1, 0, milliseconds_until(deadline_us));
        if (ready > 0) {
            int16_t length = sizeof *error;
            if (platform_getsockopt(socket, kSOL_SOCKET, kSO_ERROR, error, &length) < 0)
                return errno;
            return 0;
        }
        if (ready == 0)
            return ETIMEDOUT;
        if (errno != EINTR)
            return errno;
    }
}

// Connects without the system's own time limit, which is the kernel's count of
// connection requests sent again (minutes): the connect is made non-blocking, its end is
// waited for until the deadline, and its outcome read from the socket's pending error.
// The socket is blocking again afterwards, as the client expects. False with errno when
// no connection was made.
bool connect_by(int16_t socket, const server_endpoint &server, int64_t deadline_us) {
    int16_t on = 1;
    if (platform_ioctl(socket, kFIONBIO, &on, sizeof on) < 0)
        return false;
    int error = 0;
    if (endpoint_connect(socket, server) < 0) {
        error = errno;
        if (error == EINPROGRESS) {
            int16_t outcome = 0;
            error = wait_for_connect(socket, deadline_us, &outcome);
            if (error == 0)
                error = outcome;
        }
    }
    // Should the socket stay non-blocking, the client still works: it selects before
    // every receive and sends without waiting in any case.
    int16_t off = 0;
    platform_ioctl(socket, kFIONBIO, &off, sizeof off);
    errno = error;
    return error == 0;
}

bool connect_new_socket(const server_endpoint &server, int16_t *socket, int64_t deadline_us) {
    *socket = endpoint_socket(server, SOCK_STREAM, IPPROTO_TCP);
    bool connected = *socket >= 0 && (deadline_us == kSystemConnectLimit
                                          ? endpoint_connect(*socket, server) == 0
                                          : connect_by(*socket, server, deadline_us));
    if (!connected) {
        set_create_error_from_errno();
        return false;
    }
    return true;
}

// The call header is encoded once, into header, through a memory stream made where the
// record stream will be.
bool encode_header(clnttcp_private *ct, uint32_t program, uint32_t version) {
    timeval now{};
    platform_gettimeofday(&now);
    rpc_msg call{};
    call.xid = initial_xid(now);
    call.cbody.prog = program;
    call.cbody.vers = version;
    xdrmem_create(&ct->stream, ct->header, kTcpHeaderArea, XDR_DIR_ENCODE);
    if (!xdr_callhdr(&ct->stream, &call))
        return false;
    ct->header_length = xdr_get_position(&ct->stream);
    xdr_destroy(&ct->stream);
    return true;
}

// The server is the caller's IPv4 record (whose port 0 is looked up and stored back into
// it), or, without one, the endpoint given.
rpc_client *create_tcp_client(sockaddr_in *ipv4_record, const server_endpoint *given,
                              uint32_t program, uint32_t version, int16_t *socket,
                              uint16_t send_size, uint16_t receive_size,
                              int64_t connect_deadline_us) {
    auto *client = static_cast<rpc_client *>(mem_alloc(sizeof(rpc_client)));
    if (!client)
        return out_of_memory(nullptr, socket);
    void *block = mem_alloc(sizeof(clnttcp_private));
    if (!block)
        return out_of_memory(client, socket);
    auto *ct = new (block) clnttcp_private{};
    if (ipv4_record && ipv4_record->sin_port == 0 &&
        !look_up_port(ipv4_record, program, version, IPPROTO_TCP))
        return fail_lookup(client, ct);
    const server_endpoint server = ipv4_record ? ipv4_endpoint(*ipv4_record) : *given;
    if (*socket < 0 && !connect_new_socket(server, socket, connect_deadline_us))
        return fail_creation(client, ct, socket);
    ct->socket = *socket;
    ct->io = &socket_io;
    ct->io_context = ct;
    ct->server = server;
    ct->program = program;
    ct->version = version;
    if (!encode_header(ct, program, version))
        return fail_creation(client, ct, socket);
    if (!xdrrec_try_create(&ct->stream, send_size, receive_size, ct, clnttcp_read, clnttcp_write)) {
        // The stream has printed why; a client without one could not carry a call.
        set_create_error(ENOMEM);
        return fail_creation(client, ct, socket);
    }
    client->ops = &tcp_ops;
    client->private_data = ct;
    client->auth = authnone_create();
    return client;
}

// A TCP client that a layer may still go under.
clnttcp_private *layerable(rpc_client *client) {
    if (!client || client->ops != &tcp_ops)
        return nullptr;
    clnttcp_private *ct = private_of(client);
    return ct->called || ct->io != &socket_io ? nullptr : ct;
}

} // namespace

rpc_client *clnttcp_bounded_create(sockaddr_in *address, uint32_t program, uint32_t version,
                                   int16_t *socket, uint16_t send_size, uint16_t receive_size,
                                   int64_t connect_deadline_us) {
    return create_tcp_client(address, nullptr, program, version, socket, send_size, receive_size,
                             connect_deadline_us);
}

rpc_client *clnttcp_endpoint_create(const server_endpoint &server, uint32_t program,
                                    uint32_t version, int16_t *socket, uint16_t send_size,
                                    uint16_t receive_size, int64_t connect_deadline_us) {
    return create_tcp_client(nullptr, &server, program, version, socket, send_size, receive_size,
                             connect_deadline_us);
}

} // namespace corvus

using namespace corvus;

extern "C" rpc_client *clnttcp_create(sockaddr_in *address, uint32_t program, uint32_t version,
                                      int16_t *socket, uint16_t send_size, uint16_t receive_size) {
    return create_tcp_client(address, nullptr, program, version, socket, send_size, receive_size,
                             kSystemConnectLimit);
}

// ---- The I/O hook (clnt_tcp_io.h) ------------------------------------------------------

extern "C" rpc_bool corvus_clnttcp_link(rpc_client *client, corvus_tcp_link *link) {
    clnttcp_private *ct = layerable(client);
    if (!ct)
        return 0;
    link->io = ct->io;
    link->context = ct->io_context;
    link->family = ct->server.family;
    if (ct->server.family == AF_INET6)
        link->address6 = ct->server.in6;
    else
        link->address = ct->server.in;
    link->program = ct->program;
    link->version = ct->version;
    return 1;
}

extern "C" rpc_bool corvus_clnttcp_push_io(rpc_client *client, const corvus_tcp_io *io,
                                           void *context) {
    clnttcp_private *ct = layerable(client);
    if (!ct || !io)
        return 0;
    ct->io = io;
    ct->io_context = context;
    return 1;
}

extern "C" void corvus_clnttcp_set_error(rpc_client *client, const rpc_error *error) {
    if (client && client->ops == &tcp_ops)
        private_of(client)->error = *error;
}

extern "C" int64_t corvus_clock_us(void) {
    return time_of_day_us();
}
