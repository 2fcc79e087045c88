// What the client kinds share: the internal UDP constructor, the first xid, and the
// handling of the reply record around a decode.
#ifndef CORVUS_CLNT_CLNT_INTERNAL_H
#define CORVUS_CLNT_CLNT_INTERNAL_H

#include <corvus/corvus.h>

namespace corvus {

// A server's socket address of either family, and how the client reaches it. family
// says which operations carry it: AF_INET the IPv4 ones with the 16 bytes of in as the
// caller gave them (whatever their family field says, as the IPv4 constructors have
// always sent), AF_INET6 the family-aware ones with in6.
struct server_endpoint {
    int16_t family;
    int16_t length; // 16 or 28
    union {
        sockaddr any;
        sockaddr_in in;
        sockaddr_in6 in6;
    };
};

server_endpoint ipv4_endpoint(const sockaddr_in &address);
server_endpoint ipv6_endpoint(const sockaddr_in6 &address);

// The socket operations on an endpoint, by its family.
int16_t endpoint_socket(const server_endpoint &server, int16_t type, int16_t protocol);
int16_t endpoint_connect(int16_t socket, const server_endpoint &server);
int16_t endpoint_sendto(int16_t socket, const void *buffer, uint16_t length,
                        const server_endpoint &server);
// Receives into from, which has room for an address of the server's family.
int16_t endpoint_recvfrom(int16_t socket, void *buffer, uint16_t length,
                          const server_endpoint &server, server_endpoint *from);

// Whether a datagram's sender is the server: the same family, address and port, and for
// IPv6 the same scope (the same link-local address on another interface is another
// host).
bool sent_by(const server_endpoint &server, const server_endpoint &from);

// How a UDP client treats the socket it makes itself.
enum class own_socket {
    // Left unconnected, as callers of clntudp_create have always had it.
    unconnected,
    // Connected to the server: the host then drops datagrams from anyone else, and a
    // refusal of the call (nothing listens there) ends the wait with RPC_CANT_RECV and
    // ECONNREFUSED instead of passing unheard.
    connected,
};

// The UDP client of a server endpoint whose port is known (not 0); *socket as for
// clntudp_bufcreate.
rpc_client *clntudp_endpoint_create(const server_endpoint &server, uint32_t program,
                                    uint32_t version, timeval retry_wait, int16_t *socket,
                                    uint16_t send_size, uint16_t receive_size, own_socket kind);

// The TCP client of a server endpoint whose port is known (not 0), on a socket of its
// own connected to it (*socket must be ANY_SOCKET); connect_deadline_us as for
// clnttcp_bounded_create, or -1 for the system's own limit, as clnttcp_create has it.
rpc_client *clnttcp_endpoint_create(const server_endpoint &server, uint32_t program,
                                    uint32_t version, int16_t *socket, uint16_t send_size,
                                    uint16_t receive_size, int64_t connect_deadline_us);

// clntudp_create with the two buffer sizes given (the port-mapper client uses small ones).
rpc_client *clntudp_bufcreate(sockaddr_in *address, uint32_t program, uint32_t version,
                              timeval retry_wait, int16_t *socket, uint16_t send_size,
                              uint16_t receive_size);

// clntudp_bufcreate for a client that makes its own socket (*socket must be ANY_SOCKET)
// and connects it to the server: the host then drops datagrams from anyone else, and
// when nothing listens there the refusal ends a call at once, with RPC_CANT_RECV and
// ECONNREFUSED, instead of the whole timeout of resending unheard.
rpc_client *clntudp_connected_create(sockaddr_in *address, uint32_t program, uint32_t version,
                                     timeval retry_wait, int16_t *socket, uint16_t send_size,
                                     uint16_t receive_size);

// clnttcp_create for a connection the library makes for its own purposes, with a socket
// of its own (*socket must be ANY_SOCKET): its connect gives up at connect_deadline_us
// (a time of day in microseconds, on the platform clock) with RPC_SYSTEM_ERROR and
// ETIMEDOUT in rpc_cerr, instead of when the system's connect would (the kernel's count
// of connection requests sent again to a host that drops them: minutes).
rpc_client *clnttcp_bounded_create(sockaddr_in *address, uint32_t program, uint32_t version,
                                   int16_t *socket, uint16_t send_size, uint16_t receive_size,
                                   int64_t connect_deadline_us);

// Empties callrpc's per-process cache: destroys its client, closes its socket and
// releases the host-name buffer, as if no call had been made (for tests, which need each
// case to start from a fresh process state).
void forget_callrpc_cache();
// The socket of callrpc's cached client; ANY_SOCKET when none is kept.
int16_t callrpc_cached_socket();

// The first xid of a client: the process id widened with its sign, exclusive-or the
// seconds, exclusive-or the microseconds of the time of day given.
uint32_t initial_xid(const timeval &now);

// The platform's time of day in microseconds, for deadlines.
int64_t time_of_day_us();

// What is left until a deadline on the platform clock, in whole milliseconds rounded up
// (so that a wait never ends before it), 0 once it has passed.
int32_t milliseconds_until(int64_t deadline_us);

// One wait for a datagram on the platform clock. Its length is fixed when it starts:
// datagrams that are not the one wanted, and interrupted selects, use up the time that
// is left instead of starting it again, so that no stream of other traffic can hold a
// caller past the wait.
struct bounded_wait {
    int64_t deadline_us;
    int32_t length_ms;
    bool fresh; // no select has ended since the wait started
};

void start_wait(bounded_wait &wait, int32_t length_ms);

enum class wait_outcome { ready, elapsed, failed };

// Selects on the one socket for what is left of the wait. An interrupted select, or a
// count of ready sockets whose entry says the socket is not among them, waits again for
// the rest. failed: select failed otherwise, and errno says why.
wait_outcome wait_readable(int16_t socket, bounded_wait &wait);

// For an address whose port is 0: asks the port mapper of the address's host for the
// program's port on the protocol (IPPROTO_UDP, IPPROTO_TCP) and stores it in the address
// in network byte order. False when the lookup failed; rpc_cerr then says why.
bool look_up_port(sockaddr_in *address, uint32_t program, uint32_t version, uint16_t protocol);

// A failed creation for want of a system resource: rpc_cerr says RPC_SYSTEM_ERROR with
// the error number given, or the current errno.
void set_create_error(int error);
void set_create_error_from_errno();

// Clears the reply record and points its SUCCESS arm at the caller's results, with the
// null verifier, so that a decode that stops early leaves nothing to guess about which
// members it filled.
void prepare_reply(rpc_msg *reply, xdr_filter result_filter, void *results);

// Releases the verifier body that decoding an accepted reply allocated. Only an accepted
// reply has a verifier: in a denial the same storage holds the mismatch bounds, which
// must not be taken for a pointer.
void release_reply_verifier(xdr_stream *stream, rpc_msg *reply);

} // namespace corvus

#endif
