#include "server.h"

#include "service.h"

#include <corvus/rpcb.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace portmapper {

namespace {

// The one server of the process: the dispatch routine and the observers have no context
// of their own beyond it.
server *running = nullptr;

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads errno, so it has to run before another call can change it; bound_socket builds its message
// before closing the descriptor.
std::string failure(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

int bound_socket(int type, const server_config &config, std::string &error) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) {
        error = failure("socket");
        return -1;
    }
    // TCP only: a restart must not wait for old connections to time out. On UDP the
    // option would let a second process bind the same port beside this one.
    int on = 1;
    if (type == SOCK_STREAM)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(config.port);
    address.sin_addr.s_addr = config.address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        error = failure(type == SOCK_DGRAM ? "bind (UDP)" : "bind (TCP)");
        ::close(fd);
        return -1;
    }
    return fd;
}

// The clock of the forwards' deadlines.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t milliseconds(std::chrono::milliseconds ms) {
    return static_cast<uint32_t>(ms.count());
}

// ---- The log of connections and refused calls ----

// The caller of a call, or the peer of a connection, of either family.
net_endpoint remote_of(svc_transport *transport) {
    svc_call_addresses addresses{};
    if (svc_get_call_addresses(transport, &addresses))
        return endpoint_of(reinterpret_cast<const sockaddr *>(&addresses.remote),
                           addresses.remote_length);
    return endpoint_of(transport->remote_address);
}

void log_connection(svc_transport *connection, const char *what) {
    net_endpoint peer = remote_of(connection);
    char text[64];
    describe_endpoint(peer, text);
    log_line("%s %s connection %s\n", text, is_ipv6(peer) ? "tcp6" : "tcp", what);
}

// What the log says of each event; nothing for a connection the daemon closes itself as
// it stops.
const char *connection_event_text(int16_t event) {
    switch (event) {
    case SVC_CONNECTION_OPENED:
        return "opened";
    case SVC_CLOSED_CALLER_DONE:
        return "closed: the caller is done";
    case SVC_CLOSED_FAILED:
        return "closed: failed";
    case SVC_CLOSED_RECORD_LONG:
        return "closed: record too long";
    case SVC_CLOSED_RECORD_TIME:
    case SVC_CLOSED_QUEUE_STALLED:
    case SVC_CLOSED_IDLE:
        return "closed: no progress in time";
    case SVC_CLOSED_QUEUE_FULL:
        return "closed: answers not taken";
    case SVC_CLOSED_FOR_ROOM:
        return "closed: room made for a new connection";
    default:
        return nullptr;
    }
}

// The connections open now, for the daemon to close as it stops.
std::vector<svc_transport *> open_connections;

// The forwards of a connection that closes end with it: their answers have nowhere to go,
// and their places in the table are free again at once.
void end_forwards_of(svc_transport *connection) {
    svc_call_info info{};
    if (!svc_get_call_info(connection, &info))
        return;
    for (const forward_end &end : drop_connection_forwards(service().forwards, info.connection)) {
        svc_deferred_forget(end.caller.reply);
        log_forward_end(end);
    }
}

void on_connection(svc_transport *connection, int16_t event, void *) {
    if (event == SVC_CONNECTION_OPENED) {
        open_connections.push_back(connection);
    } else {
        std::erase(open_connections, connection);
        end_forwards_of(connection);
    }
    if (const char *text = connection_event_text(event))
        log_connection(connection, text);
}

arrival path_of(svc_transport *transport) {
    svc_call_info info{};
    svc_get_call_info(transport, &info);
    return info.protocol == IPPROTO_TCP ? arrival::tcp : arrival::udp;
}

void put_unit(unsigned char *at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// The service's line for a refused call reads the first units of the message: they are
// written back from what the library read of it.
void on_refusal(svc_transport *transport, const svc_refusal *refusal, void *) {
    unsigned char head[32] = {};
    const uint32_t units[] = {
        refusal->xid,
        CALL,
        refusal->rpc_version,
        refusal->program,
        refusal->version,
        refusal->procedure,
        static_cast<uint32_t>(static_cast<int32_t>(refusal->credential_flavor)),
        0};
    for (size_t i = 0; i < 8; ++i)
        put_unit(head + 4 * i, units[i]);
    std::size_t length = refusal->reason == SVC_REFUSED_RPC_VERSION ? 12 : sizeof head;
    log_refused_call(remote_of(transport), path_of(transport), head, length);
}

int32_t on_forward_socket(int16_t, rpc_bool readable, void *context) {
    return static_cast<server *>(context)->run_forwards(readable != 0);
}

} // namespace

