// Clients by host and netid: the port is found with the host's port mapper, version 4
// first, and the client is the library's UDP or TCP client on the address family of the
// netid.
#include <corvus/rpcb.h>

#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"
#include "lib/pmap/pmap_internal.h"
#include "lib/rpcb/rpcb_internal.h"
#include "lib/xdr/xdr_internal.h"

#include <cerrno>
#include <cstring>

namespace corvus {
namespace {

// Room for the answer of GETADDR: the reply header and a universal address of
// RPCB_UADDR_MAX bytes.
constexpr uint16_t kRpcbMessageSize = 400;

rpc_bool xdr_uaddr(xdr_stream *s, char **text) {
    return xdr_string(s, text, RPCB_UADDR_MAX);
}

void fail_create(rpc_status status, int error) {
    rpc_cerr.status = status;
    rpc_cerr.error = rpc_error{};
    rpc_cerr.error.status = status;
    rpc_cerr.error.errno_value = static_cast<int16_t>(error);
}

// The port mapper's answer for one version.
enum class answer { port, mismatch, none };

// GETADDR of one version at the port mapper (port 111 of the host). The port, in network
// order, goes to *port; rpc_cerr says why there is none.
answer getaddr(const server_endpoint &host, uint32_t rpcb_version, const rpcb_transport &transport,
               uint32_t program, uint32_t version, uint16_t *port, rpc_error *mismatch) {
    server_endpoint port_mapper = host;
    if (host.family == AF_INET)
        port_mapper.in.sin_port = bswap(PMAP_PORT);
    else
        port_mapper.in6.sin6_port = bswap(PMAP_PORT);
    int16_t socket = ANY_SOCKET;
    rpc_client *client =
        clntudp_endpoint_create(port_mapper, RPCB_PROG, rpcb_version, kPmapRetryWait, &socket,
                                kRpcbMessageSize, kRpcbMessageSize, own_socket::connected);
    if (!client)
        return answer::none; // rpc_cerr says why
    rpcb query = {program, version, const_cast<char *>(transport.netid), const_cast<char *>(""),
                  const_cast<char *>("")};
    char *uaddr = nullptr;
    rpc_status status = client->ops->call(client, RPCBPROC_GETADDR, XDR_FILTER(xdr_rpcb), &query,
                                          XDR_FILTER(xdr_uaddr), &uaddr, kPmapTotalTimeout);
    answer result = answer::none;
    if (status == RPC_PROGRAM_MISMATCH) {
        client->ops->get_error(client, mismatch);
        rpc_cerr.status = RPC_PMAP_FAILURE;
        rpc_cerr.error = *mismatch;
        result = answer::mismatch;
    } else if (status != RPC_SUCCESS) {
        rpc_cerr.status = RPC_PMAP_FAILURE;
        client->ops->get_error(client, &rpc_cerr.error);
    } else if (uaddr == nullptr || uaddr[0] == '\0') {
        rpc_cerr.status = RPC_PROG_NOT_REGISTERED;
    } else {
        // Only the port is taken: the call goes to the address the port mapper was asked
        // at, whatever address it names (its own wildcard, or another host's).
        server_endpoint named{};
        uint16_t length = sizeof named.in6;
        if (rpcb_uaddr2taddr(uaddr, transport.family, &named.any, &length)) {
            *port = transport.family == AF_INET ? named.in.sin_port : named.in6.sin6_port;
            result = answer::port;
        } else {
            fail_create(RPC_PMAP_FAILURE, 0);
            rpc_cerr.error.status = RPC_CANT_DECODE_RESULTS;
        }
    }
    // An answer that failed to decode halfway may have left its string allocated.
    if (uaddr)
        client->ops->free_results(client, XDR_FILTER(xdr_uaddr), &uaddr);
    client->ops->destroy(client);
    platform_soclose(socket);
    return result;
}

// Version 2 knows the IPv4 transports by their protocol number only.
bool getport(const server_endpoint &host, const rpcb_transport &transport, uint32_t program,
             uint32_t version, uint16_t *port) {
    sockaddr_in port_mapper = host.in;
    uint16_t found =
        pmap_getport(&port_mapper, program, version, static_cast<uint16_t>(transport.protocol));
    if (found == 0)
        return false;
    *port = bswap(found);
    return true;
}

bool look_up(const server_endpoint &host, const rpcb_transport &transport, uint32_t program,
             uint32_t version, uint16_t *port) {
    rpc_error mismatch{};
    answer a = getaddr(host, RPCB_VERS4, transport, program, version, port, &mismatch);
    if (a == answer::mismatch && mismatch_holds_version_3(mismatch))
        a = getaddr(host, RPCB_VERS, transport, program, version, port, &mismatch);
    if (a == answer::mismatch && transport.family == AF_INET)
        return getport(host, transport, program, version, port);
    return a == answer::port;
}

// An address text of the family, or the first address the host lookup gives the name.
bool host_address(const char *host, const rpcb_transport &transport, server_endpoint *server) {
    // A literal address is read as a universal address with port 0.
    char text[RPCB_INET_UADDR_SIZE + 4];
    size_t length = strnlen(host, sizeof text);
    if (length + 4 < sizeof text) {
        std::memcpy(text, host, length);
        std::memcpy(text + length, ".0.0", 5);
        uint16_t room = sizeof server->in6;
        if (rpcb_uaddr2taddr(text, transport.family, &server->any, &room)) {
            server->family = transport.family;
            server->length = static_cast<int16_t>(room);
            return true;
        }
    }
    sockaddr_storage found{};
    int16_t count = 1;
    if (platform_lookup_host(host, transport.family, &found, &count) != 0 || count < 1 ||
        found.ss_family != transport.family)
        return false;
    if (transport.family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, &found, sizeof in);
        *server = ipv4_endpoint(in);
    } else {
        sockaddr_in6 in6;
        std::memcpy(&in6, &found, sizeof in6);
        *server = ipv6_endpoint(in6);
    }
    return true;
}

bool endpoint_of(const sockaddr *address, uint16_t length, const rpcb_transport &transport,
                 server_endpoint *server) {
    if (transport.family == AF_INET && address->sa_family == AF_INET &&
        length >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        *server = ipv4_endpoint(in);
        return true;
    }
    if (transport.family == AF_INET6 && address->sa_family == AF_INET6 &&
        length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        *server = ipv6_endpoint(in6);
        return true;
    }
    return false;
}

void set_port(server_endpoint *server, uint16_t network_port) {
    if (server->family == AF_INET)
        server->in.sin_port = network_port;
    else
        server->in6.sin6_port = network_port;
}

} // namespace
} // namespace corvus

