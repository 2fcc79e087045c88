// The platform table over POSIX: sockets, heap, standard streams, environment.
#include "lib/platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvus {
namespace {

// The failure result of a call, with errno saying why.
int16_t fail_with(int error) {
    errno = error;
    return -1;
}

// Socket numbers are 16-bit signed; a descriptor beyond that cannot be handed out.
int16_t as_socket_number(int fd) {
    if (fd < 0)
        return -1;
    if (fd > INT16_MAX) {
        ::close(fd);
        return fail_with(EMFILE);
    }
    return static_cast<int16_t>(fd);
}

// Transfers are reported in 16 bits signed, so one call moves at most 32767 bytes.
size_t clamp_transfer(uint16_t length) {
    return length > INT16_MAX ? INT16_MAX : length;
}

// A record longer than a stream's send area leaves in several sends, the last one short;
// with Nagle's algorithm that last send waits for the peer's delayed acknowledgement
// (tens of milliseconds), and a single-threaded server waiting for the rest of a call
// waits with it, and every other caller with it. Stream sockets send at once.
int send_without_delay(int fd) {
    int on = 1;
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int16_t posix_socket(int16_t family, int16_t type, int16_t protocol) {
    int fd = ::socket(family, type, protocol);
    return as_socket_number(type == SOCK_STREAM ? send_without_delay(fd) : fd);
}

// The operations on addresses of any family; the IPv4 ones below are these with a
// sockaddr_in.
int16_t posix_bind_any(int16_t s, const sockaddr *address, int16_t length) {
    return static_cast<int16_t>(::bind(s, address, static_cast<socklen_t>(length)));
}

int16_t posix_connect_any(int16_t s, const sockaddr *address, int16_t length) {
    return static_cast<int16_t>(::connect(s, address, static_cast<socklen_t>(length)));
}

int16_t posix_bind(int16_t s, const sockaddr_in *address, int16_t length) {
    return posix_bind_any(s, reinterpret_cast<const sockaddr *>(address), length);
}

int16_t posix_connect(int16_t s, const sockaddr_in *address, int16_t length) {
    return posix_connect_any(s, reinterpret_cast<const sockaddr *>(address), length);
}

int16_t posix_listen(int16_t s, int16_t backlog) {
    return static_cast<int16_t>(::listen(s, backlog));
}

int16_t posix_accept_any(int16_t s, sockaddr *address, int16_t *length) {
    socklen_t host_length = length ? static_cast<socklen_t>(*length) : 0;
    int fd = send_without_delay(::accept(s, address, length ? &host_length : nullptr));
    if (fd >= 0 && length)
        *length = static_cast<int16_t>(host_length);
    return as_socket_number(fd);
}

int16_t posix_accept(int16_t s, sockaddr_in *address, int16_t *length) {
    return posix_accept_any(s, reinterpret_cast<sockaddr *>(address), length);
}

int16_t posix_getsockname_any(int16_t s, sockaddr *address, int16_t *length) {
    if (!address || !length)
        return fail_with(EFAULT);
    socklen_t host_length = static_cast<socklen_t>(*length);
    int result = ::getsockname(s, address, &host_length);
    if (result == 0)
        *length = static_cast<int16_t>(host_length);
    return static_cast<int16_t>(result);
}

int16_t posix_getsockname(int16_t s, sockaddr_in *address, int16_t *length) {
    return posix_getsockname_any(s, reinterpret_cast<sockaddr *>(address), length);
}

// The platform's send flags in the host's terms. A peer that has gone away gives EPIPE,
// never the signal.
int host_send_flags(int16_t flags) {
    int host = MSG_NOSIGNAL;
    if (flags & kMSG_DONTWAIT)
        host |= MSG_DONTWAIT;
    return host;
}

int16_t posix_send(int16_t s, const void *buffer, uint16_t length, int16_t flags) {
    return static_cast<int16_t>(::send(s, buffer, clamp_transfer(length), host_send_flags(flags)));
}

// Receive flags: only kMSG_DONTWAIT has a meaning here.
int16_t posix_recv(int16_t s, void *buffer, uint16_t length, int16_t flags) {
    int host = (flags & kMSG_DONTWAIT) ? MSG_DONTWAIT : 0;
    return static_cast<int16_t>(::recv(s, buffer, clamp_transfer(length), host));
}

// A datagram is sent whole or not at all: a longer one than the 16-bit result can
// report is refused rather than cut short on the wire.
int16_t posix_sendto_any(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                         const sockaddr *to, int16_t to_length) {
    if (length > INT16_MAX)
        return fail_with(EMSGSIZE);
    return static_cast<int16_t>(
        ::sendto(s, buffer, length, flags | MSG_NOSIGNAL, to, static_cast<socklen_t>(to_length)));
}

int16_t posix_sendto(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                     const sockaddr_in *to, int16_t to_length) {
    return posix_sendto_any(s, buffer, length, flags, reinterpret_cast<const sockaddr *>(to),
                            to_length);
}

int16_t posix_recvfrom_any(int16_t s, void *buffer, uint16_t length, int16_t flags, sockaddr *from,
                           int16_t *from_length) {
    socklen_t host_length = from_length ? static_cast<socklen_t>(*from_length) : 0;
    ssize_t result =
        ::recvfrom(s, buffer, clamp_transfer(length), flags, from, from ? &host_length : nullptr);
    if (result >= 0 && from_length)
        *from_length = static_cast<int16_t>(host_length);
    return static_cast<int16_t>(result);
}

int16_t posix_recvfrom(int16_t s, void *buffer, uint16_t length, int16_t flags, sockaddr_in *from,
                       int16_t *from_length) {
    return posix_recvfrom_any(s, buffer, length, flags, reinterpret_cast<sockaddr *>(from),
                              from_length);
}

// The datagram's local address comes in a control message beside it, when the socket was
// asked for it (IP_PKTINFO, IPV6_RECVPKTINFO). For IPv4 ipi_spec_dst is the address to
// answer from, which for a broadcast is the address of the interface it came in on; for
// IPv6 the destination, whose interface is the scope of a link-local address. local's
// family stays AF_UNSPEC when no such message came.
void reported_local_address(msghdr &message, sockaddr_storage *local) {
    local->ss_family = AF_UNSPEC;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr = info.ipi_spec_dst;
            std::memcpy(local, &address, sizeof address);
            return;
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = info.ipi6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&info.ipi6_addr))
                address.sin6_scope_id = static_cast<uint32_t>(info.ipi6_ifindex);
            std::memcpy(local, &address, sizeof address);
            return;
        }
    }
}

