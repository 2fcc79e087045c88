// The daemon's one port mapper: the shared service (service/pmap_service.h) on this
// machine's facts, as the kernel tells them (caller_identity.h), with its log on the
// standard output, each line after the time of day. The daemon's loop (server.h) sets the
// request context itself before each svc_getreq and sends the forwards from its own
// socket.
#ifndef CORVUS_TOOLS_PORTMAPPER_SERVICE_H
#define CORVUS_TOOLS_PORTMAPPER_SERVICE_H

#include "pmap_service.h"

#include <corvus/corvus.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace portmapper {

class daemon_service : public pmap_service {
  public:
    // Starts the service on the kernel's facts, owned by the daemon's uid, the xids of
    // its forwards drawn from a seed no caller can know.
    void reset(const service_options &options);

    FILE *log = stdout; // where --verbose writes
    // The machine's own addresses, the uid of a local caller and whether a port is still
    // served, as the kernel tells them; tests that serve calls from made-up addresses
    // replace them.
    std::vector<uint32_t> (*own_addresses)() = nullptr;
    std::optional<uint32_t> (*caller_uid)(uint32_t protocol, const sockaddr_in &caller,
                                          uint16_t service_port) = nullptr;
    std::optional<bool> (*port_served)(uint32_t protocol, uint16_t port) = nullptr;
    // The same for callers over IPv6.
    std::vector<sockaddr_in6> (*own_addresses6)() = nullptr;
    std::optional<uint32_t> (*caller_uid6)(uint32_t protocol, const sockaddr_in6 &caller,
                                           uint16_t service_port) = nullptr;
};

daemon_service &service();

// Enters the port mapper's own mappings (program 100000 versions 2 to 4 on udp and tcp,
// and with ipv6 on udp6 and tcp6 too).
void map_self(uint16_t udp_port, uint16_t tcp_port, bool ipv6);

// One line of the --verbose log, after the time of day (UTC, to the millisecond):
// "10:59:01.123 127.0.0.1:700 udp GETPORT ...".
[[gnu::format(printf, 1, 2)]] void log_line(const char *format, ...);

// The service's lines for a refused call and for a forward's end (pmap_service.h).
void log_refused_call(const net_endpoint &caller, arrival path, const unsigned char *message,
                      std::size_t length);
void log_forward_end(const forward_end &end);

} // namespace portmapper

#endif
