/*
 * Decides whether a caller is on this machine and whether a UDP answer is small enough for its
 * request. The size of an answer is found without building it: encoded_size runs the real filter
 * over a stream whose operations only add to a counter, and success_reply_size adds the reply
 * header to that.
 */
#include "caller_rules.h"

#include <algorithm>

#include <arpa/inet.h>

namespace portmapper {

bool is_loopback(uint32_t address) {
    return (ntohl(address) >> 24) == 127;
}

bool is_local_caller(const sockaddr_in &caller, std::span<const uint32_t> own_addresses) {
    if (caller.sin_family != AF_INET)
        return false;
    uint32_t address = caller.sin_addr.s_addr;
    if (is_loopback(address))
        return true;
    // Refused before the search, so a zero entry in own_addresses cannot make it local.
    if (address == htonl(INADDR_ANY))
        return false;
    return std::find(own_addresses.begin(), own_addresses.end(), address) != own_addresses.end();
}

bool is_local_caller6(const sockaddr_in6 &caller, std::span<const sockaddr_in6> own_addresses) {
    if (caller.sin6_family != AF_INET6)
        return false;
    const in6_addr &address = caller.sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&address))
        return true;
    if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_V4MAPPED(&address))
        return false;
    // The same link-local address can exist on several links, so only there must the scope match
    // too.
    bool link_local = IN6_IS_ADDR_LINKLOCAL(&address);
    return std::any_of(own_addresses.begin(), own_addresses.end(), [&](const sockaddr_in6 &own) {
        return IN6_ARE_ADDR_EQUAL(&own.sin6_addr, &address) &&
               (!link_local || own.sin6_scope_id == caller.sin6_scope_id);
    });
}

bool udp_answer_allowed(std::size_t request_size, std::size_t answer_size) {
    // Equality passes; an empty request allows only an empty answer.
    return answer_size <= kUdpAnswerFactor * request_size;
}

namespace {

// A stream that only counts what an encoding would write.
struct counting_stream {
    xdr_stream stream;
    std::size_t count;
};

counting_stream *counter_of(xdr_stream *s) {
    return static_cast<counting_stream *>(s->private_data);
}

rpc_bool count_get_long(xdr_stream *, int32_t *) {
    return 0;
}
rpc_bool count_put_long(xdr_stream *s, const int32_t *) {
    counter_of(s)->count += 4;
    return 1;
}
rpc_bool count_get_bytes(xdr_stream *, void *, uint16_t) {
    return 0;
}
rpc_bool count_put_bytes(xdr_stream *s, const void *, uint16_t count) {
    counter_of(s)->count += count;
    return 1;
}
uint16_t count_get_position(xdr_stream *s) {
    // The position is cut to 16 bits, but the count itself is not, so encoded_size reads the
    // count.
    return static_cast<uint16_t>(counter_of(s)->count);
}
rpc_bool count_set_position(xdr_stream *, uint16_t) {
    return 0;
}
void *count_inline_window(xdr_stream *, int16_t) {
    return nullptr;
}

const xdr_stream_ops counting_ops = {
    count_get_long,     count_put_long,     count_get_bytes,     count_put_bytes,
    count_get_position, count_set_position, count_inline_window, nullptr};

} // namespace

std::size_t encoded_size(xdr_filter filter, void *object) {
    counting_stream counter{};
    counter.stream.direction = XDR_DIR_ENCODE;
    counter.stream.ops = &counting_ops;
    counter.stream.private_data = &counter;
    if (!filter(&counter.stream, object, XDR_NO_LIMIT))
        return 0;
    return counter.count;
}

std::size_t success_reply_size(const opaque_auth &verifier, xdr_filter filter, void *object) {
    // xid, message type, reply status, verifier flavor and length, accept status.
    constexpr std::size_t header = 6 * 4;
    // Rounded up to whole four-byte units: a verifier of 5 bytes takes 8, so with 4 bytes of
    // results the reply is 24 + 8 + 4 = 36.
    std::size_t verifier_body = (static_cast<std::size_t>(verifier.length) + 3u) & ~std::size_t{3};
    return header + verifier_body + encoded_size(filter, object);
}

} // namespace portmapper