// Room for the one control message asked for, of either family, aligned as control
// messages are.
union control_area {
    char bytes[CMSG_SPACE(sizeof(in6_pktinfo))];
    cmsghdr align;
};
static_assert(sizeof(in6_pktinfo) >= sizeof(in_pktinfo));

int16_t posix_recvfrom_local_any(int16_t s, void *buffer, uint16_t length, int16_t flags,
                                 sockaddr *from, int16_t *from_length, sockaddr_storage *local) {
    local->ss_family = AF_UNSPEC;
    iovec part{buffer, clamp_transfer(length)};
    control_area control;
    msghdr message{};
    message.msg_name = from;
    message.msg_namelen = from && from_length ? static_cast<socklen_t>(*from_length) : 0;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    ssize_t result = ::recvmsg(s, &message, (flags & kMSG_DONTWAIT) ? MSG_DONTWAIT : 0);
    if (result < 0)
        return -1;
    if (from_length)
        *from_length = static_cast<int16_t>(message.msg_namelen);
    reported_local_address(message, local);
    return static_cast<int16_t>(result);
}

int16_t posix_recvfrom_local(int16_t s, void *buffer, uint16_t length, int16_t flags,
                             sockaddr_in *from, int16_t *from_length, uint32_t *local_address) {
    *local_address = 0;
    sockaddr_storage local;
    int16_t result = posix_recvfrom_local_any(
        s, buffer, length, flags, reinterpret_cast<sockaddr *>(from), from_length, &local);
    if (result >= 0 && local.ss_family == AF_INET)
        *local_address = reinterpret_cast<const sockaddr_in *>(&local)->sin_addr.s_addr;
    return result;
}

