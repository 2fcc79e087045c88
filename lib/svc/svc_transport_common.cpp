// What the UDP and TCP transports share: the socket steps of their constructors and
// the argument operations over their streams.
#include "lib/platform/platform.h"
#include "lib/svc/svc_internal.h"

namespace corvus {

namespace {
constexpr int16_t kAF_INET = 2;
constexpr int16_t kAddressLength = 16;
} // namespace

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

void bind_to_any_port(int16_t s) {
    sockaddr_in any{};
    any.sin_family = kAF_INET;
    platform_bind(s, &any, kAddressLength);
}

bool local_port(int16_t s, uint16_t *port) {
    sockaddr_in address{};
    int16_t length = kAddressLength;
    if (platform_getsockname(s, &address, &length) != 0)
        return false;
    *port = bswap(address.sin_port);
    return true;
}

void close_if_made_here(const server_socket &s) {
    if (s.made_here)
        platform_soclose(s.number);
}

rpc_bool decode_args(xdr_stream *stream, xdr_filter filter, void *args) {
    return filter(stream, args, XDR_NO_LIMIT);
}

rpc_bool free_args_of(xdr_stream *stream, xdr_filter filter, void *args) {
    stream->direction = XDR_DIR_FREE;
    return filter(stream, args, XDR_NO_LIMIT);
}

} // namespace corvus
