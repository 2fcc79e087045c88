// The UDP server transport: one datagram is one call, and its reply goes back to the
// sender as one datagram, from the local address the call reached: a caller takes
// answers only from the address it called, and on a host with several addresses the
// host's own choice of source may be another one. One buffer serves the call and the
// reply. The transport is of either family: an IPv6 one answers from the address its
// call reached too, scope included for a link-local one.
#include "lib/platform/platform.h"
#include "lib/svc/svc_internal.h"
#include "lib/xdr/xdr_internal.h"

#include <cerrno>
#include <cstring>

namespace corvus {
namespace {

constexpr int16_t kSOCK_DGRAM = 2;
constexpr int16_t kIPPROTO_UDP = 17;
// Four XDR units: no call is shorter.
constexpr int16_t kShortestCall = 16;

struct svcudp_private {
    uint16_t buffer_size;
    int16_t family; // of the socket: AF_INET, or AF_INET6
    uint32_t last_xid;
    uint16_t last_length; // of the last datagram received
    // The local address the last call reached, to answer it from; AF_UNSPEC when the
    // host did not say, and the host chooses.
    net_address reply_from;
    // An IPv6 caller, which the transport's own record (an IPv4 address) cannot hold.
    net_address caller6;
    int16_t caller6_length;
    xdr_stream stream;
    char verifier_body[AUTH_BODY_MAX];
};

svcudp_private *private_of(svc_transport *t) {
    return static_cast<svcudp_private *>(t->private2);
}

char *buffer_of(svc_transport *t) {
    return static_cast<char *>(t->private1);
}

// The larger size rounded up to whole XDR units, in 16 bits as the sizes are. 0 means
// that no buffer a memory stream could describe fits the sizes.
uint16_t buffer_size_for(uint16_t send_size, uint16_t receive_size) {
    uint16_t larger = send_size > receive_size ? send_size : receive_size;
    uint16_t rounded = static_cast<uint16_t>((larger + 3u) & ~3u);
    return rounded > XDRMEM_MAX_SIZE ? 0 : rounded;
}

// The caller of the last call: IPv4 ones in the transport's record, where svc_getcaller
// finds them, as always; IPv6 ones beside it.
sockaddr *caller_of(svc_transport *t) {
    svcudp_private *p = private_of(t);
    return p->family == AF_INET ? reinterpret_cast<sockaddr *>(&t->remote_address)
                                : &p->caller6.any;
}

int16_t caller_length_of(svc_transport *t) {
    svcudp_private *p = private_of(t);
    return p->family == AF_INET ? t->address_length : p->caller6_length;
}

void keep_local_address(svcudp_private *p, const sockaddr_storage &local) {
    p->reply_from = net_address{};
    if (local.ss_family == AF_INET || local.ss_family == AF_INET6)
        std::memcpy(&p->reply_from, &local,
                    static_cast<size_t>(address_length_of(local.ss_family)));
}

// The transport's record of an IPv6 caller: the family and the port, no address (it
// does not fit); svc_get_call_addresses gives the whole of it.
void note_ipv6_caller(svc_transport *t) {
    svcudp_private *p = private_of(t);
    t->remote_address = sockaddr_in{};
    t->remote_address.sin_family = AF_INET6;
    t->remote_address.sin_port = p->caller6.in6.sin6_port;
    t->address_length = 0;
}

int16_t receive_datagram(svc_transport *t) {
    svcudp_private *p = private_of(t);
    int16_t received;
    sockaddr_storage local;
    int16_t *length = p->family == AF_INET ? &t->address_length : &p->caller6_length;
    do {
        *length = address_length_of(p->family);
        received = platform_recvfrom_local_any(p->family, t->socket, buffer_of(t), p->buffer_size,
                                               0, caller_of(t), length, &local);
    } while (received == -1 && errno == EINTR);
    keep_local_address(p, local);
    if (p->family != AF_INET && received >= 0)
        note_ipv6_caller(t);
    return received;
}

// The call and its arguments are decoded over the bytes received and no further: the
// rest of the buffer still holds whatever an earlier, longer datagram left there. The
// xid is kept also when the call is refused, so that a call of another RPC version can
// be answered with it.
rpc_bool udp_receive(svc_transport *t, rpc_msg *msg) {
    int16_t received = receive_datagram(t);
    svcudp_private *p = private_of(t);
    p->last_length = received > 0 ? static_cast<uint16_t>(received) : 0;
    if (received < kShortestCall)
        return 0;
    xdrmem_create(&p->stream, buffer_of(t), static_cast<uint16_t>(received), XDR_DIR_DECODE);
    rpc_bool decoded = xdr_callmsg(&p->stream, msg);
    p->last_xid = msg->xid;
    return decoded;
}

svc_transport_state udp_status(svc_transport *) {
    return TRANSPORT_IDLE;
}

rpc_bool udp_get_args(svc_transport *t, xdr_filter filter, void *args) {
    return decode_args(&private_of(t)->stream, filter, args);
}

// One datagram to the caller from the local address its call reached (AF_UNSPEC: the
// host's choice). An IPv4 transport sends through the IPv4 operation with the caller's
// record as it stands, as it always has; an IPv6 one through the operation for any
// family.
bool send_datagram(svc_transport *t, const char *buffer, uint16_t length, const sockaddr *to,
                   int16_t to_length, const net_address &from) {
    if (private_of(t)->family == AF_INET) {
        uint32_t source = from.any.sa_family == AF_INET ? from.in.sin_addr.s_addr : 0;
        return platform_sendto_from(t->socket, buffer, length, 0,
                                    reinterpret_cast<const sockaddr_in *>(to), to_length,
                                    source) == static_cast<int16_t>(length);
    }
    return platform_sendto_from_any(t->socket, buffer, length, 0, to, to_length, &from.any) ==
           static_cast<int16_t>(length);
}

// A reply may be longer than its call: it is encoded over the whole buffer.
rpc_bool udp_reply(svc_transport *t, rpc_msg *msg) {
    svcudp_private *p = private_of(t);
    xdrmem_create(&p->stream, buffer_of(t), p->buffer_size, XDR_DIR_ENCODE);
    msg->xid = p->last_xid;
    if (!xdr_replymsg(&p->stream, msg))
        return 0;
    uint16_t length = xdr_get_position(&p->stream);
    return send_datagram(t, buffer_of(t), length, caller_of(t), caller_length_of(t), p->reply_from);
}

rpc_bool udp_free_args(svc_transport *t, xdr_filter filter, void *args) {
    return free_args_of(&private_of(t)->stream, filter, args);
}

void udp_destroy(svc_transport *t) {
    svcudp_private *p = private_of(t);
    forget_deferred_of(t);
    xprt_unregister(t);
    platform_soclose(t->socket);
    xdr_destroy(&p->stream);
    mem_free(t->private1);
    mem_free(p);
    mem_free(t);
}

const svc_transport_ops udp_ops = {
    udp_receive, udp_status, udp_get_args, udp_reply, udp_free_args, udp_destroy,
};

// The three allocations of a transport, all or none.
struct udp_parts {
    svc_transport *transport;
    svcudp_private *record;
    char *buffer;
};

bool allocate_parts(uint16_t buffer_size, udp_parts *parts) {
    parts->transport = static_cast<svc_transport *>(mem_alloc(sizeof(svc_transport)));
    parts->record = parts->transport
                        ? static_cast<svcudp_private *>(mem_alloc(sizeof(svcudp_private)))
                        : nullptr;
    parts->buffer = parts->record ? static_cast<char *>(mem_alloc(buffer_size)) : nullptr;
    if (parts->buffer)
        return true;
    mem_free(parts->record);
    mem_free(parts->transport);
    print_error("svcudp_create: out of memory\n");
    return false;
}

// Each datagram is to come with the local address it reached. A socket that cannot be
// asked (a caller's socket of another kind, a platform without the option) is served as
// before: its answers leave from the address the host chooses.
void ask_for_local_addresses(int16_t s, int16_t family) {
    int16_t on = 1;
    if (family == AF_INET6)
        platform_setsockopt(s, kIPPROTO_IPV6, kIPV6_RECVPKTINFO, &on, sizeof on);
    else
        platform_setsockopt(s, kIPPROTO_IP, kIP_PKTINFO, &on, sizeof on);
}

svc_transport *assemble(const udp_parts &parts, uint16_t buffer_size, int16_t s, uint16_t port,
                        int16_t family) {
    svc_transport *t = parts.transport;
    svcudp_private *p = parts.record;
    *t = svc_transport{};
    p->buffer_size = buffer_size;
    p->family = family;
    p->last_xid = 0;
    p->last_length = 0;
    p->reply_from = net_address{};
    p->caller6 = net_address{};
    p->caller6_length = 0;
    xdrmem_create(&p->stream, parts.buffer, buffer_size, XDR_DIR_DECODE);
    t->private1 = parts.buffer;
    t->private2 = p;
    t->verifier.body = p->verifier_body;
    t->ops = &udp_ops;
    t->port = port;
    t->socket = s;
    return t;
}

// Encodes a reply over the buffer (of the transport's size) and sends it as one datagram
// to the address, from the local address given.
rpc_bool send_reply_datagram(svc_transport *t, char *buffer, rpc_msg *msg, const sockaddr *to,
                             int16_t to_length, const net_address &from) {
    svcudp_private *p = private_of(t);
    xdr_stream out;
    xdrmem_create(&out, buffer, p->buffer_size, XDR_DIR_ENCODE);
    if (!xdr_replymsg(&out, msg))
        return 0;
    uint16_t length = xdr_get_position(&out);
    return send_datagram(t, buffer, length, to, to_length, from);
}

} // namespace

// The same transport on an address of either family, with its failures in errno and
// nothing printed but the out-of-memory line every constructor prints.
svc_transport *udp_transport_on(const sockaddr *address, int16_t length, uint16_t send_size,
                                uint16_t receive_size) {
    uint16_t buffer_size = buffer_size_for(send_size, receive_size);
    if (buffer_size == 0) {
        errno = EMSGSIZE;
        return nullptr;
    }
    auto family = static_cast<int16_t>(address->sa_family);
    int16_t s = open_bound_socket(address, length, kSOCK_DGRAM, kIPPROTO_UDP);
    if (s < 0)
        return nullptr;
    ask_for_local_addresses(s, family);
    uint16_t port;
    udp_parts parts;
    int error = ENOMEM;
    if (!local_port(s, &port, family))
        error = errno;
    else if (allocate_parts(buffer_size, &parts)) {
        svc_transport *t = assemble(parts, buffer_size, s, port, family);
        xprt_register(t);
        return t;
    }
    platform_soclose(s);
    errno = error;
    return nullptr;
}

bool is_udp_transport(const svc_transport *t) {
    return t != nullptr && t->ops == &udp_ops;
}

int16_t udp_family(const svc_transport *t) {
    return is_udp_transport(t) ? private_of(const_cast<svc_transport *>(t))->family : 0;
}

bool udp_call_info(svc_transport *t, svc_call_info *info) {
    if (!is_udp_transport(t))
        return false;
    svcudp_private *p = private_of(t);
    *info = svc_call_info{};
    info->protocol = kIPPROTO_UDP;
    info->datagram_size = p->last_length;
    info->xid = p->last_xid;
    info->local_address =
        p->reply_from.any.sa_family == AF_INET ? p->reply_from.in.sin_addr.s_addr : 0;
    return true;
}

bool udp_call_addresses(svc_transport *t, net_address *remote, net_address *local) {
    if (!is_udp_transport(t))
        return false;
    svcudp_private *p = private_of(t);
    *remote = net_address{};
    if (p->last_length > 0)
        std::memcpy(remote, caller_of(t), static_cast<size_t>(address_length_of(p->family)));
    // The host tells the address a datagram reached, not the port: the transport's own.
    *local = p->reply_from;
    if (local->any.sa_family == AF_INET)
        local->in.sin_port = bswap(t->port);
    else if (local->any.sa_family == AF_INET6)
        local->in6.sin6_port = bswap(t->port);
    return true;
}

bool udp_defer(svc_transport *t, deferred_call *call) {
    if (!is_udp_transport(t))
        return false;
    svcudp_private *p = private_of(t);
    call->xid = p->last_xid;
    std::memcpy(&call->to, caller_of(t), static_cast<size_t>(address_length_of(p->family)));
    call->to_length = caller_length_of(t);
    call->reply_from = p->reply_from;
    return true;
}

// Over the transport's own buffer, unless a call is being served on it now (its bytes
// are still being decoded there): then over a block of the same size, for this reply.
rpc_bool udp_send_deferred(const deferred_call &call, rpc_msg *reply) {
    svc_transport *t = call.transport;
    reply->xid = call.xid;
    if (transport_being_served() != t)
        return send_reply_datagram(t, buffer_of(t), reply, &call.to.any, call.to_length,
                                   call.reply_from);
    auto *block = static_cast<char *>(mem_alloc(private_of(t)->buffer_size));
    if (!block)
        return 0;
    rpc_bool sent =
        send_reply_datagram(t, block, reply, &call.to.any, call.to_length, call.reply_from);
    mem_free(block);
    return sent;
}

} // namespace corvus

