#include "testing/sim_portmapper.h"

#include "lib/svc/svc_internal.h"

#include <algorithm>

namespace corvus::sim {
namespace {

constexpr uint16_t kHeadSize = 32; // what the log of a refused call reads

Portmapper &portmapper_of(void *context) {
    return *static_cast<Portmapper *>(context);
}

int16_t socket_type(uint32_t protocol) {
    return protocol == IPPROTO_UDP ? kDatagram : kStream;
}

// The draw of a port mapper's forward xids, the same in every run of the seed, and
// drawn apart from the world's generator, which the traffic's faults use.
uint64_t xid_seed(uint32_t seed, int host) {
    return (uint64_t{seed} << 20) ^ (uint64_t(host) << 4) ^ 0x5000000000000000ull;
}

} // namespace

Portmapper::Portmapper(World &world, int host) : world_(world), host_(host) {}

bool Portmapper::open() {
    int entered = world_.current;
    world_.current = host_;
    bool opened = open_transports();
    world_.current = entered;
    if (!opened)
        return false;
    portmapper::service_options options;
    options.verbose = true; // the lines go to the world's log when it is kept
    options.own_port = PMAP_PORT;
    options.own_uid = world_.host(host_).uid;
    options.xid_seed = xid_seed(world_.seed, host_);
    portmapper::service_hooks hooks;
    hooks.context = this;
    hooks.request = request_of;
    hooks.caller_uid = uid_of;
    hooks.port_served = served;
    hooks.own_addresses = own_addresses;
    hooks.caller_uid6 = uid_of6;
    hooks.own_addresses6 = own_addresses6;
    hooks.send_forward = send_forward;
    hooks.log = log;
    hooks.seconds_since_1970 = seconds_now;
    service_.start(options, hooks);
    service_.map_self(PMAP_PORT, PMAP_PORT);
    service_.map_self_ipv6(PMAP_PORT, PMAP_PORT);
    return true;
}

// Port 111 on both protocols, through the library's own transports.
bool Portmapper::open_transports() {
    int error = 0;
    Socket &udp = world_.make_socket(host_, kDatagram, true);
    Socket &tcp = world_.make_socket(host_, kStream, true);
    int16_t udp_number = udp.number, tcp_number = tcp.number;
    uint64_t udp_serial = udp.serial;
    if (!world_.bind_socket(udp, 0, PMAP_PORT, &error) ||
        !world_.bind_socket(tcp, 0, PMAP_PORT, &error)) {
        world_.close_socket(udp);
        world_.close_socket(tcp);
        return false;
    }
    udp_ = svcudp_create(udp_number);
    tcp_ = udp_ ? svctcp_create(tcp_number, 0, 0) : nullptr;
    bool registered = udp_ && tcp_;
    for (uint32_t version : {PMAP_VERS, RPCB_VERS, RPCB_VERS4})
        registered = registered && svc_register(udp_, PMAP_PROG, version, portmapper::dispatch, 0);
    if (!registered) {
        for (svc_transport *t : {udp_, tcp_})
            if (t)
                t->ops->destroy(t);
        for (int16_t number : {udp_number, tcp_number})
            if (Socket *left = world_.by_number(number))
                world_.close_socket(*left);
        udp_ = tcp_ = nullptr;
        return false;
    }
    udp_serial_ = udp_serial;
    if (!open_ipv6_transports()) {
        for (svc_transport *t : {udp_, tcp_})
            t->ops->destroy(t);
        udp_ = tcp_ = nullptr;
        return false;
    }
    // Bound to 127.0.0.1, where every forward goes: a reply can come only from the host.
    Socket &forwarder = world_.make_socket(host_, kDatagram, false);
    world_.bind_socket(forwarder, kLoopback, 0, &error);
    forwarder.service = this;
    forwarder_ = forwarder.serial;
    return true;
}

// Port 111 of udp6 and tcp6 (on ::, IPv6 only), as a program of the host makes them.
bool Portmapper::open_ipv6_transports() {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = bswap(PMAP_PORT);
    const sockaddr *at = reinterpret_cast<const sockaddr *>(&any);
    udp6_ = svc_netid_create("udp6", at, sizeof any, 0, 0);
    tcp6_ = udp6_ ? svc_netid_create("tcp6", at, sizeof any, 0, 0) : nullptr;
    if (udp6_ && tcp6_) {
        udp6_serial_ = world_.by_number(udp6_->socket)->serial;
        return true;
    }
    for (svc_transport *t : {udp6_, tcp6_})
        if (t)
            t->ops->destroy(t);
    udp6_ = tcp6_ = nullptr;
    return false;
}

// A call on a UDP socket or on a connection accepted on port 111 of the host: how it
// came, as its transport received it.
bool Portmapper::request_of(void *context, const svc_transport *transport,
                            portmapper::request_context *request) {
    Portmapper &pm = portmapper_of(context);
    if (current_world() != &pm.world_)
        return false;
    const Socket *s = pm.world_.by_number(transport->socket);
    svc_call_info call{};
    if (!s || s->host != pm.host_ || s->local_port != PMAP_PORT || s->listening ||
        !svc_get_call_info(const_cast<svc_transport *>(transport), &call))
        return false;
    if (s->type == kDatagram && s->serial != pm.udp_serial_ && s->serial != pm.udp6_serial_)
        return false;
    *request = portmapper::request_context{};
    if (s->type == kDatagram) {
        request->path = portmapper::arrival::udp;
        request->datagram_size = call.datagram_size;
    } else {
        request->path = portmapper::arrival::tcp;
        request->connection = s->serial;
    }
    request->called_address = call.local_address;
    // The caller and the address it reached, of either family.
    svc_call_addresses addresses{};
    if (svc_get_call_addresses(const_cast<svc_transport *>(transport), &addresses)) {
        request->caller = portmapper::endpoint_of(
            reinterpret_cast<const sockaddr *>(&addresses.remote), addresses.remote_length);
        request->called = portmapper::endpoint_of(
            reinterpret_cast<const sockaddr *>(&addresses.local), addresses.local_length);
    }
    request->xid = call.xid;
    request->now_us = pm.world_.now_us;
    // A forward the call starts leaves at once.
    pm.wake_forwards(pm.world_.now_us);
    return true;
}

std::optional<uint32_t> Portmapper::uid_of(void *context, uint32_t protocol,
                                           const sockaddr_in &caller, uint16_t service_port) {
    Portmapper &pm = portmapper_of(context);
    return pm.world_.sender_uid(pm.host_, socket_type(protocol),
                                net_to_host(caller.sin_addr.s_addr), bswap(caller.sin_port),
                                service_port);
}

std::optional<uint32_t> Portmapper::uid_of6(void *context, uint32_t protocol,
                                            const sockaddr_in6 &caller, uint16_t service_port) {
    Portmapper &pm = portmapper_of(context);
    uint32_t key = pm.world_.key6(caller.sin6_addr, caller.sin6_scope_id);
    return pm.world_.sender_uid(pm.host_, socket_type(protocol), key, bswap(caller.sin6_port),
                                service_port, AF_INET6);
}

// The host's IPv6 addresses: 2001:db8::n and those added to it.
std::vector<sockaddr_in6> Portmapper::own_addresses6(void *context) {
    Portmapper &pm = portmapper_of(context);
    std::vector<uint32_t> keys{pm.world_.host(pm.host_).address};
    for (uint32_t added : pm.world_.host(pm.host_).added6)
        keys.push_back(added);
    std::vector<sockaddr_in6> own;
    for (uint32_t key : keys) {
        sockaddr_in6 a;
        pm.world_.fill_any(reinterpret_cast<sockaddr *>(&a), AF_INET6, key, 0);
        own.push_back(a);
    }
    return own;
}

// A port is served when a socket of either family serves it.
std::optional<bool> Portmapper::served(void *context, uint32_t protocol, uint16_t port) {
    Portmapper &pm = portmapper_of(context);
    int16_t type = socket_type(protocol);
    return pm.world_.serves_port(pm.host_, type, port, AF_INET) ||
           pm.world_.serves_port(pm.host_, type, port, AF_INET6);
}

uint32_t Portmapper::seconds_now(void *context) {
    auto &pm = *static_cast<Portmapper *>(context);
    return static_cast<uint32_t>(pm.world_.now_us / 1000000);
}

std::vector<uint32_t> Portmapper::own_addresses(void *context) {
    Portmapper &pm = portmapper_of(context);
    return {lswap(pm.world_.host(pm.host_).address)};
}

void Portmapper::send_forward(void *context, const unsigned char *bytes, size_t length,
                              const sockaddr_in &to) {
    Portmapper &pm = portmapper_of(context);
    if (Socket *f = pm.world_.by_serial(pm.forwarder_))
        pm.world_.send_datagram(*f, bytes, static_cast<uint16_t>(length),
                                net_to_host(to.sin_addr.s_addr), bswap(to.sin_port));
}

void Portmapper::log(void *context, const char *line) {
    Portmapper &pm = portmapper_of(context);
    pm.world_.note("portmapper on %d: %s", pm.host_, line);
}

// One timer at a time, for the nearest moment the forwards need.
void Portmapper::wake_forwards(int64_t at_us) {
    if (wake_due_us_ >= world_.now_us && wake_due_us_ <= at_us)
        return;
    wake_due_us_ = at_us;
    world_.at(at_us, forwards_due, this);
}

void Portmapper::forwards_due(corvus_sim *, void *context) {
    Portmapper &pm = portmapper_of(context);
    if (pm.world_.now_us >= pm.wake_due_us_)
        pm.wake_due_us_ = kNever;
    std::vector<portmapper::forward_end> expired;
    int64_t next = pm.service_.run_forwards(pm.world_.now_us, &expired);
    for (const portmapper::forward_end &end : expired)
        pm.deliver(end);
    if (next != INT64_MAX)
        pm.wake_forwards(next);
}

void Portmapper::on_datagram(Socket &, const Datagram &d) {
    sockaddr_in from;
    fill_address(&from, d.from_address, d.from_port);
    portmapper::forward_end end;
    if (service_.take_forward_reply(reinterpret_cast<const unsigned char *>(d.bytes.data()),
                                    d.bytes.size(), from, world_.now_us, &end))
        deliver(end);
}

// Over UDP from the address the call was sent to, as the daemon answers it.
const char *Portmapper::answer_over_udp(const portmapper::forward_end &end) {
    uint16_t length = static_cast<uint16_t>(end.answer.size());
    if (portmapper::is_ipv6(end.caller.from)) {
        // An IPv6 caller is one of its own host (only those are forwarded for over UDP):
        // the answer leaves from the address the host chooses for it.
        const sockaddr_in6 &to = end.caller.from.in6;
        Socket *udp6 = world_.by_serial(udp6_serial_);
        bool sent = udp6 && world_.send_datagram(*udp6, end.answer.data(), length,
                                                 world_.key6(to.sin6_addr, to.sin6_scope_id),
                                                 bswap(to.sin6_port)) == length;
        return sent ? nullptr : "not answered (sending failed)";
    }
    Socket *udp = world_.by_serial(udp_serial_);
    bool sent = udp && world_.send_datagram(*udp, end.answer.data(), length,
                                            net_to_host(end.caller.address.sin_addr.s_addr),
                                            bswap(end.caller.address.sin_port),
                                            net_to_host(end.caller.called_address)) == length;
    return sent ? nullptr : "not answered (sending failed)";
}

// As a record on the connection the call came on, unless the connection's transport
// still holds a reply back (the record would land inside it) or the stream has no room
// for the whole record.
const char *Portmapper::answer_on_connection(const portmapper::forward_end &end) {
    Socket *c = world_.by_serial(end.caller.connection);
    if (!c || c->reset || !c->connected || !world_.by_serial(c->peer_serial))
        return "not answered (the connection closed)";
    svc_transport *t = registered_transport(c->number);
    uint32_t length = static_cast<uint32_t>(end.answer.size());
    if ((t && tcp_replies_queued(t)) || world_.stream_room(*c) < length)
        return "not answered (the connection's answers are held back)";
    world_.stream_write(*c, end.answer.data(), length);
    return nullptr;
}

void Portmapper::deliver(const portmapper::forward_end &end) {
    portmapper::forward_end logged = end;
    if (!end.answer.empty()) {
        const char *failed = end.caller.path == portmapper::arrival::udp
                                 ? answer_over_udp(end)
                                 : answer_on_connection(end);
        if (failed)
            logged.outcome = failed;
    }
    service_.log_forward_end(logged);
}

void Portmapper::before_serving(const Socket &s) {
    watching_ = (s.serial == udp_serial_ || s.serial == udp6_serial_) && !s.inbox.empty();
    if (!watching_)
        return;
    const Datagram &d = s.inbox.front();
    head_.assign(d.bytes, 0, std::min<size_t>(d.bytes.size(), kHeadSize));
    world_.fill_any(&head_from_.any, s.family, d.from_address, d.from_port);
    service_.dispatched = false;
}

void Portmapper::after_serving(uint64_t serial) {
    if (watching_ && (serial == udp_serial_ || serial == udp6_serial_) && !service_.dispatched)
        service_.log_refused_call(head_from_, portmapper::arrival::udp,
                                  reinterpret_cast<const unsigned char *>(head_.data()),
                                  head_.size());
    watching_ = false;
}

} // namespace corvus::sim
