/*
 * Turns the kernel's socket tables into answers about who sent a call and whether a port is
 * served. Both readers, the netlink dump and the /proc/net parser, build the same socket_record
 * through record_of and drop other ports and connections without a full socket, so the code that
 * chooses need not know which source was used. sender_uid and sender_uid6 share one matching loop,
 * sender_among, and differ in the family test and address comparison they hand it. Nothing is
 * cached between calls, and a failed read of the sockets comes back as an empty optional, distinct
 * from an empty list.
 */
#include "caller_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace portmapper {

namespace {

// TCP states of a connection that has no socket of its own behind it.
constexpr uint8_t kTcpStateSynReceived = 3;
constexpr uint8_t kTcpStateTimeWait = 6;
constexpr uint8_t kTcpStateNewSynReceived = 12;

// Left in, a TIME_WAIT entry listed as uid 0 could make sender_among answer root, or clash with
// the real owner's uid and hide it. Both readers apply this same test.
bool full_socket(uint32_t protocol, uint8_t state) {
    if (protocol != IPPROTO_TCP)
        return true;
    return state != kTcpStateSynReceived && state != kTcpStateTimeWait &&
           state != kTcpStateNewSynReceived;
}

// The IPv4 address an IPv6 one stands for: every address, or an IPv4-mapped one.
bool ipv4_view(const std::array<uint32_t, 4> &words, uint32_t &address) {
    if (words[0] != 0 || words[1] != 0)
        return false;
    if (words[2] == 0 && words[3] == 0) {
        address = 0;
        return true;
    }
    if (words[2] != htonl(0x0000FFFFu))
        return false;
    address = words[3];
    return true;
}

// Addresses must come in network byte order and ports already in host order; no conversion happens
// here.
socket_record record_of(bool ipv6, const std::array<uint32_t, 4> &local, uint16_t local_port,
                        const std::array<uint32_t, 4> &remote, uint16_t remote_port, uint8_t state,
                        uint32_t uid) {
    socket_record r{true, local[0], local_port, remote[0], remote_port, state, uid};
    if (ipv6) {
        // When an end is plain IPv6, its IPv4 field keeps the raw first word set above, so the
        // IPv4 addresses mean something only while reaches_ipv4 is true. sender_uid tests that
        // first. A socket on :: without a peer gives 0 at both ends, so it counts for IPv4 callers
        // as well.
        r.reaches_ipv4 = ipv4_view(local, r.local_address) && ipv4_view(remote, r.remote_address);
        // The words are the address's bytes in memory, from either source.
        r.ipv6 = true;
        std::memcpy(&r.local_address6, local.data(), sizeof r.local_address6);
        std::memcpy(&r.remote_address6, remote.data(), sizeof r.remote_address6);
    }
    return r;
}

// ---- Netlink -------------------------------------------------------------------

class netlink_socket {
  public:
    // A failed open leaves fd_ negative, which the constructor and destructor tolerate and
    // netlink_dump checks before sending.
    netlink_socket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        // The kernel answers a dump at once; the limit only keeps a fault from holding
        // the daemon.
        timeval limit{1, 0};
        if (fd_ >= 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~netlink_socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    netlink_socket(const netlink_socket &) = delete;
    netlink_socket &operator=(const netlink_socket &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Every TCP state but those of connections without a socket of their own.
constexpr uint32_t kFullTcpStates =
    ~((1u << kTcpStateSynReceived) | (1u << kTcpStateTimeWait) | (1u << kTcpStateNewSynReceived));

// A dump request for the sockets of one family and protocol whose local port is `port`:
// the kernel keeps only those, with the filter "port >= p, then port <= p".
struct dump_request {
    nlmsghdr header;
    inet_diag_req_v2 request;
    rtattr filter_header;
    inet_diag_bc_op filter[4];
};
// The structure is sent as raw bytes, and the kernel finds the filter by the lengths in the
// headers, not by C++ member offsets. Padding anywhere would shift the filter, so the sizes must
// agree exactly.
static_assert(sizeof(dump_request) ==
              NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + RTA_LENGTH(4 * sizeof(inet_diag_bc_op)));

dump_request make_dump_request(int family, uint32_t protocol, uint16_t port, uint32_t sequence) {
    dump_request r{};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    r.header.nlmsg_seq = sequence;
    r.request.sdiag_family = static_cast<uint8_t>(family);
    r.request.sdiag_protocol = static_cast<uint8_t>(protocol);
    // UDP sockets use state numbers too, but none of them is to be left out, so all bits are set.
    r.request.idiag_states = protocol == IPPROTO_TCP ? kFullTcpStates : ~0u;
    r.filter_header.rta_type = INET_DIAG_REQ_BYTECODE;
    r.filter_header.rta_len = RTA_LENGTH(sizeof r.filter);
    // Each comparison is two operations (the second holds the port). "yes" goes to the
    // next one; "no" jumps past the end, which rejects the socket.
    constexpr unsigned short kProgram = sizeof r.filter;
    // An operation is 4 bytes, so the program is 16 and a step 8. Two "yes" jumps go 0, 8, 16 and
    // stop exactly at the end, which accepts the socket. A "no" from the first comparison goes 0 +
    // 20, and from the second, which starts at 8, 8 + 12: both reach 20, 4 bytes past the end.
    // Changing the number of operations changes these distances.
    constexpr unsigned char kStep = 2 * sizeof(inet_diag_bc_op);
    r.filter[0] = {INET_DIAG_BC_S_GE, kStep, kProgram + 4};
    // The port sits in the operation's `no` member, in host byte order.
    r.filter[1] = {0, 0, port};
    r.filter[2] = {INET_DIAG_BC_S_LE, kStep, kProgram - kStep + 4};
    r.filter[3] = {0, 0, port};
    return r;
}

std::array<uint32_t, 4> words_of(const __be32 (&address)[4]) {
    return {address[0], address[1], address[2], address[3]};
}

// Adds one answer's sockets. 1: more to come, 0: the dump is done, -1: it failed. The
// length is unsigned, as the netlink walking macros compare it with unsigned fields.
int take_answer(const unsigned char *bytes, unsigned int length, uint32_t sequence,
                uint32_t protocol, uint16_t port, std::vector<socket_record> &out) {
    for (auto *h = reinterpret_cast<const nlmsghdr *>(bytes); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
        // Messages that do not carry the request's number are no answer to it and are passed over.
        if (h->nlmsg_seq != sequence)
            continue;
        if (h->nlmsg_type == NLMSG_DONE) {
            int error = 0;
            // The end message can carry a status, negative when the dump broke off. Without this
            // check a partial list would pass for a whole one.
            if (h->nlmsg_len >= NLMSG_LENGTH(sizeof error))
                std::memcpy(&error, NLMSG_DATA(h), sizeof error);
            return error < 0 ? -1 : 0;
        }
        if (h->nlmsg_type == NLMSG_ERROR)
            return -1;
        // The length is checked before the copy below, so a short message cannot make it read
        // beyond its own data.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        inet_diag_msg m;
        std::memcpy(&m, NLMSG_DATA(h), sizeof m);
        if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6)
            continue;
        socket_record r = record_of(m.idiag_family == AF_INET6, words_of(m.id.idiag_src),
                                    ntohs(m.id.idiag_sport), words_of(m.id.idiag_dst),
                                    ntohs(m.id.idiag_dport), m.idiag_state, m.idiag_uid);
        // Port and state are tested again here, so the result does not depend on the kernel having
        // applied the filter and state mask.
        if (r.local_port == port && full_socket(protocol, r.state))
            out.push_back(r);
    }
    return 1;
}

// Each dump opens its own socket, so a fixed sequence number is enough: no answers to an earlier
// dump can be waiting on it. On false, `out` may already hold some records and must be thrown
// away, as list_sockets does.
bool netlink_dump(int family, uint32_t protocol, uint16_t port, std::vector<socket_record> &out) {
    netlink_socket s;
    if (s.fd() < 0)
        return false;
    constexpr uint32_t kSequence = 1;
    dump_request request = make_dump_request(family, protocol, port, kSequence);
    // The zeroed nl_pid addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.fd(), &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request))
        return false;
    // take_answer reads the bytes through nlmsghdr pointers, hence the alignment.
    alignas(nlmsghdr) unsigned char buffer[32768];
    // A dump filtered to one port is a few answers; the bound stops a runaway one.
    for (int reads = 0; reads < 1000; ++reads) {
        ssize_t got = ::recv(s.fd(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // A receive that runs into the one-second limit also ends here, as an error, and lets
        // list_sockets turn to /proc.
        if (got <= 0)
            return false;
        int state =
            take_answer(buffer, static_cast<unsigned int>(got), kSequence, protocol, port, out);
        // Only a state of 1 reads on; 0 is success, even with no socket found, and -1 is failure.
        if (state <= 0)
            return state == 0;
    }
    return false;
}

// ---- /proc/net -----------------------------------------------------------------

std::optional<std::string> read_file(const char *path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char chunk[8192];
    for (;;) {
        // Files in /proc do not report their size beforehand, so the text is read until a read
        // returns nothing.
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // Text read so far is dropped, since a cut table could lack the very socket that is looked
        // for.
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The whole text must be digits that fit the type: an empty field, a trailing character or a value
// too large, such as "1FF" for a uint8_t, all fail.
template <typename Number>
bool hex_number(std::string_view text, Number &value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc{} && end == text.data() + text.size();
}

// "0100007F:006F", or 32 hex digits of IPv6 address: the address as the kernel prints
// it (each 32-bit word as its value in memory) and the port.
bool endpoint_of(std::string_view text, bool &ipv6, std::array<uint32_t, 4> &address,
                 uint16_t &port) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !hex_number(text.substr(colon + 1), port))
        return false;
    std::string_view digits = text.substr(0, colon);
    if (digits.size() != 8 && digits.size() != 32)
        return false;
    ipv6 = digits.size() == 32;
    address = {};
    // Runs once for 8 digits and four times for 32; with IPv4 the other three words stay zero.
    for (std::size_t i = 0; i * 8 < digits.size(); ++i)
        if (!hex_number(digits.substr(i * 8, 8), address[i]))
            return false;
    return true;
}

// The line's first N fields, separated by blanks.
template <std::size_t N>
bool fields_of(std::string_view line, std::array<std::string_view, N> &fields) {
    // `at` moves to the end of each field found, so runs of blanks count as one separator. The
    // fields are views into the line and live only as long as its text.
    std::size_t at = 0;
    for (std::string_view &field : fields) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos)
            return false;
        std::size_t end = line.find(' ', at);
        field = line.substr(at, end == std::string_view::npos ? line.size() - at : end - at);
        at += field.size();
    }
    return true;
}

} // namespace

// `out` may have gained records from earlier lines when this returns false.
bool parse_proc_sockets(std::string_view text, uint32_t protocol, uint16_t local_port,
                        std::vector<socket_record> &out) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos || text.substr(0, end).find("local_address") == text.npos)
        return false;
    // `end` is the newline that closes the previous line, at first the heading's. After a final
    // newline one empty line is still taken, with `end` set to the text's size, which stops the
    // loop.
    while (end < text.size()) {
        std::size_t start = end + 1;
        end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        // sl, local, remote, state, queues, timer, retransmits, uid.
        std::array<std::string_view, 8> fields;
        if (line.find_first_not_of(' ') == std::string_view::npos)
            continue;
        // One malformed line fails the whole table, as skipping it could hide a second owner from
        // sender_among.
        if (!fields_of(line, fields))
            return false;
        bool ipv6 = false, remote_ipv6 = false;
        std::array<uint32_t, 4> local{}, remote{};
        uint16_t port = 0, remote_port = 0;
        uint8_t state = 0;
        uint32_t uid = 0;
        // Addresses, port and state are hexadecimal, but the uid is decimal. The two ends must be
        // of the same family.
        if (!endpoint_of(fields[1], ipv6, local, port) ||
            !endpoint_of(fields[2], remote_ipv6, remote, remote_port) || remote_ipv6 != ipv6 ||
            !hex_number(fields[3], state) ||
            std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid).ec !=
                std::errc{})
            return false;
        if (port == local_port && full_socket(protocol, state))
            out.push_back(record_of(ipv6, local, port, remote, remote_port, state, uid));
    }
    return true;
}

