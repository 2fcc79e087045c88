// The platform table over POSIX: sockets, heap, standard streams, environment.
#include "lib/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvus {
namespace {

// Socket numbers are 16-bit signed; a descriptor beyond that cannot be handed out.
int16_t as_socket_number(int fd) {
    // The failed call's errno is left untouched here, so callers can still report the real cause.
    if (fd < 0)
        return -1;
    // A descriptor of 40000 would turn negative if narrowed to 16 bits. It is closed instead of
    // being leaked, and the caller sees an ordinary failure.
    if (fd > INT16_MAX) {
        ::close(fd);
        // Set after the close, which may itself change errno.
        errno = EMFILE;
        return -1;
    }
    return static_cast<int16_t>(fd);
}

// Transfers are reported in 16 bits signed, so one call moves at most 32767 bytes.
size_t clamp_transfer(uint16_t length) {
    // A request for 40000 bytes becomes 32767. The result then still fits the signed return type,
    // and a stream caller must loop over the remainder.
    return length > INT16_MAX ? INT16_MAX : length;
}

int16_t posix_socket(int16_t family, int16_t type, int16_t protocol) {
    return as_socket_number(::socket(family, type, protocol));
}

int16_t posix_bind(int16_t s, const sockaddr_in *address, int16_t length) {
    return static_cast<int16_t>(
        ::bind(s, reinterpret_cast<const sockaddr *>(address), static_cast<socklen_t>(length)));
}

int16_t posix_connect(int16_t s, const sockaddr_in *address, int16_t length) {
    return static_cast<int16_t>(
        ::connect(s, reinterpret_cast<const sockaddr *>(address), static_cast<socklen_t>(length)));
}

int16_t posix_listen(int16_t s, int16_t backlog) {
    return static_cast<int16_t>(::listen(s, backlog));
}

int16_t posix_accept(int16_t s, sockaddr_in *address, int16_t *length) {
    socklen_t host_length = length ? static_cast<socklen_t>(*length) : 0;
    int fd = ::accept(s, reinterpret_cast<sockaddr *>(address), length ? &host_length : nullptr);
    // The caller's length is replaced only when a connection was accepted; after a failed accept
    // it keeps its old value.
    if (fd >= 0 && length)
        *length = static_cast<int16_t>(host_length);
    return as_socket_number(fd);
}

int16_t posix_getsockname(int16_t s, sockaddr_in *address, int16_t *length) {
    // Unlike in posix_accept, length is read unconditionally and must not be null.
    socklen_t host_length = static_cast<socklen_t>(*length);
    int result = ::getsockname(s, reinterpret_cast<sockaddr *>(address), &host_length);
    *length = static_cast<int16_t>(host_length);
    return static_cast<int16_t>(result);
}

int16_t posix_send(int16_t s, const void *buffer, uint16_t length, int16_t flags) {
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error; without
    // it SIGPIPE would by default end the process.
    return static_cast<int16_t>(::send(s, buffer, clamp_transfer(length), flags | MSG_NOSIGNAL));
}

int16_t posix_recv(int16_t s, void *buffer, uint16_t length, int16_t flags) {
    return static_cast<int16_t>(::recv(s, buffer, clamp_transfer(length), flags));
}

int16_t posix_sendto(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                     const sockaddr_in *to, int16_t to_length) {
    return static_cast<int16_t>(::sendto(s, buffer, clamp_transfer(length), flags | MSG_NOSIGNAL,
                                         reinterpret_cast<const sockaddr *>(to),
                                         static_cast<socklen_t>(to_length)));
}

int16_t posix_recvfrom(int16_t s, void *buffer, uint16_t length, int16_t flags, sockaddr_in *from,
                       int16_t *from_length) {
    socklen_t host_length = from_length ? static_cast<socklen_t>(*from_length) : 0;
    // Whether the kernel gets a length pointer depends on from, not on from_length: with no
    // address buffer there is no length to fill in.
    ssize_t result = ::recvfrom(s, buffer, clamp_transfer(length), flags,
                                reinterpret_cast<sockaddr *>(from), from ? &host_length : nullptr);
    if (result >= 0 && from_length)
        *from_length = static_cast<int16_t>(host_length);
    return static_cast<int16_t>(result);
}

// The array holds the read sockets, then the write sockets, then the except sockets. When
// something is ready, the other entries are overwritten with -1 and positions are kept: {5, 6, 7}
// with only 6 ready becomes {-1, 6, -1} and the result is 1. On a timeout (0) or an error (-1) the
// array is left as it was, so the result must be checked first.
int16_t posix_select(int16_t *sockets, int16_t read_count, int16_t write_count,
                     int16_t except_count, int32_t timeout_ms) {
    int total = read_count + write_count + except_count;
    if (total < 0) {
        errno = EINVAL;
        return -1;
    }
    pollfd stack_fds[64];
    // Up to 64 sockets are polled without touching the heap; only a larger set can fail with
    // ENOMEM.
    pollfd *fds =
        total <= 64 ? stack_fds : static_cast<pollfd *>(std::malloc(sizeof(pollfd) * total));
    if (!fds) {
        errno = ENOMEM;
        return -1;
    }
    for (int i = 0; i < total; ++i) {
        // poll ignores negative descriptors and reports no events for them, so an entry already at
        // -1 stays -1 and is not counted.
        fds[i].fd = sockets[i];
        // With read_count 2 and write_count 1, entries 0 and 1 wait for POLLIN, entry 2 for
        // POLLOUT and the rest for POLLPRI.
        fds[i].events = i < read_count ? POLLIN : i < read_count + write_count ? POLLOUT : POLLPRI;
        fds[i].revents = 0;
    }
    // A negative timeout waits without limit, and zero only looks at the present state.
    int result = ::poll(fds, static_cast<nfds_t>(total), timeout_ms < 0 ? -1 : timeout_ms);
    if (result > 0) {
        result = 0;
        for (int i = 0; i < total; ++i) {
            // A socket that has hung up or failed is ready: the read will tell why.
            short ready = fds[i].revents & (fds[i].events | POLLHUP | POLLERR | POLLNVAL);
            if (ready)
                ++result;
            else
                sockets[i] = -1;
        }
    }
    if (fds != stack_fds)
        std::free(fds);
    return static_cast<int16_t>(result);
}

void posix_soclose(int16_t s) {
    // Negative numbers are ignored, so a cleanup path can pass the number of a socket that was
    // never made.
    if (s >= 0)
        ::close(s);
}

int16_t host_to_interface_flags(unsigned host_flags) {
    // Only the up and broadcast bits are carried over, from the host's values to the library's own
    // constants; other host flags are dropped.
    int16_t flags = 0;
    if (host_flags & IFF_UP)
        flags |= kIFF_UP;
    if (host_flags & IFF_BROADCAST)
        flags |= kIFF_BROADCAST;
    return flags;
}

// Finds the IPv4 entry of the named interface.
const ifaddrs *find_interface(const ifaddrs *list, const char *name) {
    // getifaddrs gives one entry per address, some without an address at all, so the null test
    // must come before the family test. With several IPv4 addresses on one interface, the first
    // listed wins.
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next)
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET &&
            std::strncmp(entry->ifa_name, name, 16) == 0)
            return entry;
    return nullptr;
}

