/*
 * The I/O hook of the TCP server transport, for libcorvus-tls alone: not a part of the
 * interface of <corvus/corvus.h>, not installed, and exported in the version node
 * CORVUS_TLS_HOOK_1 so that nothing else binds to it by chance.
 *
 * Each connection transport reads and writes through an I/O table. Every connection
 * starts with the socket's: a receive and a send on the socket that never wait, with
 * exactly the calls the transport made before it had a table. A layer (TLS) is set on a
 * listener; for each connection the listener accepts, the layer may push its own table
 * over the socket's and do its own I/O through the socket's. The table also screens
 * each call the connection decodes, before it is dispatched, so that the layer can
 * answer or refuse it; and it can say that it is opening (a handshake under way), which
 * the transport times and ranks as an incomplete record. Listeners without a layer never
 * change table, so their connections' calls, waits and bytes are those of the socket.
 *
 * C11, so that the test of a plain C program linked to every export can include it.
 */
#ifndef CORVUS_SVC_SVC_TCP_IO_H
#define CORVUS_SVC_SVC_TCP_IO_H

#include <corvus/corvus.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the screen makes of a decoded call. */
typedef int16_t corvus_svc_verdict;
enum {
    /* The call goes to the dispatcher as any other. */
    CORVUS_SVC_PASS = 0,
    /* The transport answers MSG_ACCEPTED, SUCCESS, with the verifier the screen filled
     * and no results, then, once that answer has left whole, calls io->answered; the
     * call reaches no service. Until then nothing more is read or served; a connection
     * that holds any byte past the call's record by then is closed instead (those bytes
     * came before the answer could be read). */
    CORVUS_SVC_ANSWER = 1,
    /* The transport answers MSG_DENIED, AUTH_ERROR with the reason the screen gave; the
     * call reaches no service (the refusal observer hears of it, as SVC_REFUSED_AUTH). */
    CORVUS_SVC_DENY = 2
};

typedef struct corvus_svc_tcp_io {
    /* Up to length bytes, without waiting: a count above 0; 0 when the peer has closed
     * the connection; -1 with errno EWOULDBLOCK (or EAGAIN, EINTR) when there is nothing
     * now; -1 with another errno on failure (the connection closes). */
    int16_t (*receive)(void *context, char *buffer, uint16_t length);
    /* Takes what it can of the bytes without waiting: a count; -1 with errno EWOULDBLOCK
     * (or EAGAIN, EINTR) when nothing could be taken now (the transport keeps the bytes
     * and offers the same ones, perhaps with more after them, when the socket has room);
     * -1 with another errno on failure. */
    int16_t (*send)(void *context, const char *buffer, uint16_t length);
    /* Null, or whether receive has bytes to give that the socket's readiness does not
     * show (kept inside the layer): the transport then reads on without a wait. */
    rpc_bool (*holds_input)(void *context);
    /* Null, or whether the layer is opening (a handshake under way): the connection is
     * then timed (the limit of the time a record may take, from the moment it began)
     * and ranked for eviction as one holding an incomplete record. */
    rpc_bool (*opening)(void *context);
    /* Null, or whether the layer has bytes of its own to send: the transport then waits
     * for room on the socket and calls flush. */
    rpc_bool (*wants_output)(void *context);
    /* Null, or sends the layer's own bytes as far as the socket takes them: 0, or -1
     * with errno on failure (the connection closes). */
    int16_t (*flush)(void *context);
    /* Null, or looks at a call the connection decoded before it is dispatched: a
     * verdict; for CORVUS_SVC_ANSWER it fills *verifier (whose body area is the
     * transport's, AUTH_BODY_MAX bytes), for CORVUS_SVC_DENY it sets *why. */
    corvus_svc_verdict (*screen)(void *context, const rpc_msg *call, opaque_auth *verifier,
                                 auth_stat *why);
    /* Null, or called once the answer of a CORVUS_SVC_ANSWER verdict has left whole and
     * no byte past the call came with it. */
    void (*answered)(void *context);
    /* Null, or called as the connection is destroyed, before its socket is closed: the
     * layer releases what it holds (and may say goodbye without waiting). */
    void (*release)(void *context);
} corvus_svc_tcp_io;

/* The socket's I/O of a connection, for a layer pushed over it. */
typedef struct corvus_svc_tcp_below {
    const corvus_svc_tcp_io *io;
    void *context;
} corvus_svc_tcp_below;

/* What a listener's layer is told. */
typedef struct corvus_svc_tcp_layer {
    /* A connection the listener has just accepted and registered: the layer may push
     * its table on it. */
    void (*accepted)(void *context, svc_transport *connection);
    /* Null, or called as the listener is destroyed, or its layer replaced. */
    void (*release)(void *context);
} corvus_svc_tcp_layer;

/* Sets the layer of a TCP listener (its context with it), for the connections it
 * accepts from then on; null takes it away. The layer before, if any, is released. 0
 * (nothing changed) when listener is no TCP listener. */
CORVUS_API rpc_bool corvus_svctcp_set_layer(svc_transport *listener,
                                            const corvus_svc_tcp_layer *layer, void *context);
/* Puts the table, with its context, over the socket's on a TCP connection transport
 * that has none yet, and fills below with the socket's. 0 (nothing changed) for any
 * other transport. From then on the connection's destroy calls io->release. */
CORVUS_API rpc_bool corvus_svctcp_push_io(svc_transport *connection, const corvus_svc_tcp_io *io,
                                          void *context, corvus_svc_tcp_below *below);
/* The context pushed with the table io on a TCP connection transport; null when the
 * transport is no TCP connection, or its table is not io. */
CORVUS_API void *corvus_svctcp_io_context(const svc_transport *connection,
                                          const corvus_svc_tcp_io *io);

#ifdef __cplusplus
}
#endif

#endif
