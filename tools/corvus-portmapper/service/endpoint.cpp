#include "endpoint.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace portmapper {

net_endpoint endpoint_of(const sockaddr_in &address) {
    net_endpoint e{};
    e.in = address;
    return e;
}

net_endpoint endpoint_of(const sockaddr_in6 &address) {
    net_endpoint e{};
    e.in6 = address;
    return e;
}

net_endpoint endpoint_of(const sockaddr *address, std::size_t length) {
    net_endpoint e{};
    if (!address)
        return e;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in))
        std::memcpy(&e.in, address, sizeof(sockaddr_in));
    else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
        std::memcpy(&e.in6, address, sizeof(sockaddr_in6));
    return e;
}

bool same_host(const net_endpoint &a, const net_endpoint &b) {
    if (a.any.sa_family != b.any.sa_family)
        return false;
    if (a.any.sa_family == AF_INET)
        return a.in.sin_addr.s_addr == b.in.sin_addr.s_addr;
    if (a.any.sa_family == AF_INET6)
        return std::memcmp(&a.in6.sin6_addr, &b.in6.sin6_addr, sizeof(in6_addr)) == 0 &&
               a.in6.sin6_scope_id == b.in6.sin6_scope_id;
    return false;
}

void describe_endpoint(const net_endpoint &e, char (&text)[64]) {
    char address[INET6_ADDRSTRLEN] = "?";
    if (e.any.sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &e.in.sin_addr, address, sizeof address);
        std::snprintf(text, sizeof text, "%s:%u", address,
                      static_cast<unsigned>(ntohs(e.in.sin_port)));
    } else if (e.any.sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &e.in6.sin6_addr, address, sizeof address);
        std::snprintf(text, sizeof text, "[%s]:%u", address,
                      static_cast<unsigned>(ntohs(e.in6.sin6_port)));
    } else {
        std::snprintf(text, sizeof text, "?");
    }
}

} // namespace portmapper
