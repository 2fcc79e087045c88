// The server's clear-to-TLS boundary (RFC 9289), the steps that need nothing of OpenSSL,
// so that the fuzz target of the boundary runs them alone: the screen of each call a
// connection decodes (the probe, AUTH_TLS elsewhere, clear calls to a server that
// requires TLS), and the look at the first bytes after the probe's answer, which must
// begin a ClientHello.
#ifndef CORVUS_TLS_SERVER_BOUNDARY_H
#define CORVUS_TLS_SERVER_BOUNDARY_H

#include "lib/svc/svc_tcp_io.h"

#include <corvus/tls.h>

#include <cstddef>
#include <cstdint>

namespace corvus::tls {

// Where a connection of a listener with TLS stands.
enum class server_phase : uint8_t {
    clear,     // calls in clear; the probe not answered
    offered,   // the probe's answer given, not yet left whole
    hello,     // expecting the ClientHello's first bytes
    handshake, // the handshake under way
    session,   // records inside the session
    failed,    // nothing more: every I/O fails
};

// The probe on a clear connection gets STARTTLS (the phase moves to offered); AUTH_TLS
// anywhere else, and the probe inside a session, are bad credentials; a clear call to a
// server that requires TLS is too weak. The verifier's body area holds at least 8 bytes.
corvus_svc_verdict screen_call(server_phase *phase, corvus_tls_server_policy policy,
                               const rpc_msg *call, opaque_auth *verifier, auth_stat *why);

// What a ClientHello starts with: a TLS record header of the handshake type (22), a
// legacy version 3.x (x at most 4), two bytes of length, then the handshake type
// ClientHello (1).
inline constexpr size_t kHelloHead = 6;

struct hello_head {
    unsigned char bytes[kHelloHead];
    uint8_t got;
};

enum class hello_look { so_far_so_good, client_hello, not_a_hello };

// Takes in the bytes that came after the probe's answer, until the head is whole.
hello_look look_at_hello(hello_head *head, const char *bytes, size_t count);

} // namespace corvus::tls

#endif
