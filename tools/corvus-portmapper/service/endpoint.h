// The address of a caller, or the address a call reached, of either family: the service
// keeps IPv4 and IPv6 ones alike, and asks its host about each in its own family.
#ifndef CORVUS_TOOLS_PORTMAPPER_ENDPOINT_H
#define CORVUS_TOOLS_PORTMAPPER_ENDPOINT_H

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

namespace portmapper {

// any.sa_family is AF_INET, AF_INET6, or AF_UNSPEC for none.
union net_endpoint {
    sockaddr any;
    sockaddr_in in;
    sockaddr_in6 in6;
};

net_endpoint endpoint_of(const sockaddr_in &address);
net_endpoint endpoint_of(const sockaddr_in6 &address);
// A socket address of either family, of `length` bytes; none for anything else.
net_endpoint endpoint_of(const sockaddr *address, std::size_t length);

inline bool is_ipv6(const net_endpoint &e) {
    return e.any.sa_family == AF_INET6;
}
inline bool is_known(const net_endpoint &e) {
    return e.any.sa_family == AF_INET || e.any.sa_family == AF_INET6;
}

// The same host: the family and address (and for IPv6 the scope); ports are not looked at.
bool same_host(const net_endpoint &a, const net_endpoint &b);

// "127.0.0.1:700", "[::1]:700" ("?" for none), for the log.
void describe_endpoint(const net_endpoint &e, char (&text)[64]);

} // namespace portmapper

#endif