using namespace corvus;

extern "C" {

rpc_bool rpcb_getaddr(uint32_t program, uint32_t version, const char *netid, sockaddr *address,
                      uint16_t length) {
    const rpcb_transport *transport = rpcb_transport_of_netid(netid);
    if (!transport) {
        fail_create(RPC_SYSTEM_ERROR, EPROTONOSUPPORT);
        return 0;
    }
    server_endpoint host{};
    if (!address || !endpoint_of(address, length, *transport, &host)) {
        fail_create(RPC_SYSTEM_ERROR, EAFNOSUPPORT);
        return 0;
    }
    uint16_t port = 0;
    if (!look_up(host, *transport, program, version, &port))
        return 0;
    set_port(&host, port);
    std::memcpy(address, &host.any, static_cast<size_t>(host.length));
    return 1;
}

rpc_client *clnt_netid_create(const char *host, uint32_t program, uint32_t version,
                              const char *netid, timeval retry_wait, int16_t *socket) {
    const rpcb_transport *transport = rpcb_transport_of_netid(netid);
    if (!transport) {
        fail_create(RPC_SYSTEM_ERROR, EPROTONOSUPPORT);
        return nullptr;
    }
    server_endpoint server{};
    if (!host || !host_address(host, *transport, &server)) {
        fail_create(RPC_UNKNOWNHOST, 0);
        return nullptr;
    }
    uint16_t port = 0;
    if (!look_up(server, *transport, program, version, &port))
        return nullptr;
    set_port(&server, port);
    if (transport->socket_type == SOCK_DGRAM)
        return clntudp_endpoint_create(server, program, version, retry_wait, socket,
                                       DEFAULT_MESSAGE_SIZE, DEFAULT_MESSAGE_SIZE,
                                       own_socket::unconnected);
    return clnttcp_endpoint_create(server, program, version, socket, 0, 0, -1);
}

} // extern "C"
