// Pieces every client kind uses the same way.
#include "clnt/clnt_internal.h"
#include "lib/platform.h"
#include "rpc/rpc_internal.h"

#include <cerrno>
#include <cstring>

namespace corvus {

// Mixing process id and time makes clients of different processes, or created at different
// moments, likely to start from different xids.
uint32_t initial_xid(const timeval &now) {
    auto pid = static_cast<uint32_t>(static_cast<int32_t>(platform_getpid()));
    return pid ^ static_cast<uint32_t>(now.tv_sec) ^ static_cast<uint32_t>(now.tv_usec);
}

// Widened before multiplying, so the product cannot overflow 32 bits. This is wall-clock time and
// moves when the clock is set.
int64_t time_of_day_us() {
    timeval now{};
    platform_gettimeofday(&now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// Microseconds are dropped: {2, 500000} gives 2000.
int32_t wait_milliseconds(const timeval &span) {
    return static_cast<int32_t>(static_cast<uint32_t>(span.tv_sec) * 1000u);
}

bool look_up_port(sockaddr_in *address, uint32_t program, uint32_t version, uint16_t protocol) {
    uint16_t port = pmap_getport(address, program, version, protocol);
    if (port == 0)
        return false;
    // Network byte order: port 111 (0x006F) is stored as 0x6F00. On failure the address keeps its
    // old port.
    address->sin_port = bswap(port);
    return true;
}

void set_create_error(int error) {
    rpc_cerr.status = RPC_SYSTEM_ERROR;
    rpc_cerr.error.errno_value = static_cast<int16_t>(error);
}

// Call this before anything else can overwrite errno.
void set_create_error_from_errno() {
    set_create_error(errno);
}

void prepare_reply(rpc_msg *reply, xdr_filter result_filter, void *results) {
    std::memset(reply, 0, sizeof *reply);
    reply->rbody.areply.verf = null_verifier;
    reply->rbody.areply.result_object = results;
    reply->rbody.areply.result_filter = result_filter;
}

void release_reply_verifier(xdr_stream *stream, rpc_msg *reply) {
    if (reply->rbody.stat != MSG_ACCEPTED || reply->rbody.areply.verf.body == nullptr)
        return;
    xdr_direction direction = stream->direction;
    // In the FREE direction the filter releases the body instead of coding it. The stream's own
    // direction is restored afterwards for later calls.
    stream->direction = XDR_DIR_FREE;
    xdr_opaque_auth(stream, &reply->rbody.areply.verf);
    stream->direction = direction;
}

} // namespace corvus
