// Servers by netid: transports of either family for svc_run, what a call's addresses
// were, and mappings at the port mapper of this machine with RFC 1833 SET and UNSET
// (version 4, then 3, then version 2 for the IPv4 netids).
#include <corvus/rpcb.h>

#include "lib/auth/auth_internal.h"
#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"
#include "lib/pmap/pmap_internal.h"
#include "lib/rpcb/rpcb_internal.h"
#include "lib/svc/svc_internal.h"

#include <cerrno>
#include <cstring>

namespace corvus {
namespace {

// Room for a SET or UNSET and its answer: the call header with a UNIX credential and a
// binding of the longest IPv6 universal address.
constexpr uint16_t kRpcbMessageSize = 400;
constexpr uint32_t kLoopbackAddress = 0x7F000001u; // 127.0.0.1, host order

// The port mapper of this machine, reached over the loopback: it takes SET and UNSET
// only from callers on its own machine, and tells them by the kernel's word.
server_endpoint local_port_mapper() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = bswap(PMAP_PORT);
    address.sin_addr.s_addr = lswap(kLoopbackAddress);
    return ipv4_endpoint(address);
}

// What one call to the port mapper came to.
enum class outcome { yes, no, mismatch, failed };

outcome finish_call(rpc_client *client, rpc_status status, rpc_bool answer, rpc_error *mismatch) {
    if (status == RPC_PROGRAM_MISMATCH) {
        client->ops->get_error(client, mismatch);
        return outcome::mismatch;
    }
    if (status != RPC_SUCCESS) {
        rpc_cerr.status = RPC_PMAP_FAILURE;
        client->ops->get_error(client, &rpc_cerr.error);
        return outcome::failed;
    }
    return answer ? outcome::yes : outcome::no;
}

// SET or UNSET of version 3 or 4, on a socket of its own connected to the port mapper,
// so that a port mapper that is not there is known at once.
outcome call_rpcb(uint32_t rpcb_version, uint32_t procedure, rpcb *binding, rpc_error *mismatch) {
    int16_t socket = ANY_SOCKET;
    rpc_client *client =
        clntudp_endpoint_create(local_port_mapper(), RPCB_PROG, rpcb_version, kPmapRetryWait,
                                &socket, kRpcbMessageSize, kRpcbMessageSize, own_socket::connected);
    if (!client)
        return outcome::failed; // rpc_cerr says why
    rpc_bool answer = 0;
    rpc_status status = client->ops->call(client, procedure, XDR_FILTER(xdr_rpcb), binding,
                                          XDR_FILTER(xdr_bool), &answer, kPmapTotalTimeout);
    outcome result = finish_call(client, status, answer, mismatch);
    client->ops->destroy(client);
    platform_soclose(socket);
    return result;
}

// SET or UNSET of version 2.
outcome call_pmap(uint32_t procedure, pmap *mapping) {
    server_endpoint port_mapper = local_port_mapper();
    int16_t socket = ANY_SOCKET;
    rpc_client *client = port_mapper_client(&port_mapper.in, &socket);
    if (!client)
        return outcome::failed;
    rpc_bool answer = 0;
    rpc_error mismatch{};
    rpc_status status = client->ops->call(client, procedure, XDR_FILTER(xdr_pmap), mapping,
                                          XDR_FILTER(xdr_bool), &answer, kPmapTotalTimeout);
    outcome result = finish_call(client, status, answer, &mismatch);
    client->ops->destroy(client);
    platform_soclose(socket);
    return result == outcome::mismatch ? outcome::failed : result;
}

rpcb_result result_of(outcome o) {
    switch (o) {
    case outcome::yes:
        return RPCB_DONE;
    case outcome::no:
        return RPCB_REFUSED;
    case outcome::failed:
        return RPCB_UNREACHABLE;
    case outcome::mismatch:
        break;
    }
    return RPCB_NOT_SERVED;
}

// The owner a binding names: the effective user id in decimal (a port mapper records the
// one the kernel tells it; this is what the caller says it is).
void owner_text(char (&text)[8]) {
    int32_t id = local_user_id();
    char digits[8];
    int n = 0;
    uint32_t value = id < 0 ? static_cast<uint32_t>(-id) : static_cast<uint32_t>(id);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 6);
    int at = 0;
    if (id < 0)
        text[at++] = '-';
    while (n > 0)
        text[at++] = digits[--n];
    text[at] = '\0';
}

