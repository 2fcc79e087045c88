// What the server-side files share internally.
#ifndef CORVUS_SVC_SVC_INTERNAL_H
#define CORVUS_SVC_SVC_INTERNAL_H

#include <corvus/corvus.h>

#include <cstdint>

namespace corvus {

// ---- Sockets of the UDP and TCP transports ----

// A socket a transport constructor serves on, and whether the constructor made it (so
// that a failure closes only what it opened itself).
struct server_socket {
    int16_t number;
    bool made_here;
};

// Takes the caller's socket, or makes one of the type and protocol when ANY_SOCKET is
// asked for; a failed creation is reported through _perror with the text, and the
// result is false.
bool open_server_socket(int16_t requested, int16_t type, int16_t protocol,
                        const char *creation_failure, server_socket *out);

// Binds the socket to any address and port 0. The result is not looked at: a socket
// that was already bound keeps its address.
void bind_to_any_port(int16_t s);

// The socket's local port in host order; false when getsockname fails.
bool local_port(int16_t s, uint16_t *port);

// Closes the socket when the constructor made it.
void close_if_made_here(const server_socket &s);

// ---- Arguments of the call being served ----

// get_args of a transport whose stream is still decoding, right after the call header.
rpc_bool decode_args(xdr_stream *stream, xdr_filter filter, void *args);

// free_args: the stream turns to freeing, and the filter releases what get_args made.
rpc_bool free_args_of(xdr_stream *stream, xdr_filter filter, void *args);

} // namespace corvus

#endif
