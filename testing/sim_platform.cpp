// The platform table of a simulation, and the C interface of corvus/testing.h.
//
// The library's socket calls, waits, interface requests, host lookup, time of day and
// process id go to the simulated world; everything else goes to the table that was in
// force when the simulation was made (the host's, or a test double's).
#include "testing/interface_table.h"
#include "testing/sim_layer.h"
#include "testing/sim_portmapper.h"
#include "testing/sim_world.h"

#include "lib/clnt/clnt_internal.h"
#include "lib/svc/svc_internal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

struct corvus_sim {
    corvus::sim::World world;
    corvus::platform_ops ops;
    corvus::sim::World *outer = nullptr; // the world in force before this one
    // The registry's mark when the world was made: what is registered after it goes with
    // the world (corvus_sim_create only).
    uint64_t registrations_before = 0;
    explicit corvus_sim(uint32_t seed) : world(seed), ops() {}
};

namespace corvus::sim {
namespace {

// Null until a world is pushed. w() dereferences it unchecked, so the sim_ functions may be called
// only while a world is in force.
World *world_in_force = nullptr;
// Blocks a second corvus_sim_create until the first simulation is destroyed. Worlds made through
// push_world alone do not count here.
corvus_sim *public_simulation = nullptr; // the one made by corvus_sim_create

int16_t fail_with(int error) {
    errno = error;
    return -1;
}

World &w() {
    return *world_in_force;
}

// Host byte order, so the result can be compared directly with kBroadcastAll and
// kNetworkBroadcast.
uint32_t address_of(const sockaddr_in *a) {
    return net_to_host(a->sin_addr.s_addr);
}

uint16_t port_of(const sockaddr_in *a) {
    return bswap(a->sin_port);
}

// The length is tested before the family is read, so a null or short address is refused without
// looking inside it.
bool valid_address(const sockaddr_in *a, int16_t length) {
    return a && length >= static_cast<int16_t>(sizeof(sockaddr_in)) && a->sin_family == AF_INET;
}

// An error the socket holds is reported once, by the next transfer.
int take_pending_error(Socket &s) {
    // Reading clears the error, so a caller must report what it gets here: a second call returns
    // 0.
    int error = s.pending_error;
    s.pending_error = 0;
    return error;
}

int16_t sim_socket(int16_t family, int16_t type, int16_t) {
    if (family != AF_INET && family != AF_INET6)
        return fail_with(EAFNOSUPPORT);
    if (type != kStream && type != kDatagram)
        return fail_with(EPROTONOSUPPORT);
    // Before the first host is added there is no host for the socket to be on.
    if (!w().valid_host(w().current))
        return fail_with(ENETDOWN);
    Socket &made = w().make_socket(w().current, type, true);
    made.family = family;
    return made.number;
}

// ---- Addresses of either family ----

int16_t record_size(int16_t family) {
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Why the host would refuse the address for the socket, or 0: a record shorter than the
// socket's family needs (EINVAL), then an address of another family (EAFNOSUPPORT).
int address_error(const Socket &s, const sockaddr *address, int16_t length) {
    if (!address || length < record_size(s.family))
        return EINVAL;
    return address->sa_family == s.family ? 0 : EAFNOSUPPORT;
}

// An IPv6 socket given an IPv4 address through the IPv4 operations: refused as the
// host refuses it on a socket that is IPv6 only.
bool wrong_family(const Socket &s) {
    return s.family != AF_INET;
}

// The key and port of an address record of the socket's family (address_error said 0).
uint32_t key_of(const sockaddr *address) {
    if (address->sa_family != AF_INET6)
        return address_of(reinterpret_cast<const sockaddr_in *>(address));
    sockaddr_in6 a;
    std::memcpy(&a, address, sizeof a);
    return w().key6(a.sin6_addr, a.sin6_scope_id);
}

uint16_t port_of_any(const sockaddr *address) {
    if (address->sa_family != AF_INET6)
        return port_of(reinterpret_cast<const sockaddr_in *>(address));
    sockaddr_in6 a;
    std::memcpy(&a, address, sizeof a);
    return bswap(a.sin6_port);
}

// An address handed out (accept, getsockname, recvfrom) for a socket of either family:
// as much of the record as room allows, *length the record's whole size, as the host
// does.
void put_address(sockaddr *out, int16_t *length, int16_t room, int16_t family, uint32_t key,
                 uint16_t port) {
    sockaddr_storage whole;
    int16_t size = w().fill_any(reinterpret_cast<sockaddr *>(&whole), family, key, port);
    std::memcpy(out, &whole, static_cast<size_t>(std::max<int16_t>(0, std::min(room, size))));
    *length = size;
}

int16_t bind_endpoint(Socket *s, uint32_t key, uint16_t port) {
    int error = 0;
    if (!w().bind_socket(*s, key, port, &error))
        return fail_with(error);
    return 0;
}

int16_t sim_bind(int16_t number, const sockaddr_in *address, int16_t length) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (!valid_address(address, length))
        return fail_with(EINVAL);
    if (wrong_family(*s))
        return fail_with(EAFNOSUPPORT);
    return bind_endpoint(s, address_of(address), port_of(address));
}

int16_t sim_bind_any(int16_t number, const sockaddr *address, int16_t length) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (int error = address_error(*s, address, length))
        return fail_with(error);
    return bind_endpoint(s, key_of(address), port_of_any(address));
}

int16_t connect_endpoint(Socket *s, uint32_t address, uint16_t port) {
    if (s->host == kOutside) { // every peer of the outside is a puppet: it answers at once
        if (s->connecting)
            return fail_with(EALREADY);
        w().connect_to_puppet(*s, address, port);
        return 0;
    }
    if (s->type == kDatagram) {
        int to = w().resolve_host(*s, address);
        bool broadcast =
            s->family == AF_INET && (address == kBroadcastAll || address == kNetworkBroadcast);
        if (to == 0 && !broadcast)
            return fail_with(ENETUNREACH);
        if (!w().ensure_bound(*s))
            return fail_with(EADDRINUSE);
        s->connected = true;
        s->peer_address = address;
        s->peer_port = port;
        s->peer_host = to;
        return 0;
    }
    int error = w().connect_stream(*s, address, port);
    return error ? fail_with(error) : 0;
}

int16_t sim_connect(int16_t number, const sockaddr_in *address, int16_t length) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (!valid_address(address, length))
        return fail_with(EINVAL);
    if (wrong_family(*s))
        return fail_with(EAFNOSUPPORT);
    return connect_endpoint(s, address_of(address), port_of(address));
}

