// The port mapper's procedures (RFC 1057, program 100000 version 2) and the rules they
// keep. One service per process: the dispatch routine the server side calls has no
// context of its own.
#ifndef CORVUS_TOOLS_PORTMAPPER_SERVICE_H
#define CORVUS_TOOLS_PORTMAPPER_SERVICE_H

#include "forwarder.h"
#include "mapping_table.h"

#include <corvus/corvus.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace portmapper {

struct service_options {
    bool verbose = false;
    bool indirect = true;          // CALLIT forwards; off with --no-indirect
    uint16_t own_port = PMAP_PORT; // never forwarded to
    FILE *log = stdout;            // where --verbose writes
};

// How the call being served arrived. The daemon's dispatch routine (server.h) sets it
// from the library's information on the call before each call.
struct request_context {
    arrival path = arrival::udp;
    std::size_t datagram_size = 0; // UDP only: the bytes of the datagram being answered
    uint32_t called_address = 0;   // UDP only: the address it was sent to (network order)
    uint64_t connection = 0;       // TCP only: the number of the connection it came on
    uint32_t xid = 0;              // the call's, from its first unit
    int64_t now_us = 0;            // the time, on the clock of the forwards' deadlines
};

class service_state {
  public:
    void reset(const service_options &options);

    mapping_table table;
    service_options options;
    request_context current;
    // The machine's own addresses; tests replace it.
    std::vector<uint32_t> (*own_addresses)() = nullptr;
    // The indirect calls forwarded and not yet settled, each with the handle its caller
    // is answered through; the server sends them and passes their replies on.
    forwarder forwards;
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

// Under --verbose, the line of a forward's end: the caller, path, what was called and
// the outcome, as the line of a call.
void log_forward_end(const forward_end &end);

// The dispatch routine registered with svc_register for program 100000 version 2. A
// CALLIT that is forwarded is not answered here: its answer is left to the forwarder.
void dispatch(svc_request *request, svc_transport *transport);

} // namespace portmapper

#endif