svc_limits daemon_limits() {
    svc_limits limits;
    svc_get_limits(&limits);
    limits.record_max = kRecordMax;
    limits.record_time_ms = milliseconds(kConnectionDeadline);
    limits.queue_stall_ms = milliseconds(kConnectionDeadline);
    limits.idle_ms = milliseconds(kConnectionDeadline);
    limits.grace_ms = milliseconds(kNewConnectionGrace);
    limits.queue_max = static_cast<uint16_t>(kPendingAnswerMax);
    limits.connections_max = static_cast<uint16_t>(kConnectionsMax);
    limits.per_source_max = 0;
    limits.room = SVC_ROOM_BUSIEST_SOURCE;
    return limits;
}

void serve_call(svc_request *request, svc_transport *transport) {
    svc_call_info info{};
    svc_get_call_info(transport, &info);
    request_context &current = service().current;
    current = request_context{};
    current.path = info.protocol == IPPROTO_TCP ? arrival::tcp : arrival::udp;
    current.datagram_size = info.datagram_size;
    // The address the call reached: a datagram's destination, a connection's local end;
    // and the caller, of either family.
    current.called_address = info.local_address;
    svc_call_addresses addresses{};
    if (svc_get_call_addresses(transport, &addresses)) {
        current.caller = endpoint_of(reinterpret_cast<const sockaddr *>(&addresses.remote),
                                     addresses.remote_length);
        current.called = endpoint_of(reinterpret_cast<const sockaddr *>(&addresses.local),
                                     addresses.local_length);
    }
    current.connection = info.connection;
    current.xid = info.xid;
    current.now_us = now_us();
    std::size_t forwards = service().forwards.pending.size();
    dispatch(request, transport);
    if (service().forwards.pending.size() == forwards)
        return;
    // A forward started: the caller's answer is taken out of the dispatch routine, to be
    // given when the program's reply settles it.
    std::vector<pending_forward> &pending = service().forwards.pending;
    if (!svc_defer_reply(transport, &pending.back().caller.reply)) {
        forward_end end;
        end.caller = pending.back().caller;
        end.target = pending.back().target;
        end.outcome = "not answered (no room to answer it later)";
        pending.pop_back();
        log_forward_end(end);
        return;
    }
    if (running)
        running->forward_started();
}

bool server::start(const server_config &config, std::string &error) {
    udp_fd_ = bound_socket(SOCK_DGRAM, config, error);
    if (udp_fd_ < 0)
        return false;
    listen_fd_ = bound_socket(SOCK_STREAM, config, error);
    if (listen_fd_ < 0)
        return false;
    if (!make_forward_socket(error))
        return false;
    // The transports own the sockets from now on. Each datagram comes with the address
    // it was sent to, which its answer (forwarded ones too) leaves from.
    udp_transport_ = svcudp_create(static_cast<int16_t>(udp_fd_));
    if (!udp_transport_) {
        error = "cannot make the UDP transport";
        return false;
    }
    tcp_transport_ = svctcp_create(static_cast<int16_t>(listen_fd_), 0, 0);
    if (!tcp_transport_) {
        error = "cannot make the TCP transport";
        return false;
    }
    // The listener takes one connection per turn of svc_run: a short backlog keeps a flood
    // of connects from holding a caller unaccepted for long (the kernel drops what does
    // not fit, and the caller's connect tries again).
    if (::listen(listen_fd_, kListenBacklog) != 0) {
        error = failure("listen");
        return false;
    }
    svc_limits limits = daemon_limits();
    if (xprt_set_limits(tcp_transport_, &limits) != SVC_LIMITS_SET) {
        error = "cannot set the limits of the TCP transport";
        return false;
    }
    if (config.ipv6 && !make_ipv6_transports(config, error))
        return false;
    if (!svc_watch(static_cast<int16_t>(forward_fd_), on_forward_socket, this, -1)) {
        error = "cannot watch the forwards' socket";
        return false;
    }
    // Protocol 0: the port mapper cannot ask itself to register.
    for (uint32_t version : {PMAP_VERS, RPCB_VERS, RPCB_VERS4})
        if (!svc_register(udp_transport_, PMAP_PROG, version, serve_call, 0)) {
            error = "cannot register program 100000 versions 2 to 4";
            return false;
        }
    svc_observe_connections(on_connection, nullptr);
    svc_observe_refusals(on_refusal, nullptr);
    running = this;
    map_self(udp_transport_->port, config.port, serves_ipv6());
    return true;
}

// udp6 and tcp6 on "::" and the same port, with the same limits. A host without IPv6
// (no such family) is served on IPv4 alone; any other failure stops the start, as it
// does for IPv4.
bool server::make_ipv6_transports(const server_config &config, std::string &error) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(config.port);
    const sockaddr *at = reinterpret_cast<const sockaddr *>(&any);
    udp6_transport_ = svc_netid_create("udp6", at, sizeof any, 0, 0);
    if (!udp6_transport_) {
        if (errno == EAFNOSUPPORT) {
            ipv6_absent_ = std::strerror(errno);
            return true;
        }
        error = failure("udp6");
        return false;
    }
    tcp6_transport_ = svc_netid_create("tcp6", at, sizeof any, 0, 0);
    if (!tcp6_transport_) {
        error = failure("tcp6");
        return false;
    }
    if (::listen(tcp6_transport_->socket, kListenBacklog) != 0) {
        error = failure("listen (tcp6)");
        return false;
    }
    svc_limits limits = daemon_limits();
    if (xprt_set_limits(tcp6_transport_, &limits) != SVC_LIMITS_SET) {
        error = "cannot set the limits of the tcp6 transport";
        return false;
    }
    return true;
}