// The control message that names the source address of a datagram: the host routes the
// datagram as usual but sends it from that address (and, for IPv6, out of the interface
// the scope id names, as a link-local address needs).
void put_source_address(cmsghdr *c, const sockaddr *local) {
    if (local->sa_family == AF_INET6) {
        sockaddr_in6 address;
        std::memcpy(&address, local, sizeof address);
        in6_pktinfo info{};
        info.ipi6_addr = address.sin6_addr;
        info.ipi6_ifindex = address.sin6_scope_id;
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        return;
    }
    sockaddr_in address;
    std::memcpy(&address, local, sizeof address);
    in_pktinfo info{};
    info.ipi_spec_dst = address.sin_addr;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

int16_t posix_sendto_from_any(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                              const sockaddr *to, int16_t to_length, const sockaddr *local) {
    if (!local || (local->sa_family != AF_INET && local->sa_family != AF_INET6))
        return posix_sendto_any(s, buffer, length, flags, to, to_length);
    if (length > INT16_MAX)
        return fail_with(EMSGSIZE);
    iovec part{const_cast<void *>(buffer), length};
    control_area control;
    std::memset(&control, 0, sizeof control);
    msghdr message{};
    message.msg_name = const_cast<sockaddr *>(to);
    message.msg_namelen = static_cast<socklen_t>(to_length);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    put_source_address(c, local);
    message.msg_controllen = c->cmsg_len == CMSG_LEN(sizeof(in_pktinfo))
                                 ? CMSG_SPACE(sizeof(in_pktinfo))
                                 : CMSG_SPACE(sizeof(in6_pktinfo));
    return static_cast<int16_t>(::sendmsg(s, &message, host_send_flags(flags)));
}

int16_t posix_sendto_from(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                          const sockaddr_in *to, int16_t to_length, uint32_t local_address) {
    if (local_address == 0)
        return posix_sendto(s, buffer, length, flags, to, to_length);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = local_address;
    return posix_sendto_from_any(s, buffer, length, flags, reinterpret_cast<const sockaddr *>(to),
                                 to_length, reinterpret_cast<const sockaddr *>(&local));
}

// The events each part of the array waits for. A socket that has failed or hung up is
// readable and writable: the next transfer reports why.
short wanted_events(int index, int16_t read_count, int16_t write_count) {
    if (index < read_count)
        return POLLIN;
    if (index < read_count + write_count)
        return POLLOUT;
    return POLLPRI;
}

short ready_events(short events) {
    return events == POLLPRI ? POLLPRI : static_cast<short>(events | POLLHUP | POLLERR);
}

// The server waits on up to 2048 sockets; that many fit on the stack.
constexpr int kStackPollEntries = 2048;

// The entries poll is given: only the non-negative ones, each with the place it has in
// the caller's array. poll refuses a longer list than the descriptor limit, counting
// entries it passes over too; the caller's array may hold many -1 (a server's waits for
// input and for room name each socket in one part only).
struct poll_list {
    pollfd stack_fds[kStackPollEntries];
    int16_t stack_places[kStackPollEntries];
    pollfd *fds = stack_fds;
    int16_t *places = stack_places;
    int count = 0;

    bool reserve(int total) {
        if (total <= kStackPollEntries)
            return true;
        fds = static_cast<pollfd *>(std::malloc(sizeof(pollfd) * static_cast<size_t>(total)));
        places = static_cast<int16_t *>(std::malloc(sizeof(int16_t) * static_cast<size_t>(total)));
        return fds && places;
    }
    ~poll_list() {
        if (fds != stack_fds)
            std::free(fds);
        if (places != stack_places)
            std::free(places);
    }
};

int16_t posix_select(int16_t *sockets, int16_t read_count, int16_t write_count,
                     int16_t except_count, int32_t timeout_ms) {
    if (read_count < 0 || write_count < 0 || except_count < 0)
        return fail_with(EINVAL);
    int total = read_count + write_count + except_count;
    poll_list list;
    if (!list.reserve(total))
        return fail_with(ENOMEM);
    for (int i = 0; i < total; ++i) {
        if (sockets[i] < 0)
            continue; // never ready
        list.fds[list.count] = {sockets[i], wanted_events(i, read_count, write_count), 0};
        list.places[list.count++] = static_cast<int16_t>(i);
    }
    int result =
        ::poll(list.fds, static_cast<nfds_t>(list.count), timeout_ms < 0 ? -1 : timeout_ms);
    if (result <= 0)
        return static_cast<int16_t>(result);
    result = 0;
    for (int k = 0; k < list.count; ++k) {
        if (list.fds[k].revents & POLLNVAL)
            return fail_with(EBADF); // select refuses a number that is not an open socket
        if (list.fds[k].revents & ready_events(list.fds[k].events))
            ++result;
    }
    if (result == 0)
        return 0;
    for (int i = 0; i < total; ++i)
        sockets[i] = -1;
    for (int k = 0; k < list.count; ++k)
        if (list.fds[k].revents & ready_events(list.fds[k].events))
            sockets[list.places[k]] = static_cast<int16_t>(list.fds[k].fd);
    return static_cast<int16_t>(result > INT16_MAX ? INT16_MAX : result);
}

void posix_soclose(int16_t s) {
    if (s >= 0)
        ::close(s);
}

int16_t host_to_interface_flags(unsigned host_flags) {
    int16_t flags = 0;
    if (host_flags & IFF_UP)
        flags |= kIFF_UP;
    if (host_flags & IFF_BROADCAST)
        flags |= kIFF_BROADCAST;
    return flags;
}

bool has_name(const ifaddrs *entry, const char *name) {
    return std::strncmp(entry->ifa_name, name, sizeof ifreq_record::name) == 0;
}

bool is_ipv4(const ifaddrs *entry) {
    return entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET;
}

// Flags belong to the interface, whatever addresses it carries.
const ifaddrs *find_interface(const ifaddrs *list, const char *name) {
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next)
        if (has_name(entry, name))
            return entry;
    return nullptr;
}