using namespace corvus;

// A failure after the socket was made closes it again and releases what was allocated;
// a socket that cannot be registered gets no transport.
svc_transport *svcudp_bufcreate(int16_t socket, uint16_t send_size, uint16_t receive_size) {
    uint16_t buffer_size = buffer_size_for(send_size, receive_size);
    if (buffer_size == 0)
        return nullptr;
    server_socket s;
    if (!open_server_socket(socket, kSOCK_DGRAM, kIPPROTO_UDP,
                            "svcudp_create: socket creation problem", &s))
        return nullptr;
    if (!registrable_socket(s.number)) {
        close_if_made_here(s); // it could never be registered, so never served
        return nullptr;
    }
    bind_to_any_port(s.number);
    ask_for_local_addresses(s.number, AF_INET);
    uint16_t port;
    if (!local_port(s.number, &port)) {
        platform_perror("svcudp_create - cannot getsockname");
        close_if_made_here(s);
        return nullptr;
    }
    udp_parts parts;
    if (!allocate_parts(buffer_size, &parts)) {
        close_if_made_here(s);
        return nullptr;
    }
    svc_transport *t = assemble(parts, buffer_size, s.number, port, AF_INET);
    xprt_register(t);
    return t;
}

svc_transport *svcudp_create(int16_t socket) {
    return svcudp_bufcreate(socket, DEFAULT_MESSAGE_SIZE, DEFAULT_MESSAGE_SIZE);
}
