#include "tests/support/private_namespace.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>

namespace corvus::test {

bool in_private_namespace() {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool only_loopback = list != nullptr;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next)
        if (!(entry->ifa_flags & IFF_LOOPBACK))
            only_loopback = false;
    ::freeifaddrs(list);
    return only_loopback;
}

namespace {

bool bring_loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", sizeof request.ifr_name - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

} // namespace

bool own_network_namespace() {
    if (!in_private_namespace())
        return false;
    return ::unshare(CLONE_NEWNET) == 0 && bring_loopback_up();
}

int make_network_namespace(const std::function<bool(pid_t holder)> &while_held) {
    int ready[2], release[2];
    if (::pipe(ready) != 0)
        return -1;
    if (::pipe(release) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return -1;
    }
    pid_t child = ::fork();
    if (child == 0) {
        char byte = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    int handle = -1;
    char byte = 'n';
    if (child > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y') {
        std::string path = "/proc/" + std::to_string(child) + "/ns/net";
        handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (handle >= 0 && !while_held(child)) {
            ::close(handle);
            handle = -2;
        }
    }
    (void)!::write(release[1], "x", 1);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    return handle;
}

bool run_quietly(const std::string &command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace corvus::test
