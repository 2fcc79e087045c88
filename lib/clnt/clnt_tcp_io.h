/*
 * The I/O hook of the TCP client, for libcorvus-tls alone: not a part of the interface
 * of <corvus/corvus.h>, not installed, and exported in a version node of its own
 * (CORVUS_TLS_HOOK_1) so that nothing else binds to it by chance.
 *
 * A TCP client's record stream reads and writes through an I/O table. Every client
 * starts with the socket's: receive and send on the connected socket, and a wait for it
 * by select on the platform clock. A layer (TLS) pushes its own table over it before the
 * client's first call and does its own I/O through the socket's. Plain clients never
 * change table, so their calls, waits and bytes are those of the socket.
 *
 * C11, so that the test of a plain C program linked to every export can include it.
 */
#ifndef CORVUS_CLNT_CLNT_TCP_IO_H
#define CORVUS_CLNT_CLNT_TCP_IO_H

#include <corvus/corvus.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct corvus_tcp_io {
    /* Up to length bytes, once wait has said they may be had: a count above 0; 0 when
     * the peer has closed the connection; -1 with errno. */
    int16_t (*receive)(void *context, char *buffer, uint16_t length);
    /* Takes what it can of the bytes without waiting: a count; 0, or -1 with errno
     * EWOULDBLOCK or EINTR, when nothing could be taken now (the caller waits for room and
     * offers the same bytes again); -1 with another errno on failure. */
    int16_t (*send)(void *context, const char *buffer, uint16_t length);
    /* Waits until receive (for_sending 0) or send (1) can make progress, or until the
     * deadline (a time of day in microseconds on the clock of corvus_clock_us): 1 ready,
     * 0 the deadline came first, -1 with errno (EINTR: the caller waits again). */
    int16_t (*wait)(void *context, int16_t for_sending, int64_t deadline_us);
    /* Null, or after a failed receive, send or wait: AUTH_OK, or the reason the layer's
     * peer refused it, which the call then reports as RPC_AUTH_ERROR with that reason
     * instead of RPC_CANT_RECV or RPC_CANT_SEND. */
    auth_stat (*refusal)(void *context);
    /* Null, or called as the client is destroyed, before the connection is left to its
     * owner: the layer releases what it holds. */
    void (*release)(void *context);
} corvus_tcp_io;

/* What a layer needs of a TCP client: the socket's I/O and its context, and what the
 * client was made for. */
typedef struct corvus_tcp_link {
    const corvus_tcp_io *io;
    void *context;
    /* The server, as the client was made for it: the family (AF_INET or AF_INET6), and
     * the address of that family. */
    int16_t family;
    struct sockaddr_in address;
    struct sockaddr_in6 address6;
    uint32_t program;
    uint32_t version;
} corvus_tcp_link;

/* Fills link for a TCP client that has carried no call and has no layer yet; 0 (link
 * untouched) for any other client. */
CORVUS_API rpc_bool corvus_clnttcp_link(rpc_client *client, corvus_tcp_link *link);
/* Puts the table, with its context, under the client's record stream, over the
 * socket's; on the same conditions as corvus_clnttcp_link (0 otherwise, nothing
 * changed). From then on the client's destroy calls io->release. */
CORVUS_API rpc_bool corvus_clnttcp_push_io(rpc_client *client, const corvus_tcp_io *io,
                                           void *context);
/* Sets what the client's get_error reports (for a layer's start that failed). Nothing
 * for a client that is not a TCP client. */
CORVUS_API void corvus_clnttcp_set_error(rpc_client *client, const rpc_error *error);
/* The time of day in microseconds on the library's clock, the one of every deadline. */
CORVUS_API int64_t corvus_clock_us(void);

#ifdef __cplusplus
}
#endif

#endif
