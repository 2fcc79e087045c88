#include "server.h"

#include "record_scan.h"
#include "service.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace portmapper {

namespace {

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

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

bool socket_is_registered(int socket) {
    for (int16_t i = 0; i < noregistered; ++i)
        if (svc_socks[i] == socket)
            return true;
    return false;
}

bool bytes_waiting(int socket) {
    int count = 0;
    return ::ioctl(socket, FIONREAD, &count) == 0 && count > 0;
}

void serve_socket(int socket) {
    int16_t sockets[1] = {static_cast<int16_t>(socket)};
    svc_getreq(sockets, 1);
}

// The clock of the forwards' deadlines.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The destination address the kernel reported with a datagram, 0 when it did not.
uint32_t called_address_of(msghdr &message) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO)
            continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        return info.ipi_spec_dst.s_addr;
    }
    return 0;
}

uint32_t first_unit(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

} // namespace

bool server::start(const server_config &config, std::string &error) {
    udp_fd_ = bound_socket(SOCK_DGRAM, config, error);
    if (udp_fd_ < 0)
        return false;
    listen_fd_ = bound_socket(SOCK_STREAM, config, error);
    if (listen_fd_ < 0)
        return false;
    if (::listen(listen_fd_, 16) != 0 || !set_nonblocking(listen_fd_)) {
        error = failure("listen");
        return false;
    }
    // Each datagram comes with the address it was sent to: forwarded answers leave from it.
    int on = 1;
    if (::setsockopt(udp_fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        error = failure("setsockopt (IP_PKTINFO)");
        return false;
    }
    if (!make_forward_socket(error))
        return false;
    udp_transport_ = svcudp_create(static_cast<int16_t>(udp_fd_));
    if (!udp_transport_) {
        error = "cannot make the UDP transport";
        return false;
    }
    // The transport owns the socket from now on; udp_fd_ stays the number polled.
    if (!make_inner_transport(error))
        return false;
    // Protocol 0: the port mapper cannot ask itself to register.
    for (uint32_t version : {PMAP_VERS, RPCB_VERS, RPCB_VERS4})
        if (!svc_register(udp_transport_, PMAP_PROG, version, dispatch, 0)) {
            error = "cannot register program 100000 versions 2 to 4";
            return false;
        }
    registered_ = true;
    map_self(udp_transport_->port, config.port);
    return true;
}

bool server::make_inner_transport(std::string &error) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        error = failure("socketpair");
        return false;
    }
    inner_transport_ = svcfd_create(static_cast<int16_t>(pair[1]), 0, 0);
    if (!inner_transport_) {
        ::close(pair[0]);
        ::close(pair[1]);
        error = "cannot make the connection transport";
        return false;
    }
    inner_fd_ = pair[0];
    inner_socket_ = pair[1];
    set_nonblocking(inner_fd_);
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

void server::stop() {
    while (!connections_.empty())
        close_connection(connections_.size() - 1, nullptr);
    service().forwards.pending.clear();
    if (forward_fd_ >= 0)
        ::close(forward_fd_);
    forward_fd_ = -1;
    // Not svc_unregister: it would ask this very port mapper to forget the mapping.
    if (inner_transport_ && socket_is_registered(inner_socket_))
        inner_transport_->ops->destroy(inner_transport_);
    inner_transport_ = nullptr;
    if (inner_fd_ >= 0)
        ::close(inner_fd_);
    inner_fd_ = -1;
    if (udp_transport_)
        udp_transport_->ops->destroy(udp_transport_);
    else if (udp_fd_ >= 0)
        ::close(udp_fd_);
    udp_transport_ = nullptr;
    udp_fd_ = -1;
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    listen_fd_ = -1;
}