const ifaddrs *find_ipv4_interface(const ifaddrs *list, const char *name) {
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next)
        if (is_ipv4(entry) && has_name(entry, name))
            return entry;
    return nullptr;
}

// One 32-byte record per IPv4 address, as many as the caller's buffer holds whole;
// the length comes back as the bytes filled.
int16_t fill_configuration(const ifaddrs *list, ifconf_record *conf) {
    if (conf->length < 0 || (conf->length > 0 && !conf->records))
        return fail_with(EINVAL);
    int capacity = conf->length / static_cast<int>(sizeof(ifreq_record));
    int used = 0;
    for (const ifaddrs *entry = list; entry && used < capacity; entry = entry->ifa_next) {
        if (!is_ipv4(entry))
            continue;
        ifreq_record &record = conf->records[used++];
        std::memset(&record, 0, sizeof record);
        std::strncpy(record.name, entry->ifa_name, sizeof record.name - 1);
        std::memcpy(&record.address, entry->ifa_addr, sizeof(sockaddr_in));
    }
    conf->length = static_cast<int16_t>(used * static_cast<int>(sizeof(ifreq_record)));
    return 0;
}

int16_t fill_flags(const ifaddrs *list, ifreq_record *record) {
    const ifaddrs *entry = find_interface(list, record->name);
    if (!entry)
        return fail_with(ENXIO);
    record->flags = host_to_interface_flags(entry->ifa_flags);
    return 0;
}

int16_t fill_broadcast_address(const ifaddrs *list, ifreq_record *record) {
    const ifaddrs *entry = find_ipv4_interface(list, record->name);
    if (!entry)
        return fail_with(ENXIO);
    if (!(entry->ifa_flags & IFF_BROADCAST) || !entry->ifa_broadaddr)
        return fail_with(EADDRNOTAVAIL);
    std::memcpy(&record->address, entry->ifa_broadaddr, sizeof(sockaddr_in));
    return 0;
}

int16_t interface_configuration(int16_t request, void *data) {
    if (!data)
        return fail_with(EFAULT);
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return -1;
    int16_t result;
    if (request == kSIOCGIFCONF)
        result = fill_configuration(list, static_cast<ifconf_record *>(data));
    else if (request == kSIOCGIFFLAGS)
        result = fill_flags(list, static_cast<ifreq_record *>(data));
    else
        result = fill_broadcast_address(list, static_cast<ifreq_record *>(data));
    int saved = errno;
    ::freeifaddrs(list);
    errno = saved;
    return result;
}