// Bound to 127.0.0.1, where every forward goes: a reply can come only from this machine.
bool server::make_forward_socket(std::string &error) {
    forward_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (forward_fd_ < 0) {
        error = failure("socket (forwards)");
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(forward_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        !set_nonblocking(forward_fd_)) {
        error = failure("bind (forwards)");
        return false;
    }
    return true;
}

// Not svc_unregister: it would ask this very port mapper to forget the mapping. The
// connections go first, each through its own operations, while the observer that keeps
// their list still hears them (it logs nothing for these).
void server::stop() {
    if (running == this)
        running = nullptr;
    svc_observe_refusals(nullptr, nullptr);
    while (!open_connections.empty())
        open_connections.back()->ops->destroy(open_connections.back());
    svc_observe_connections(nullptr, nullptr);
    for (const pending_forward &p : service().forwards.pending)
        svc_deferred_forget(p.caller.reply);
    service().forwards.pending.clear();
    if (forward_fd_ >= 0) {
        svc_unwatch(static_cast<int16_t>(forward_fd_));
        ::close(forward_fd_);
    }
    forward_fd_ = -1;
    // A transport closes its socket; a socket no transport took is closed here.
    if (udp_transport_)
        udp_transport_->ops->destroy(udp_transport_);
    else if (udp_fd_ >= 0)
        ::close(udp_fd_);
    udp_transport_ = nullptr;
    udp_fd_ = -1;
    if (tcp_transport_)
        tcp_transport_->ops->destroy(tcp_transport_);
    else if (listen_fd_ >= 0)
        ::close(listen_fd_);
    tcp_transport_ = nullptr;
    listen_fd_ = -1;
    for (svc_transport **t : {&udp6_transport_, &tcp6_transport_}) {
        if (*t)
            (*t)->ops->destroy(*t);
        *t = nullptr;
    }
    ipv6_absent_.clear();
}

bool server::run(const volatile std::sig_atomic_t *stop_requested) {
    svc_run();
    return *stop_requested != 0;
}

void server::forward_started() {
    if (forward_fd_ >= 0)
        svc_watch_after(static_cast<int16_t>(forward_fd_), 0);
}

int32_t server::run_forwards(bool readable) {
    if (readable)
        relay_forward_replies();
    end_expired_forwards();
    send_due_forwards();
    int64_t next = next_forward_event(service().forwards);
    if (next == INT64_MAX)
        return -1;
    // Rounded up: a wait that ends before the moment would find nothing due.
    int64_t left_us = std::max<int64_t>(next - now_us(), 0);
    return static_cast<int32_t>(std::min<int64_t>((left_us + 999) / 1000, INT32_MAX));
}

// Takes every datagram waiting on the forward socket; those that settle a forward are
// answered to its caller.
void server::relay_forward_replies() {
    static unsigned char datagram[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(forward_fd_, datagram, sizeof datagram, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        forward_end end;
        if (settle_forward(service().forwards, datagram, static_cast<std::size_t>(n), from,
                           now_us(), &end))
            deliver(end);
    }
}

void server::end_expired_forwards() {
    for (const forward_end &end : expire_forwards(service().forwards, now_us()))
        deliver(end);
}

void server::send_due_forwards() {
    int64_t now = now_us();
    while (const pending_forward *p = next_send_due(service().forwards, now))
        ::sendto(forward_fd_, p->datagram.data(), p->datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr *>(&p->to), sizeof p->to);
}

// Through the server side's own reply path: over UDP a datagram from the address the
// call was sent to (which for a broadcast is the address of the interface it came in
// on), over TCP a record queued on the connection the call came on, if it is still open.
void server::deliver(const forward_end &end) {
    forward_end logged = end;
    bool sent = true;
    if (end.answer.empty())
        svc_deferred_forget(end.caller.reply);
    else if (end.stat != SUCCESS)
        sent = svc_deferred_error(end.caller.reply, end.stat);
    else
        sent = svc_deferred_reply(end.caller.reply, XDR_FILTER(xdr_forward_results),
                                  const_cast<forward_end *>(&end));
    if (!sent)
        logged.outcome = end.caller.path == arrival::udp ? "not answered (sending failed)"
                                                         : "not answered (the connection closed)";
    log_forward_end(logged);
}

} // namespace portmapper