bool server::run(const volatile std::sig_atomic_t *stop_requested) {
    std::vector<pollfd> fds;
    while (!*stop_requested) {
        fds.clear();
        fds.push_back({udp_fd_, POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        fds.push_back({forward_fd_, POLLIN, 0});
        constexpr std::size_t kOwnSockets = 3;
        // A connection whose caller has shut its sending side is only waited on for
        // room for its answers: its end of input stays readable.
        for (const connection &c : connections_)
            fds.push_back(
                {c.fd,
                 static_cast<short>((c.closing ? 0 : POLLIN) | (c.output.empty() ? 0 : POLLOUT)),
                 0});
        int ready = ::poll(fds.data(), fds.size(), wait_timeout_ms());
        if (ready < 0 && errno != EINTR)
            return false;
        if (*stop_requested)
            return true;
        if (ready > 0) {
            if (fds[0].revents & POLLIN)
                serve_datagram();
            // Connections first, in the order polled; accepting may add more.
            std::size_t polled = fds.size() - kOwnSockets;
            for (std::size_t i = 0, f = kOwnSockets; i < connections_.size() && i < polled; ++f) {
                connection &c = connections_[i];
                short events = fds[f].revents;
                if (events & POLLOUT)
                    flush(c);
                if (!c.ending && !c.closing && (events & (POLLIN | POLLHUP | POLLERR)))
                    read_from(c);
                if (!c.ending)
                    serve_records(c);
                if (c.ending) {
                    close_connection(i, c.ending);
                    --polled;
                    continue;
                }
                ++i;
            }
            if (fds[1].revents & POLLIN)
                accept_connections();
            if (fds[2].revents & POLLIN)
                relay_forward_replies();
        }
        end_expired_forwards();
        send_due_forwards();
        close_finished_connections();
    }
    return true;
}

// Closes the connections whose caller is done and that have nothing left to answer,
// and those that made no progress in time; a connection waiting for a forwarded
// answer is neither done nor stalled.
void server::close_finished_connections() {
    clock::time_point now = clock::now();
    for (std::size_t i = 0; i < connections_.size();) {
        connection &c = connections_[i];
        bool waiting = connection_forwards(service().forwards, c.accept_order) > 0;
        if (c.ending)
            close_connection(i, c.ending);
        else if (!waiting && c.closing && c.output.empty())
            close_connection(i, "closed: the caller is done");
        else if (!waiting && c.deadline <= now)
            close_connection(i, "closed: no progress in time");
        else
            ++i;
    }
}

// Takes every datagram waiting on the forward socket; those that settle a forward are
// answered to its caller.
void server::relay_forward_replies() {
    static unsigned char datagram[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t size = ::recvfrom(forward_fd_, datagram, sizeof datagram, MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr *>(&from), &from_length);
        if (size < 0 && errno == EINTR)
            continue;
        if (size < 0)
            return;
        forward_end end;
        if (settle_forward(service().forwards, datagram, static_cast<std::size_t>(size), from,
                           now_us(), &end))
            deliver(end);
    }
}

void server::end_expired_forwards() {
    for (const forward_end &end : expire_forwards(service().forwards, now_us()))
        log_forward_end(end);
}

// A failed send is not retried now: the retransmission wait sends the call again.
void server::send_due_forwards() {
    int64_t now = now_us();
    while (const pending_forward *p = next_send_due(service().forwards, now))
        ::sendto(forward_fd_, p->datagram.data(), p->datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr *>(&p->to), sizeof p->to);
}

void server::deliver(const forward_end &end) {
    if (end.answer.empty()) {
        log_forward_end(end);
        return;
    }
    if (end.caller.path == arrival::udp)
        send_datagram_answer(end);
    else
        queue_record_answer(end);
}

// From the address the call was sent to, which for a broadcast is the address of the
// interface it came in on.
void server::send_datagram_answer(const forward_end &end) {
    iovec part{const_cast<unsigned char *>(end.answer.data()), end.answer.size()};
    sockaddr_in to = end.caller.address;
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (end.caller.called_address != 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = end.caller.called_address;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    bool sent = ::sendmsg(udp_fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL) ==
                static_cast<ssize_t>(end.answer.size());
    forward_end logged = end;
    if (!sent)
        logged.outcome = "not answered (sending failed)";
    log_forward_end(logged);
}

void server::queue_record_answer(const forward_end &end) {
    auto found = std::find_if(connections_.begin(), connections_.end(), [&](const connection &c) {
        return c.accept_order == end.caller.connection;
    });
    forward_end logged = end;
    if (found == connections_.end()) {
        logged.outcome = "not answered (the connection closed)";
        log_forward_end(logged);
        return;
    }
    found->output.insert(found->output.end(), end.answer.begin(), end.answer.end());
    log_forward_end(logged);
    // A connection that fails here is closed with the others at the end of the turn.
    flush(*found);
}

int server::wait_timeout_ms() const {
    auto wait = std::chrono::milliseconds(1000);
    int64_t next_forward = next_forward_event(service().forwards);
    if (next_forward != INT64_MAX) {
        // Rounded up: a wait that ends before the moment would find nothing due.
        int64_t left_us = std::max<int64_t>(next_forward - now_us(), 0);
        wait = std::min(wait, std::chrono::milliseconds((left_us + 999) / 1000));
    }
    clock::time_point now = clock::now();
    for (const connection &c : connections_) {
        // Its deadline does not hold while it waits for a forwarded answer: the forward's
        // own deadline wakes the loop.
        if (connection_forwards(service().forwards, c.accept_order) > 0)
            continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now);
        wait = std::min(
            wait, std::max(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0)));
    }
    return static_cast<int>(wait.count());
}

void server::serve_datagram() {
    sockaddr_in from{};
    unsigned char head[32];
    iovec part{head, sizeof head};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t size = ::recvmsg(udp_fd_, &message, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0)
        return;
    request_context &current = service().current;
    current = request_context{arrival::udp, static_cast<std::size_t>(size)};
    current.called_address = called_address_of(message);
    current.xid = size >= 4 ? first_unit(head) : 0;
    current.now_us = now_us();
    service().dispatched = false;
    serve_socket(udp_fd_);
    if (!service().dispatched)
        log_refused_call(from, arrival::udp, head,
                         std::min(sizeof head, static_cast<std::size_t>(size)));
}

void server::accept_connections() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = ::accept(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &length);
        if (fd < 0)
            return;
        if (!set_nonblocking(fd)) {
            ::close(fd);
            continue;
        }
        if (connections_.size() >= kConnectionsMax)
            close_connection(connection_to_evict(), "closed: room made for a new connection");
        clock::time_point now = clock::now();
        connections_.push_back(connection{fd,
                                          peer,
                                          {},
                                          {},
                                          now + kConnectionDeadline,
                                          now,
                                          next_accept_order_++,
                                          false,
                                          false,
                                          nullptr});
        log(connections_.back(), "opened");
    }
}