int16_t posix_ioctl(int16_t s, int16_t request, void *data, int16_t) {
    if (request == kFIONBIO) {
        if (!data)
            return fail_with(EFAULT);
        int flags = ::fcntl(s, F_GETFL);
        if (flags < 0)
            return -1;
        bool on = *static_cast<const int16_t *>(data) != 0;
        flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        return static_cast<int16_t>(::fcntl(s, F_SETFL, flags));
    }
    if (request == kSIOCGIFCONF || request == kSIOCGIFFLAGS || request == kSIOCGIFBRDADDR)
        return interface_configuration(request, data);
    return fail_with(EINVAL);
}

int16_t posix_setsockopt(int16_t s, int16_t level, int16_t option, const void *value, int16_t) {
    if (level == kSOL_SOCKET && option == kSO_BROADCAST) {
        if (!value)
            return fail_with(EFAULT);
        int on = *static_cast<const int16_t *>(value) != 0;
        return static_cast<int16_t>(::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on));
    }
    if (level == kIPPROTO_IP && option == kIP_PKTINFO) {
        if (!value)
            return fail_with(EFAULT);
        int on = *static_cast<const int16_t *>(value) != 0;
        return static_cast<int16_t>(::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on));
    }
    if (level == kIPPROTO_IPV6 && (option == kIPV6_RECVPKTINFO || option == kIPV6_V6ONLY)) {
        if (!value)
            return fail_with(EFAULT);
        int on = *static_cast<const int16_t *>(value) != 0;
        int host_option = option == kIPV6_RECVPKTINFO ? IPV6_RECVPKTINFO : IPV6_V6ONLY;
        return static_cast<int16_t>(::setsockopt(s, IPPROTO_IPV6, host_option, &on, sizeof on));
    }
    return fail_with(ENOPROTOOPT);
}

int16_t posix_getsockopt(int16_t s, int16_t level, int16_t option, void *value, int16_t *length) {
    if (level != kSOL_SOCKET || option != kSO_ERROR)
        return fail_with(ENOPROTOOPT);
    if (!value || !length || *length < static_cast<int16_t>(sizeof(int16_t)))
        return fail_with(EINVAL);
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
        return -1;
    *static_cast<int16_t *>(value) = static_cast<int16_t>(pending);
    *length = sizeof(int16_t);
    return 0;
}

const hostent *posix_gethostbyname(const char *name) {
    return name ? ::gethostbyname(name) : nullptr;
}

// The resolver of the host, which also reads address texts with a scope
// ("fe80::1%eth0"). One answer per address: the socket type is fixed, so the same
// address does not come once for each type.
int16_t posix_lookup_host(const char *name, int16_t family, sockaddr_storage *addresses,
                          int16_t *count) {
    if (!name || !addresses || !count || *count <= 0)
        return fail_with(EINVAL);
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    int result = ::getaddrinfo(name, nullptr, &hints, &found);
    if (result != 0)
        return fail_with(result == EAI_SYSTEM ? errno : result == EAI_MEMORY ? ENOMEM : ENOENT);
    int16_t stored = 0;
    for (const addrinfo *a = found; a && stored < *count; a = a->ai_next) {
        if (a->ai_family != family || a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        std::memset(&addresses[stored], 0, sizeof addresses[stored]);
        std::memcpy(&addresses[stored], a->ai_addr, a->ai_addrlen);
        ++stored;
    }
    ::freeaddrinfo(found);
    *count = stored;
    return stored > 0 ? 0 : fail_with(ENOENT);
}

int16_t posix_gettimeofday(timeval *now, void *) {
    return static_cast<int16_t>(::gettimeofday(now, nullptr));
}

int16_t posix_getpid() {
    return static_cast<int16_t>(::getpid());
}

// Callers may still read errno after the message, so printing must not disturb it.
void posix_socket_perror(const char *text) {
    int saved = errno;
    std::fprintf(stderr, "%s: %s\n", text, std::strerror(saved));
    errno = saved;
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
    std::exit(status);
}

void posix_abort() {
    std::abort();
}

bool shared_object_name(const char *segment, char *object, size_t capacity) {
    size_t length = std::strlen(segment);
    if (length + 2 > capacity)
        return false;
    object[0] = '/';
    for (size_t i = 0; i <= length; ++i)
        object[i + 1] = segment[i] == '\\' ? '.' : segment[i];
    return true;
}

// A segment named "\SHAREMEM\uid\00000000" is the POSIX shared-memory object
// "/.SHAREMEM.uid.00000000": backslashes become dots. It is only opened and read.
int16_t posix_shared_segment_word(const char *name, uint16_t *word) {
    char object[NAME_MAX + 1];
    if (!shared_object_name(name, object, sizeof object))
        return -1;
    int fd = ::shm_open(object, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    unsigned char bytes[2];
    ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof bytes))
        return -1;
    std::memcpy(word, bytes, sizeof bytes);
    return 0;
}