int16_t sim_connect_any(int16_t number, const sockaddr *address, int16_t length) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (int error = address_error(*s, address, length))
        return fail_with(error);
    return connect_endpoint(s, key_of(address), port_of_any(address));
}

int16_t sim_listen(int16_t number, int16_t backlog) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (s->type != kStream || s->connected)
        return fail_with(EOPNOTSUPP);
    // A socket that was never bound gets its port here, so listening without a bind works.
    if (!w().ensure_bound(*s))
        return fail_with(EADDRINUSE);
    s->listening = true;
    // A backlog of zero or less is raised to 1, so a listener can hold at least one waiting
    // connection.
    s->backlog = backlog < 1 ? 1 : backlog;
    return 0;
}

// accept for both families: the peer's address is put as the IPv4 operation puts it
// (any_family false) or as the operation for any family does.
int16_t accept_socket(int16_t number, sockaddr *address, int16_t *length, bool any_family) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (!s->listening)
        return fail_with(EINVAL);
    if (s->pending_error)
        return fail_with(take_pending_error(*s));
    uint64_t serial = s->serial;
    auto pending = [&] {
        Socket *l = w().by_serial(serial);
        return !l || !l->accept_queue.empty();
    };
    if (s->accept_queue.empty()) {
        if (s->nonblocking)
            return fail_with(EWOULDBLOCK);
        if (!w().wait_until(pending, kNever))
            return fail_with(ENOMSG);
        s = w().by_serial(serial);
        if (!s)
            return fail_with(EBADF);
    }
    Socket *accepted = w().by_serial(s->accept_queue.front());
    s->accept_queue.pop_front();
    if (!accepted)
        return fail_with(ECONNABORTED);
    int16_t made = accepted->number_on_accept >= 0
                       ? w().assign_number(*accepted, accepted->number_on_accept)
                       : w().assign_number(*accepted);
    if (accepted->family == AF_INET6 || any_family) {
        if (address && length && *length > 0)
            put_address(address, length, *length, accepted->family, accepted->peer_address,
                        accepted->peer_port);
    } else if (address && length && *length >= static_cast<int16_t>(sizeof(sockaddr_in))) {
        fill_address(reinterpret_cast<sockaddr_in *>(address), accepted->peer_address,
                     accepted->peer_port);
        *length = sizeof(sockaddr_in);
    }
    return made;
}

int16_t sim_accept(int16_t number, sockaddr_in *address, int16_t *length) {
    return accept_socket(number, reinterpret_cast<sockaddr *>(address), length, false);
}

int16_t sim_accept_any(int16_t number, sockaddr *address, int16_t *length) {
    return accept_socket(number, address, length, true);
}

// The IPv4 operation writes an IPv4 record whatever *length says (the library always
// gives room for one); the operation for any family writes what room allows.
int16_t local_name(int16_t number, sockaddr *address, int16_t *length, bool any_family) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (!address || !length)
        return fail_with(EFAULT);
    uint32_t local = s->local_address;
    if (local == 0 && s->connected)
        local = w().source_address(*s, s->peer_address);
    int16_t room = any_family ? *length : static_cast<int16_t>(sizeof(sockaddr_in));
    put_address(address, length, room, s->family, local, s->local_port);
    return 0;
}

int16_t sim_getsockname(int16_t number, sockaddr_in *address, int16_t *length) {
    return local_name(number, reinterpret_cast<sockaddr *>(address), length, false);
}

int16_t sim_getsockname_any(int16_t number, sockaddr *address, int16_t *length) {
    return local_name(number, address, length, true);
}

// Waits, blocking sockets only, until the condition holds; false: it never will.
bool block_until(Socket *&s, const std::function<bool(const Socket &)> &condition) {
    // s is the caller's own pointer and is replaced after the wait. On false, a null s means that
    // the socket was closed (EBADF) and a non-null one that the condition can never hold (ENOMSG);
    // callers choose the errno by this.
    uint64_t serial = s->serial;
    bool done = w().wait_until(
        [&] {
            Socket *now = w().by_serial(serial);
            return !now || condition(*now);
        },
        kNever);
    s = w().by_serial(serial);
    return done && s != nullptr;
}

int16_t stream_send(Socket *s, const void *buffer, uint16_t length, bool dont_wait) {
    if (s->host == kOutside && !s->listening)
        w().puppet_of(*s); // a stream of the outside sends to its puppet, connected or not
    if (s->reset)
        return fail_with(ECONNRESET);
    if (!s->connected)
        return fail_with(ENOTCONN);
    if (!w().by_serial(s->peer_serial))
        return fail_with(EPIPE);
    uint16_t clamped = length > INT16_MAX ? INT16_MAX : length;
    if (clamped == 0)
        return 0;
    if (w().stream_room(*s) == 0) {
        if (dont_wait || s->nonblocking)
            return fail_with(EWOULDBLOCK);
        if (!block_until(s,
                         [](const Socket &x) { return x.reset || current_world()->writable(x); }))
            return fail_with(s ? ENOMSG : EBADF);
        if (s->reset)
            return fail_with(ECONNRESET);
        if (!w().by_serial(s->peer_serial))
            return fail_with(EPIPE);
    }
    return static_cast<int16_t>(
        w().stream_write(*s, static_cast<const uint8_t *>(buffer), clamped));
}

