// Port lookup: one GETPORT query over UDP to the port mapper at the caller's address,
// and the client every UDP query to a port mapper goes through.
#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"
#include "lib/pmap/pmap_internal.h"

namespace corvus {

rpc_client *port_mapper_client(sockaddr_in *address, int16_t *socket) {
    return clntudp_connected_create(address, PMAP_PROG, PMAP_VERS, kPmapRetryWait, socket,
                                    PMAP_MESSAGE_SIZE, PMAP_MESSAGE_SIZE);
}

} // namespace corvus

using namespace corvus;

extern "C" uint16_t pmap_getport(sockaddr_in *address, uint32_t program, uint32_t version,
                                 uint16_t protocol) {
    uint16_t port = 0;
    int16_t socket = ANY_SOCKET;
    address->sin_port = bswap(PMAP_PORT);
    rpc_client *client = port_mapper_client(address, &socket);
    if (client != nullptr) {
        pmap query = {program, version, protocol, 0};
        rpc_status status =
            client->ops->call(client, PMAPPROC_GETPORT, XDR_FILTER(xdr_pmap), &query,
                              XDR_FILTER(xdr_u_short), &port, kPmapTotalTimeout);
        if (status != RPC_SUCCESS) {
            port = 0; // whatever a reply that failed its check carried is no answer
            rpc_cerr.status = RPC_PMAP_FAILURE;
            client->ops->get_error(client, &rpc_cerr.error);
        } else if (port == 0) {
            rpc_cerr.status = RPC_PROG_NOT_REGISTERED;
        }
        client->ops->destroy(client);
    }
    platform_soclose(socket);
    address->sin_port = 0;
    return port;
}
