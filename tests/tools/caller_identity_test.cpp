// The uid of a local caller and whether a port is served, as the port mapper learns them
// from the kernel's socket lists: the choices on lists made by hand, the /proc text as the
// kernel prints it, and both sources (netlink and /proc) against real sockets, one of them
// made by a child that runs as nobody.
#include "caller_identity.h"

#include "tests/support/as_nobody.h"
#include "tests/support/private_namespace.h"
#include "tests/support/processes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

namespace portmapper {
namespace {

uint32_t address(const char *text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

sockaddr_in endpoint(const char *text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port arrives in host order and is swapped here, while address() already gives network
    // order and must not be swapped again.
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address(text);
    return a;
}

// ---- /proc/net text ------------------------------------------------------------

// An address and port as the kernel prints them in /proc/net/tcp: each 32-bit word of the
// address as its value in memory, in hexadecimal.
std::string proc_v4(const char *text, uint16_t port) {
    char out[32];
    std::snprintf(out, sizeof out, "%08X:%04X", address(text), port);
    return out;
}

std::string proc_v6(const char *text, uint16_t port) {
    in6_addr a{};
    ::inet_pton(AF_INET6, text, &a);
    // The sixteen address bytes are copied into four words so that each prints as its value in
    // memory, as the kernel does. On a little-endian machine ::1 ends in 01000000, not 00000001.
    // Printing the bytes in plain order would make a text the kernel doesn't produce.
    uint32_t words[4];
    std::memcpy(words, &a, sizeof words);
    char out[48];
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                  port);
    return out;
}

// Builds one row of the table from ends already formatted by proc_v4 or proc_v6. The state is
// printed in hexadecimal but the uid in decimal, so 65534 appears as those digits. The columns
// between them are fixed filler that keeps the uid at its place in the row.
std::string proc_line(int slot, const std::string &local, const std::string &remote, unsigned state,
                      unsigned uid) {
    // A row with two IPv6 ends is about 180 characters, so it fits. A longer one would be cut by
    // snprintf and lose its newline, which would join it to the next row.
    char out[256];
    std::snprintf(out, sizeof out,
                  "%4d: %s %s %02X 00000000:00000000 00:00000000 00000000 %5u        0 %d 1 "
                  "0000000000000000 100 0 0 10 0\n",
                  slot, local.c_str(), remote.c_str(), state, uid, 1000 + slot);
    return out;
}

// The title row that opens the table. Tests put it first because the parser refuses text without
// it, yet accepts it alone as a table with no sockets.
const char kProcHeader[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                           "retrnsmt   uid  timeout inode\n";

TEST(ProcSockets, TakesTheSocketsOfThePortWithTheirOwnersAndLeavesConnectionsWithoutOne) {
    std::string text = kProcHeader;
    text += proc_line(0, proc_v4("0.0.0.0", 8080), proc_v4("0.0.0.0", 0), 0x0A, 1000);
    text += proc_line(1, proc_v4("127.0.0.1", 8080), proc_v4("127.0.0.1", 111), 0x01, 65534);
    // State 06 is TIME_WAIT, for which the kernel prints uid 0 because the socket no longer has an
    // owner. If this row were kept, a finished connection of any user would look like root's.
    text += proc_line(2, proc_v4("127.0.0.1", 8080), proc_v4("127.0.0.1", 112), 0x06, 0);
    // Here 8080 is the remote port and 80 the local one. The row must be dropped, since the port
    // asked for is matched against the local end.
    text += proc_line(3, proc_v4("127.0.0.1", 80), proc_v4("127.0.0.1", 8080), 0x01, 0);
    std::vector<socket_record> sockets;
    ASSERT_TRUE(parse_proc_sockets(text, IPPROTO_TCP, 8080, sockets));
    ASSERT_EQ(sockets.size(), 2u) << "TIME_WAIT and another port's socket are left out";
    EXPECT_EQ(sockets[0].state, kTcpStateListen);
    EXPECT_EQ(sockets[0].local_address, 0u);
    EXPECT_EQ(sockets[0].uid, 1000u);
    EXPECT_TRUE(sockets[1].reaches_ipv4);
    EXPECT_EQ(sockets[1].local_address, address("127.0.0.1"));
    // Ports in a record are in host order and compare with plain numbers, while addresses stay in
    // network order and compare with address().
    EXPECT_EQ(sockets[1].local_port, 8080);
    EXPECT_EQ(sockets[1].remote_address, address("127.0.0.1"));
    EXPECT_EQ(sockets[1].remote_port, 111);
    EXPECT_EQ(sockets[1].uid, 65534u);
}

TEST(ProcSockets, KeepsTimeWaitOverUdpWhereTheNumberMeansNoSuchState) {
    // UDP lists 7 (not connected) or 1; no UDP socket is ever without its owner.
    std::string text = kProcHeader;
    // A UDP client that has not called connect has state 07 and a remote end of zeros. Its row
    // must survive with its uid, since such a socket can send to any service.
    text += proc_line(0, proc_v4("127.0.0.1", 5000), proc_v4("0.0.0.0", 0), 0x07, 65534);
    std::vector<socket_record> sockets;
    ASSERT_TRUE(parse_proc_sockets(text, IPPROTO_UDP, 5000, sockets));
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0].uid, 65534u);
    EXPECT_EQ(sockets[0].remote_port, 0);
}

TEST(ProcSockets, ReadsIpv6SocketsAsTheIpv4TheyCanReach) {
    std::string text = kProcHeader;
    text += proc_line(0, proc_v6("::", 8080), proc_v6("::", 0), 0x0A, 1000);
    text += proc_line(1, proc_v6("::ffff:127.0.0.1", 8080), proc_v6("::ffff:127.0.0.1", 111), 0x01,
                      65534);
    text += proc_line(2, proc_v6("::1", 8080), proc_v6("::1", 111), 0x01, 42);
    std::vector<socket_record> sockets;
    ASSERT_TRUE(parse_proc_sockets(text, IPPROTO_TCP, 8080, sockets));
    ASSERT_EQ(sockets.size(), 3u);
    EXPECT_TRUE(sockets[0].reaches_ipv4);
    EXPECT_EQ(sockets[0].local_address, 0u) << "every address";
    EXPECT_TRUE(sockets[1].reaches_ipv4);
    EXPECT_EQ(sockets[1].local_address, address("127.0.0.1"));
    EXPECT_EQ(sockets[1].remote_address, address("127.0.0.1"));
    EXPECT_FALSE(sockets[2].reaches_ipv4) << "::1 is no IPv4 address";
    EXPECT_EQ(sockets[2].uid, 42u);
}

TEST(ProcSockets, RefusesWhatIsNotSuchATable) {
    // One list serves all the refused texts, so the check that it is empty at the end also shows
    // that a refusal leaves no half-read records behind.
    std::vector<socket_record> sockets;
    EXPECT_FALSE(parse_proc_sockets("", IPPROTO_TCP, 1, sockets));
    EXPECT_FALSE(parse_proc_sockets("hello\nworld\n", IPPROTO_TCP, 1, sockets));
    // This row stops after the state, so it has no uid column. The whole text is refused rather
    // than the row being given some default owner.
    std::string short_line = std::string(kProcHeader) + "   0: 0100007F:1F90 00000000:0000 0A\n";
    EXPECT_FALSE(parse_proc_sockets(short_line, IPPROTO_TCP, 8080, sockets));
    // The G makes the first address invalid hexadecimal. All the other columns are well formed, so
    // the refusal can come from nothing else.
    std::string bad_address =
        std::string(kProcHeader) + proc_line(0, "0100007G:1F90", proc_v4("0.0.0.0", 0), 0x0A, 0);
    EXPECT_FALSE(parse_proc_sockets(bad_address, IPPROTO_TCP, 8080, sockets));
    EXPECT_TRUE(sockets.empty());
    // An empty table is a valid answer, "no sockets", and must stay apart from a table that could
    // not be read.
    EXPECT_TRUE(parse_proc_sockets(kProcHeader, IPPROTO_TCP, 8080, sockets)) << "no sockets";
}

// ---- The choices on lists made by hand ------------------------------------------

socket_record sock(const char *local, uint16_t local_port, const char *remote, uint16_t remote_port,
                   uint8_t state, uint32_t uid, bool reaches_ipv4 = true) {
    // The values are matched to the record's fields by position, so a change in the field order of
    // socket_record must be followed here and in sock6. The IPv6 fields are not listed and take
    // their defaults.
    return socket_record{reaches_ipv4, address(local), local_port, address(remote),
                         remote_port,  state,          uid};
}

// The kernel uses this number for an established TCP connection and also for a UDP socket that has
// called connect, so the cases below use it for both protocols.
constexpr uint8_t kEstablished = 1;
constexpr uint8_t kUdpUnconnected = 7;

// One case for both sender suites: the sockets the kernel would list and the owner expected. An
// empty uid means that no single owner could be named. The IPv6 suite asks the same question of a
// call from [::1]:40000.
struct sender_case {
    const char *name;
    uint32_t protocol;
    std::vector<socket_record> sockets;
    std::optional<uint32_t> uid; // of a call from 127.0.0.1:40000 to port 111
};

// GoogleTest finds this by the argument's type and prints the case's name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const sender_case &c, std::ostream *os) {
    *os << c.name;
}