int16_t sim_sendto(int16_t number, const void *buffer, uint16_t length, int16_t flags,
                   const sockaddr_in *to, int16_t to_length) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (s->type == kStream)
        return stream_send(s, buffer, length, (flags & kMSG_DONTWAIT) != 0);
    if (length > INT16_MAX)
        return fail_with(EMSGSIZE);
    if (s->pending_error)
        return fail_with(take_pending_error(*s));
    if (to) {
        if (!valid_address(to, to_length))
            return fail_with(EINVAL);
        if (wrong_family(*s))
            return fail_with(EAFNOSUPPORT);
        return w().send_datagram(*s, static_cast<const uint8_t *>(buffer), length, address_of(to),
                                 port_of(to));
    }
    if (!s->connected)
        return fail_with(EDESTADDRREQ);
    return w().send_datagram(*s, static_cast<const uint8_t *>(buffer), length, s->peer_address,
                             s->peer_port);
}

// A datagram from one of the host's own addresses: the one its call reached, say.
int16_t sim_sendto_from(int16_t number, const void *buffer, uint16_t length, int16_t flags,
                        const sockaddr_in *to, int16_t to_length, uint32_t local_address) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (local_address == 0 || s->type == kStream || !to)
        return sim_sendto(number, buffer, length, flags, to, to_length);
    uint32_t source = net_to_host(local_address);
    if (!valid_address(to, to_length) || !w().owns_address(s->host, source))
        return fail_with(EINVAL);
    if (wrong_family(*s))
        return fail_with(EAFNOSUPPORT);
    if (length > INT16_MAX)
        return fail_with(EMSGSIZE);
    if (s->pending_error)
        return fail_with(take_pending_error(*s));
    return w().send_datagram(*s, static_cast<const uint8_t *>(buffer), length, address_of(to),
                             port_of(to), source);
}

int16_t sim_send(int16_t number, const void *buffer, uint16_t length, int16_t flags) {
    return sim_sendto(number, buffer, length, flags, nullptr, 0);
}

// sendto and sendto_from for any family. source 0: the host's choice.
int16_t send_any(int16_t number, const void *buffer, uint16_t length, int16_t flags,
                 const sockaddr *to, int16_t to_length, const sockaddr *local) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (!to || s->type == kStream)
        return sim_sendto(number, buffer, length, flags, nullptr, 0);
    if (int error = address_error(*s, to, to_length))
        return fail_with(error);
    uint32_t source = 0;
    if (local) {
        if (local->sa_family != s->family)
            return fail_with(EINVAL);
        source = key_of(local);
        if (source != 0 && !w().owns_address(s->host, s->family, source))
            return fail_with(EINVAL);
    }
    if (length > INT16_MAX)
        return fail_with(EMSGSIZE);
    if (s->pending_error)
        return fail_with(take_pending_error(*s));
    return w().send_datagram(*s, static_cast<const uint8_t *>(buffer), length, key_of(to),
                             port_of_any(to), source);
}

int16_t sim_sendto_any(int16_t number, const void *buffer, uint16_t length, int16_t flags,
                       const sockaddr *to, int16_t to_length) {
    return send_any(number, buffer, length, flags, to, to_length, nullptr);
}

int16_t sim_sendto_from_any(int16_t number, const void *buffer, uint16_t length, int16_t flags,
                            const sockaddr *to, int16_t to_length, const sockaddr *local) {
    if (local && local->sa_family == AF_UNSPEC)
        local = nullptr;
    return send_any(number, buffer, length, flags, to, to_length, local);
}

// Until the socket has something to receive: at once, or by waiting on a blocking one
// unless the call says not to wait. 0, or the errno of the receive.
int await_input(Socket *&s, bool (*has_input)(const Socket &), bool dont_wait) {
    if (has_input(*s))
        return 0;
    if (s->nonblocking || dont_wait)
        return EWOULDBLOCK;
    if (!block_until(s, has_input))
        return s ? ENOMSG : EBADF;
    return s->pending_error ? take_pending_error(*s) : 0;
}

bool stream_input(const Socket &s) {
    return current_world()->readable(s);
}

// A pending error counts as input so that a blocked receive wakes up to report it.
bool datagram_input(const Socket &s) {
    return !s.inbox.empty() || s.pending_error;
}

int16_t stream_receive(Socket *s, void *buffer, uint16_t length, bool dont_wait) {
    if (int error = await_input(s, stream_input, dont_wait))
        return fail_with(error);
    if (s->pending_error)
        return fail_with(take_pending_error(*s));
    if (int failure = failure_reached(*s)) {
        s->pieces.pop_front();
        return fail_with(failure);
    }
    if (s->reset) {
        if (s->reset_reported)
            return 0;
        s->reset_reported = true;
        return fail_with(ECONNRESET);
    }
    size_t available = s->unread_size();
    if (available == 0)
        return 0; // the peer's end
    size_t limit = std::min<size_t>({length, INT16_MAX, piece_left(*s)});
    size_t take = available < limit ? available : limit;
    std::memcpy(buffer, s->unread.data() + s->unread_offset, take);
    s->unread_offset += take;
    s->bytes_read += take;
    while (!s->pieces.empty() && s->pieces.front().error == 0 &&
           s->pieces.front().end <= s->bytes_read)
        s->pieces.pop_front();
    if (s->unread_offset == s->unread.size()) {
        s->unread.clear();
        s->unread_offset = 0;
    }
    return static_cast<int16_t>(take);
}

// Where a receive reports what it took: the sender, and the local address the datagram
// reached (IPv4: local_address, network order; any family: local), when asked for.
struct ReceiveReport {
    sockaddr *from = nullptr;
    int16_t *from_length = nullptr;
    uint32_t *local_address = nullptr;
    sockaddr_storage *local = nullptr;
    bool any_family = false; // the operation for any family: the sender's record as room allows
};

// The sender's address as the operation reports it.
void report_sender(const Socket &s, const ReceiveReport &r, uint32_t key, uint16_t port,
                   bool stream) {
    if (!r.from || !r.from_length)
        return;
    if (s.family == AF_INET6 || r.any_family) {
        if (*r.from_length > 0)
            put_address(r.from, r.from_length, *r.from_length, s.family, key, port);
        return;
    }
    if (stream || *r.from_length >= static_cast<int16_t>(sizeof(sockaddr_in))) {
        fill_address(reinterpret_cast<sockaddr_in *>(r.from), key, port);
        *r.from_length = sizeof(sockaddr_in);
    }
}

