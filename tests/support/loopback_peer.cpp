#include "tests/support/loopback_peer.h"

#include "tests/support/fake_platform.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::test {

int bound_socket(int type, uint16_t port) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address = loopback(port);
    int on = 1;
    // For streams this allows a fixed port to be bound again while old connections linger in
    // TIME_WAIT. On Linux datagram sockets it could let two sockets share one port.
    if (fd >= 0 && type == SOCK_STREAM)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

int listening_socket(uint16_t port) {
    int fd = bound_socket(SOCK_STREAM, port);
    if (fd >= 0 && ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd) {
    // Zeroed so that a failed getsockname yields port 0.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

bool readable_within(int fd, int timeout_ms) {
    pollfd entry = {fd, POLLIN, 0};
    // poll also reports a hang-up or an error as 1, so true can mean that the next read returns 0
    // or fails.
    return ::poll(&entry, 1, timeout_ms) == 1;
}

std::optional<Bytes> receive_datagram(int fd, int timeout_ms, sockaddr_in *from) {
    if (!readable_within(fd, timeout_ms))
        return std::nullopt;
    // Larger than any IPv4 UDP payload (65507 bytes), so no datagram is cut short.
    uint8_t buffer[65536];
    socklen_t from_length = sizeof *from;
    ssize_t n =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(from), &from_length);
    if (n < 0)
        return std::nullopt;
    // An empty datagram gives empty Bytes, which differs from the nullopt of a timeout.
    return Bytes(buffer, buffer + n);
}

void send_datagram(int fd, const Bytes &bytes, const sockaddr_in &to) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

bool send_all(int fd, const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would
        // kill the test process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int connected_socket(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int on = 1;
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool closed_by_peer(int fd) {
    char byte;
    // Peeking leaves a waiting byte for the next reader, and MSG_DONTWAIT makes an open but idle
    // connection fail with EAGAIN, which counts as not closed.
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

namespace {

bool receive_exactly(int fd, uint8_t *into, size_t count, int timeout_ms) {
    while (count > 0) {
        if (!readable_within(fd, timeout_ms))
            return false;
        ssize_t n = ::recv(fd, into, count, 0);
        if (n <= 0)
            return false;
        into += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool receive_record(int fd, Bytes *record, int timeout_ms) {
    record->clear();
    for (;;) {
        uint8_t header[4];
        if (!receive_exactly(fd, header, sizeof header, timeout_ms))
            return false;
        // The top bit marks the last fragment and the other 31 give its length: 80 00 00 05 is a
        // final fragment of 5 bytes.
        uint32_t length = (uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                           uint32_t{header[2]} << 8 | header[3]);
        size_t at = record->size();
        record->resize(at + (length & 0x7FFFFFFFu));
        if (!receive_exactly(fd, record->data() + at, length & 0x7FFFFFFFu, timeout_ms))
            return false;
        if (length & 0x80000000u)
            return true;
    }
}

} // namespace corvus::test
