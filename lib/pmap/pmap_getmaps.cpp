// The whole table of a port mapper, fetched with its DUMP procedure over a TCP client
// made for the one call.
#include "lib/pmap/pmap_internal.h"

#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"
#include "lib/xdr/xdr_internal.h"

using namespace corvus;

namespace {

constexpr uint16_t kDumpSendSize = 50; // below the record stream's minimum: its default
constexpr uint16_t kDumpReceiveSize = 500;
// The whole listing, the connect included, takes at most this long: a port mapper's
// host that drops the connection request costs no more than one that never answers.
constexpr int64_t kListingLimitUs = 60'000'000;

// The most mappings a listing may hold. A port mapper serves one host, whose services
// number in the tens, and even a 16-bit count of mappings is far beyond any real table;
// a peer that sends more is hostile or broken, and stopping there keeps it from filling
// the caller's memory with an endless list (65535 entries take about 1.3 MB on the wire).
constexpr uint32_t kMaxListedMappings = 65535;

rpc_bool xdr_listing(xdr_stream *s, pmaplist **list) {
    return xdr_pmaplist_bounded(s, list, kMaxListedMappings);
}

// What is left until the deadline, as a call's timeout (nothing once it has passed).
timeval timeout_until(int64_t deadline_us) {
    int64_t left_us = deadline_us - time_of_day_us();
    if (left_us < 0)
        left_us = 0;
    timeval timeout{};
    timeout.tv_sec = static_cast<int32_t>(left_us / 1'000'000);
    timeout.tv_usec = static_cast<int32_t>(left_us % 1'000'000);
    return timeout;
}

} // namespace

extern "C" pmaplist *pmap_getmaps(sockaddr_in *address) {
    pmaplist *list = nullptr;
    int16_t socket = ANY_SOCKET;
    address->sin_port = bswap(PMAP_PORT);
    const int64_t deadline_us = time_of_day_us() + kListingLimitUs;
    rpc_client *client = clnttcp_bounded_create(address, PMAP_PROG, PMAP_VERS, &socket,
                                                kDumpSendSize, kDumpReceiveSize, deadline_us);
    if (client) {
        if (client->ops->call(client, PMAPPROC_DUMP, as_filter(&xdr_void), nullptr,
                              as_filter(&xdr_listing), &list,
                              timeout_until(deadline_us)) != RPC_SUCCESS)
            clnt_perror(client, "pmap_getmaps rpc problem");
        client->ops->destroy(client);
        // Only a client that was made leaves its socket open: a failed creation has
        // closed it already, and its number may belong to someone else by now.
        platform_soclose(socket);
    }
    address->sin_port = 0;
    return list;
}