// The local address a datagram reached, once the socket was asked for it.
void report_local(const Socket &s, const ReceiveReport &r, const Datagram &d) {
    if (r.local_address && s.family == AF_INET && s.reports_local_address)
        *r.local_address = lswap(w().answer_source(s, d));
    if (!r.local)
        return;
    bool asked = s.family == AF_INET6 ? s.reports_local_address6 : s.reports_local_address;
    uint32_t key = w().answer_source(s, d);
    if (asked && key != 0)
        w().fill_any(reinterpret_cast<sockaddr *>(r.local), s.family, key, 0);
}

// The receive of recvfrom and recvfrom_local, of either family.
int16_t receive(int16_t number, void *buffer, uint16_t length, int16_t flags,
                const ReceiveReport &report) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    bool dont_wait = (flags & kMSG_DONTWAIT) != 0;
    if (s->type == kStream) {
        int16_t got = stream_receive(s, buffer, length, dont_wait);
        if (got >= 0 && s)
            report_sender(*s, report, s->peer_address, s->peer_port, true);
        return got;
    }
    if (int error = await_input(s, datagram_input, dont_wait))
        return fail_with(error);
    if (s->pending_error)
        return fail_with(take_pending_error(*s));
    Datagram d = std::move(s->inbox.front());
    s->inbox.pop_front();
    if (d.error)
        return fail_with(d.error);
    report_local(*s, report, d);
    s->inbox_bytes -= d.bytes.size();
    size_t limit = length > INT16_MAX ? INT16_MAX : length;
    size_t take = d.bytes.size() < limit ? d.bytes.size() : limit;
    std::memcpy(buffer, d.bytes.data(), take);
    report_sender(*s, report, d.from_address, d.from_port, false);
    return static_cast<int16_t>(take);
}

int16_t sim_recvfrom(int16_t number, void *buffer, uint16_t length, int16_t flags,
                     sockaddr_in *from, int16_t *from_length) {
    ReceiveReport report;
    report.from = reinterpret_cast<sockaddr *>(from);
    report.from_length = from_length;
    return receive(number, buffer, length, flags, report);
}

int16_t sim_recvfrom_local(int16_t number, void *buffer, uint16_t length, int16_t flags,
                           sockaddr_in *from, int16_t *from_length, uint32_t *local_address) {
    *local_address = 0;
    ReceiveReport report;
    report.from = reinterpret_cast<sockaddr *>(from);
    report.from_length = from_length;
    report.local_address = local_address;
    return receive(number, buffer, length, flags, report);
}

int16_t sim_recvfrom_any(int16_t number, void *buffer, uint16_t length, int16_t flags,
                         sockaddr *from, int16_t *from_length) {
    ReceiveReport report;
    report.from = from;
    report.from_length = from_length;
    report.any_family = true;
    return receive(number, buffer, length, flags, report);
}

int16_t sim_recvfrom_local_any(int16_t number, void *buffer, uint16_t length, int16_t flags,
                               sockaddr *from, int16_t *from_length, sockaddr_storage *local) {
    local->ss_family = AF_UNSPEC;
    ReceiveReport report;
    report.from = from;
    report.from_length = from_length;
    report.local = local;
    report.any_family = true;
    return receive(number, buffer, length, flags, report);
}

int16_t sim_recv(int16_t number, void *buffer, uint16_t length, int16_t flags) {
    return sim_recvfrom(number, buffer, length, flags, nullptr, nullptr);
}

// Counts the ready entries first, then sets the others to -1, but only if something is ready. With
// two read entries and one write entry {3, 4, 5}, where 4 and 5 are ready, the array becomes {-1,
// 4, 5} and the result is 2. Entries in the except part never count as ready. Each non-negative
// number must name an open socket, which sim_select has checked.
int16_t mark_ready(int16_t *sockets, int total, int16_t read_count, int16_t write_count) {
    int16_t ready = 0;
    for (int i = 0; i < total; ++i) {
        if (sockets[i] < 0)
            continue;
        Socket *s = w().by_number(sockets[i]);
        bool is_ready = false;
        if (i < read_count)
            is_ready = w().readable(*s);
        else if (i < read_count + write_count)
            is_ready = w().writable(*s);
        if (is_ready)
            ++ready;
    }
    if (ready > 0)
        for (int i = 0; i < total; ++i) {
            if (sockets[i] < 0)
                continue;
            Socket *s = w().by_number(sockets[i]);
            bool is_ready = i < read_count                 ? w().readable(*s)
                            : i < read_count + write_count ? w().writable(*s)
                                                           : false;
            if (!is_ready)
                sockets[i] = -1;
        }
    return ready;
}

int16_t sim_select(int16_t *sockets, int16_t read_count, int16_t write_count, int16_t except_count,
                   int32_t timeout_ms) {
    if (read_count < 0 || write_count < 0 || except_count < 0)
        return fail_with(EINVAL);
    // One array holds the three sets in a row: read entries, then write entries, then except
    // entries. Negative entries are skipped.
    int total = read_count + write_count + except_count;
    int16_t answer = 0;
    // The world gets the first chance to answer, before the socket numbers are checked; when it
    // does, nothing below runs.
    if (w().answer_main_loop_select(sockets, read_count, write_count, except_count, timeout_ms,
                                    &answer))
        return answer;
    for (int i = 0; i < total; ++i)
        if (sockets[i] >= 0 && !w().by_number(sockets[i]))
            return fail_with(EBADF);
    // A negative timeout means no limit. Otherwise, with the clock at 2000000 us, 500 ms gives a
    // deadline of 2500000. Widening before the multiplication keeps long timeouts from overflowing
    // 32 bits.
    int64_t deadline = timeout_ms < 0 ? kNever : w().now_us + int64_t{timeout_ms} * 1000;
    auto any_ready = [&] {
        for (int i = 0; i < total; ++i) {
            if (sockets[i] < 0)
                continue;
            Socket *s = w().by_number(sockets[i]);
            if (!s)
                return true; // closed while waiting: select reports it
            if ((i < read_count && w().readable(*s)) ||
                (i >= read_count && i < read_count + write_count && w().writable(*s)))
                return true;
        }
        return false;
    };
    int saved = errno; // a timeout leaves errno alone, whatever was served meanwhile
    bool ready = w().wait_until(any_ready, deadline, sockets, read_count);
    // Checked again because a socket may have been closed during the wait; mark_ready would
    // dereference the missing one.
    for (int i = 0; i < total; ++i)
        if (sockets[i] >= 0 && !w().by_number(sockets[i]))
            return fail_with(EBADF);
    // Without a deadline a failed wait is no timeout: nothing can ever become ready, so it is an
    // error and not a 0.
    if (!ready) {
        if (deadline == kNever)
            return fail_with(ENOMSG);
        errno = saved;
        return 0;
    }
    return mark_ready(sockets, total, read_count, write_count);
}