int16_t interface_configuration(int16_t request, void *data) {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return -1;
    int16_t result = 0;
    if (request == kSIOCGIFCONF) {
        auto *conf = static_cast<ifconf_record *>(data);
        // The length goes in as the buffer's size in bytes and comes out as the bytes filled. If a
        // record takes 32 bytes, a 512-byte buffer has room for 16, and three interfaces give back
        // 96.
        int capacity = conf->length / static_cast<int>(sizeof(ifreq_record));
        int used = 0;
        for (const ifaddrs *entry = list; entry && used < capacity; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
                continue;
            ifreq_record &record = conf->records[used++];
            // Clearing the record first, then copying at most one byte less than the name field,
            // keeps the name terminated.
            std::memset(&record, 0, sizeof record);
            std::strncpy(record.name, entry->ifa_name, sizeof record.name - 1);
            std::memcpy(&record.address, entry->ifa_addr, sizeof(sockaddr_in));
        }
        conf->length = static_cast<int16_t>(used * static_cast<int>(sizeof(ifreq_record)));
    } else {
        auto *record = static_cast<ifreq_record *>(data);
        // The record is both question and answer: its name selects the interface, and the flags or
        // address are written back into the same record.
        const ifaddrs *entry = find_interface(list, record->name);
        if (!entry) {
            errno = ENXIO;
            result = -1;
        } else if (request == kSIOCGIFFLAGS) {
            record->flags = host_to_interface_flags(entry->ifa_flags);
        } else if (entry->ifa_broadaddr && (entry->ifa_flags & IFF_BROADCAST)) {
            // The broadcast flag is tested as well because on a point-to-point link the same
            // ifaddrs field holds the peer's address.
            std::memcpy(&record->address, entry->ifa_broadaddr, sizeof(sockaddr_in));
        } else {
            errno = EADDRNOTAVAIL;
            result = -1;
        }
    }
    ::freeifaddrs(list);
    return result;
}