int32_t posix_file_offset(int16_t file) {
    off_t offset = ::lseek(file, 0, SEEK_CUR);
    if (offset > INT32_MAX)
        return fail_with(EOVERFLOW);
    return offset < 0 ? -1 : static_cast<int32_t>(offset);
}

int32_t posix_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > INT32_MAX)
        return INT32_MAX;
    return static_cast<int32_t>(limit.rlim_cur);
}

// The entries of /proc/self/fd, read with a buffer on the stack (no heap), less the one
// the reading itself holds. Without a free descriptor, or without /proc, it cannot be
// told.
int32_t posix_descriptors_in_use() {
    int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    int32_t count = 0;
    alignas(8) char entries[4096];
    for (;;) {
        long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (got <= 0) {
            ::close(dir);
            return got < 0 ? -1 : count - 1;
        }
        for (long at = 0; at < got;) {
            // The kernel's 64-bit directory record: inode (8), offset (8), record
            // length (2), type (1), name.
            unsigned short length;
            std::memcpy(&length, entries + at + 16, sizeof length);
            if (entries[at + 19] != '.')
                ++count;
            at += length;
        }
    }
}

// A pipe, both ends non-blocking (the handler that writes never waits, the loop that
// empties it neither) and closed on exec; its numbers must fit the table's 16 bits.
int16_t posix_open_wake_up(int16_t *wake_end) {
    int ends[2];
    if (::pipe(ends) != 0)
        return -1;
    if (ends[0] > INT16_MAX || ends[1] > INT16_MAX) {
        ::close(ends[0]);
        ::close(ends[1]);
        return fail_with(EMFILE);
    }
    for (int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    *wake_end = static_cast<int16_t>(ends[1]);
    return static_cast<int16_t>(ends[0]);
}

// write(2) is safe in a signal handler. A full pipe already holds a wake-up.
void posix_wake_up(int16_t wake_end) {
    int saved = errno;
    char byte = 1;
    if (::write(wake_end, &byte, 1) < 0) {
        // full, or closed: nothing better to do in a handler
    }
    errno = saved;
}

void posix_clear_wake_up(int16_t wait_end) {
    char bytes[64];
    while (::read(wait_end, bytes, sizeof bytes) > 0) {
    }
}

constexpr platform_ops posix_ops = {
    posix_socket,
    posix_bind,
    posix_connect,
    posix_listen,
    posix_accept,
    posix_getsockname,
    posix_send,
    posix_recv,
    posix_sendto,
    posix_recvfrom,
    posix_recvfrom_local,
    posix_sendto_from,
    posix_select,
    posix_soclose,
    posix_ioctl,
    posix_setsockopt,
    posix_getsockopt,
    posix_gethostbyname,
    posix_gettimeofday,
    posix_getpid,
    posix_socket_perror,
    posix_allocate,
    posix_release,
    posix_vprint_error,
    posix_vprint_output,
    posix_getenv,
    posix_exit,
    posix_abort,
    posix_shared_segment_word,
    posix_file_offset,
    posix_descriptor_limit,
    posix_descriptors_in_use,
    posix_bind_any,
    posix_connect_any,
    posix_accept_any,
    posix_getsockname_any,
    posix_sendto_any,
    posix_recvfrom_any,
    posix_lookup_host,
    posix_open_wake_up,
    posix_wake_up,
    posix_clear_wake_up,
    posix_recvfrom_local_any,
    posix_sendto_from_any,
};

} // namespace

const platform_ops &posix_platform() {
    return posix_ops;
}

} // namespace corvus