namespace {

// The order in which connections give way, first to last.
enum class standing {
    part_of_a_record, // input held that is not yet a whole record
    never_answered,   // no record completed, its grace over
    idle,             // nothing pending
    answers_waiting,  // answers queued for its caller, or forwarded calls not yet answered
    in_grace,         // no record completed yet, within its grace
};

} // namespace

// The source address holding the most connections gives one up, and of its connections
// the first in the order of `standing`; within a standing, the one longest without an
// answer taken, whose deadline is the earliest (for one that never completed a record,
// the oldest). Many connections from one caller cannot push out another's, and a
// caller that opened a moment ago and has not yet sent keeps its connection while others
// from its own address are busy.
std::size_t server::connection_to_evict() const {
    auto same_source = [](const connection &a, const connection &b) {
        return a.peer.sin_addr.s_addr == b.peer.sin_addr.s_addr;
    };
    std::size_t busiest = 0, most = 0;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        std::size_t count = static_cast<std::size_t>(
            std::count_if(connections_.begin(), connections_.end(),
                          [&](const connection &c) { return same_source(c, connections_[i]); }));
        if (count > most) {
            most = count;
            busiest = i;
        }
    }
    clock::time_point now = clock::now();
    auto standing_of = [now](const connection &c) {
        if (!c.input.empty())
            return standing::part_of_a_record;
        if (!c.completed_a_record)
            return now - c.opened < kNewConnectionGrace ? standing::in_grace
                                                        : standing::never_answered;
        bool answers_to_come = connection_forwards(service().forwards, c.accept_order) > 0;
        return c.output.empty() && !answers_to_come ? standing::idle : standing::answers_waiting;
    };
    auto goes_before = [&](const connection &a, const connection &b) {
        standing sa = standing_of(a), sb = standing_of(b);
        if (sa != sb)
            return sa < sb;
        if (a.deadline != b.deadline)
            return a.deadline < b.deadline;
        return a.accept_order < b.accept_order;
    };
    std::size_t chosen = connections_.size();
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        const connection &c = connections_[i];
        if (!same_source(c, connections_[busiest]))
            continue;
        if (chosen == connections_.size() || goes_before(c, connections_[chosen]))
            chosen = i;
    }
    return chosen;
}

