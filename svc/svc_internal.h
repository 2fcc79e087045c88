// What the server-side files share: the transport table's bounds and lookup, the
// in-process buffer, and the sizes of the areas every transport provides.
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

// The one buffer of the in-process pair: the client's call, the server's reply over it,
// then the client's decoding of that reply, each from position 0.
inline constexpr uint16_t kRawBufferSize = DEFAULT_MESSAGE_SIZE;
extern char raw_buffer[kRawBufferSize];

// Every transport kind keeps an area of this size for the body of its reply verifier.
inline constexpr uint16_t kVerifierBodySize = AUTH_BODY_MAX;

} // namespace corvus

#endif
