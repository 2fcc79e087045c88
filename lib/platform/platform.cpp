// Selection of the platform table and the run time's formatted output.
#include "lib/platform/platform.h"

#include <cstring>

#include <netdb.h>

namespace corvus {
namespace {
// Routes formatted output and host lookups through one process-wide table pointer. Null stands for
// the POSIX table, so nothing has to be installed first. Calls fetch the table through platform()
// each time, so a replacement takes effect from the next fetch.
const platform_ops *installed = nullptr;
} // namespace

const platform_ops &platform() {
    return installed ? *installed : posix_platform();
}

const platform_ops *install_platform(const platform_ops *ops) {
    // Never yields null, so passing the result back later reinstates the table that was in force.
    const platform_ops *old = installed ? installed : &posix_platform();
    installed = ops;
    return old;
}

void print_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    platform().vprint_error(format, args);
    va_end(args);
}

void print_output(const char *format, ...) {
    va_list args;
    va_start(args, format);
    platform().vprint_output(format, args);
    va_end(args);
}

namespace {

// The IPv4 addresses of a host entry as socket addresses with port 0.
int16_t addresses_of_entry(const hostent *entry, sockaddr_storage *addresses, int16_t *count) {
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list) {
        errno = ENOENT;
        return -1;
    }
    int16_t found = 0;
    // On entry *count is the capacity: with room for 2 and three addresses listed, the loop stops
    // at found == 2.
    for (char *const *address = entry->h_addr_list; *address && found < *count; ++address) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, *address, 4);
        // sockaddr_in is shorter than sockaddr_storage; clearing the whole slot keeps stale bytes
        // out of its tail.
        std::memset(&addresses[found], 0, sizeof addresses[found]);
        std::memcpy(&addresses[found], &in, sizeof in);
        ++found;
    }
    *count = found;
    // Here *count is already 0, whereas the rejection at the top leaves it untouched.
    if (found == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

} // namespace

int16_t platform_lookup_host(const char *name, int16_t family, sockaddr_storage *addresses,
                             int16_t *count) {
    // addresses_of_entry dereferences count unchecked and relies on this test.
    if (!name || !addresses || !count || *count <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (family == AF_INET)
        return addresses_of_entry(platform_gethostbyname(name), addresses, count);
    if (!platform().lookup_host)
        return refuse_family();
    return platform().lookup_host(name, family, addresses, count);
}

void report_out_of_memory(const char *operation) {
    print_error("%s: out of memory\n", operation);
}

} // namespace corvus