// Records gathered before a failure stay in the local vector and are never returned, so a caller
// gets both families' sockets or nothing.
std::optional<std::vector<socket_record>> list_sockets(socket_source source, uint32_t protocol,
                                                       uint16_t local_port) {
    if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP)
        return std::nullopt;
    std::vector<socket_record> sockets;
    if (source == socket_source::netlink) {
        if (!netlink_dump(AF_INET, protocol, local_port, sockets) ||
            !netlink_dump(AF_INET6, protocol, local_port, sockets))
            return std::nullopt;
        return sockets;
    }
    bool tcp = protocol == IPPROTO_TCP;
    std::optional<std::string> ipv4 = read_file(tcp ? "/proc/net/tcp" : "/proc/net/udp");
    if (!ipv4 || !parse_proc_sockets(*ipv4, protocol, local_port, sockets))
        return std::nullopt;
    // A host without IPv6 has no such file, and no such sockets.
    std::optional<std::string> ipv6 = read_file(tcp ? "/proc/net/tcp6" : "/proc/net/udp6");
    if (ipv6 && !parse_proc_sockets(*ipv6, protocol, local_port, sockets))
        return std::nullopt;
    return sockets;
}

std::optional<std::vector<socket_record>> list_sockets(uint32_t protocol, uint16_t local_port) {
    // An empty list from netlink is still an answer and ends the search; only a failed read leads
    // to the /proc files, which start from a fresh list.
    if (auto sockets = list_sockets(socket_source::netlink, protocol, local_port))
        return sockets;
    return list_sockets(socket_source::proc_file, protocol, local_port);
}

