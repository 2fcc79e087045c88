// The platform layer: everything the library asks of the host.
//
// The socket library, the run time's heap, formatted output, the environment, process
// exit and the shared-segment lookup are one table of function pointers. The library
// never calls the host for these directly: it calls the small wrappers below, each of
// which goes through the installed table. Tests install a double (tests/support) and so
// control time, sockets, allocation failures and captured output in one place.
#ifndef CORVUS_LIB_PLATFORM_H
#define CORVUS_LIB_PLATFORM_H

#include <corvus/corvus.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>

#include <sys/socket.h>

struct hostent;

namespace corvus {

// Request codes the library passes to platform_ioctl.
inline constexpr int16_t kFIONBIO = 0x667e;
inline constexpr int16_t kSIOCGIFCONF = 0x6914;
inline constexpr int16_t kSIOCGIFFLAGS = 0x6911;
inline constexpr int16_t kSIOCGIFBRDADDR = 0x6912;
inline constexpr int16_t kIFF_UP = 0x0001;
inline constexpr int16_t kIFF_BROADCAST = 0x0002;
inline constexpr int16_t kSOL_SOCKET = static_cast<int16_t>(0xFFFF);
inline constexpr int16_t kSO_BROADCAST = 0x0020;
// The socket's pending error, as getsockopt reads it: how a connect that was in progress
// ended (0: connected).
inline constexpr int16_t kSO_ERROR = 0x1007;
// Datagram sockets: with this option on, recvfrom_local reports the local address each
// datagram reached.
inline constexpr int16_t kIPPROTO_IP = 0;
inline constexpr int16_t kIP_PKTINFO = 0x0008;
// IPv6 sockets: kIPV6_RECVPKTINFO on makes recvfrom_local_any report the local address
// (and its interface, as the scope of a link-local one) each datagram reached;
// kIPV6_V6ONLY on keeps the socket to IPv6 alone, so that an IPv4 socket can take the
// same port beside it.
inline constexpr int16_t kIPPROTO_IPV6 = 0x0029;
inline constexpr int16_t kIPV6_V6ONLY = 0x001A;
inline constexpr int16_t kIPV6_RECVPKTINFO = 0x0031;
// Send and receive flag: move what the socket takes or holds at once and fail with
// EWOULDBLOCK rather than wait, whatever the socket's blocking mode.
inline constexpr int16_t kMSG_DONTWAIT = 0x0040;

// The interface configuration records of SIOCGIFCONF: a 16-bit buffer length, then
// the buffer; each entry is a 32-byte ifreq.
struct ifreq_record {
    char name[16];
    union {
        sockaddr_in address;
        int16_t flags;
        char raw[16];
    };
};
static_assert(sizeof(ifreq_record) == 32);

struct ifconf_record {
    int16_t length;
    ifreq_record *records;
};

struct platform_ops {
    // Sockets. Socket numbers are 16-bit; failures return a negative value and set
    // errno to the host's value of the error's name.
    int16_t (*socket)(int16_t family, int16_t type, int16_t protocol);
    int16_t (*bind)(int16_t s, const sockaddr_in *address, int16_t length);
    int16_t (*connect)(int16_t s, const sockaddr_in *address, int16_t length);
    int16_t (*listen)(int16_t s, int16_t backlog);
    int16_t (*accept)(int16_t s, sockaddr_in *address, int16_t *length);
    int16_t (*getsockname)(int16_t s, sockaddr_in *address, int16_t *length);
    int16_t (*send)(int16_t s, const void *buffer, uint16_t length, int16_t flags);
    int16_t (*recv)(int16_t s, void *buffer, uint16_t length, int16_t flags);
    int16_t (*sendto)(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                      const sockaddr_in *to, int16_t to_length);
    int16_t (*recvfrom)(int16_t s, void *buffer, uint16_t length, int16_t flags, sockaddr_in *from,
                        int16_t *from_length);
    // recvfrom that also tells the local address the datagram reached (network order),
    // the one to answer it from: its destination, or for a broadcast the address of the
    // interface it came in on. 0 when that is not known: the socket was not asked for it
    // (setsockopt kIPPROTO_IP, kIP_PKTINFO) or the host did not say.
    int16_t (*recvfrom_local)(int16_t s, void *buffer, uint16_t length, int16_t flags,
                              sockaddr_in *from, int16_t *from_length, uint32_t *local_address);
    // sendto from the local address given (network order), as answers leave from the
    // address their call reached; 0 leaves the choice to the host, as sendto does.
    int16_t (*sendto_from)(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                           const sockaddr_in *to, int16_t to_length, uint32_t local_address);
    // Waits on the sockets of the array (read ones first); entries not ready come back
    // as -1 (negative entries never become ready). timeout_ms -1 waits without limit.
    // Returns the count of ready entries, 0 on timeout (the array as it was), or -1
    // with errno: EINTR when a signal cut the wait short, EBADF for an entry that is
    // not an open socket.
    int16_t (*select)(int16_t *sockets, int16_t read_count, int16_t write_count,
                      int16_t except_count, int32_t timeout_ms);
    void (*soclose)(int16_t s);
    int16_t (*ioctl)(int16_t s, int16_t request, void *data, int16_t length);
    int16_t (*setsockopt)(int16_t s, int16_t level, int16_t option, const void *value,
                          int16_t length);
    // Reads an option into value (room for *length bytes; *length becomes the bytes
    // stored). SO_ERROR only: the pending error as a 16-bit errno, cleared by the read;
    // other options fail with ENOPROTOOPT.
    int16_t (*getsockopt)(int16_t s, int16_t level, int16_t option, void *value, int16_t *length);
    const hostent *(*gethostbyname)(const char *name);
    int16_t (*gettimeofday)(timeval *now, void *zone);
    int16_t (*getpid)();
    // Prints the text and the last socket error on the standard error stream.
    void (*socket_perror)(const char *text);