// Version 4, then 3, then (for udp and tcp) version 2; *used is the version that
// answered. version_2 makes the version-2 form of the call.
template <typename Version2>
rpcb_result call_with_fall_back(uint32_t procedure, rpcb *binding, bool ipv4, uint32_t *used,
                                Version2 version_2) {
    rpc_error mismatch{};
    *used = RPCB_VERS4;
    outcome o = call_rpcb(RPCB_VERS4, procedure, binding, &mismatch);
    if (o == outcome::mismatch && mismatch_holds_version_3(mismatch)) {
        *used = RPCB_VERS;
        o = call_rpcb(RPCB_VERS, procedure, binding, &mismatch);
    }
    if (o == outcome::mismatch && ipv4) {
        *used = PMAP_VERS;
        o = version_2();
    }
    return result_of(o);
}

// A netid version 2 can carry: udp, tcp, or every netid ("" for UNSET).
bool ipv4_or_all(const char *netid) {
    const rpcb_transport *transport = rpcb_transport_of_netid(netid);
    return netid[0] == '\0' || (transport && transport->family == AF_INET);
}

rpcb_result set_mapping(uint32_t program, uint32_t version, const char *netid, const char *uaddr,
                        uint32_t *used) {
    *used = 0;
    const rpcb_transport *transport = netid ? rpcb_transport_of_netid(netid) : nullptr;
    net_address address{};
    uint16_t length = sizeof address;
    if (!transport || !uaddr || !rpcb_uaddr2taddr(uaddr, transport->family, &address.any, &length))
        return RPCB_NOT_SERVED;
    char owner[8];
    owner_text(owner);
    rpcb binding = {program, version, const_cast<char *>(netid), const_cast<char *>(uaddr), owner};
    uint16_t port =
        bswap(transport->family == AF_INET ? address.in.sin_port : address.in6.sin6_port);
    auto protocol = static_cast<uint32_t>(transport->protocol);
    return call_with_fall_back(RPCBPROC_SET, &binding, transport->family == AF_INET, used, [&] {
        pmap mapping = {program, version, protocol, port};
        return call_pmap(PMAPPROC_SET, &mapping);
    });
}

rpcb_result unset_mapping(uint32_t program, uint32_t version, const char *netid, uint32_t *used) {
    *used = 0;
    if (!netid || (netid[0] != '\0' && !rpcb_transport_of_netid(netid)))
        return RPCB_NOT_SERVED;
    char owner[8];
    owner_text(owner);
    rpcb binding = {program, version, const_cast<char *>(netid), const_cast<char *>(""), owner};
    return call_with_fall_back(RPCBPROC_UNSET, &binding, ipv4_or_all(netid), used, [&] {
        pmap mapping = {program, version, 0, 0};
        return call_pmap(PMAPPROC_UNSET, &mapping);
    });
}

// An UNSET of the version that made the mapping, without falling back: the mapping is
// that version's.
rpcb_result unset_with(uint32_t rpcb_version, uint32_t program, uint32_t version,
                       const char *netid) {
    if (rpcb_version == PMAP_VERS) {
        pmap mapping = {program, version, 0, 0};
        return result_of(call_pmap(PMAPPROC_UNSET, &mapping));
    }
    char owner[8];
    owner_text(owner);
    rpcb binding = {program, version, const_cast<char *>(netid), const_cast<char *>(""), owner};
    rpc_error mismatch{};
    return result_of(call_rpcb(rpcb_version, RPCBPROC_UNSET, &binding, &mismatch));
}

int16_t family_of(const svc_transport *transport) {
    int16_t family = udp_family(transport);
    return family != 0 ? family : tcp_family(transport);
}

void copy_address(const net_address &from, sockaddr_storage *to, uint16_t *length) {
    *to = sockaddr_storage{};
    int16_t size = address_length_of(from.any.sa_family);
    std::memcpy(to, &from, static_cast<size_t>(size));
    *length = static_cast<uint16_t>(size);
}

} // namespace
} // namespace corvus

using namespace corvus;

