// Who is on the other end of a local call, and whether a port is still served: both read
// from the kernel's lists of this host's sockets; and the machine's own addresses. These
// are the facts the daemon's port mapper service asks of its host (service.h). The socket
// diagnostics netlink interface is asked first (a dump of TCP or UDP sockets filtered to one local
// port); where it cannot be used, /proc/net/tcp and /proc/net/udp (and their IPv6 companions) give
// the same facts.
//
// The choices (which socket sent a call, whether one serves a port) are plain functions
// of a list of sockets, so that they are tested on lists made by hand.
#ifndef CORVUS_TOOLS_PORTMAPPER_CALLER_IDENTITY_H
#define CORVUS_TOOLS_PORTMAPPER_CALLER_IDENTITY_H

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace portmapper {

// One of this host's sockets as the kernel lists it. Addresses are IPv4 in network byte
// order (as in sockaddr_in), ports in host byte order. An address of 0 is every address
// (local) or no peer (remote). An IPv6 socket is listed with its IPv4-mapped addresses,
// or with reaches_ipv4 false when an end of it is a plain IPv6 address; its IPv6
// addresses are kept too (:: for every address or no peer).
struct socket_record {
    bool reaches_ipv4;
    uint32_t local_address;
    uint16_t local_port;
    uint32_t remote_address;
    uint16_t remote_port;
    uint8_t state; // the kernel's TCP state numbers; for UDP 1 (connected) or 7
    uint32_t uid;  // the socket's owner
    bool ipv6 = false;
    in6_addr local_address6{};
    in6_addr remote_address6{};
};

inline constexpr uint8_t kTcpStateListen = 10;

enum class socket_source { netlink, proc_file };

// The sockets of the protocol (IPPROTO_TCP or IPPROTO_UDP, IPv4 and IPv6) whose local
// port is local_port, read from the source; nothing when the source cannot be read. Only
// full sockets: a TCP connection half open or in TIME_WAIT belongs to no process (the
// kernel lists it as uid 0) and is left out.
std::optional<std::vector<socket_record>> list_sockets(socket_source source, uint32_t protocol,
                                                       uint16_t local_port);

// The same from netlink, or from the /proc files when netlink fails.
std::optional<std::vector<socket_record>> list_sockets(uint32_t protocol, uint16_t local_port);

// Adds the sockets of one /proc/net/{tcp,udp,tcp6,udp6} text whose local port is
// local_port. False when the text is not such a table.
bool parse_proc_sockets(std::string_view text, uint32_t protocol, uint16_t local_port,
                        std::vector<socket_record> &out);

// The owner of the socket that sent a call from `caller` to a service on service_port,
// among the sockets listed on the caller's port. Over TCP it is the connection whose
// local end is the caller and whose peer's port is the service's. Over UDP a datagram
// may come from a socket bound to the caller's address or to every address, connected
// to the service's port or not connected at all. Nothing when no socket fits, or when
// sockets of different owners fit: a caller whose identity is uncertain is given no one's.
std::optional<uint32_t> sender_uid(const std::vector<socket_record> &sockets, uint32_t protocol,
                                   const sockaddr_in &caller, uint16_t service_port);

// The same for a call from an IPv6 caller: only IPv6 sockets can have sent it, bound to
// the caller's address or to every address.
std::optional<uint32_t> sender_uid6(const std::vector<socket_record> &sockets, uint32_t protocol,
                                    const sockaddr_in6 &caller, uint16_t service_port);

// Whether a listed socket serves the port: a TCP listener, or any UDP socket bound to it.
bool serves_port(const std::vector<socket_record> &sockets, uint32_t protocol, uint16_t port);

// The kernel's answers: the uid of a local caller (nothing when it cannot be learnt), and
// whether something on this host serves a port (nothing when that cannot be read).
std::optional<uint32_t> local_caller_uid(uint32_t protocol, const sockaddr_in &caller,
                                         uint16_t service_port);
std::optional<uint32_t> local_caller_uid6(uint32_t protocol, const sockaddr_in6 &caller,
                                          uint16_t service_port);
std::optional<bool> port_served(uint32_t protocol, uint16_t port);

// The machine's IPv4 addresses as the host lists them now, in network byte order.
std::vector<uint32_t> machine_addresses();
// Its IPv6 addresses, link-local ones with their scope (the interface's index).
std::vector<sockaddr_in6> machine_addresses6();

} // namespace portmapper

#endif