    // Run time. Allocation sizes are 16-bit.
    void *(*allocate)(uint16_t size);
    void (*release)(void *block);
    void (*vprint_error)(const char *format, va_list args);
    void (*vprint_output)(const char *format, va_list args);
    const char *(*getenv)(const char *name);
    void (*exit)(int16_t status);
    void (*abort)();
    // Named shared segment: 0 and the segment's first 16-bit word (machine order) when
    // a segment of that exact name exists, anything else when it does not.
    int16_t (*shared_segment_word)(const char *name, uint16_t *word);
    // Current offset of an open file number, -1 on failure.
    int32_t (*file_offset)(int16_t file);
    // How many descriptors the process may hold open at once (its soft limit).
    int32_t (*descriptor_limit)();
    // How many descriptors the process holds open now, whatever their numbers; -1 when
    // that cannot be told (the count may itself need a descriptor).
    int32_t (*descriptors_in_use)();

    // Socket addresses of other families than IPv4 (IPv6: sockaddr_in6, AF_INET6). The
    // socket operations above take IPv4 addresses only and stay as they are; these take
    // an address of any family the host knows, with its length. The library reaches them
    // through the wrappers below, which hand IPv4 addresses to the operations above, so
    // a table that knows only IPv4 answers as it always has, and one without these slots
    // (null) refuses the other families with EAFNOSUPPORT.
    int16_t (*bind_any)(int16_t s, const sockaddr *address, int16_t length);
    int16_t (*connect_any)(int16_t s, const sockaddr *address, int16_t length);
    int16_t (*accept_any)(int16_t s, sockaddr *address, int16_t *length);
    int16_t (*getsockname_any)(int16_t s, sockaddr *address, int16_t *length);
    int16_t (*sendto_any)(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                          const sockaddr *to, int16_t to_length);
    int16_t (*recvfrom_any)(int16_t s, void *buffer, uint16_t length, int16_t flags, sockaddr *from,
                            int16_t *from_length);
    // The addresses of a host of another family than IPv4 (whose lookup is
    // gethostbyname): name is a host name or an address text (IPv6 with a scope, as
    // "fe80::1%eth0", allowed). Up to *count addresses, each a socket address of the
    // family with port 0, in the order the host gives them; *count receives how many.
    // 0, or -1 with errno (ENOENT: the name has no address of the family).
    int16_t (*lookup_host)(const char *name, int16_t family, sockaddr_storage *addresses,
                           int16_t *count);

    // The wake-up channel of svc_stop: a number a wait can name among its read entries,
    // readable once wake_up was called with the number put in *wake_end, until
    // clear_wake_up takes what it holds. -1 with errno when none can be made. Both
    // numbers are closed with soclose. wake_up is safe in a signal handler and from any
    // thread, never waits and keeps errno.
    int16_t (*open_wake_up)(int16_t *wake_end);
    void (*wake_up)(int16_t wake_end);
    void (*clear_wake_up)(int16_t wait_end);

