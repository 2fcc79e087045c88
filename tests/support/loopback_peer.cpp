#include "tests/support/loopback_peer.h"

#include "tests/support/fake_platform.h"

#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvus::test {

int bound_socket(int type, uint16_t port) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address = loopback(port);
    int on = 1;
    if (fd >= 0 && type == SOCK_STREAM)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

int bound_port_mapper_socket(int type) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int fd = bound_socket(type, 111);
        if (fd >= 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int listening_socket(uint16_t port) {
    int fd = port == 111 ? bound_port_mapper_socket(SOCK_STREAM) : bound_socket(SOCK_STREAM, port);
    if (fd >= 0 && ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

bool readable_within(int fd, int timeout_ms) {
    pollfd entry = {fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
}

bool send_all(int fd, const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace corvus::test
