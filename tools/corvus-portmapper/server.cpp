#include "server.h"

#include "record_scan.h"
#include "service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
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

void serve_socket(int socket) {
    int16_t sockets[1] = {static_cast<int16_t>(socket)};
    svc_getreq(sockets, 1);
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
    udp_transport_ = svcudp_create(static_cast<int16_t>(udp_fd_));
    if (!udp_transport_) {
        error = "cannot make the UDP transport";
        return false;
    }
    // The transport owns the socket from now on; udp_fd_ stays the number polled.
    if (!make_inner_transport(error))
        return false;
    // Protocol 0: the port mapper cannot ask itself to register.
    if (!svc_register(udp_transport_, PMAP_PROG, PMAP_VERS, dispatch, 0)) {
        error = "cannot register program 100000 version 2";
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

void server::stop() {
    while (!connections_.empty())
        close_connection(connections_.size() - 1, nullptr);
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
        for (const connection &c : connections_)
            fds.push_back({c.fd, static_cast<short>(c.output.empty() ? POLLIN : POLLOUT), 0});
        int ready = ::poll(fds.data(), fds.size(), wait_timeout_ms());
        if (ready < 0 && errno != EINTR)
            return false;
        if (*stop_requested)
            return true;
        if (ready > 0) {
            if (fds[0].revents & POLLIN)
                serve_datagram();
            // Connections first, by the descriptors polled; accepting may add more.
            std::vector<int> readable, writable;
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    readable.push_back(fds[i].fd);
                if (fds[i].revents & POLLOUT)
                    writable.push_back(fds[i].fd);
            }
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                connection &c = connections_[i];
                bool ok = true;
                if (std::find(writable.begin(), writable.end(), c.fd) != writable.end())
                    ok = flush(c);
                if (ok && std::find(readable.begin(), readable.end(), c.fd) != readable.end())
                    ok = read_from(c);
                if (ok && c.output.empty())
                    serve_records(c);
                if (!ok || (c.closing && c.output.empty())) {
                    close_connection(i, ok ? nullptr : "closed");
                    --i;
                }
            }
            if (fds[1].revents & POLLIN)
                accept_connections();
        }
        clock::time_point now = clock::now();
        for (std::size_t i = 0; i < connections_.size(); ++i)
            if (connections_[i].deadline <= now) {
                close_connection(i, "closed: no whole record in time");
                --i;
            }
    }
    return true;
}

int server::wait_timeout_ms() const {
    auto wait = std::chrono::milliseconds(1000);
    clock::time_point now = clock::now();
    for (const connection &c : connections_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now);
        wait = std::min(
            wait, std::max(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0)));
    }
    return static_cast<int>(wait.count());
}

void server::serve_datagram() {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    char byte;
    ssize_t size = ::recvfrom(udp_fd_, &byte, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
                              reinterpret_cast<sockaddr *>(&from), &from_length);
    if (size < 0)
        return;
    service().current = request_context{arrival::udp, static_cast<std::size_t>(size)};
    serve_socket(udp_fd_);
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
        if (connections_.size() >= kConnectionsMax) {
            auto oldest = std::min_element(
                connections_.begin(), connections_.end(),
                [](const connection &a, const connection &b) { return a.deadline < b.deadline; });
            close_connection(static_cast<std::size_t>(oldest - connections_.begin()),
                             "closed: too many connections");
        }
        connections_.push_back(
            connection{fd, peer, {}, {}, clock::now() + kConnectionDeadline, false});
        log(connections_.back(), "opened");
    }
}

// Takes what has arrived. False when the connection is to be closed now.
bool server::read_from(connection &c) {
    unsigned char chunk[4096];
    for (;;) {
        ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            c.input.insert(c.input.end(), chunk, chunk + got);
            if (c.input.size() > kRecordMax + sizeof chunk)
                break; // enough to judge; the rest waits in the socket
            continue;
        }
        if (got == 0) {
            // The caller is done sending: answer what is whole, then close.
            c.closing = true;
            return true;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

void server::serve_records(connection &c) {
    // A few records a turn, so that one busy caller does not keep others waiting.
    for (int served = 0; served < 8 && c.output.empty(); ++served) {
        record_scan scan = scan_record(c.input.data(), c.input.size(), kRecordMax);
        if (scan.state == record_state::too_large) {
            c.input.clear();
            c.closing = true;
            c.output.clear();
            return;
        }
        if (scan.state == record_state::incomplete)
            return;
        if (!serve_one_record(c, scan.length)) {
            c.closing = true;
            return;
        }
        c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(scan.length));
        c.deadline = clock::now() + kConnectionDeadline;
        if (!flush(c)) {
            c.closing = true;
            c.output.clear();
            return;
        }
    }
}

// Passes one whole record to the connection transport and collects its answer.
bool server::serve_one_record(connection &c, std::size_t length) {
    std::size_t sent = 0;
    while (sent < length) {
        ssize_t n = ::send(inner_fd_, c.input.data() + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    inner_transport_->remote_address = c.peer;
    inner_transport_->address_length = sizeof c.peer;
    service().current = request_context{arrival::tcp, 0};
    serve_socket(inner_socket_);
    collect_answer(c);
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

// Sends what it can of the pending answer. False when the connection is to be closed.
bool server::flush(connection &c) {
    while (!c.output.empty()) {
        ssize_t n = ::send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.output.erase(c.output.begin(), c.output.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return c.output.size() <= kPendingAnswerMax;
        return false;
    }
    return true;
}

void server::close_connection(std::size_t index, const char *why) {
    if (why)
        log(connections_[index], why);
    ::close(connections_[index].fd);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

void server::log(const connection &c, const char *what) const {
    const service_options &options = service().options;
    if (!options.verbose || !options.log)
        return;
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &c.peer.sin_addr, address, sizeof address);
    std::fprintf(options.log, "%s:%u tcp connection %s\n", address,
                 static_cast<unsigned>(ntohs(c.peer.sin_port)), what);
    std::fflush(options.log);
}

} // namespace portmapper
