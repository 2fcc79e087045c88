// Clients by host and netid: the port is found with the host's port mapper, version 4
// first, and the client is the library's UDP or TCP client on the address family of the
// netid. And the other queries of a port mapper of versions 3 and 4 (DUMP, GETADDRLIST,
// GETSTAT, INDIRECT): every query, the look-ups included, goes through call_port_mapper,
// and those that have an older form walk down the versions in down_the_versions.
#include <corvus/rpcb.h>

#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"
#include "lib/pmap/pmap_internal.h"
#include "lib/rpcb/rpcb_internal.h"
#include "lib/xdr/xdr_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvus {
namespace {

// Room for the answer of GETADDR: the reply header and a universal address of
// RPCB_UADDR_MAX bytes.
constexpr uint16_t kRpcbMessageSize = 400;

// The listings (DUMP, GETADDRLIST, GETSTAT) go over TCP, as version 2's listing does: a
// 50-byte send buffer (the record stream's minimum), 500 bytes to receive, and the
// connect and the answer within a minute.
constexpr uint16_t kListingSendSize = 50;
constexpr uint16_t kListingReceiveSize = 500;
constexpr int64_t kListingLimitUs = 60'000'000;

// The most elements a list from a port mapper may hold: a host's services number in the
// tens; a peer that sends more is broken or hostile, and is not let fill the caller's
// memory (as version 2's listing, lib/pmap/pmap_getmaps.cpp).
constexpr uint32_t kMaxListed = 65535;

// INDIRECT resends as version 2's CALLIT does (pmap_rmtcall), with room for arguments
// and results of the default message size.
constexpr timeval kIndirectRetryWait = {3, 0};

rpc_bool xdr_uaddr(xdr_stream *s, char **text) {
    return xdr_string(s, text, RPCB_UADDR_MAX);
}

rpc_bool xdr_listed_bindings(xdr_stream *s, rpcblist **list) {
    return xdr_rpcblist_bounded(s, list, kMaxListed);
}

rpc_bool xdr_listed_entries(xdr_stream *s, rpcb_entry_list **list) {
    return xdr_rpcb_entry_list_bounded(s, list, kMaxListed);
}

rpc_bool xdr_listed_mappings(xdr_stream *s, pmaplist **list) {
    return xdr_pmaplist_bounded(s, list, kMaxListed);
}

rpc_bool xdr_listed_stats(xdr_stream *s, rpcb_stat *stats) {
    return xdr_rpcb_stat_byvers_bounded(s, stats, kMaxListed);
}

void fail_create(rpc_status status, int error) {
    rpc_cerr.status = status;
    rpc_cerr.error = rpc_error{};
    rpc_cerr.error.status = status;
    rpc_cerr.error.errno_value = static_cast<int16_t>(error);
}

// ---- One call to a port mapper -------------------------------------------------------

// How a query travels: a datagram for the short answers, a connection for the lists.
enum class carrier { datagram, stream };

// One procedure of one version, its filters and objects, and for a datagram its waits.
struct port_mapper_call {
    uint32_t version;
    uint32_t procedure;
    xdr_filter encode;
    void *args;
    xdr_filter decode;
    void *results;
    carrier how = carrier::datagram;
    uint16_t datagram_size = kRpcbMessageSize;
    timeval retry_wait = kPmapRetryWait;
    timeval timeout = kPmapTotalTimeout;
};

// What came of one call: answered, PROG_MISMATCH (another version may be asked), or
// failed otherwise.
enum class answer { done, mismatch, failed };

// What is left until the deadline, as a call's timeout (nothing once it has passed).
timeval timeout_until(int64_t deadline_us) {
    int64_t left_us = deadline_us - time_of_day_us();
    if (left_us < 0)
        left_us = 0;
    return timeval{static_cast<int32_t>(left_us / 1'000'000),
                   static_cast<int32_t>(left_us % 1'000'000)};
}

// The one way this file calls a port mapper: at port 111 of host (an address of either
// family), over UDP on a socket connected to it or over TCP. On any outcome but done,
// rpc_cerr says why: the constructor's words when no client could be made, otherwise
// RPC_PMAP_FAILURE with the call's error (for PROG_MISMATCH the versions it has). The
// results are the caller's to release, whatever the outcome: a decode that failed
// halfway may have allocated some.
answer call_port_mapper(const server_endpoint &host, const port_mapper_call &c) {
    server_endpoint port_mapper = host;
    if (host.family == AF_INET)
        port_mapper.in.sin_port = bswap(PMAP_PORT);
    else
        port_mapper.in6.sin6_port = bswap(PMAP_PORT);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = nullptr;
    timeval timeout = c.timeout;
    if (c.how == carrier::datagram) {
        client = clntudp_endpoint_create(port_mapper, RPCB_PROG, c.version, c.retry_wait, &socket,
                                         c.datagram_size, c.datagram_size, own_socket::connected);
    } else {
        const int64_t deadline_us = time_of_day_us() + kListingLimitUs;
        client = clnttcp_endpoint_create(port_mapper, RPCB_PROG, c.version, &socket,
                                         kListingSendSize, kListingReceiveSize, deadline_us);
        timeout = timeout_until(deadline_us);
    }
    if (!client)
        return answer::failed; // rpc_cerr says why; a failed creation closed its socket
    rpc_status status =
        client->ops->call(client, c.procedure, c.encode, c.args, c.decode, c.results, timeout);
    if (status != RPC_SUCCESS) {
        rpc_cerr.status = RPC_PMAP_FAILURE;
        client->ops->get_error(client, &rpc_cerr.error);
    }
    client->ops->destroy(client);
    platform_soclose(socket);
    if (status == RPC_SUCCESS)
        return answer::done;
    return status == RPC_PROGRAM_MISMATCH ? answer::mismatch : answer::failed;
}

// Version 4 first; version 3 when version 4 answers PROG_MISMATCH with a range that holds
// 3; then, when the query has a version-2 form (ask_version_2), version 2 when the one
// before answered PROG_MISMATCH too. ask(version) makes the query of one version. The
// version that answered, 0 when none did (rpc_cerr says why).
template <typename Ask>
uint32_t down_the_versions(bool ask_version_2, Ask ask) {
    answer a = ask(RPCB_VERS4);
    if (a == answer::done)
        return RPCB_VERS4;
    if (a == answer::mismatch && mismatch_holds_version_3(rpc_cerr.error)) {
        a = ask(RPCB_VERS);
        if (a == answer::done)
            return RPCB_VERS;
    }
    if (a == answer::mismatch && ask_version_2 && ask(PMAP_VERS) == answer::done)
        return PMAP_VERS;
    return 0;
}

// ---- Looking up a port ----------------------------------------------------------------

// GETADDR of version 3 or 4: the port of the answer, in network order, goes to *port.
answer getaddr(const server_endpoint &host, uint32_t rpcb_version, const rpcb_transport &transport,
               uint32_t program, uint32_t version, uint16_t *port) {
    rpcb query = {program, version, const_cast<char *>(transport.netid), const_cast<char *>(""),
                  const_cast<char *>("")};
    char *uaddr = nullptr;
    answer a = call_port_mapper(host, {rpcb_version, RPCBPROC_GETADDR, XDR_FILTER(xdr_rpcb), &query,
                                       XDR_FILTER(xdr_uaddr), &uaddr});
    if (a == answer::done) {
        // Only the port is taken: the call goes to the address the port mapper was asked
        // at, whatever address it names (its own wildcard, or another host's).
        server_endpoint named{};
        uint16_t length = sizeof named.in6;
        if (uaddr == nullptr || uaddr[0] == '\0') {
            rpc_cerr.status = RPC_PROG_NOT_REGISTERED;
            a = answer::failed;
        } else if (rpcb_uaddr2taddr(uaddr, transport.family, &named.any, &length)) {
            *port = transport.family == AF_INET ? named.in.sin_port : named.in6.sin6_port;
        } else {
            fail_create(RPC_PMAP_FAILURE, 0);
            rpc_cerr.error.status = RPC_CANT_DECODE_RESULTS;
            a = answer::failed;
        }
    }
    // An answer that failed to decode halfway may have left its string allocated.
    xdr_free(XDR_FILTER(xdr_uaddr), &uaddr);
    return a;
}

// Version 2 knows the IPv4 transports by their protocol number only.
answer getport(const server_endpoint &host, const rpcb_transport &transport, uint32_t program,
               uint32_t version, uint16_t *port) {
    pmap query = {program, version, static_cast<uint32_t>(transport.protocol), 0};
    uint16_t found = 0;
    answer a = call_port_mapper(host, {PMAP_VERS, PMAPPROC_GETPORT, XDR_FILTER(xdr_pmap), &query,
                                       XDR_FILTER(xdr_u_short), &found});
    if (a == answer::done && found == 0) {
        rpc_cerr.status = RPC_PROG_NOT_REGISTERED;
        a = answer::failed;
    }
    if (a == answer::done)
        *port = bswap(found);
    return a;
}

bool look_up(const server_endpoint &host, const rpcb_transport &transport, uint32_t program,
             uint32_t version, uint16_t *port) {
    return down_the_versions(transport.family == AF_INET, [&](uint32_t rpcb_version) {
               return rpcb_version == PMAP_VERS
                          ? getport(host, transport, program, version, port)
                          : getaddr(host, rpcb_version, transport, program, version, port);
           }) != 0;
}

// ---- Version 2's listing in the records of version 3 -------------------------------------

char *copy_text(const char *text) {
    size_t length = std::strlen(text);
    auto *copy = static_cast<char *>(mem_alloc(static_cast<uint16_t>(length + 1)));
    if (copy)
        std::memcpy(copy, text, length + 1);
    return copy;
}

// The netid of a version-2 protocol number; any other number stays a number, in decimal,
// so that nothing the port mapper listed is lost.
void netid_of_protocol(uint32_t protocol, char *text, size_t size) {
    const rpcb_transport *t = protocol <= INT16_MAX
                                  ? rpcb_transport_of(AF_INET, static_cast<int16_t>(protocol))
                                  : nullptr;
    if (t)
        std::snprintf(text, size, "%s", t->netid);
    else
        std::snprintf(text, size, "%lu", static_cast<unsigned long>(protocol));
}

// Each mapping as a binding: its netid, the universal address of the host asked at with
// the mapping's port, and no owner (version 2 keeps none). False, with what was built
// released, when memory runs out.
bool convert_listing(const pmaplist *maps, const server_endpoint &host, rpcblist **list) {
    rpcblist **link = list;
    for (const pmaplist *m = maps; m; m = m->next) {
        auto *element = static_cast<rpcblist *>(mem_alloc(sizeof(rpcblist)));
        if (!element) {
            xdr_free(XDR_FILTER(xdr_rpcblist), list);
            return false;
        }
        std::memset(element, 0, sizeof *element);
        *link = element;
        link = &element->rpcb_next;
        sockaddr_in at = host.in;
        at.sin_port = bswap(static_cast<uint16_t>(m->map.port));
        char uaddr[RPCB_INET_UADDR_SIZE] = "";
        rpcb_taddr2uaddr(reinterpret_cast<sockaddr *>(&at), sizeof at, uaddr, sizeof uaddr);
        char netid[16];
        netid_of_protocol(m->map.prot, netid, sizeof netid);
        element->rpcb_map.r_prog = m->map.prog;
        element->rpcb_map.r_vers = m->map.vers;
        element->rpcb_map.r_netid = copy_text(netid);
        element->rpcb_map.r_addr = copy_text(uaddr);
        element->rpcb_map.r_owner = copy_text("");
        if (!element->rpcb_map.r_netid || !element->rpcb_map.r_addr || !element->rpcb_map.r_owner) {
            xdr_free(XDR_FILTER(xdr_rpcblist), list);
            return false;
        }
    }
    return true;
}

answer dump(const server_endpoint &host, uint32_t rpcb_version, rpcblist **list) {
    port_mapper_call c{};
    c.how = carrier::stream;
    c.encode = XDR_FILTER(xdr_void);
    c.version = rpcb_version;
    c.procedure = RPCBPROC_DUMP;
    if (rpcb_version != PMAP_VERS) {
        c.decode = XDR_FILTER(xdr_listed_bindings);
        c.results = list;
        answer a = call_port_mapper(host, c);
        if (a != answer::done)
            xdr_free(XDR_FILTER(xdr_rpcblist), list);
        return a;
    }
    pmaplist *maps = nullptr;
    c.procedure = PMAPPROC_DUMP;
    c.decode = XDR_FILTER(xdr_listed_mappings);
    c.results = &maps;
    answer a = call_port_mapper(host, c);
    if (a == answer::done && !convert_listing(maps, host, list)) {
        report_out_of_memory("rpcb_getmaps");
        fail_create(RPC_SYSTEM_ERROR, ENOMEM);
        a = answer::failed;
    }
    xdr_free(XDR_FILTER(xdr_pmaplist), &maps);
    return a;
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

// The port mapper's host from a caller's socket address: IPv4 or IPv6, or only the one
// family asked for (AF_UNSPEC: either).
bool endpoint_of(const sockaddr *address, uint16_t length, int16_t family,
                 server_endpoint *server) {
    if (!address)
        return false;
    if (family != AF_INET6 && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        *server = ipv4_endpoint(in);
        return true;
    }
    if (family != AF_INET && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        *server = ipv6_endpoint(in6);
        return true;
    }
    return false;
}

// The netid of the transport a query travels on, to the host's family.
const char *netid_of(const server_endpoint &host, carrier how) {
    if (host.family == AF_INET)
        return how == carrier::datagram ? "udp" : "tcp";
    return how == carrier::datagram ? "udp6" : "tcp6";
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
    if (!endpoint_of(address, length, transport->family, &host)) {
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

rpcblist *rpcb_getmaps(const sockaddr *address, uint16_t length, uint32_t *version) {
    uint32_t answered = 0;
    rpcblist *list = nullptr;
    server_endpoint host{};
    if (!endpoint_of(address, length, AF_UNSPEC, &host)) {
        fail_create(RPC_SYSTEM_ERROR, EAFNOSUPPORT);
    } else {
        // Version 2 has IPv4 mappings only: an IPv6 host's listing of version 2 would name
        // ports on an address it was not asked at.
        answered = down_the_versions(host.family == AF_INET, [&](uint32_t rpcb_version) {
            return dump(host, rpcb_version, &list);
        });
        if (answered != 0)
            rpc_cerr.status = RPC_SUCCESS;
    }
    if (version)
        *version = answered;
    return list;
}

rpcb_entry_list *rpcb_getaddrlist(uint32_t program, uint32_t version, const sockaddr *address,
                                  uint16_t length) {
    server_endpoint host{};
    if (!endpoint_of(address, length, AF_UNSPEC, &host)) {
        fail_create(RPC_SYSTEM_ERROR, EAFNOSUPPORT);
        return nullptr;
    }
    rpcb query = {program, version, const_cast<char *>(netid_of(host, carrier::stream)),
                  const_cast<char *>(""), const_cast<char *>("")};
    rpcb_entry_list *list = nullptr;
    port_mapper_call c{RPCB_VERS4, RPCBPROC_GETADDRLIST,           XDR_FILTER(xdr_rpcb),
                       &query,     XDR_FILTER(xdr_listed_entries), &list};
    c.how = carrier::stream;
    if (call_port_mapper(host, c) != answer::done) {
        xdr_free(XDR_FILTER(xdr_rpcb_entry_list), &list);
        return nullptr;
    }
    rpc_cerr.status = list ? RPC_SUCCESS : RPC_PROG_NOT_REGISTERED;
    return list;
}

rpc_bool rpcb_getstat(const sockaddr *address, uint16_t length, rpcb_stat *stats) {
    server_endpoint host{};
    if (!stats || !endpoint_of(address, length, AF_UNSPEC, &host)) {
        fail_create(RPC_SYSTEM_ERROR, EAFNOSUPPORT);
        return 0;
    }
    std::memset(stats, 0, sizeof(rpcb_stat_byvers));
    port_mapper_call c{
        RPCB_VERS4, RPCBPROC_GETSTAT, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_listed_stats),
        stats};
    c.how = carrier::stream;
    if (call_port_mapper(host, c) != answer::done) {
        xdr_free(XDR_FILTER(xdr_rpcb_stat_byvers), stats);
        std::memset(stats, 0, sizeof(rpcb_stat_byvers));
        return 0;
    }
    rpc_cerr.status = RPC_SUCCESS;
    return 1;
}

rpc_status rpcb_rmtcall(const sockaddr *address, uint16_t length, uint32_t program,
                        uint32_t version, uint32_t procedure, xdr_filter encode_args, void *args,
                        xdr_filter decode_results, void *results, timeval timeout,
                        char *server_uaddr) {
    if (server_uaddr)
        server_uaddr[0] = '\0';
    server_endpoint host{};
    if (!endpoint_of(address, length, AF_UNSPEC, &host)) {
        fail_create(RPC_SYSTEM_ERROR, EAFNOSUPPORT);
        return RPC_SYSTEM_ERROR;
    }
    rpcb_rmtcallargs arguments = {program, version, procedure, 0, args, encode_args};
    rpcb_rmtcallres answer_record = {nullptr, 0, results, decode_results};
    port_mapper_call c{RPCB_VERS4,
                       RPCBPROC_INDIRECT,
                       XDR_FILTER(xdr_rpcb_rmtcallargs),
                       &arguments,
                       XDR_FILTER(xdr_rpcb_rmtcallres),
                       &answer_record};
    c.datagram_size = DEFAULT_MESSAGE_SIZE;
    c.retry_wait = kIndirectRetryWait;
    c.timeout = timeout;
    answer a = call_port_mapper(host, c);
    rpc_status status = a == answer::done ? rpc_status{RPC_SUCCESS} : rpc_cerr.error.status;
    if (a == answer::failed && rpc_cerr.status != RPC_PMAP_FAILURE)
        status = rpc_cerr.status; // no client could be made
    if (a == answer::done) {
        rpc_cerr.status = RPC_SUCCESS;
        if (server_uaddr && answer_record.addr)
            std::snprintf(server_uaddr, RPCB_UADDR_MAX + 1, "%s", answer_record.addr);
    }
    // Only the address is the library's to release: the results are the caller's.
    xdr_free(XDR_FILTER(xdr_uaddr), &answer_record.addr);
    return status;
}

} // extern "C"
