// What the server-side files share: the transport table's bounds and lookup, the
// in-process buffer, the sockets of the network transports and the argument helpers.
#ifndef CORVUS_SVC_SVC_INTERNAL_H
#define CORVUS_SVC_SVC_INTERNAL_H

#include <corvus/corvus.h>

#include <cstdint>

namespace corvus {

// Socket numbers 0 to SVC_TABLE_SIZE - 1 can be registered; others never are.
inline constexpr bool registrable_socket(int16_t socket) {
    return socket >= 0 && socket < SVC_TABLE_SIZE;
}

// The transport registered under a socket number, or null (also for numbers that
// cannot be registered).
svc_transport *registered_transport(int16_t socket);

// Services registered with svc_register and not yet withdrawn (for tests and checks).
uint16_t registered_service_count();

// Releases every procedure registered through registerrpc and destroys their shared
// transport, so that the next registerrpc starts as in a new process (for tests; the
// services stay registered with svc_register).
void forget_simple_registrations();

// ---- Registrations made since a moment (a simulated world withdraws its own) ----

// Every record of the registry (a service of svc_register, a procedure of registerrpc,
// the attempt at registerrpc's transport) carries the number of its making; the mark is
// the number of the last one made.
uint64_t registration_mark();
uint64_t number_registration();

// Withdraws the services svc_register recorded after the mark, as svc_unregister does
// but without a word to the port mapper (whose host goes away with the caller's world),
// and the procedures registerrpc recorded after it; destroys registerrpc's transport
// when it was made after the mark, so that the next registerrpc makes one anew.
void withdraw_registrations_since(uint64_t mark);
void withdraw_simple_registrations_since(uint64_t mark);

// The one buffer of the in-process pair: the client's call, the server's reply over it,
// then the client's decoding of that reply, each from position 0.
inline constexpr uint16_t kRawBufferSize = DEFAULT_MESSAGE_SIZE;
extern char raw_buffer[kRawBufferSize];

// Every transport kind keeps an area of this size for the body of its reply verifier.
inline constexpr uint16_t kVerifierBodySize = AUTH_BODY_MAX;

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

// ---- What svc_run asks of the TCP transports ----

// What the main loop waits for on a transport: input (most), room to send queued
// replies (a connection whose caller has not taken them yet), or nothing for now (a
// listener that found no free descriptor).
enum class svc_wait { input, output, none };
svc_wait tcp_wait_for(svc_transport *t, int64_t now_ms);

// Closes the connections whose record is not whole 35 s after its first byte or whose
// queued reply has not moved for 35 s, and those beyond the connection bound (the
// descriptor limit was lowered); returns the milliseconds until the next such limit (or
// the end of a listener's pause) falls due, -1 when none is pending.
int32_t tcp_sweep(int64_t now_ms);

// The descriptors are counted again and connections beyond the bound give way, in the
// order of eviction: what svc_run does when its wait is refused for naming more sockets
// than the descriptor limit allows. True when any connection was closed.
bool tcp_fit_descriptors(int64_t now_ms);

// The next connection counts the process's descriptors afresh (for tests, whose clocks
// all start at the same moment).
void forget_descriptor_count();

// Sends what the connection has queued as far as the socket takes it; a connection that
// fails is destroyed. True when the queue is empty and whole calls wait to be served.
bool tcp_drain(svc_transport *t);

// Sends what every connection has queued as far as its socket takes it: svc_getreq does
// this for a program's own loop, which waits for input only.
void tcp_drain_all();

// The clock the limits are measured on, in milliseconds.
int64_t svc_clock_ms();

// ---- The call a transport received last ----

// What a UDP transport or a TCP connection knows of the call it received last: its xid
// (also for a call it refused), and for a UDP transport the bytes of its datagram and the
// local address it reached (network order; 0 when the host did not say). What a program
// that answers a call later, outside its dispatch routine, must know of it.
struct received_call {
    uint32_t xid;
    uint16_t datagram_length; // UDP only
    uint32_t local_address;   // UDP only
};

// False for a transport of another kind.
bool last_received_call(const svc_transport *t, received_call *call);
bool udp_last_received_call(const svc_transport *t, received_call *call);
bool tcp_last_received_call(const svc_transport *t, received_call *call);

// ---- Arguments of the call being served ----

// get_args of a transport whose stream is still decoding, right after the call header.
rpc_bool decode_args(xdr_stream *stream, xdr_filter filter, void *args);

// free_args: the stream turns to freeing, and the filter releases what get_args made.
rpc_bool free_args_of(xdr_stream *stream, xdr_filter filter, void *args);

} // namespace corvus

#endif
