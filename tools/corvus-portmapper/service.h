// The port mapper's procedures (RFC 1057, program 100000 version 2) and the rules they
// keep. One service per process: the dispatch routine the server side calls has no
// context of its own.
#ifndef CORVUS_TOOLS_PORTMAPPER_SERVICE_H
#define CORVUS_TOOLS_PORTMAPPER_SERVICE_H

#include "mapping_table.h"

#include <corvus/corvus.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace portmapper {

// The longest a forwarded call waits for its answer, and its retransmission wait. A
// broadcast pass waits 4 s at its shortest, so the answer still reaches it.
inline constexpr timeval kForwardTotalWait = {2, 0};
inline constexpr timeval kForwardRetryWait = {1, 0};

// The largest argument and result blocks of a forwarded call: what fits in one datagram
// of the server side's default buffers beside the message headers.
inline constexpr uint16_t kForwardedBytesMax = 8192;

struct service_options {
    bool verbose = false;
    bool indirect = true;          // CALLIT forwards; off with --no-indirect
    uint16_t own_port = PMAP_PORT; // never forwarded to
    FILE *log = stdout;            // where --verbose writes
};

// How the call being served arrived. The wait loop sets it before each svc_getreq.
enum class arrival { udp, tcp };

struct request_context {
    arrival path = arrival::udp;
    std::size_t datagram_size = 0; // UDP only: the bytes of the datagram being answered
};

class service_state {
  public:
    void reset(const service_options &options);

    mapping_table table;
    service_options options;
    request_context current;
    // The machine's own addresses; tests replace it.
    std::vector<uint32_t> (*own_addresses)() = nullptr;
    // Closes the socket a forwarded call was made on; tests that run the library on
    // sockets of their own replace it, so that their numbers never reach the host.
    void (*close_socket)(int socket) = nullptr;
    // The uid of a local caller and whether a port is still served, as the kernel tells
    // them (caller_identity.h); tests that serve calls from made-up addresses replace them.
    std::optional<uint32_t> (*caller_uid)(uint32_t protocol, const sockaddr_in &caller,
                                          uint16_t service_port) = nullptr;
    std::optional<bool> (*port_served)(uint32_t protocol, uint16_t port) = nullptr;
    // Set by dispatch: the server side handed the call to the port mapper's procedures.
    bool dispatched = false;
};

service_state &service();

// Enters the port mapper's own mappings (program 100000 version 2 over UDP and TCP).
void map_self(uint16_t udp_port, uint16_t tcp_port);

// One line of the --verbose log, after the time of day (UTC, to the millisecond):
// "10:59:01.123 127.0.0.1:700 udp GETPORT ...".
[[gnu::format(printf, 1, 2)]] void log_line(const char *format, ...);

// Under --verbose, a line for a call the server side refused before any procedure ran
// (another RPC version, a credential refused, a program or version not served), from
// the first bytes of its message; nothing for what is not a call.
void log_refused_call(const sockaddr_in &caller, arrival path, const unsigned char *message,
                      std::size_t length);

// The dispatch routine registered with svc_register for program 100000 version 2.
void dispatch(svc_request *request, svc_transport *transport);

} // namespace portmapper

#endif