void sim_soclose(int16_t number) {
    if (Socket *s = w().by_number(number))
        w().close_socket(*s);
}

// The interfaces of the current host: its address on "eth0" (listed first, so that
// get_myaddress takes it) and the loopback interface.
int16_t interface_request(int16_t request, void *data) {
    sockaddr_in own, loop, broadcast;
    fill_address(&own, w().host(w().current).address, 0);
    fill_address(&loop, kLoopback, 0);
    fill_address(&broadcast, kNetworkBroadcast, 0);
    // The first entry points at the local broadcast address, so the request has to be answered
    // before this function returns.
    const interface_entry entries[] = {
        {"eth0", own, kIFF_UP | kIFF_BROADCAST, &broadcast, 0},
        {"lo", loop, kIFF_UP, nullptr, 0},
    };
    return answer_interface_request(request, data, entries, 2);
}

int16_t sim_ioctl(int16_t number, int16_t request, void *data, int16_t) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (request == kFIONBIO) {
        if (!data)
            return fail_with(EFAULT);
        // The argument is read as an int16_t: nonzero makes later calls on this socket fail with
        // EWOULDBLOCK where they would wait.
        s->nonblocking = *static_cast<const int16_t *>(data) != 0;
        return 0;
    }
    // The socket only has to exist. The interfaces listed are those of the host entered now, not
    // of the host the socket was made on.
    if (is_interface_request(request))
        return interface_request(request, data);
    return fail_with(EINVAL);
}

int16_t sim_setsockopt(int16_t number, int16_t level, int16_t option, const void *value, int16_t) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (level == kSOL_SOCKET && option == kSO_BROADCAST) {
        if (!value)
            return fail_with(EFAULT);
        s->broadcast = *static_cast<const int16_t *>(value) != 0;
        return 0;
    }
    if (level == kIPPROTO_IP && option == kIP_PKTINFO) {
        if (!value)
            return fail_with(EFAULT);
        s->reports_local_address = *static_cast<const int16_t *>(value) != 0;
        return 0;
    }
    // IPv6 sockets only; they are always IPv6 only (IPv4-mapped addresses are not
    // simulated), so that option cannot be turned off.
    if (level == kIPPROTO_IPV6 && s->family == AF_INET6 &&
        (option == kIPV6_RECVPKTINFO || option == kIPV6_V6ONLY)) {
        if (!value)
            return fail_with(EFAULT);
        bool on = *static_cast<const int16_t *>(value) != 0;
        if (option == kIPV6_V6ONLY)
            return on ? 0 : fail_with(ENOPROTOOPT);
        s->reports_local_address6 = on;
        return 0;
    }
    return fail_with(ENOPROTOOPT);
}

int16_t sim_getsockopt(int16_t number, int16_t level, int16_t option, void *value,
                       int16_t *length) {
    Socket *s = w().by_number(number);
    if (!s)
        return fail_with(EBADF);
    if (level != kSOL_SOCKET || option != kSO_ERROR)
        return fail_with(ENOPROTOOPT);
    if (!value || !length || *length < static_cast<int16_t>(sizeof(int16_t)))
        return fail_with(EINVAL);
    *static_cast<int16_t *>(value) = static_cast<int16_t>(take_pending_error(*s));
    *length = sizeof(int16_t);
    return 0;
}

const hostent *sim_gethostbyname(const char *name) {
    if (!name)
        return nullptr;
    // Place 0 holds "localhost", 127.0.0.1 on every host.
    for (int h = 0; h <= w().host_count(); ++h)
        if (w().host(h).name == name)
            return &w().host(h).record;
    return nullptr;
}

int16_t sim_gettimeofday(timeval *now, void *) {
    if (!now)
        return fail_with(EFAULT);
    // Time moves only with the simulated clock. A sum of 5250000 us is reported as 5 s and 250000
    // us.
    int64_t time_of_day = w().time_of_day_offset_us + w().now_us;
    now->tv_sec = static_cast<time_t>(time_of_day / 1000000);
    now->tv_usec = static_cast<suseconds_t>(time_of_day % 1000000);
    return 0;
}

// Each host has a process id of its own, the same in every run.
int16_t sim_getpid() {
    // Host 2 gets 1002; with no host entered the result is 1000.
    return static_cast<int16_t>(1000 + w().current);
}

void sim_socket_perror(const char *text) {
    if (!w().ending_pass())
        w().previous->socket_perror(text);
}

int32_t sim_descriptors_in_use();
int32_t descriptors_in_use_of(const World &world);

// What the table below a world counts. A table whose slot is this one is that of the
// world the world was made over (a double standing on a world of its own): its count
// is that world's, not the world in force's again.
int32_t descriptors_below(const World &world) {
    const platform_ops *below = world.previous;
    if (below->descriptors_in_use != sim_descriptors_in_use)
        return below->descriptors_in_use();
    const World *outer = world.handle->outer;
    return outer ? descriptors_in_use_of(*outer) : -1;
}

int32_t descriptors_in_use_of(const World &world) {
    int32_t below = descriptors_below(world);
    return below < 0 ? -1 : below + static_cast<int32_t>(world.numbered_count());
}

