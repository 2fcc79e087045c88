// Sockets for the peers that tests play over loopback inside the private network
// namespace (see private_namespace.h): plain host sockets, outside the platform layer.
#ifndef CORVUS_TESTS_SUPPORT_LOOPBACK_PEER_H
#define CORVUS_TESTS_SUPPORT_LOOPBACK_PEER_H

#include "tests/support/hex.h"

#include <cstdint>

namespace corvus::test {

// A socket of the type (SOCK_DGRAM, SOCK_STREAM) bound to 127.0.0.1 and the port (0: any
// free one); -1 when it cannot be had.
int bound_socket(int type, uint16_t port);

// The same on port 111. The port is one per namespace and ctest runs cases side by side
// in the same namespace: this waits, within bounds, for another case to let it go.
int bound_port_mapper_socket(int type);

// A stream socket bound as bound_socket does and listening; -1 on failure.
int listening_socket(uint16_t port = 0);

// The port a socket is bound to, in host order.
uint16_t port_of(int fd);

// Whether the socket has something to read (or a connection to accept) within the time.
bool readable_within(int fd, int timeout_ms);

// Sends all the bytes on a stream socket; false if the connection fails.
bool send_all(int fd, const Bytes &bytes);

} // namespace corvus::test

#endif