// Takes what has arrived, up to a little more than the longest record beyond what is
// already held: the rest waits in the socket until the records held are answered.
void server::read_from(connection &c) {
    unsigned char chunk[4096];
    for (;;) {
        ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            c.input.insert(c.input.end(), chunk, chunk + got);
            if (c.input.size() > kRecordMax + sizeof chunk)
                return;
            continue;
        }
        if (got == 0) {
            // The caller is done sending: answer what is whole, then close.
            c.closing = true;
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            c.ending = "closed: failed";
        return;
    }
}

// Answers every whole record held, then sends what the socket takes.
void server::serve_records(connection &c) {
    std::size_t start = 0;
    for (;;) {
        record_scan scan = scan_record(c.input.data() + start, c.input.size() - start, kRecordMax);
        if (scan.state == record_state::too_large) {
            c.ending = "closed: record too long";
            return;
        }
        if (scan.state == record_state::incomplete)
            break;
        if (!serve_one_record(c, start, scan.length)) {
            c.ending = "closed: failed";
            return;
        }
        start += scan.length;
        c.completed_a_record = true;
    }
    if (start == 0)
        return;
    c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(start));
    flush(c);
}

// Passes one whole record to the connection transport and collects its answer.
bool server::serve_one_record(connection &c, std::size_t start, std::size_t length) {
    std::size_t sent = 0;
    while (sent < length) {
        ssize_t n = ::send(inner_fd_, c.input.data() + start + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    inner_transport_->remote_address = c.peer;
    inner_transport_->address_length = sizeof c.peer;
    request_context &current = service().current;
    current = request_context{arrival::tcp, 0};
    current.connection = c.accept_order;
    current.xid = record_xid(c.input.data() + start, length);
    current.now_us = now_us();
    service().dispatched = false;
    // The transport takes what its socket holds a read at a time, without waiting: a
    // long record takes it several turns.
    do
        serve_socket(inner_socket_);
    while (socket_is_registered(inner_socket_) && bytes_waiting(inner_socket_));
    collect_answer(c);
    if (!service().dispatched && length > 4)
        log_refused_call(c.peer, arrival::tcp, c.input.data() + start + 4, length - 4);
    if (!socket_is_registered(inner_socket_)) {
        // The transport died and the server side destroyed it: make a fresh pair.
        ::close(inner_fd_);
        inner_fd_ = -1;
        inner_transport_ = nullptr;
        std::string error;
        if (!make_inner_transport(error))
            std::fprintf(stderr, "corvus-portmapper: %s\n", error.c_str());
        return false;
    }
    return true;
}

void server::collect_answer(connection &c) {
    unsigned char chunk[4096];
    for (;;) {
        ssize_t got = ::recv(inner_fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            c.output.insert(c.output.end(), chunk, chunk + got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return;
    }
}

// Sends what the socket takes of the queued answers; answer bytes taken renew the
// deadline. Answers queued beyond the bound close the connection.
void server::flush(connection &c) {
    std::size_t sent = 0;
    while (sent < c.output.size()) {
        ssize_t n = ::send(c.fd, c.output.data() + sent, c.output.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        c.ending = "closed: failed";
        return;
    }
    if (sent > 0) {
        c.output.erase(c.output.begin(), c.output.begin() + static_cast<std::ptrdiff_t>(sent));
        c.deadline = clock::now() + kConnectionDeadline;
    }
    if (c.output.size() > kPendingAnswerMax)
        c.ending = "closed: answers not taken";
}

void server::close_connection(std::size_t index, const char *why) {
    if (why)
        log(connections_[index], why);
    for (const forward_end &end :
         drop_connection_forwards(service().forwards, connections_[index].accept_order))
        log_forward_end(end);
    ::close(connections_[index].fd);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

void server::log(const connection &c, const char *what) const {
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &c.peer.sin_addr, address, sizeof address);
    log_line("%s:%u tcp connection %s\n", address, static_cast<unsigned>(ntohs(c.peer.sin_port)),
             what);
}

} // namespace portmapper
