// The TCP server transports. A listening transport accepts connections and makes a
// connection transport for each; a connection transport carries calls and replies as
// records of the record-marking stream until the connection fails or closes.
#include "lib/platform.h"
#include "rpc/rpc_internal.h"
#include "svc/svc_internal.h"
#include "xdr/xdr_internal.h"
#include "xdr/xdr_rec.h"

#include <cerrno>

namespace corvus {
namespace {

constexpr int16_t kSOCK_STREAM = 1;
constexpr int16_t kIPPROTO_TCP = 6;
constexpr int16_t kBacklog = 2;
constexpr int16_t kAddressLength = 16;
// How long a connection may keep the server waiting for the rest of a call, or for
// room to send a reply.
constexpr int32_t kConnectionWaitMs = 35000;

struct svctcp_listener {
    uint16_t send_size;
    uint16_t receive_size;
};

struct svctcp_connection {
    svc_transport_state state;
    uint32_t last_xid;
    xdr_stream stream;
    char verifier_body[AUTH_BODY_MAX];
};

svctcp_connection *connection_of(svc_transport *t) {
    return static_cast<svctcp_connection *>(t->private1);
}

svctcp_listener *listener_of(svc_transport *t) {
    return static_cast<svctcp_listener *>(t->private1);
}

// ---- Waiting on a connection ----

// Waits up to the connection's limit for the socket to be ready in one direction. Only
// a select that was interrupted is repeated: after a timeout the error number is
// whatever an earlier call left, so it says nothing.
bool wait_ready(int16_t s, bool for_writing) {
    for (;;) {
        int16_t sockets[1] = {s};
        int16_t ready = platform_select(sockets, for_writing ? 0 : 1, for_writing ? 1 : 0, 0,
                                        kConnectionWaitMs);
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

int16_t connection_died(svc_transport *t) {
    connection_of(t)->state = TRANSPORT_DIED;
    return -1;
}

// The record stream's read callback.
int16_t connection_read(void *handle, char *buffer, uint16_t length) {
    auto *t = static_cast<svc_transport *>(handle);
    if (!wait_ready(t->socket, false))
        return connection_died(t);
    int16_t received = platform_recv(t->socket, buffer, length, 0);
    if (received <= 0)
        return connection_died(t);
    return received;
}

// The record stream's write callback. Each send moves what the socket takes at once,
// and the rest waits for room, so that a caller who never reads its replies holds the
// server for one wait at most, not for good. The bytes are those of a plain send.
int16_t connection_write(void *handle, char *buffer, uint16_t length) {
    auto *t = static_cast<svc_transport *>(handle);
    uint16_t sent = 0;
    while (sent < length) {
        int16_t n = platform_send(t->socket, buffer + sent, static_cast<uint16_t>(length - sent),
                                  kMSG_DONTWAIT);
        if (n > 0) {
            sent = static_cast<uint16_t>(sent + n);
            continue;
        }
        if (n < 0 && errno != EWOULDBLOCK && errno != EINTR)
            return connection_died(t);
        if (!wait_ready(t->socket, true))
            return connection_died(t);
    }
    return static_cast<int16_t>(length);
}

// ---- Operations shared by both kinds ----

// A listening transport is the one with a port.
void tcp_destroy(svc_transport *t) {
    xprt_unregister(t);
    platform_soclose(t->socket);
    if (t->port != 0)
        t->port = 0;
    else
        xdr_destroy(&connection_of(t)->stream);
    mem_free(t->private1);
    mem_free(t);
}

svc_transport_state always_idle(svc_transport *) {
    return TRANSPORT_IDLE;
}

// ---- Connection operations ----

rpc_bool connection_receive(svc_transport *t, rpc_msg *msg) {
    svctcp_connection *c = connection_of(t);
    c->stream.direction = XDR_DIR_DECODE;
    xdrrec_skiprecord(&c->stream);
    if (!xdr_callmsg(&c->stream, msg))
        return 0;
    c->last_xid = msg->xid;
    return 1;
}

svc_transport_state connection_status(svc_transport *t) {
    svctcp_connection *c = connection_of(t);
    if (c->state == TRANSPORT_DIED)
        return TRANSPORT_DIED;
    return xdrrec_eof(&c->stream) ? TRANSPORT_IDLE : TRANSPORT_MORE_REQUESTS;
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

// ---- Listening operations ----

// A connection that no transport can serve is closed at once: one that cannot be
// registered would never be waited on, and nothing would ever close it.
rpc_bool listener_receive(svc_transport *t, rpc_msg *) {
    sockaddr_in peer;
    int16_t length;
    int16_t s;
    do {
        length = kAddressLength;
        s = platform_accept(t->socket, &peer, &length);
    } while (s < 0 && errno == EINTR);
    if (s < 0)
        return 0;
    svctcp_listener *l = listener_of(t);
    svc_transport *connection =
        registrable_socket(s) ? svcfd_create(s, l->send_size, l->receive_size) : nullptr;
    if (!connection) {
        platform_soclose(s);
        return 0;
    }
    connection->remote_address = peer;
    connection->address_length = length;
    return 0;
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

// ---- Construction ----

void report_makefd_out_of_memory() {
    print_error("svc_tcp: makefd_xprt: out of memory\n");
}

svc_transport *makefd_xprt(int16_t s, uint16_t send_size, uint16_t receive_size) {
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
    c->state = TRANSPORT_IDLE;
    c->last_xid = 0;
    c->stream = xdr_stream{};
    if (!xdrrec_try_create(&c->stream, send_size, receive_size, t, connection_read,
                           connection_write)) {
        mem_free(c);
        mem_free(t);
        return nullptr;
    }
    t->private1 = c;
    t->verifier.body = c->verifier_body;
    t->ops = &connection_ops;
    t->socket = s;
    xprt_register(t);
    return t;
}

bool start_listening(const server_socket &s, uint16_t *port) {
    if (local_port(s.number, port) && platform_listen(s.number, kBacklog) == 0)
        return true;
    platform_perror("svctcp_ - cannot getsockname or listen");
    close_if_made_here(s);
    return false;
}

svc_transport *make_listener(const server_socket &s, uint16_t port, uint16_t send_size,
                             uint16_t receive_size) {
    auto *l = static_cast<svctcp_listener *>(mem_alloc(sizeof(svctcp_listener)));
    auto *t = l ? static_cast<svc_transport *>(mem_alloc(sizeof(svc_transport))) : nullptr;
    if (!t) {
        mem_free(l);
        print_error("svctcp_create: out of memory\n");
        close_if_made_here(s);
        return nullptr;
    }
    *l = {send_size, receive_size};
    *t = svc_transport{};
    t->private1 = l;
    t->verifier = null_verifier;
    t->ops = &listener_ops;
    t->port = port;
    t->socket = s.number;
    return t;
}

} // namespace
} // namespace corvus

using namespace corvus;

svc_transport *svctcp_create(int16_t socket, uint16_t send_size, uint16_t receive_size) {
    server_socket s;
    if (!open_server_socket(socket, kSOCK_STREAM, kIPPROTO_TCP,
                            "svctcp_ - udp socket creation problem", &s))
        return nullptr;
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
    return makefd_xprt(socket, send_size, receive_size);
}