namespace {

// The rule of sender_uid, for sockets that can send from the caller's family:
// `bound` says how a socket's local address stands to the caller's (every address,
// exactly the caller's, or another).
enum class bound_to { every_address, the_caller, another };

// `of_family` is asked before `bound`, so `bound` never compares addresses that mean nothing for
// that record.
template <typename Family, typename Bound>
std::optional<uint32_t> sender_among(const std::vector<socket_record> &sockets, uint32_t protocol,
                                     uint16_t port, uint16_t service_port, Family of_family,
                                     Bound bound) {
    std::optional<uint32_t> uid;
    for (const socket_record &s : sockets) {
        if (!of_family(s) || s.local_port != port)
            continue;
        bound_to b = bound(s);
        if (protocol == IPPROTO_TCP) {
            // A connected TCP socket has a definite local address, so one listed on every address
            // cannot be the caller's connection.
            if (s.state == kTcpStateListen || b != bound_to::the_caller ||
                s.remote_port != service_port)
                continue;
        } else {
            if (b == bound_to::another)
                continue;
            // A remote port of 0 marks a UDP socket that is not connected and may send to any
            // port.
            if (s.remote_port != 0 && s.remote_port != service_port)
                continue;
        }
        // Two fitting sockets of uid 1000 still give 1000; one of 1000 and one of 0 give nothing,
        // whatever their order.
        if (uid && *uid != s.uid)
            return std::nullopt;
        uid = s.uid;
    }
    return uid;
}

} // namespace

