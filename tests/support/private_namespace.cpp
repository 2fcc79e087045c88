#include "tests/support/private_namespace.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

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

} // namespace corvus::test
