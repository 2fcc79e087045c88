// Servers by netid: transports of either family for svc_run, what a call's addresses
// were, and mappings at the port mapper of this machine with RFC 1833 SET and UNSET
// (version 4, then 3, then version 2 for the IPv4 netids).
#include <corvus/rpcb.h>

#include "lib/auth/auth_internal.h"
#include "lib/clnt/clnt_internal.h"
#include "lib/platform/platform.h"
#include "lib/pmap/pmap_internal.h"
#include "lib/rpcb/port_mapper_call.h"
#include "lib/rpcb/rpcb_internal.h"
#include "lib/svc/svc_internal.h"

#include <cerrno>
#include <cstring>

namespace corvus {
namespace {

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

// A SET or UNSET in the forms of both kinds of version: the binding of versions 3 and 4,
// the mapping of version 2.
struct request {
    uint32_t rpcb_procedure;
    rpcb binding;
    uint32_t pmap_procedure;
    pmap mapping;
};

// The request of one version at the port mapper of this machine, each on a socket of its
// own connected to it (so that a port mapper that is not there is known at once); its
// TRUE or FALSE goes to *taken.
answer ask_local(request &r, uint32_t version, rpc_bool *taken) {
    *taken = 0;
    if (version == PMAP_VERS)
        return call_port_mapper(local_port_mapper(),
                                {PMAP_VERS, r.pmap_procedure, XDR_FILTER(xdr_pmap), &r.mapping,
                                 XDR_FILTER(xdr_bool), taken});
    return call_port_mapper(local_port_mapper(), {version, r.rpcb_procedure, XDR_FILTER(xdr_rpcb),
                                                  &r.binding, XDR_FILTER(xdr_bool), taken});
}

// Makes the request with ask_versions(ask_one), which calls ask_one(version) for each
// version it asks; *used is the last version asked. The result is that of the last call:
// its TRUE or FALSE; a failure (rpc_cerr says how); or a PROG_MISMATCH, which is
// RPCB_NOT_SERVED and leaves rpc_cerr as it was (an answer, not a failure), but for
// version 2, the last one there is to ask: a failure then, which rpc_cerr tells with the
// versions the port mapper has.
template <typename AskVersions>
rpcb_result ask_port_mapper(request &r, uint32_t *used, AskVersions ask_versions) {
    const rpc_create_error before = rpc_cerr;
    answer last = answer::failed;
    rpc_bool taken = 0;
    ask_versions([&](uint32_t version) {
        *used = version;
        last = ask_local(r, version, &taken);
        return last;
    });
    if (last == answer::mismatch && *used == PMAP_VERS)
        last = answer::failed;
    if (last != answer::failed)
        rpc_cerr = before;
    switch (last) {
    case answer::done:
        return taken ? RPCB_DONE : RPCB_REFUSED;
    case answer::mismatch:
        return RPCB_NOT_SERVED;
    case answer::failed:
        break;
    }
    return RPCB_UNREACHABLE;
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

// Version 4, then 3, then (for udp and tcp, as version_2 says) version 2; *used is the
// last version asked.
rpcb_result down_from_version_4(request &r, bool version_2, uint32_t *used) {
    return ask_port_mapper(r, used, [&](auto ask_one) { down_the_versions(version_2, ask_one); });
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
    uint16_t port =
        bswap(transport->family == AF_INET ? address.in.sin_port : address.in6.sin6_port);
    request r = {RPCBPROC_SET,
                 {program, version, const_cast<char *>(netid), const_cast<char *>(uaddr), owner},
                 PMAPPROC_SET,
                 {program, version, static_cast<uint32_t>(transport->protocol), port}};
    return down_from_version_4(r, transport->family == AF_INET, used);
}

// An UNSET: of every netid for "", and of the program and version on any protocol for
// version 2.
request unset_request(uint32_t program, uint32_t version, const char *netid, char *owner) {
    return {RPCBPROC_UNSET,
            {program, version, const_cast<char *>(netid), const_cast<char *>(""), owner},
            PMAPPROC_UNSET,
            {program, version, 0, 0}};
}

rpcb_result unset_mapping(uint32_t program, uint32_t version, const char *netid, uint32_t *used) {
    *used = 0;
    if (!netid || (netid[0] != '\0' && !rpcb_transport_of_netid(netid)))
        return RPCB_NOT_SERVED;
    char owner[8];
    owner_text(owner);
    request r = unset_request(program, version, netid, owner);
    return down_from_version_4(r, ipv4_or_all(netid), used);
}

// An UNSET of the version that made the mapping, without falling back: the mapping is
// that version's.
rpcb_result unset_with(uint32_t rpcb_version, uint32_t program, uint32_t version,
                       const char *netid) {
    char owner[8];
    owner_text(owner);
    request r = unset_request(program, version, netid, owner);
    uint32_t used = 0;
    return ask_port_mapper(r, &used, [&](auto ask_one) { ask_one(rpcb_version); });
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