// Records do not name their protocol, so `protocol` must be the one the list was made for.
std::optional<uint32_t> sender_uid(const std::vector<socket_record> &sockets, uint32_t protocol,
                                   const sockaddr_in &caller, uint16_t service_port) {
    const uint32_t address = caller.sin_addr.s_addr;
    return sender_among(
        sockets, protocol, ntohs(caller.sin_port), service_port,
        [](const socket_record &s) { return s.reaches_ipv4; },
        [&](const socket_record &s) {
            // Both sides are in network byte order and compare directly. Zero is tested first, so
            // a caller address of 0 is never taken for an exact match.
            return s.local_address == 0         ? bound_to::every_address
                   : s.local_address == address ? bound_to::the_caller
                                                : bound_to::another;
        });
}

std::optional<uint32_t> sender_uid6(const std::vector<socket_record> &sockets, uint32_t protocol,
                                    const sockaddr_in6 &caller, uint16_t service_port) {
    const in6_addr &address = caller.sin6_addr;
    return sender_among(
        sockets, protocol, ntohs(caller.sin6_port), service_port,
        [](const socket_record &s) { return s.ipv6; },
        [&](const socket_record &s) {
            // As in sender_uid, the unspecified address is tested before the exact one.
            return IN6_IS_ADDR_UNSPECIFIED(&s.local_address6)        ? bound_to::every_address
                   : IN6_ARE_ADDR_EQUAL(&s.local_address6, &address) ? bound_to::the_caller
                                                                     : bound_to::another;
        });
}

