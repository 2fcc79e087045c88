// Sockets for the peers that tests play over loopback inside the private network
// namespace (see private_namespace.h): plain host sockets, outside the platform layer.
#ifndef CORVUS_TESTS_SUPPORT_LOOPBACK_PEER_H
#define CORVUS_TESTS_SUPPORT_LOOPBACK_PEER_H

#include "tests/support/hex.h"

#include <cstdint>
#include <optional>

#include <netinet/in.h>

namespace corvus::test {

// A socket of the type (SOCK_DGRAM, SOCK_STREAM) bound to 127.0.0.1 and the port (0: any
// free one); -1 when it cannot be had. Tests that bind fixed ports such as 111 run in a
// network namespace of their own (own_network_namespace).
int bound_socket(int type, uint16_t port);

// A stream socket bound as bound_socket does and listening; -1 on failure.
int listening_socket(uint16_t port = 0);

// The port a socket is bound to, in host order.
uint16_t port_of(int fd);

// Whether the socket has something to read (or a connection to accept) within the time.
bool readable_within(int fd, int timeout_ms);

// One datagram that arrives on fd within the time, and who sent it; nothing when none
// came.
std::optional<Bytes> receive_datagram(int fd, int timeout_ms, sockaddr_in *from);

// Sends the bytes as one datagram to the address.
void send_datagram(int fd, const Bytes &bytes, const sockaddr_in &to);

// Sends all the bytes on a stream socket; false if the connection fails.
bool send_all(int fd, const Bytes &bytes);

// A stream socket connected to 127.0.0.1 and the port (host order), sending each send at
// once as the library's own stream sockets do; -1 on failure.
int connected_socket(uint16_t port);

// Whether the peer of a stream socket has closed (or reset) the connection, with nothing
// left to read.
bool closed_by_peer(int fd);

// Reads one record (its fragments joined) from a stream socket, waiting at most the time
// for each read; false when the connection ends or the time passes first.
bool receive_record(int fd, Bytes *record, int timeout_ms);

} // namespace corvus::test

#endif
