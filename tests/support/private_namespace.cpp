/*
 * Judges from the interface list whether traffic can leave the machine; a failed query, an empty
 * list or any interface without the loopback flag gives false.
 */
#include "tests/support/private_namespace.h"

#include <ifaddrs.h>
#include <net/if.h>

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

} // namespace corvus::test