extern "C" {

svc_transport *svc_netid_create(const char *netid, const sockaddr *address, uint16_t length,
                                uint16_t send_size, uint16_t receive_size) {
    const rpcb_transport *transport = netid ? rpcb_transport_of_netid(netid) : nullptr;
    if (!transport) {
        errno = EPROTONOSUPPORT;
        return nullptr;
    }
    int16_t size = address_length_of(transport->family);
    net_address bound{};
    bound.any.sa_family = static_cast<sa_family_t>(transport->family);
    if (address) {
        if (address->sa_family != transport->family || length < static_cast<uint16_t>(size)) {
            // As the host refuses them: a record of another family, or one too short.
            errno = address->sa_family != transport->family ? EAFNOSUPPORT : EINVAL;
            return nullptr;
        }
        std::memcpy(&bound, address, static_cast<size_t>(size));
    }
    if (transport->socket_type == SOCK_DGRAM)
        return udp_transport_on(&bound.any, size, send_size ? send_size : DEFAULT_MESSAGE_SIZE,
                                receive_size ? receive_size : DEFAULT_MESSAGE_SIZE);
    return tcp_listener_on(&bound.any, size, send_size, receive_size);
}

const rpcb_transport *svc_transport_netid(const svc_transport *transport) {
    if (udp_family(transport) != 0)
        return rpcb_transport_of(udp_family(transport), IPPROTO_UDP);
    if (tcp_family(transport) != 0)
        return rpcb_transport_of(tcp_family(transport), IPPROTO_TCP);
    return nullptr;
}

rpc_bool svc_transport_uaddr(const svc_transport *transport, char *text, uint16_t size) {
    int16_t family = family_of(transport);
    if (family == 0 || !text)
        return 0;
    net_address bound{};
    int16_t length = address_length_of(family);
    if (platform_getsockname_any(family, transport->socket, &bound.any, &length) != 0)
        return 0;
    return rpcb_taddr2uaddr(&bound.any, static_cast<uint16_t>(length), text, size);
}

rpc_bool svc_get_call_addresses(svc_transport *transport, svc_call_addresses *addresses) {
    if (!transport || !addresses)
        return 0;
    net_address remote{};
    net_address local{};
    if (!udp_call_addresses(transport, &remote, &local) &&
        !tcp_call_addresses(transport, &remote, &local))
        return 0;
    copy_address(remote, &addresses->remote, &addresses->remote_length);
    copy_address(local, &addresses->local, &addresses->local_length);
    return 1;
}

rpcb_result rpcb_set(uint32_t program, uint32_t version, const char *netid, const char *uaddr) {
    uint32_t used;
    return set_mapping(program, version, netid, uaddr, &used);
}

rpcb_result rpcb_unset(uint32_t program, uint32_t version, const char *netid) {
    uint32_t used;
    return unset_mapping(program, version, netid, &used);
}

rpc_bool rpcb_register_service(rpcb_registration *record, uint32_t program, uint32_t version,
                               svc_transport *const *transports, uint16_t count) {
    if (!record)
        return 0;
    record->program = program;
    record->version = version;
    record->count = 0;
    if (!transports || count == 0 || count > RPCB_REGISTRATION_MAX)
        return 0;
    bool all = true;
    bool unreachable = false;
    for (uint16_t i = 0; i < count; ++i) {
        rpcb_registration_entry &entry = record->entries[record->count++];
        entry = rpcb_registration_entry{};
        entry.result = RPCB_NOT_SERVED;
        const rpcb_transport *transport = svc_transport_netid(transports[i]);
        if (transport && svc_transport_uaddr(transports[i], entry.uaddr, sizeof entry.uaddr)) {
            std::strncpy(entry.netid, transport->netid, sizeof entry.netid - 1);
            // A port mapper that did not answer is not asked again for the next one: a
            // silent one would cost a minute per transport (rpc_cerr keeps the first
            // failure).
            entry.result = unreachable ? rpcb_result{RPCB_UNREACHABLE}
                                       : set_mapping(program, version, entry.netid, entry.uaddr,
                                                     &entry.rpcb_version);
            unreachable = entry.result == RPCB_UNREACHABLE;
        }
        all = all && entry.result == RPCB_DONE;
    }
    return all ? 1 : 0;
}

// One version-2 UNSET withdraws every version-2 mapping of the program and version, so
// it is made once for all of them.
rpc_bool rpcb_withdraw_service(rpcb_registration *record) {
    if (!record)
        return 0;
    bool all = true;
    bool unreachable = false; // as for the registration: asked once
    bool version_2_withdrawn = false;
    uint16_t count = record->count <= RPCB_REGISTRATION_MAX ? record->count : 0;
    for (uint16_t i = 0; i < count; ++i) {
        const rpcb_registration_entry &entry = record->entries[i];
        if (entry.result != RPCB_DONE)
            continue;
        if (entry.rpcb_version == PMAP_VERS) {
            if (version_2_withdrawn)
                continue;
            version_2_withdrawn = true;
        }
        rpcb_result r = unreachable ? rpcb_result{RPCB_UNREACHABLE}
                                    : unset_with(entry.rpcb_version, record->program,
                                                 record->version, entry.netid);
        unreachable = r == RPCB_UNREACHABLE;
        all = all && r == RPCB_DONE;
    }
    record->count = 0;
    return all ? 1 : 0;
}

} // extern "C"