    // recvfrom_any that also tells the local address the datagram reached, the one to
    // answer it from (for IPv6 from IPV6_PKTINFO, with the interface as the scope id of a
    // link-local address; port 0). local->ss_family is AF_UNSPEC when that is not known:
    // the socket was not asked for it (kIPV6_RECVPKTINFO, kIP_PKTINFO) or the host did
    // not say.
    int16_t (*recvfrom_local_any)(int16_t s, void *buffer, uint16_t length, int16_t flags,
                                  sockaddr *from, int16_t *from_length, sockaddr_storage *local);
    // sendto_any from the local address given (its port is ignored; for IPv6 its scope id
    // names the interface of a link-local one); null leaves the choice to the host.
    int16_t (*sendto_from_any)(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                               const sockaddr *to, int16_t to_length, const sockaddr *local);
};

// The table in force. Starts as the POSIX implementation.
const platform_ops &platform();

// Installs a table (tests); null restores the POSIX implementation. Returns the old one.
const platform_ops *install_platform(const platform_ops *ops);

// The POSIX implementation, for doubles that forward part of their work to it.
const platform_ops &posix_platform();

// ---- Wrappers: the library calls these, never the table directly. ----

inline int16_t platform_socket(int16_t family, int16_t type, int16_t protocol) {
    return platform().socket(family, type, protocol);
}
inline int16_t platform_bind(int16_t s, const sockaddr_in *address, int16_t length) {
    return platform().bind(s, address, length);
}
inline int16_t platform_connect(int16_t s, const sockaddr_in *address, int16_t length) {
    return platform().connect(s, address, length);
}
inline int16_t platform_listen(int16_t s, int16_t backlog) {
    return platform().listen(s, backlog);
}
inline int16_t platform_accept(int16_t s, sockaddr_in *address, int16_t *length) {
    return platform().accept(s, address, length);
}
inline int16_t platform_getsockname(int16_t s, sockaddr_in *address, int16_t *length) {
    return platform().getsockname(s, address, length);
}
inline int16_t platform_send(int16_t s, const void *buffer, uint16_t length, int16_t flags) {
    return platform().send(s, buffer, length, flags);
}
inline int16_t platform_recv(int16_t s, void *buffer, uint16_t length, int16_t flags) {
    return platform().recv(s, buffer, length, flags);
}
inline int16_t platform_sendto(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                               const sockaddr_in *to, int16_t to_length) {
    return platform().sendto(s, buffer, length, flags, to, to_length);
}
inline int16_t platform_recvfrom(int16_t s, void *buffer, uint16_t length, int16_t flags,
                                 sockaddr_in *from, int16_t *from_length) {
    return platform().recvfrom(s, buffer, length, flags, from, from_length);
}
// A table without these two slots (a double made before them) receives and sends as
// recvfrom and sendto do: the local address stays unknown.
inline int16_t platform_recvfrom_local(int16_t s, void *buffer, uint16_t length, int16_t flags,
                                       sockaddr_in *from, int16_t *from_length,
                                       uint32_t *local_address) {
    if (!platform().recvfrom_local) {
        *local_address = 0;
        return platform().recvfrom(s, buffer, length, flags, from, from_length);
    }
    return platform().recvfrom_local(s, buffer, length, flags, from, from_length, local_address);
}
inline int16_t platform_sendto_from(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                                    const sockaddr_in *to, int16_t to_length,
                                    uint32_t local_address) {
    if (local_address == 0 || !platform().sendto_from)
        return platform().sendto(s, buffer, length, flags, to, to_length);
    return platform().sendto_from(s, buffer, length, flags, to, to_length, local_address);
}
inline int16_t platform_select(int16_t *sockets, int16_t read_count, int16_t write_count,
                               int16_t except_count, int32_t timeout_ms) {
    return platform().select(sockets, read_count, write_count, except_count, timeout_ms);
}
inline void platform_soclose(int16_t s) {
    platform().soclose(s);
}
inline int16_t platform_ioctl(int16_t s, int16_t request, void *data, int16_t length) {
    return platform().ioctl(s, request, data, length);
}
inline int16_t platform_setsockopt(int16_t s, int16_t level, int16_t option, const void *value,
                                   int16_t length) {
    return platform().setsockopt(s, level, option, value, length);
}
inline int16_t platform_getsockopt(int16_t s, int16_t level, int16_t option, void *value,
                                   int16_t *length) {
    return platform().getsockopt(s, level, option, value, length);
}
inline const hostent *platform_gethostbyname(const char *name) {
    return platform().gethostbyname(name);
}

// ---- Wrappers for addresses of any family: IPv4 goes to the IPv4 operations. ----

inline int16_t refuse_family() {
    errno = EAFNOSUPPORT;
    return -1;
}
inline bool is_ipv4(const sockaddr *address) {
    return address && address->sa_family == AF_INET;
}
inline int16_t platform_bind_any(int16_t s, const sockaddr *address, int16_t length) {
    if (is_ipv4(address))
        return platform().bind(s, reinterpret_cast<const sockaddr_in *>(address), length);
    return platform().bind_any ? platform().bind_any(s, address, length) : refuse_family();
}
inline int16_t platform_connect_any(int16_t s, const sockaddr *address, int16_t length) {
    if (is_ipv4(address))
        return platform().connect(s, reinterpret_cast<const sockaddr_in *>(address), length);
    return platform().connect_any ? platform().connect_any(s, address, length) : refuse_family();
}
inline int16_t platform_sendto_any(int16_t s, const void *buffer, uint16_t length, int16_t flags,
                                   const sockaddr *to, int16_t to_length) {
    if (is_ipv4(to))
        return platform().sendto(s, buffer, length, flags,
                                 reinterpret_cast<const sockaddr_in *>(to), to_length);
    return platform().sendto_any ? platform().sendto_any(s, buffer, length, flags, to, to_length)
                                 : refuse_family();
}
// A received or accepted address has no family to route by until it is there: the
// caller names the family of its socket. from must have room for that family's address.
inline int16_t platform_recvfrom_any(int16_t family, int16_t s, void *buffer, uint16_t length,
                                     int16_t flags, sockaddr *from, int16_t *from_length) {
    if (family == AF_INET)
        return platform().recvfrom(s, buffer, length, flags, reinterpret_cast<sockaddr_in *>(from),
                                   from_length);
    return platform().recvfrom_any
               ? platform().recvfrom_any(s, buffer, length, flags, from, from_length)
               : refuse_family();
}
// The receive of a datagram server of either family: the sender and the local address
// the datagram reached. IPv4 goes through recvfrom_local as before (the same calls and
// bytes); a table without recvfrom_local_any receives IPv6 as recvfrom_any does, the
// local address unknown (AF_UNSPEC).
inline int16_t platform_recvfrom_local_any(int16_t family, int16_t s, void *buffer, uint16_t length,
                                           int16_t flags, sockaddr *from, int16_t *from_length,
                                           sockaddr_storage *local) {
    local->ss_family = AF_UNSPEC;
    if (family == AF_INET) {
        uint32_t local_address = 0;
        int16_t result =
            platform_recvfrom_local(s, buffer, length, flags, reinterpret_cast<sockaddr_in *>(from),
                                    from_length, &local_address);
        if (result >= 0 && local_address != 0) {
            sockaddr_in *local_ipv4 = reinterpret_cast<sockaddr_in *>(local);
            *local_ipv4 = sockaddr_in{};
            local_ipv4->sin_family = AF_INET;
            local_ipv4->sin_addr.s_addr = local_address;
        }
        return result;
    }
    if (platform().recvfrom_local_any)
        return platform().recvfrom_local_any(s, buffer, length, flags, from, from_length, local);
    return platform_recvfrom_any(family, s, buffer, length, flags, from, from_length);
}
// The answer of a datagram server from the address its call reached (local null or
// AF_UNSPEC: the host's choice). IPv4 goes through sendto_from as before; a table without
// sendto_from_any sends IPv6 as sendto_any does.
inline int16_t platform_sendto_from_any(int16_t s, const void *buffer, uint16_t length,
                                        int16_t flags, const sockaddr *to, int16_t to_length,
                                        const sockaddr *local) {
    bool local_known = local && local->sa_family != AF_UNSPEC;
    if (is_ipv4(to)) {
        uint32_t local_address =
            is_ipv4(local) ? reinterpret_cast<const sockaddr_in *>(local)->sin_addr.s_addr : 0;
        return platform_sendto_from(s, buffer, length, flags,
                                    reinterpret_cast<const sockaddr_in *>(to), to_length,
                                    local_address);
    }
    if (!local_known || !platform().sendto_from_any)
        return platform_sendto_any(s, buffer, length, flags, to, to_length);
    return platform().sendto_from_any(s, buffer, length, flags, to, to_length, local);
}
inline int16_t platform_accept_any(int16_t family, int16_t s, sockaddr *address, int16_t *length) {
    if (family == AF_INET)
        return platform().accept(s, reinterpret_cast<sockaddr_in *>(address), length);
    return platform().accept_any ? platform().accept_any(s, address, length) : refuse_family();
}
inline int16_t platform_getsockname_any(int16_t family, int16_t s, sockaddr *address,
                                        int16_t *length) {
    if (family == AF_INET)
        return platform().getsockname(s, reinterpret_cast<sockaddr_in *>(address), length);
    return platform().getsockname_any ? platform().getsockname_any(s, address, length)
                                      : refuse_family();
}
// The addresses of a host in one family, as lookup_host gives them. IPv4 hosts are
// looked up with gethostbyname, so that tables that know only IPv4 answer as before.
int16_t platform_lookup_host(const char *name, int16_t family, sockaddr_storage *addresses,
                             int16_t *count);
inline int16_t platform_gettimeofday(timeval *now) {
    return platform().gettimeofday(now, nullptr);
}
inline int16_t platform_getpid() {
    return platform().getpid();
}
inline void platform_perror(const char *text) {
    platform().socket_perror(text);
}

// The heap of the run time: one 16-bit byte count in, a block or null out.
inline void *mem_alloc(uint16_t size) {
    return platform().allocate(size);
}
inline void mem_free(void *block) {
    platform().release(block);
}

// Formatted output to the standard error and standard output streams.
[[gnu::format(printf, 1, 2)]] void print_error(const char *format, ...);
[[gnu::format(printf, 1, 2)]] void print_output(const char *format, ...);

// The one line an operation prints when it cannot get memory: "name: out of memory".
void report_out_of_memory(const char *operation);

inline const char *platform_getenv(const char *name) {
    return platform().getenv(name);
}
inline void platform_exit(int16_t status) {
    platform().exit(status);
}
inline void platform_abort() {
    platform().abort();
}
inline int16_t platform_shared_segment_word(const char *name, uint16_t *word) {
    return platform().shared_segment_word(name, word);
}
inline int32_t platform_file_offset(int16_t file) {
    return platform().file_offset(file);
}
inline int32_t platform_descriptor_limit() {
    return platform().descriptor_limit();
}
inline int32_t platform_descriptors_in_use() {
    return platform().descriptors_in_use();
}
inline int16_t platform_open_wake_up(int16_t *wake_end) {
    return platform().open_wake_up(wake_end);
}
inline void platform_wake_up(int16_t wake_end) {
    platform().wake_up(wake_end);
}
inline void platform_clear_wake_up(int16_t wait_end) {
    platform().clear_wake_up(wait_end);
}

// Byte order: XDR units and fragment headers are big-endian, the host little-endian.
// lswap reverses the four bytes of a 32-bit value; bswap the two of a 16-bit one.
inline constexpr uint32_t lswap(uint32_t value) {
    return __builtin_bswap32(value);
}
inline constexpr uint16_t bswap(uint16_t value) {
    return __builtin_bswap16(value);
}

// Classful network arithmetic of the socket library (class A, B and C networks), on
// IPv4 addresses in network byte order. inet_netof: the network number of an address,
// in host order. inet_makeaddr: the address made of a network number and a host part.
inline constexpr uint32_t platform_inet_netof(uint32_t address) {
    uint32_t host_order = lswap(address);
    if ((host_order & 0x80000000u) == 0)
        return host_order >> 24;
    if ((host_order & 0xC0000000u) == 0x80000000u)
        return host_order >> 16;
    return host_order >> 8;
}

inline constexpr uint32_t platform_inet_makeaddr(uint32_t network, uint32_t host) {
    uint32_t host_order;
    if (network < 128)
        host_order = (network << 24) | (host & 0x00FFFFFFu);
    else if (network < 65536)
        host_order = (network << 16) | (host & 0x0000FFFFu);
    else if (network < 16777216)
        host_order = (network << 8) | (host & 0x000000FFu);
    else
        host_order = network | host;
    return lswap(host_order);
}

} // namespace corvus

#endif