// The world's sockets count among the process's descriptors, against the limit of the
// table below.
int32_t sim_descriptors_in_use() {
    return descriptors_in_use_of(w());
}

// A host's IPv6 addresses: its own 2001:db8::n, then those added to it.
int16_t host_addresses6(int h, sockaddr_storage *addresses, int16_t *count) {
    std::vector<uint32_t> keys;
    keys.push_back(h == 0 ? kLoopback : w().host(h).address);
    for (uint32_t added : w().host(h).added6)
        keys.push_back(added);
    int16_t stored = 0;
    for (uint32_t key : keys) {
        if (stored == *count)
            break;
        std::memset(&addresses[stored], 0, sizeof addresses[stored]);
        w().fill_any(reinterpret_cast<sockaddr *>(&addresses[stored]), AF_INET6, key, 0);
        ++stored;
    }
    *count = stored;
    return 0;
}

// The addresses of a name in one family: a host's by its name ("localhost" for the
// loopback address), or an address text of the family. A text with a scope is no
// simulated host's: the names of the simulated interfaces are not looked up.
int16_t sim_lookup_host(const char *name, int16_t family, sockaddr_storage *addresses,
                        int16_t *count) {
    if (!name || !addresses || !count || *count <= 0)
        return fail_with(EINVAL);
    if (family != AF_INET && family != AF_INET6)
        return fail_with(EAFNOSUPPORT);
    for (int h = 0; h <= w().host_count(); ++h) {
        if (w().host(h).name != name)
            continue;
        if (family == AF_INET6)
            return host_addresses6(h, addresses, count);
        std::memset(&addresses[0], 0, sizeof addresses[0]);
        fill_address(reinterpret_cast<sockaddr_in *>(&addresses[0]), w().host(h).address, 0);
        *count = 1;
        return 0;
    }
    unsigned char parsed[sizeof(in6_addr)];
    if (inet_pton(family, name, parsed) != 1)
        return fail_with(ENOENT);
    std::memset(&addresses[0], 0, sizeof addresses[0]);
    if (family == AF_INET6) {
        sockaddr_in6 *a = reinterpret_cast<sockaddr_in6 *>(&addresses[0]);
        a->sin6_family = AF_INET6;
        std::memcpy(&a->sin6_addr, parsed, sizeof a->sin6_addr);
    } else {
        sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&addresses[0]);
        a->sin_family = AF_INET;
        std::memcpy(&a->sin_addr, parsed, sizeof a->sin_addr);
    }
    *count = 1;
    return 0;
}

// svc_stop's wake-up channel: a datagram socket of the current host, bound nowhere so
// that nothing reaches it; a wake-up puts an empty datagram in its queue.
int16_t sim_open_wake_up(int16_t *wake_end) {
    if (!w().valid_host(w().current))
        return fail_with(ENETDOWN);
    Socket &s = w().make_socket(w().current, kDatagram, true);
    *wake_end = s.number;
    return s.number;
}

void sim_wake_up(int16_t number) {
    if (Socket *s = w().by_number(number)) {
        Datagram nothing{};
        nothing.from_host = s->host;
        s->inbox.push_back(nothing);
    }
}

void sim_clear_wake_up(int16_t number) {
    if (Socket *s = w().by_number(number)) {
        s->inbox.clear();
        s->inbox_bytes = 0;
    }
}

platform_ops simulated_ops(const platform_ops &previous) {
    platform_ops ops = previous;
    ops.socket = sim_socket;
    ops.bind = sim_bind;
    ops.connect = sim_connect;
    ops.listen = sim_listen;
    ops.accept = sim_accept;
    ops.getsockname = sim_getsockname;
    ops.send = sim_send;
    ops.recv = sim_recv;
    ops.sendto = sim_sendto;
    ops.recvfrom = sim_recvfrom;
    ops.recvfrom_local = sim_recvfrom_local;
    ops.sendto_from = sim_sendto_from;
    ops.select = sim_select;
    ops.soclose = sim_soclose;
    ops.ioctl = sim_ioctl;
    ops.setsockopt = sim_setsockopt;
    ops.getsockopt = sim_getsockopt;
    ops.gethostbyname = sim_gethostbyname;
    ops.gettimeofday = sim_gettimeofday;
    ops.getpid = sim_getpid;
    ops.socket_perror = sim_socket_perror;
    ops.descriptors_in_use = sim_descriptors_in_use;
    ops.bind_any = sim_bind_any;
    ops.connect_any = sim_connect_any;
    ops.accept_any = sim_accept_any;
    ops.getsockname_any = sim_getsockname_any;
    ops.sendto_any = sim_sendto_any;
    ops.recvfrom_any = sim_recvfrom_any;
    ops.lookup_host = sim_lookup_host;
    ops.recvfrom_local_any = sim_recvfrom_local_any;
    ops.sendto_from_any = sim_sendto_from_any;
    ops.open_wake_up = sim_open_wake_up;
    ops.wake_up = sim_wake_up;
    ops.clear_wake_up = sim_clear_wake_up;
    return ops;
}

// Transports still registered on the world's sockets could never be served again:
// they are destroyed while the world is still there for their sockets to close in.
void destroy_simulated_transports(World &world) {
    for (int16_t i = noregistered; i > 0; --i) {
        if (i > noregistered)
            continue;
        int16_t number = svc_socks[i - 1];
        const Socket *s = world.by_number(number);
        // A double's own sockets are the double's to close.
        svc_transport *t = s && s->host != kOutside ? registered_transport(number) : nullptr;
        if (t)
            t->ops->destroy(t);
    }
}

bool valid(const corvus_sim *sim, corvus_sim_host h) {
    return sim && sim->world.valid_host(h);
}

} // namespace

World *current_world() {
    return world_in_force;
}

corvus_sim *push_world(uint32_t seed, const platform_ops *below) {
    auto *sim = new corvus_sim(seed);
    sim->world.handle = sim;
    // The pointer is kept as well as the slots copied, so the table below must outlive this world.
    // Later changes to its slots do not reach the copy.
    sim->world.previous = below;
    sim->ops = simulated_ops(*below);
    sim->outer = world_in_force;
    world_in_force = &sim->world;
    return sim;
}

