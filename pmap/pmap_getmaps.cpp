// The whole table of a port mapper, fetched with its DUMP procedure over a TCP client
// made for the one call.
#include "pmap/pmap_internal.h"

#include "lib/platform.h"
#include "xdr/xdr_internal.h"

using namespace corvus;

namespace {

constexpr uint16_t kDumpSendSize = 50; // below the record stream's minimum: its default
constexpr uint16_t kDumpReceiveSize = 500;
constexpr timeval kDumpTimeout = {60, 0};

// The most mappings a listing may hold. A port mapper serves one host, whose services
// number in the tens, and even a 16-bit count of mappings is far beyond any real table;
// a peer that sends more is hostile or broken, and stopping there keeps it from filling
// the caller's memory with an endless list (65535 entries take about 1.3 MB on the wire).
constexpr uint32_t kMaxListedMappings = 65535;

rpc_bool xdr_listing(xdr_stream *s, pmaplist **list) {
    return xdr_pmaplist_bounded(s, list, kMaxListedMappings);
}

} // namespace

extern "C" pmaplist *pmap_getmaps(sockaddr_in *address) {
    pmaplist *list = nullptr;
    int16_t socket = ANY_SOCKET;
    address->sin_port = bswap(PMAP_PORT);
    rpc_client *client =
        clnttcp_create(address, PMAP_PROG, PMAP_VERS, &socket, kDumpSendSize, kDumpReceiveSize);
    if (client) {
        if (client->ops->call(client, PMAPPROC_DUMP, as_filter(&xdr_void), nullptr,
                              as_filter(&xdr_listing), &list, kDumpTimeout) != RPC_SUCCESS)
            clnt_perror(client, "pmap_getmaps rpc problem");
        client->ops->destroy(client);
        // Only a client that was made leaves its socket open: a failed creation has
        // closed it already, and its number may belong to someone else by now.
        platform_soclose(socket);
    }
    address->sin_port = 0;
    return list;
}