int16_t posix_ioctl(int16_t s, int16_t request, void *data, int16_t) {
    if (request == kFIONBIO) {
        // The current flags are read first so that only O_NONBLOCK changes and the others survive.
        int flags = ::fcntl(s, F_GETFL);
        if (flags < 0)
            return -1;
        bool on = *static_cast<const int16_t *>(data) != 0;
        flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        return static_cast<int16_t>(::fcntl(s, F_SETFL, flags));
    }
    if (request == kSIOCGIFCONF || request == kSIOCGIFFLAGS || request == kSIOCGIFBRDADDR)
        return interface_configuration(request, data);
    errno = EINVAL;
    return -1;
}

int16_t posix_setsockopt(int16_t s, int16_t level, int16_t option, const void *value, int16_t) {
    if (level == kSOL_SOCKET && option == kSO_BROADCAST) {
        // The caller's option value is 16 bits wide, while the host expects an int, so it is
        // widened to 0 or 1 here.
        int on = *static_cast<const int16_t *>(value) != 0;
        return static_cast<int16_t>(::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on));
    }
    errno = ENOPROTOOPT;
    return -1;
}

const hostent *posix_gethostbyname(const char *name) {
    // The result lies in the C library's static storage: a later lookup may overwrite it, and the
    // caller must not free it.
    return ::gethostbyname(name);
}

int16_t posix_gettimeofday(timeval *now, void *) {
    return static_cast<int16_t>(::gettimeofday(now, nullptr));
}

int16_t posix_getpid() {
    return static_cast<int16_t>(::getpid());
}

void posix_socket_perror(const char *text) {
    // Reads errno as it stands, so it must be called before anything else that could change it.
    std::fprintf(stderr, "%s: %s\n", text, std::strerror(errno));
}

// Zero-byte requests still yield a block, so that they never read as exhaustion.
void *posix_allocate(uint16_t size) {
    return std::malloc(size ? size : 1);
}

void posix_release(void *block) {
    std::free(block);
}

void posix_vprint_error(const char *format, va_list args) {
    std::vfprintf(stderr, format, args);
}

void posix_vprint_output(const char *format, va_list args) {
    std::vfprintf(stdout, format, args);
}

const char *posix_getenv(const char *name) {
    return std::getenv(name);
}

void posix_exit(int16_t status) {
    // Runs the atexit handlers and flushes the standard streams, which posix_abort does not
    // promise.
    std::exit(status);
}

void posix_abort() {
    std::abort();
}

// A segment named "\SHAREMEM\uid\00000000" is the POSIX shared-memory object
// "/.SHAREMEM.uid.00000000": backslashes become dots. It is only opened and read.
int16_t posix_shared_segment_word(const char *name, uint16_t *word) {
    std::string object = "/";
    for (const char *c = name; *c; ++c)
        object += *c == '\\' ? '.' : *c;
    // Without O_CREAT a segment that does not exist is a failure, not a new empty object.
    int fd = ::shm_open(object.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return -1;
    unsigned char bytes[2];
    ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    ::close(fd);
    // An object still of size zero yields no bytes and counts as a failure; word is written only
    // after a full two-byte read, in the machine's own byte order.
    if (got != static_cast<ssize_t>(sizeof bytes))
        return -1;
    std::memcpy(word, bytes, sizeof bytes);
    return 0;
}

int32_t posix_file_offset(int16_t file) {
    // Seeking by zero from the current position reports the offset without moving it; a pipe or a
    // terminal gives -1.
    off_t offset = ::lseek(file, 0, SEEK_CUR);
    return offset < 0 ? -1 : static_cast<int32_t>(offset);
}

// The entries are matched to the table's fields by position. Neighbours with the same signature,
// such as bind and connect or the two vprint functions, could be swapped without a compile error,
// so keep the order of platform_ops.
constexpr platform_ops posix_ops = {
    posix_socket,        posix_bind,
    posix_connect,       posix_listen,
    posix_accept,        posix_getsockname,
    posix_send,          posix_recv,
    posix_sendto,        posix_recvfrom,
    posix_select,        posix_soclose,
    posix_ioctl,         posix_setsockopt,
    posix_gethostbyname, posix_gettimeofday,
    posix_getpid,        posix_socket_perror,
    posix_allocate,      posix_release,
    posix_vprint_error,  posix_vprint_output,
    posix_getenv,        posix_exit,
    posix_abort,         posix_shared_segment_word,
    posix_file_offset,
};

} // namespace

// The table is a constant with static storage, so the reference stays valid for the whole run.
const platform_ops &posix_platform() {
    return posix_ops;
}

} // namespace corvus
