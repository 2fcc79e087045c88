// Pieces every client kind uses the same way.
#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"
#include "lib/rpc/rpc_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace corvus {

server_endpoint ipv4_endpoint(const sockaddr_in &address) {
    server_endpoint e{};
    e.family = AF_INET;
    e.length = sizeof(sockaddr_in);
    std::memcpy(&e.in, &address, sizeof address);
    return e;
}

server_endpoint ipv6_endpoint(const sockaddr_in6 &address) {
    server_endpoint e{};
    e.family = AF_INET6;
    e.length = sizeof(sockaddr_in6);
    std::memcpy(&e.in6, &address, sizeof address);
    return e;
}

// The socket's family comes from the endpoint, so the same server value must later go to
// endpoint_connect or endpoint_sendto, which choose their address form by it.
int16_t endpoint_socket(const server_endpoint &server, int16_t type, int16_t protocol) {
    return platform_socket(server.family, type, protocol);
}

int16_t endpoint_connect(int16_t socket, const server_endpoint &server) {
    if (server.family == AF_INET)
        return platform_connect(socket, &server.in, server.length);
    return platform_connect_any(socket, &server.any, server.length);
}

int16_t endpoint_sendto(int16_t socket, const void *buffer, uint16_t length,
                        const server_endpoint &server) {
    if (server.family == AF_INET)
        return platform_sendto(socket, buffer, length, 0, &server.in, server.length);
    return platform_sendto_any(socket, buffer, length, 0, &server.any, server.length);
}

int16_t endpoint_recvfrom(int16_t socket, void *buffer, uint16_t length,
                          const server_endpoint &server, server_endpoint *from) {
    *from = server_endpoint{};
    // Family and length are set before the call because the length goes in by pointer with the
    // address; sent_by later judges the sender by this same length.
    from->family = server.family;
    from->length = server.length;
    return platform_recvfrom_any(server.family, socket, buffer, length, 0, &from->any,
                                 &from->length);
}

bool sent_by(const server_endpoint &server, const server_endpoint &from) {
    // The length is tested before the fields, so an address shorter than its family's record never
    // counts as the server's.
    if (server.family == AF_INET)
        return from.length >= static_cast<int16_t>(sizeof(sockaddr_in)) &&
               from.in.sin_family == AF_INET && from.in.sin_port == server.in.sin_port &&
               from.in.sin_addr.s_addr == server.in.sin_addr.s_addr;
    return from.length >= static_cast<int16_t>(sizeof(sockaddr_in6)) &&
           from.in6.sin6_family == AF_INET6 && from.in6.sin6_port == server.in6.sin6_port &&
           std::memcmp(&from.in6.sin6_addr, &server.in6.sin6_addr, sizeof(in6_addr)) == 0 &&
           from.in6.sin6_scope_id == server.in6.sin6_scope_id;
}

uint32_t initial_xid(const timeval &now) {
    auto pid = static_cast<uint32_t>(static_cast<int32_t>(platform_getpid()));
    return pid ^ static_cast<uint32_t>(now.tv_sec) ^ static_cast<uint32_t>(now.tv_usec);
}

int64_t time_of_day_us() {
    timeval now{};
    platform_gettimeofday(&now);
    // The seconds are widened before multiplying, so the product is formed in 64 bits whatever the
    // width of tv_sec.
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

int32_t milliseconds_until(int64_t deadline_us) {
    int64_t left_us = deadline_us - time_of_day_us();
    if (left_us <= 0)
        return 0;
    // Adding 999 rounds up: 1 microsecond left gives 1 ms, 1000 give 1 and 1001 give 2. Plain
    // division would turn the last partial millisecond into 0 and end a wait early.
    int64_t left_ms = (left_us + 999) / 1000;
    return left_ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left_ms);
}

void start_wait(bounded_wait &wait, int32_t length_ms) {
    wait.deadline_us = time_of_day_us() + static_cast<int64_t>(length_ms) * 1000;
    wait.length_ms = length_ms;
    wait.fresh = true;
}

namespace {

// The time left of the wait, in whole milliseconds rounded up. A fresh wait is given its
// whole length, however the clock stands, so that it always selects at least once.
int32_t time_left_ms(const bounded_wait &wait) {
    if (wait.fresh)
        return wait.length_ms;
    int32_t left_ms = milliseconds_until(wait.deadline_us);
    // The cap matters when the clock is set back during a wait: with a length of 5000 ms and a
    // clock moved back by 60 s, the deadline seems up to 65000 ms away, yet at most 5000 is
    // returned.
    return left_ms < wait.length_ms ? left_ms : wait.length_ms;
}

} // namespace

wait_outcome wait_readable(int16_t socket, bounded_wait &wait) {
    for (;;) {
        int32_t left_ms = time_left_ms(wait);
        // A fresh wait of length 0 passes this test and polls the socket once; without the fresh
        // check, a datagram already queued would go unseen.
        if (left_ms <= 0 && !wait.fresh)
            return wait_outcome::elapsed;
        int16_t sockets[] = {socket};
        int16_t ready = platform_select(sockets, 1, 0, 0, left_ms);
        // Cleared after an interrupted select too, so the next round measures from the deadline
        // instead of taking the whole length again.
        wait.fresh = false;
        if (ready > 0 && sockets[0] >= 0)
            return wait_outcome::ready;
        if (ready == 0)
            return wait_outcome::elapsed;
        // EINTR, and a positive count with a negative entry, match none of the returns and go
        // round the loop again.
        if (ready < 0 && errno != EINTR)
            return wait_outcome::failed;
    }
}

bool look_up_port(sockaddr_in *address, uint32_t program, uint32_t version, uint16_t protocol) {
    uint16_t port = pmap_getport(address, program, version, protocol);
    // On failure the address keeps its port as it was.
    if (port == 0)
        return false;
    // Port 2049 (0x0801) is stored as 0x0108.
    address->sin_port = bswap(port);
    return true;
}

void set_create_error(int error) {
    rpc_cerr.status = RPC_SYSTEM_ERROR;
    rpc_cerr.error.errno_value = static_cast<int16_t>(error);
}

// Call this straight after the failing operation, since a cleanup call in between may change
// errno.
void set_create_error_from_errno() {
    set_create_error(errno);
}

void prepare_reply(rpc_msg *reply, xdr_filter result_filter, void *results) {
    // Clearing comes first, as it would wipe the members set below.
    std::memset(reply, 0, sizeof *reply);
    reply->rbody.areply.verf = null_verifier;
    reply->rbody.areply.result_object = results;
    reply->rbody.areply.result_filter = result_filter;
}

void release_reply_verifier(xdr_stream *stream, rpc_msg *reply) {
    // Needs a record that went through prepare_reply, so that a decode that stopped early left no
    // stray pointer here.
    if (reply->rbody.stat != MSG_ACCEPTED || reply->rbody.areply.verf.body == nullptr)
        return;
    xdr_direction direction = stream->direction;
    // With the direction at XDR_DIR_FREE the same filter releases the body instead of decoding
    // one. The caller's direction is put back afterwards because the stream stays in use, and the
    // verifier must be validated before this call, as raw_call does.
    stream->direction = XDR_DIR_FREE;
    xdr_opaque_auth(stream, &reply->rbody.areply.verf);
    stream->direction = direction;
}

} // namespace corvus
