// The interface requests of ioctl (SIOCGIFCONF, SIOCGIFFLAGS, SIOCGIFBRDADDR) answered
// from a table. The simulation answers from each host's table and the suite's platform
// double from the one its tests fill: one answer for both.
#ifndef CORVUS_TESTING_INTERFACE_TABLE_H
#define CORVUS_TESTING_INTERFACE_TABLE_H

#include "lib/platform/platform.h"

namespace corvus::sim {

struct interface_entry {
    const char *name;
    sockaddr_in address;          // copied as it stands: the family may be odd on purpose
    int16_t flags;                // kIFF_UP, kIFF_BROADCAST
    const sockaddr_in *broadcast; // null: SIOCGIFBRDADDR fails with EADDRNOTAVAIL
    int flags_errno;              // non-zero: SIOCGIFFLAGS fails with it
};

bool is_interface_request(int16_t request);

// 0, or -1 with errno: EFAULT without data, EINVAL for a configuration buffer that is
// negative or missing, ENXIO for a name not in the table. SIOCGIFCONF lists the entries
// in order, as many whole records as fit.
int16_t answer_interface_request(int16_t request, void *data, const interface_entry *entries,
                                 int count);

} // namespace corvus::sim

#endif
