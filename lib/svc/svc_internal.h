// What the server-side files share: the transport table's bounds and lookup, the
// in-process buffer, the sockets of the network transports and the argument helpers.
#ifndef CORVUS_SVC_SVC_INTERNAL_H
#define CORVUS_SVC_SVC_INTERNAL_H

#include <corvus/corvus.h>
#include <corvus/svc_control.h>

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

namespace corvus {

// A socket address of either family, as the transports keep them (any.sa_family
// AF_UNSPEC: none).
union net_address {
    sockaddr any;
    sockaddr_in in;
    sockaddr_in6 in6;
};

// The length of a socket address of the family (IPv4 16, IPv6 28), 0 for another.
inline constexpr int16_t address_length_of(int family) {
    return family == AF_INET    ? static_cast<int16_t>(sizeof(sockaddr_in))
           : family == AF_INET6 ? static_cast<int16_t>(sizeof(sockaddr_in6))
                                : 0;
}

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

// The socket's local port in host order; false when getsockname fails. The socket is of
// the family given (IPv4 asks the IPv4 operation, as the transports always have).
bool local_port(int16_t s, uint16_t *port, int16_t family = AF_INET);

// The steps of a transport on an address of either family (svc_netid_create): a socket of
// the address's family, for IPv6 kept to IPv6 alone (so that an IPv4 transport can take
// the same port beside it), bound to the address. -1 with errno when one fails (the
// socket closed again); a socket that could never be registered fails with EMFILE.
int16_t open_bound_socket(const sockaddr *address, int16_t length, int16_t type, int16_t protocol);

// Transports of the library on an address of either family, for svc_netid_create: as
// svcudp_bufcreate and svctcp_create make them on IPv4, served the same way. Null with
// errno when the socket cannot be made, bound or listened on, or memory runs out.
svc_transport *udp_transport_on(const sockaddr *address, int16_t length, uint16_t send_size,
                                uint16_t receive_size);
svc_transport *tcp_listener_on(const sockaddr *address, int16_t length, uint16_t send_size,
                               uint16_t receive_size);

// The family of a UDP transport of the library, or of a TCP one (a listener or a
// connection); 0 for a transport of another kind.
int16_t udp_family(const svc_transport *t);
int16_t tcp_family(const svc_transport *t);
// Whether a TCP transport of the library is a listener.
bool is_tcp_listener(const svc_transport *t);

// The remote and local addresses of the call being served (local AF_UNSPEC when not
// known); false for a transport of another kind, and for a listener.
bool udp_call_addresses(svc_transport *t, net_address *remote, net_address *local);
bool tcp_call_addresses(svc_transport *t, net_address *remote, net_address *local);

// Closes the socket when the constructor made it.
void close_if_made_here(const server_socket &s);

// ---- What svc_run asks of the TCP transports ----

// The descriptors are counted again and connections beyond the bound give way, in the
// order of eviction: what svc_run does when its wait is refused for naming more sockets
// than the descriptor limit allows. True when any connection was closed.
bool tcp_fit_descriptors(int64_t now_ms);

// The next connection counts the process's descriptors afresh (for tests, whose clocks
// all start at the same moment).
void forget_descriptor_count();

// Whether a connection transport holds replies back for its caller (a record written to
// its socket now would land inside them).
bool tcp_replies_queued(svc_transport *t);

// Sends what the connection has queued as far as the socket takes it; a connection that
// fails, or whose caller is done and has nothing left to wait for, is destroyed. True
// when the queue is empty and whole calls wait to be served.
bool tcp_drain(svc_transport *t);

// The clock the limits are measured on, in milliseconds.
int64_t svc_clock_ms();

// ---- Server control (svc_control.cpp) ----

// The limits of a fresh process.
inline constexpr svc_limits kDefaultLimits = {
    65536 + 4096, // record_max: 64 KiB of arguments and 4 KiB for the call header
    35000,        // record_time_ms
    35000,        // queue_stall_ms
    0,            // idle_ms: none
    3000,         // grace_ms
    100,          // accept_pause_ms
    65532,        // queue_max
    0,            // connections_max: from the descriptor limit only
    0,            // per_source_max: none
    SVC_ROOM_BUSIEST_SOURCE,
};

// What transports made from now on start with.
const svc_limits &process_limits();
bool limits_valid(const svc_limits &limits);

// Tells the connections' observer, or the refused calls' one, if there is one.
void tell_observer(svc_transport *connection, int16_t event);
void tell_refusal(svc_transport *transport, const svc_refusal &refusal);

// svc_stop's request, taken (cleared) or looked at; the channel's end svc_run waits on,
// -1 before svc_stop_init.
bool take_stop_request();
bool stop_requested();
int16_t wake_up_channel();

// Puts the limits, the stop request and its channel, the watched sockets and the
// observers back as in a fresh process, closing the channel (for tests).
void reset_server_control();

// A call whose answer was taken out of its dispatch routine: what its transport needs to
// answer it later. The verifier's body is the record's own copy.
struct deferred_call {
    svc_transport *transport;
    uint32_t xid;
    net_address to; // UDP: the caller, and the local address its call reached
    int16_t to_length;
    net_address reply_from; // AF_UNSPEC: the host chooses
    opaque_auth verifier;
    char verifier_body[AUTH_BODY_MAX];
};

// Forgets the deferred calls of a transport being destroyed: their handles fail.
void forget_deferred_of(const svc_transport *transport);
uint16_t deferred_calls_waiting();

// What each kind of network transport does for the server control; false (and nothing
// done) for a transport of another kind.
bool is_udp_transport(const svc_transport *t);
bool udp_call_info(svc_transport *t, svc_call_info *info);
bool udp_defer(svc_transport *t, deferred_call *call);
rpc_bool udp_send_deferred(const deferred_call &call, rpc_msg *reply);
bool tcp_call_info(svc_transport *t, svc_call_info *info);
bool tcp_defer(svc_transport *t, deferred_call *call);
rpc_bool tcp_send_deferred(const deferred_call &call, rpc_msg *reply);
void tcp_deferred_ended(svc_transport *t); // forgotten: the connection waits for one less
bool tcp_get_limits(const svc_transport *t, svc_limits *limits);
bool tcp_set_limits(svc_transport *t, const svc_limits &limits);

// The transport whose call the dispatcher is serving now, or null.
svc_transport *transport_being_served();
// Whether svc_run is running (a program's own loop is not svc_run).
bool inside_svc_run();

// ---- One turn of svc_run ----

// svc_run's wait. The read part: the registered transports in their order, those not
// waiting for input as -1 (`transports` entries), then the watched sockets and the
// wake-up channel; after it the connections waiting for room to send (`writers`), whose
// entries in the transports' part are -1 (place_of_writer says where).
inline constexpr int16_t kWaitEntries = 2 * SVC_TABLE_SIZE + SVC_WATCH_MAX + 1;
struct svc_wait_set {
    int16_t sockets[kWaitEntries];
    int16_t writer_sockets[SVC_TABLE_SIZE];
    int16_t place_of_writer[SVC_TABLE_SIZE];
    int16_t listed_watches[SVC_WATCH_MAX];
    int16_t transports;
    int16_t watched;
    int16_t readers;
    int16_t writers;
};

// The one walk over the registered transports of a turn: closes the connections past a
// limit (a record or queue stalled, idle, their caller done, failed, or beyond the
// connection bound since the descriptor limit was lowered) and, with a set, fills its
// transports' part and writers; without one (svc_getreq's form) it sends on what the
// connections have queued instead. Returns the milliseconds until the next limit (or
// the end of a listener's pause) falls due, -1 when none is pending.
int32_t walk_transports(int64_t now_ms, svc_wait_set *set);

// The watched sockets and the channel join the wait; the writers follow them. Returns
// the timeout, made shorter for a watched socket's due time.
int32_t add_watched(svc_wait_set *set, int64_t now_ms, int32_t timeout);
void list_watches(svc_wait_set *set);
// After the wait: empties the channel, calls the functions of the watched sockets that
// are readable (ready false: the wait timed out) or due.
void serve_watched(svc_wait_set *set, bool ready);

// ---- Arguments of the call being served ----

// get_args of a transport whose stream is still decoding, right after the call header.
rpc_bool decode_args(xdr_stream *stream, xdr_filter filter, void *args);

// free_args: the stream turns to freeing, and the filter releases what get_args made.
rpc_bool free_args_of(xdr_stream *stream, xdr_filter filter, void *args);

} // namespace corvus

#endif
