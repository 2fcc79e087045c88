/*
 * Runs test code in forked children that have given up root for uid and gid 65534, and passes
 * 32-bit numbers between processes over a pipe.
 */
#include "tests/support/as_nobody.h"

#include "tests/support/processes.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>

namespace corvus::test {

namespace {

// The uid goes last: once it is dropped, the process may no longer change its groups or gid.
bool become_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
           ::getuid() == kNobody && ::geteuid() == kNobody;
}

} // namespace

bool can_become_nobody() {
    static const bool can = [] {
        if (::geteuid() != 0)
            return false;
        // Dropping root cannot be undone, so a child tries it and the test process stays root.
        return wait_all({spawn([] { return become_nobody() ? 0 : 1; })}, 5000);
    }();
    return can;
}

pid_t spawn_as_nobody(std::function<int()> body) {
    return spawn([body = std::move(body)] { return become_nobody() ? body() : 99; });
}

message_pipe::message_pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0)
        fds_[0] = fds_[1] = -1;
}

message_pipe::~message_pipe() {
    for (int fd : fds_)
        if (fd >= 0)
            ::close(fd);
}

void message_pipe::send(uint32_t value) {
    (void)!::write(fds_[1], &value, sizeof value);
}

std::optional<uint32_t> message_pipe::receive(int timeout_ms) {
    pollfd p{fds_[0], POLLIN, 0};
    uint32_t value = 0;
    // A timeout, a closed writer and a short read all give nullopt.
    if (::poll(&p, 1, timeout_ms) <= 0 || ::read(fds_[0], &value, sizeof value) != sizeof value)
        return std::nullopt;
    return value;
}

} // namespace corvus::test