class SenderUid : public ::testing::TestWithParam<sender_case> {};

// The comparison is between two optionals, so "no one" and uid 0 stay different results. A lookup
// that fell back to 0 would turn an unknown caller into root and fail here.
TEST_P(SenderUid, IsTheOwnerOfTheOneSocketThatCanHaveSentTheCall) {
    EXPECT_EQ(
        sender_uid(GetParam().sockets, GetParam().protocol, endpoint("127.0.0.1", 40000), 111),
        GetParam().uid);
}

// Many sockets that must not match belong to uid 0, so a wrong match shows up as root. In
// UdpConnectedElsewhereCannotHaveSentIt the first socket is connected to port 53 and can't send to
// 111; ruling it out leaves the wildcard socket and 65534. If it still counted, there would be two
// owners and the answer would be no one. In UdpSharedBySocketsOfOneOwner two sockets fit, but both
// give 1000, so the answer is still 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, SenderUid,
    ::testing::Values(
        sender_case{"TcpConnection",
                    IPPROTO_TCP,
                    {sock("127.0.0.1", 40000, "127.0.0.1", 111, kEstablished, 65534)},
                    65534},
        sender_case{"TcpListenerOnTheSamePortIsNotTheCaller",
                    IPPROTO_TCP,
                    {sock("0.0.0.0", 40000, "0.0.0.0", 0, kTcpStateListen, 0),
                     sock("127.0.0.1", 40000, "127.0.0.1", 111, kEstablished, 65534)},
                    65534},
        sender_case{"TcpConnectionToAnotherPortIsNotTheCaller",
                    IPPROTO_TCP,
                    {sock("127.0.0.1", 40000, "127.0.0.1", 2049, kEstablished, 0)},
                    std::nullopt},
        sender_case{"TcpConnectionFromAnotherAddressIsNotTheCaller",
                    IPPROTO_TCP,
                    {sock("127.0.0.2", 40000, "127.0.0.1", 111, kEstablished, 0)},
                    std::nullopt},
        sender_case{"TcpPlainIpv6SocketCannotHaveSentIt",
                    IPPROTO_TCP,
                    {sock("127.0.0.1", 40000, "127.0.0.1", 111, kEstablished, 0, false)},
                    std::nullopt},
        sender_case{"UdpBoundToEveryAddress",
                    IPPROTO_UDP,
                    {sock("0.0.0.0", 40000, "0.0.0.0", 0, kUdpUnconnected, 65534)},
                    65534},
        sender_case{"UdpBoundToTheCallersAddress",
                    IPPROTO_UDP,
                    {sock("127.0.0.1", 40000, "0.0.0.0", 0, kUdpUnconnected, 1000)},
                    1000},
        sender_case{"UdpConnectedToTheService",
                    IPPROTO_UDP,
                    {sock("127.0.0.1", 40000, "127.0.0.1", 111, kEstablished, 1000)},
                    1000},
        sender_case{"UdpConnectedElsewhereCannotHaveSentIt",
                    IPPROTO_UDP,
                    {sock("127.0.0.1", 40000, "127.0.0.1", 53, kEstablished, 0),
                     sock("0.0.0.0", 40000, "0.0.0.0", 0, kUdpUnconnected, 65534)},
                    65534},
        sender_case{"UdpBoundToAnotherAddressCannotHaveSentIt",
                    IPPROTO_UDP,
                    {sock("127.0.0.2", 40000, "0.0.0.0", 0, kUdpUnconnected, 0)},
                    std::nullopt},
        // Two owners share the port (both asked for address reuse): either could have
        // sent it, so the caller is no one rather than the more privileged of the two.
        sender_case{"UdpSharedByTwoOwnersIsNoOne",
                    IPPROTO_UDP,
                    {sock("127.0.0.1", 40000, "0.0.0.0", 0, kUdpUnconnected, 0),
                     sock("0.0.0.0", 40000, "0.0.0.0", 0, kUdpUnconnected, 65534)},
                    std::nullopt},
        sender_case{"UdpSharedBySocketsOfOneOwner",
                    IPPROTO_UDP,
                    {sock("127.0.0.1", 40000, "0.0.0.0", 0, kUdpUnconnected, 1000),
                     sock("0.0.0.0", 40000, "0.0.0.0", 0, kUdpUnconnected, 1000)},
                    1000},
        sender_case{"NoSocketAtAll", IPPROTO_UDP, {}, std::nullopt},
        sender_case{"SocketOfAnotherPort",
                    IPPROTO_UDP,
                    {sock("0.0.0.0", 40001, "0.0.0.0", 0, kUdpUnconnected, 0)},
                    std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- IPv6 callers on lists made by hand ----

// An IPv6 socket's record: its IPv6 addresses, and reaches_ipv4 only for :: ends.
socket_record sock6(const char *local, uint16_t local_port, const char *remote,
                    uint16_t remote_port, uint8_t state, uint32_t uid) {
    // The IPv4 addresses stay zero here, since the real ends go into the IPv6 fields. Zero is also
    // the IPv4 wildcard, so it is the flags that tell such a record from one for 0.0.0.0.
    socket_record r{false, 0, local_port, 0, remote_port, state, uid};
    r.ipv6 = true;
    ::inet_pton(AF_INET6, local, &r.local_address6);
    ::inet_pton(AF_INET6, remote, &r.remote_address6);
    // This has to follow the two conversions above, as it reads their results. A socket bound to
    // :: with no peer can also carry IPv4, so "::" to "::" gives true; "::1" to "::" gives false.
    r.reaches_ipv4 =
        IN6_IS_ADDR_UNSPECIFIED(&r.local_address6) && IN6_IS_ADDR_UNSPECIFIED(&r.remote_address6);
    return r;
}

sockaddr_in6 endpoint6(const char *address, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    return a;
}

// Cases are tied to a fixture class, so this second class keeps the IPv4 cases from being run
// against sender_uid6, and the other way round.
class SenderUid6 : public ::testing::TestWithParam<sender_case> {};

// The same rules as for IPv4, asked of a call from [::1]:40000 to port 111.
TEST_P(SenderUid6, IsTheOwnerOfTheOneIpv6SocketThatCanHaveSentTheCall) {
    EXPECT_EQ(sender_uid6(GetParam().sockets, GetParam().protocol, endpoint6("::1", 40000), 111),
              GetParam().uid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderUid6,
    ::testing::Values(sender_case{"TcpConnection",
                                  IPPROTO_TCP,
                                  {sock6("::1", 40000, "::1", 111, kEstablished, 65534)},
                                  65534},
                      sender_case{"TcpListenerOnTheSamePortIsNotTheCaller",
                                  IPPROTO_TCP,
                                  {sock6("::", 40000, "::", 0, kTcpStateListen, 0),
                                   sock6("::1", 40000, "::1", 111, kEstablished, 65534)},
                                  65534},
                      sender_case{"TcpConnectionToAnotherPortIsNotTheCaller",
                                  IPPROTO_TCP,
                                  {sock6("::1", 40000, "::1", 2049, kEstablished, 0)},
                                  std::nullopt},
                      sender_case{"TcpConnectionFromAnotherAddressIsNotTheCaller",
                                  IPPROTO_TCP,
                                  {sock6("fd00::1", 40000, "::1", 111, kEstablished, 0)},
                                  std::nullopt},
                      sender_case{"Ipv4SocketCannotHaveSentIt",
                                  IPPROTO_UDP,
                                  {sock("0.0.0.0", 40000, "0.0.0.0", 0, kUdpUnconnected, 0)},
                                  std::nullopt},
                      sender_case{"UdpBoundToEveryAddress",
                                  IPPROTO_UDP,
                                  {sock6("::", 40000, "::", 0, kUdpUnconnected, 65534)},
                                  65534},
                      sender_case{"UdpBoundToTheCallersAddress",
                                  IPPROTO_UDP,
                                  {sock6("::1", 40000, "::", 0, kUdpUnconnected, 1000)},
                                  1000},
                      sender_case{"UdpBoundToAnotherAddressCannotHaveSentIt",
                                  IPPROTO_UDP,
                                  {sock6("fd00::1", 40000, "::", 0, kUdpUnconnected, 0)},
                                  std::nullopt},
                      sender_case{"UdpSharedByTwoOwnersIsNoOne",
                                  IPPROTO_UDP,
                                  {sock6("::1", 40000, "::", 0, kUdpUnconnected, 0),
                                   sock6("::", 40000, "::", 0, kUdpUnconnected, 65534)},
                                  std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ServesPort, ATcpListenerOrAnyBoundUdpSocket) {
    // The same record is tried under both protocols. As TCP it is a connection and serves nothing;
    // as UDP it is a bound socket that can receive, so the port counts as served.
    const std::vector<socket_record> tcp = {
        sock("127.0.0.1", 2049, "127.0.0.1", 111, kEstablished, 0)};
    EXPECT_FALSE(serves_port(tcp, IPPROTO_TCP, 2049)) << "a connection is no listener";
    const std::vector<socket_record> listener = {
        sock("0.0.0.0", 2049, "0.0.0.0", 0, kTcpStateListen, 0, false)};
    EXPECT_TRUE(serves_port(listener, IPPROTO_TCP, 2049)) << "whatever its family";
    // The list holds a listener, but on 2049. The function must compare the port itself and not
    // take a list with a listener in it as a yes.
    EXPECT_FALSE(serves_port(listener, IPPROTO_TCP, 2050));
    const std::vector<socket_record> udp = {
        sock("127.0.0.1", 2049, "127.0.0.1", 111, kEstablished, 0)};
    EXPECT_TRUE(serves_port(udp, IPPROTO_UDP, 2049));
    EXPECT_FALSE(serves_port({}, IPPROTO_UDP, 2049));
}

// ---- Real sockets --------------------------------------------------------------

uint16_t local_port_of(int fd) {
    // Zeroed first, so that if getsockname fails the result is port 0 rather than a random number.
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.sin_port);
}

// Port 0 lets the kernel pick a free port, so tests don't collide; callers read the choice back
// with local_port_of. The caller owns the descriptor and closes it. Any failure gives -1.
int bound_socket(int type, const char *at = "127.0.0.1", uint16_t port = 0) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a = endpoint(at, port);
    // The order matters: bind is tried only on a valid descriptor, and listen only after a bind
    // that worked. The type is compared exactly, so SOCK_STREAM combined with a flag such as
    // SOCK_CLOEXEC would be bound but not made to listen.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

struct source_case {
    const char *name;
    socket_source source;
};

void PrintTo(const source_case &c, std::ostream *os) {
    *os << c.name;
}

// Runs each test once for netlink and once for /proc, so both sources are held to the same
// answers. The helpers join the two steps under test: list_sockets for one local port, then the
// choice made on that list.
class KernelSockets : public ::testing::TestWithParam<source_case> {
  protected:
    // A skip raised in SetUp keeps the test body from running, so no real socket is opened outside
    // the private namespace, where other processes' sockets could change the answers.
    void SetUp() override {
        if (!corvus::test::own_network_namespace())
            GTEST_SKIP() << "real sockets only inside a private network namespace";
    }
    void skip_unless_root() {
        if (!corvus::test::can_become_nobody())
            GTEST_SKIP() << "only root can make a child that runs as nobody";
    }

    // The uid of the sender of a call that came from `from` to service_port.
    std::optional<uint32_t> uid_of(uint32_t protocol, const sockaddr_in &from,
                                   uint16_t service_port) {
        // The list is asked for the caller's port, not the service's, because the socket that sent
        // the call has that port as its local end. sockaddr_in holds it in network order, hence
        // ntohs.
        auto sockets = list_sockets(GetParam().source, protocol, ntohs(from.sin_port));
        // An EXPECT, since ASSERT can't be used in a function that returns a value. It also keeps
        // an unreadable source from passing as "no one" in tests that expect std::nullopt.
        EXPECT_TRUE(sockets.has_value()) << "the source can be read";
        return sockets ? sender_uid(*sockets, protocol, from, service_port) : std::nullopt;
    }

    // Three answers are possible. An unreadable source gives an empty optional, which equals
    // neither true nor false, so it can't pass for a free port.
    std::optional<bool> served(uint32_t protocol, uint16_t port) {
        auto sockets = list_sockets(GetParam().source, protocol, port);
        EXPECT_TRUE(sockets.has_value()) << "the source can be read";
        if (!sockets)
            return std::nullopt;
        return serves_port(*sockets, protocol, port);
    }
};

TEST_P(KernelSockets, ATcpConnectionOfThisProcessIsItsOwn) {
    int listener = bound_socket(SOCK_STREAM);
    ASSERT_GE(listener, 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = endpoint("127.0.0.1", local_port_of(listener));
    // One thread can do both ends: the kernel completes the handshake against the listening queue,
    // so connect returns before accept is called.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Accept fills in the client's address and port, which is just what a service learns about its
    // caller and what the lookup starts from.
    int accepted = ::accept(listener, reinterpret_cast<sockaddr *>(&peer), &length);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(uid_of(IPPROTO_TCP, peer, local_port_of(listener)), ::geteuid());
    // The caller's end is the same, but the connection's remote port is not the one asked about,
    // so the socket has to be ruled out.
    EXPECT_EQ(uid_of(IPPROTO_TCP, peer, local_port_of(listener) + 1), std::nullopt)
        << "not a connection to that port";
    ::close(accepted);
    ::close(client);
    ::close(listener);
}

TEST_P(KernelSockets, ATcpConnectionMadeByNobodyIsNobodys) {
    skip_unless_root();
    int listener = bound_socket(SOCK_STREAM);
    ASSERT_GE(listener, 0);
    const uint16_t service = local_port_of(listener);
    // Keeps the child, and with it the connection, alive until the parent has looked up the owner.
    // If the child left early, its socket would close and the established connection with its uid
    // would be gone from the list.
    corvus::test::message_pipe done;
    pid_t child = corvus::test::spawn_as_nobody([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = endpoint("127.0.0.1", service);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            return 1;
        return done.receive(10000) ? 0 : 2;
    });
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Blocks until the child has connected, so no other signal is needed before the lookup.
    int accepted = ::accept(listener, reinterpret_cast<sockaddr *>(&peer), &length);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(uid_of(IPPROTO_TCP, peer, service), corvus::test::kNobody);
    // Must come after the lookup, because it lets the child exit and close its socket.
    done.send(1);
    EXPECT_TRUE(corvus::test::wait_all({child}, 10000));
    ::close(accepted);
    ::close(listener);
}

// Unconnected, as a UDP client's socket usually is, and connected.
TEST_P(KernelSockets, UdpDatagramsSentByNobodyAreNobodys) {
    skip_unless_root();
    int service_fd = bound_socket(SOCK_DGRAM);
    ASSERT_GE(service_fd, 0);
    const uint16_t service = local_port_of(service_fd);
    corvus::test::message_pipe done;
    pid_t child = corvus::test::spawn_as_nobody([&] {
        sockaddr_in to = endpoint("127.0.0.1", service);
        int unconnected = ::socket(AF_INET, SOCK_DGRAM, 0);
        int connected = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (::connect(connected, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            return 1;
        ::sendto(unconnected, "a", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        ::send(connected, "b", 1, 0);
        return done.receive(10000) ? 0 : 2;
    });
    for (int i = 0; i < 2; ++i) {
        sockaddr_in from{};
        // Reset on each turn, because recvfrom overwrites it with the size of the address it
        // returned.
        socklen_t length = sizeof from;
        char byte = 0;
        ASSERT_EQ(::recvfrom(service_fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(&from), &length),
                  1);
        // The byte received tells which socket sent the datagram, so a failure is labelled
        // correctly whichever arrives first.
        EXPECT_EQ(uid_of(IPPROTO_UDP, from, service), corvus::test::kNobody)
            << (byte == 'a' ? "unconnected" : "connected");
    }
    done.send(1);
    EXPECT_TRUE(corvus::test::wait_all({child}, 10000));
    ::close(service_fd);
}

// What a server holds tells its mapping is live; once it is gone, the port is free.
TEST_P(KernelSockets, APortIsServedWhileItsListenerOrBoundSocketLives) {
    skip_unless_root();
    // Two pipes, one for each direction: the child reports its ports on the first, and the parent
    // releases the child on the second.
    corvus::test::message_pipe ports, done;
    pid_t child = corvus::test::spawn_as_nobody([&] {
        int tcp = bound_socket(SOCK_STREAM, "0.0.0.0");
        int udp = bound_socket(SOCK_DGRAM, "0.0.0.0");
        if (tcp < 0 || udp < 0)
            return 1;
        ports.send(local_port_of(tcp));
        ports.send(local_port_of(udp));
        return done.receive(10000) ? 0 : 2;
    });
    // The ports carry no label, so they must be read in the order the child sends them, TCP first.
    // Initialisers in one declaration run from left to right, which keeps that order.
    std::optional<uint32_t> tcp_port = ports.receive(5000), udp_port = ports.receive(5000);
    ASSERT_TRUE(tcp_port && udp_port);
    EXPECT_EQ(served(IPPROTO_TCP, static_cast<uint16_t>(*tcp_port)), true);
    EXPECT_EQ(served(IPPROTO_UDP, static_cast<uint16_t>(*udp_port)), true);
    auto listed = list_sockets(GetParam().source, IPPROTO_TCP, static_cast<uint16_t>(*tcp_port));
    // Nobody has connected to the port, so the listener is the single socket listed, and its uid
    // can be read without choosing among several.
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_EQ(listed->front().uid, corvus::test::kNobody);
    done.send(1);
    // Waiting for the child to end comes before the next checks, since its exit is what closes
    // both sockets. Asking sooner could still find the port served.
    EXPECT_TRUE(corvus::test::wait_all({child}, 10000));
    EXPECT_EQ(served(IPPROTO_TCP, static_cast<uint16_t>(*tcp_port)), false);
    EXPECT_EQ(served(IPPROTO_UDP, static_cast<uint16_t>(*udp_port)), false);
}

TEST_P(KernelSockets, AConnectionIsNoListenerAndAnIpv6ListenerServesIpv4Too) {
    int listener = bound_socket(SOCK_STREAM);
    ASSERT_GE(listener, 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = endpoint("127.0.0.1", local_port_of(listener));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    // The connection is left unaccepted in the listener's queue. That is enough, as the client's
    // own socket is already established on its port.
    EXPECT_EQ(served(IPPROTO_TCP, local_port_of(client)), false)
        << "the client's port has a connection, not a listener";
    int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (v6 < 0)
        GTEST_SKIP() << "no IPv6 on this host";
    // Turned off explicitly because the default depends on a system setting. With it off, a
    // listener on :: also takes IPv4 connections.
    int off = 0;
    ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The zeroed structure already means address :: and port 0, so the kernel chooses the port,
    // and getsockname reads it back into the same variable.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(v6, 1), 0);
    socklen_t length = sizeof any;
    ::getsockname(v6, reinterpret_cast<sockaddr *>(&any), &length);
    EXPECT_EQ(served(IPPROTO_TCP, ntohs(any.sin6_port)), true);
    ::close(v6);
    ::close(client);
    ::close(listener);
}

// Over IPv6 loopback: the kernel's lists carry the IPv6 ends, so a call from nobody's
// socket over ::1, by TCP or by UDP, is nobody's.
TEST_P(KernelSockets, Ipv6CallsMadeByNobodyAreNobodys) {
    skip_unless_root();
    // Opened just to learn whether the host has IPv6, so that a host without it skips the test
    // instead of failing at the binds below.
    int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "no IPv6 on this host";
    ::close(probe);
    // Binds to ::1 on a port the kernel picks and takes IPv6 only, so the callers seen here can't
    // be IPv4 ones in mapped form. Only a stream socket is made to listen.
    auto bound6 = [](int type) {
        int fd = ::socket(AF_INET6, type, 0);
        int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 at = endpoint6("::1", 0);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
            return -1;
        if (type == SOCK_STREAM)
            ::listen(fd, 1);
        return fd;
    };
    auto port_of = [](int fd) {
        sockaddr_in6 at{};
        socklen_t length = sizeof at;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length);
        return ntohs(at.sin6_port);
    };
    // Both service sockets are bound before the child starts, so its connection and its datagram
    // wait in the kernel until the parent reads them, whatever the timing.
    int listener = bound6(SOCK_STREAM);
    int service_fd = bound6(SOCK_DGRAM);
    ASSERT_GE(listener, 0);
    ASSERT_GE(service_fd, 0);
    const uint16_t tcp_service = port_of(listener), udp_service = port_of(service_fd);
    corvus::test::message_pipe done;
    pid_t child = corvus::test::spawn_as_nobody([&] {
        int tcp = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 to = endpoint6("::1", tcp_service);
        if (::connect(tcp, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            return 1;
        int udp = ::socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 udp_to = endpoint6("::1", udp_service);
        ::sendto(udp, "a", 1, 0, reinterpret_cast<sockaddr *>(&udp_to), sizeof udp_to);
        return done.receive(10000) ? 0 : 2;
    });
    // The IPv6 counterpart of uid_of: it lists by the caller's port and then lets sender_uid6
    // choose by the IPv6 ends.
    auto uid6_of = [&](uint32_t protocol, const sockaddr_in6 &from, uint16_t service) {
        auto sockets = list_sockets(GetParam().source, protocol, ntohs(from.sin6_port));
        EXPECT_TRUE(sockets.has_value()) << "the source can be read";
        return sockets ? sender_uid6(*sockets, protocol, from, service) : std::nullopt;
    };
    sockaddr_in6 peer{};
    socklen_t length = sizeof peer;
    int accepted = ::accept(listener, reinterpret_cast<sockaddr *>(&peer), &length);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(uid6_of(IPPROTO_TCP, peer, tcp_service), corvus::test::kNobody) << "TCP";
    sockaddr_in6 from{};
    // Accept has already used this variable for its own result, so it is set again before
    // recvfrom.
    length = sizeof from;
    char byte = 0;
    ASSERT_EQ(::recvfrom(service_fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(&from), &length), 1);
    EXPECT_EQ(uid6_of(IPPROTO_UDP, from, udp_service), corvus::test::kNobody) << "UDP";
    done.send(1);
    EXPECT_TRUE(corvus::test::wait_all({child}, 10000));
    ::close(accepted);
    ::close(listener);
    ::close(service_fd);
}

// The names end up in the test names, where GoogleTest allows no spaces or punctuation, hence
// "ProcFile" and not a path.
INSTANTIATE_TEST_SUITE_P(Sources, KernelSockets,
                         ::testing::Values(source_case{"Netlink", socket_source::netlink},
                                           source_case{"ProcFile", socket_source::proc_file}),
                         [](const auto &info) { return std::string(info.param.name); });

// What the daemon asks: the first source that answers.
TEST(KernelSocketsEitherWay, TheDaemonsQuestionsAreAnswered) {
    // This test has no fixture, so it makes the namespace check itself.
    if (!corvus::test::own_network_namespace())
        GTEST_SKIP() << "real sockets only inside a private network namespace";
    int service_fd = bound_socket(SOCK_DGRAM);
    int client = bound_socket(SOCK_DGRAM);
    ASSERT_GE(service_fd, 0);
    ASSERT_GE(client, 0);
    EXPECT_EQ(local_caller_uid(IPPROTO_UDP, endpoint("127.0.0.1", local_port_of(client)),
                               local_port_of(service_fd)),
              ::geteuid());
    EXPECT_EQ(port_served(IPPROTO_UDP, local_port_of(service_fd)), true);
    // The port has to be saved before the close, as getsockname can't give it afterwards.
    const uint16_t gone = local_port_of(client);
    ::close(client);
    EXPECT_EQ(local_caller_uid(IPPROTO_UDP, endpoint("127.0.0.1", gone), local_port_of(service_fd)),
              std::nullopt)
        << "a caller whose socket is gone is no one";
    // A readable list without the socket gives a definite false, not an empty answer.
    EXPECT_EQ(port_served(IPPROTO_UDP, gone), false);
    ::close(service_fd);
}

} // namespace
} // namespace portmapper