void pop_world(corvus_sim *sim) {
    // The order matters: the transports' sockets close through the world in force, so this world
    // must still be it, and the outer one is put back before this one is freed. What comes back is
    // sim's own outer, so sim must be the last world pushed.
    destroy_simulated_transports(sim->world);
    world_in_force = sim->outer;
    delete sim;
}

World &world_of(corvus_sim *sim) {
    return sim->world;
}

const platform_ops &simulated_table(const corvus_sim *sim) {
    return sim->ops;
}

} // namespace corvus::sim

using corvus::sim::World;

extern "C" {

corvus_sim *corvus_sim_create(uint32_t seed) {
    if (corvus::sim::public_simulation)
        return nullptr;
    corvus_sim *sim = corvus::sim::push_world(seed, &corvus::platform());
    sim->registrations_before = corvus::registration_mark();
    corvus::sim::public_simulation = sim;
    corvus::install_platform(&sim->ops);
    return sim;
}

void corvus_sim_destroy(corvus_sim *sim) {
    if (!sim || sim != corvus::sim::public_simulation)
        return;
    const corvus::platform_ops *previous = sim->world.previous;
    // What was registered while the world lived could only be served in it: a test that
    // follows registers the same program afresh. The transports are destroyed while the
    // world's table still serves their sockets.
    corvus::withdraw_registrations_since(sim->registrations_before);
    // callrpc's client kept for the next call would send from a socket of no world.
    if (sim->world.by_number(corvus::callrpc_cached_socket()))
        corvus::forget_callrpc_cache();
    corvus::sim::pop_world(sim);
    corvus::install_platform(previous);
    corvus::sim::public_simulation = nullptr;
}

uint32_t corvus_sim_seed(const corvus_sim *sim) {
    return sim ? sim->world.seed : 0;
}

uint32_t corvus_sim_seed_from_env(uint32_t fallback) {
    const char *text = std::getenv("CORVUS_SIM_SEED");
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    // Base 0 accepts 16, 0x10 and 020 as the same seed. Text left over after the number, as in
    // 42x, gives the fallback.
    unsigned long value = std::strtoul(text, &end, 0);
    return *end == '\0' ? static_cast<uint32_t>(value) : fallback;
}

corvus_sim_host corvus_sim_add_host(corvus_sim *sim, const char *name) {
    if (!sim)
        return 0;
    return static_cast<corvus_sim_host>(sim->world.add_host(name));
}

int corvus_sim_address(const corvus_sim *sim, corvus_sim_host h, uint16_t port,
                       struct sockaddr_in *address) {
    if (!address)
        return 0;
    bool known = corvus::sim::valid(sim, h);
    corvus::sim::fill_address(address, known ? sim->world.host(h).address : 0, port);
    return known;
}

int corvus_sim_address6(const corvus_sim *sim, corvus_sim_host h, uint16_t port,
                        struct sockaddr_in6 *address) {
    if (!address)
        return 0;
    if (!corvus::sim::valid(sim, h)) {
        *address = sockaddr_in6{};
        address->sin6_family = AF_INET6;
        address->sin6_port = corvus::bswap(port);
        return 0;
    }
    sim->world.fill_any(reinterpret_cast<sockaddr *>(address), AF_INET6, sim->world.host(h).address,
                        port);
    return 1;
}

int corvus_sim_add_address6(corvus_sim *sim, corvus_sim_host h, const struct in6_addr *address) {
    if (!corvus::sim::valid(sim, h) || !address)
        return 0;
    if (!sim->world.add_address6(h, *address))
        return 0;
    sim->world.note("host %d has %s too", h,
                    sim->world.endpoint_text(AF_INET6, sim->world.key6(*address, 0), 0).c_str());
    return 1;
}

int corvus_sim_enter(corvus_sim *sim, corvus_sim_host h) {
    if (!corvus::sim::valid(sim, h))
        return 0;
    sim->world.current = h;
    return 1;
}

// Before the first host is added there is none to be on.
corvus_sim_host corvus_sim_current_host(const corvus_sim *sim) {
    if (!sim || !sim->world.valid_host(sim->world.current))
        return 0;
    return static_cast<corvus_sim_host>(sim->world.current);
}

int corvus_sim_add_portmapper(corvus_sim *sim, corvus_sim_host h) {
    if (!corvus::sim::valid(sim, h) || sim->world.host(h).portmapper)
        return 0;
    // Stored only after open succeeds, so a host whose port is taken stays without a port mapper
    // and can be tried again. The sockets keep a raw pointer to the object; moving the unique_ptr
    // does not change its address.
    auto pm = std::make_unique<corvus::sim::Portmapper>(sim->world, h);
    if (!pm->open())
        return 0;
    sim->world.host(h).portmapper = std::move(pm);
    return 1;
}

int corvus_sim_set_uid(corvus_sim *sim, corvus_sim_host h, uint32_t uid) {
    if (!corvus::sim::valid(sim, h))
        return 0;
    sim->world.host(h).uid = uid;
    return 1;
}

int64_t corvus_sim_elapsed_us(const corvus_sim *sim) {
    return sim ? sim->world.now_us : 0;
}

void corvus_sim_run_for(corvus_sim *sim, int32_t milliseconds) {
    if (!sim || milliseconds < 0)
        return;
    // The condition never holds, so the wait always runs to its deadline, serving what falls due
    // on the way. 250 ms adds 250000 us to the current clock.
    sim->world.wait_until([] { return false; }, sim->world.now_us + int64_t{milliseconds} * 1000);
}

void corvus_sim_at(corvus_sim *sim, int64_t at_ms, void (*fn)(corvus_sim *, void *), void *data) {
    if (!sim || !fn)
        return;
    // A moment past what the clock can hold is never reached; one already past is now.
    int64_t due_us = at_ms > corvus::sim::kNever / 1000 ? corvus::sim::kNever
                     : at_ms < 0                        ? 0
                                                        : at_ms * 1000;
    // The moment is on the scale of corvus_sim_elapsed_us, not a delay from now: 1500 is due when
    // the clock shows 1500000 us. The limit is tested before the multiplication, which could
    // overflow otherwise.
    sim->world.at(due_us, fn, data);
}

// Whether both hosts are ones added: every call on a link needs it.
static bool valid_pair(const corvus_sim *sim, corvus_sim_host a, corvus_sim_host b) {
    return corvus::sim::valid(sim, a) && corvus::sim::valid(sim, b);
}

int corvus_sim_set_faults(corvus_sim *sim, corvus_sim_host from, corvus_sim_host to,
                          const corvus_sim_faults *faults) {
    if (!valid_pair(sim, from, to) || !faults)
        return 0;
    sim->world.link(from, to).faults = *faults;
    return 1;
}

int corvus_sim_drop_datagram(corvus_sim *sim, corvus_sim_host from, corvus_sim_host to,
                             uint32_t nth) {
    if (!valid_pair(sim, from, to) || nth == 0)
        return 0;
    corvus::sim::Link &l = sim->world.link(from, to);
    l.scripted_drops.push_back(l.datagram_count + nth);
    return 1;
}

// Cuts or heals the direction from -> to, and to -> from as well when both_ways. A host's
// traffic to itself crosses no link and cannot be cut.
static int set_cut(corvus_sim *sim, corvus_sim_host from, corvus_sim_host to, bool on,
                   bool both_ways) {
    if (!valid_pair(sim, from, to) || from == to)
        return 0;
    sim->world.link(from, to).partitioned = on;
    if (both_ways)
        sim->world.link(to, from).partitioned = on;
    sim->world.note("%s %d%s%d", on ? "partition" : "heal", from, both_ways ? "<->" : "->", to);
    if (!on)
        sim->world.settle_connects(); // a connect held back gets through now
    return 1;
}

int corvus_sim_partition(corvus_sim *sim, corvus_sim_host a, corvus_sim_host b) {
    return set_cut(sim, a, b, true, true);
}

int corvus_sim_heal(corvus_sim *sim, corvus_sim_host a, corvus_sim_host b) {
    return set_cut(sim, a, b, false, true);
}

int corvus_sim_partition_one_way(corvus_sim *sim, corvus_sim_host from, corvus_sim_host to) {
    return set_cut(sim, from, to, true, false);
}

int corvus_sim_heal_one_way(corvus_sim *sim, corvus_sim_host from, corvus_sim_host to) {
    return set_cut(sim, from, to, false, false);
}

static int set_reading(corvus_sim *sim, corvus_sim_host reader, corvus_sim_host writer,
                       bool stopped) {
    if (!valid_pair(sim, reader, writer))
        return 0;
    sim->world.link(writer, reader).stopped_reading = stopped;
    sim->world.note("%d %s reading from %d", reader, stopped ? "stops" : "resumes", writer);
    return 1;
}

int corvus_sim_stop_reading(corvus_sim *sim, corvus_sim_host reader, corvus_sim_host writer) {
    return set_reading(sim, reader, writer, true);
}

int corvus_sim_resume_reading(corvus_sim *sim, corvus_sim_host reader, corvus_sim_host writer) {
    return set_reading(sim, reader, writer, false);
}

void corvus_sim_set_stream_buffer(corvus_sim *sim, uint32_t bytes) {
    if (sim && bytes > 0)
        sim->world.stream_buffer = bytes;
}

int corvus_sim_reset_connections(corvus_sim *sim, corvus_sim_host a, corvus_sim_host b) {
    if (!valid_pair(sim, a, b))
        return 0;
    sim->world.reset_connections(a, b);
    return 1;
}

int corvus_sim_link(const corvus_sim *sim, corvus_sim_host from, corvus_sim_host to,
                    corvus_sim_link_stats *stats) {
    if (!stats)
        return 0;
    *stats = corvus_sim_link_stats{};
    if (!valid_pair(sim, from, to))
        return 0;
    if (const corvus::sim::Link *l = sim->world.find_link(from, to))
        *stats = l->stats;
    return 1;
}

void corvus_sim_totals(const corvus_sim *sim, corvus_sim_link_stats *stats) {
    if (!stats)
        return;
    corvus_sim_link_stats sum{};
    // A null sim ends the loop at once and leaves zeros. Pairs of a host with itself are included.
    for (int a = 1; sim && a <= sim->world.host_count(); ++a)
        for (int b = 1; b <= sim->world.host_count(); ++b) {
            corvus_sim_link_stats s;
            corvus_sim_link(sim, static_cast<corvus_sim_host>(a), static_cast<corvus_sim_host>(b),
                            &s);
            // The fields are added one by one, so a counter new to the stats needs a line here or
            // its total stays 0.
            sum.datagrams += s.datagrams;
            sum.delivered += s.delivered;
            sum.lost += s.lost;
            sum.duplicated += s.duplicated;
            sum.unreachable += s.unreachable;
            sum.calls += s.calls;
            sum.replies += s.replies;
            sum.retransmissions += s.retransmissions;
            sum.datagram_bytes += s.datagram_bytes;
            sum.connections += s.connections;
            sum.resets += s.resets;
            sum.stream_bytes += s.stream_bytes;
            sum.stream_calls += s.stream_calls;
            sum.stream_replies += s.stream_replies;
            sum.stream_resends += s.stream_resends;
        }
    *stats = sum;
}

void corvus_sim_watch_packets(corvus_sim *sim, corvus_sim_packet_watcher watcher, void *data) {
    if (!sim)
        return;
    sim->world.watcher = watcher;
    // Removing the watcher also drops its data pointer, so nothing of the caller's is held on to.
    sim->world.watcher_data = watcher ? data : nullptr;
}

void corvus_sim_keep_log(corvus_sim *sim, int on) {
    if (sim)
        sim->world.keep_log = on != 0;
}

const char *corvus_sim_log(const corvus_sim *sim) {
    // The text belongs to the simulation: the pointer is good only until the log next changes or
    // the simulation is destroyed. A null sim gives an empty string, so the result can be printed
    // without a test.
    return sim ? sim->world.log.c_str() : "";
}

} // extern "C"
