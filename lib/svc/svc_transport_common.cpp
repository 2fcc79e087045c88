// What the UDP and TCP transports share: the socket steps of their constructors and
// the argument operations over their streams.
#include "lib/platform/platform.h"
#include "lib/svc/svc_internal.h"

#include <cerrno>

namespace corvus {

namespace {
constexpr int16_t kAF_INET = 2;
} // namespace

// A socket the caller brings is taken as it is and marked as not made here, so close_if_made_here
// leaves it open when a later step fails. Only ANY_SOCKET makes a new one. On failure *out is not
// written.
bool open_server_socket(int16_t requested, int16_t type, int16_t protocol,
                        const char *creation_failure, server_socket *out) {
    if (requested != ANY_SOCKET) {
        *out = {requested, false};
        return true;
    }
    int16_t s = platform_socket(kAF_INET, type, protocol);
    if (s < 0) {
        platform_perror(creation_failure);
        return false;
    }
    *out = {s, true};
    return true;
}

// The zeroed address and port leave the choice of port to the host, so local_port has to be asked
// afterwards which one it was.
void bind_to_any_port(int16_t s) {
    sockaddr_in any{};
    any.sin_family = kAF_INET;
    platform_bind(s, &any, address_length_of(AF_INET));
}

bool local_port(int16_t s, uint16_t *port, int16_t family) {
    net_address address{};
    int16_t length = address_length_of(family);
    if (platform_getsockname_any(family, s, &address.any, &length) != 0)
        return false;
    *port = bswap(address.any.sa_family == AF_INET6 ? address.in6.sin6_port : address.in.sin_port);
    return true;
}

// The IPv6-only option has to be set before the bind, which is where it decides whether the port
// is claimed for IPv4 as well.
int16_t open_bound_socket(const sockaddr *address, int16_t length, int16_t type, int16_t protocol) {
    int16_t family = static_cast<int16_t>(address->sa_family);
    int16_t s = platform_socket(family, type, protocol);
    if (s < 0)
        return -1;
    int error = 0;
    int16_t on = 1;
    if (!registrable_socket(s))
        error = EMFILE;
    else if (family == AF_INET6 &&
             platform_setsockopt(s, kIPPROTO_IPV6, kIPV6_V6ONLY, &on, sizeof on) != 0)
        error = errno;
    else if (platform_bind_any(s, address, length) != 0)
        error = errno;
    if (error == 0)
        return s;
    // Closing may overwrite errno, so the saved cause is put back after it.
    platform_soclose(s);
    errno = error;
    return -1;
}

void close_if_made_here(const server_socket &s) {
    if (s.made_here)
        platform_soclose(s.number);
}

rpc_bool decode_args(xdr_stream *stream, xdr_filter filter, void *args) {
    return filter(stream, args, XDR_NO_LIMIT);
}

// The stream stays in the freeing direction afterwards; the UDP transport sets it up afresh for
// each reply and each call it decodes.
rpc_bool free_args_of(xdr_stream *stream, xdr_filter filter, void *args) {
    stream->direction = XDR_DIR_FREE;
    return filter(stream, args, XDR_NO_LIMIT);
}

} // namespace corvus