bool serves_port(const std::vector<socket_record> &sockets, uint32_t protocol, uint16_t port) {
    for (const socket_record &s : sockets)
        if (s.local_port == port && (protocol != IPPROTO_TCP || s.state == kTcpStateListen))
            return true;
    return false;
}

// The list is made for the caller's port, not the service's, so it holds the sending end of the
// call. It is a snapshot: a sender that has already closed its UDP socket leaves no record to
// match.
std::optional<uint32_t> local_caller_uid(uint32_t protocol, const sockaddr_in &caller,
                                         uint16_t service_port) {
    if (caller.sin_family != AF_INET)
        return std::nullopt;
    std::optional<std::vector<socket_record>> sockets =
        list_sockets(protocol, ntohs(caller.sin_port));
    if (!sockets)
        return std::nullopt;
    return sender_uid(*sockets, protocol, caller, service_port);
}

std::optional<uint32_t> local_caller_uid6(uint32_t protocol, const sockaddr_in6 &caller,
                                          uint16_t service_port) {
    if (caller.sin6_family != AF_INET6)
        return std::nullopt;
    std::optional<std::vector<socket_record>> sockets =
        list_sockets(protocol, ntohs(caller.sin6_port));
    if (!sockets)
        return std::nullopt;
    return sender_uid6(*sockets, protocol, caller, service_port);
}

// Keeps "nothing serves it" (false) apart from "could not be read" (nothing); the caller must not
// treat the two alike.
std::optional<bool> port_served(uint32_t protocol, uint16_t port) {
    std::optional<std::vector<socket_record>> sockets = list_sockets(protocol, port);
    if (!sockets)
        return std::nullopt;
    return serves_port(*sockets, protocol, port);
}

// A failure gives an empty list, just as a host without IPv4 addresses would.
std::vector<uint32_t> machine_addresses() {
    std::vector<uint32_t> addresses;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs gives a null address for an interface that has none, so that is tested before
        // the family.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        addresses.push_back(
            reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr);
    }
    ::freeifaddrs(list);
    return addresses;
}

// The whole sockaddr_in6 is copied, not just the address, so that the scope is kept. The copies
// outlive the freed list.
std::vector<sockaddr_in6> machine_addresses6() {
    std::vector<sockaddr_in6> addresses;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next)
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET6)
            addresses.push_back(*reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr));
    ::freeifaddrs(list);
    return addresses;
}

} // namespace portmapper
