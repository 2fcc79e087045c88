// Addresses of any family in the platform layer: the wrappers hand IPv4 to the IPv4
// operations and the rest to the family-aware ones; the POSIX table carries IPv6 on ::1
// in the test's namespace and looks hosts up in either family; so does the double.
#include "lib/platform/platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/private_namespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvus {
namespace {

using test::FakePlatform;

// The record starts zeroed, so flow information and scope id stay 0, which lets a later test
// compare whole records with memcmp. inet_pton takes no zone suffix, so "fe80::1%lo" would fail
// here. A text that does not parse fails the expectation but still returns a record, since a
// function with a result cannot use ASSERT.
sockaddr_in6 ipv6(const char *text, uint16_t port = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    return a;
}

// Taking const void * lets one helper serve both sockaddr_in and sockaddr_in6. The result points
// at the caller's record, which must outlive the call it is passed to.
const sockaddr *as_any(const void *address) {
    return static_cast<const sockaddr *>(address);
}

// ---- Routing by family ------------------------------------------------------------

// A table over the double that records which slot a call reached.
struct Routed {
    // Static because the slots are plain function pointers with no object to carry state. The
    // value outlives a test, so each check reads it right after the call it is about.
    static inline std::string last;
    // The comma operator stores the name first and then yields 0, the success result.
    static int16_t bind4(int16_t, const sockaddr_in *, int16_t) { return last = "bind", 0; }
    static int16_t bind_any(int16_t, const sockaddr *, int16_t) { return last = "bind_any", 0; }
    static int16_t connect4(int16_t, const sockaddr_in *, int16_t) { return last = "connect", 0; }
    static int16_t connect_any(int16_t, const sockaddr *, int16_t) {
        return last = "connect_any", 0;
    }
    // Returns the length it was given, so a one-byte send through the wrapper must come back as 1,
    // showing that both the length and the result pass through.
    static int16_t sendto4(int16_t, const void *, uint16_t length, int16_t, const sockaddr_in *,
                           int16_t) {
        last = "sendto";
        return static_cast<int16_t>(length);
    }
    static int16_t sendto_any(int16_t, const void *, uint16_t length, int16_t, const sockaddr *,
                              int16_t) {
        last = "sendto_any";
        return static_cast<int16_t>(length);
    }
    // Leaves the buffer, the address and the length as they were; the name recorded is the sole
    // effect.
    static int16_t recvfrom4(int16_t, void *, uint16_t, int16_t, sockaddr_in *, int16_t *) {
        return last = "recvfrom", 0;
    }
    static int16_t recvfrom_any(int16_t, void *, uint16_t, int16_t, sockaddr *, int16_t *) {
        return last = "recvfrom_any", 0;
    }
};

// Puts recording slots over a copy of the double's table and installs that copy, so a call through
// a platform wrapper shows in Routed::last which slot it chose. Slots that are not replaced remain
// the double's.
class FamilyRouting : public ::testing::Test {
  protected:
    void SetUp() override {
        table_ = fake_.ops();
        table_.bind = Routed::bind4;
        table_.bind_any = Routed::bind_any;
        table_.connect = Routed::connect4;
        table_.connect_any = Routed::connect_any;
        table_.sendto = Routed::sendto4;
        table_.sendto_any = Routed::sendto_any;
        table_.recvfrom = Routed::recvfrom4;
        table_.recvfrom_any = Routed::recvfrom_any;
        // Installed by address: the test that clears slots edits table_ after this point and
        // expects the wrappers to see the change.
        previous_ = install_platform(&table_);
    }
    // Runs before the fixture's members are destroyed, so the installed pointer does not outlast
    // table_.
    void TearDown() override { install_platform(previous_); }
    FakePlatform fake_;
    platform_ops table_{};
    const platform_ops *previous_ = nullptr;
    sockaddr_in v4_ = test::loopback(111);
    sockaddr_in6 v6_ = ipv6("::1", 111);
};

// The descriptor 3 belongs to no socket opened here; the recording slots ignore it, so the address
// family alone decides the outcome.
TEST_F(FamilyRouting, Ipv4GoesToTheIpv4OperationsAndIpv6ToTheFamilyAwareOnes) {
    platform_bind_any(3, as_any(&v4_), sizeof v4_);
    EXPECT_EQ(Routed::last, "bind");
    platform_bind_any(3, as_any(&v6_), sizeof v6_);
    EXPECT_EQ(Routed::last, "bind_any");
    platform_connect_any(3, as_any(&v4_), sizeof v4_);
    EXPECT_EQ(Routed::last, "connect");
    platform_connect_any(3, as_any(&v6_), sizeof v6_);
    EXPECT_EQ(Routed::last, "connect_any");
    EXPECT_EQ(platform_sendto_any(3, "x", 1, 0, as_any(&v4_), sizeof v4_), 1);
    EXPECT_EQ(Routed::last, "sendto");
    EXPECT_EQ(platform_sendto_any(3, "x", 1, 0, as_any(&v6_), sizeof v6_), 1);
    EXPECT_EQ(Routed::last, "sendto_any");
    sockaddr_storage from{};
    int16_t length = sizeof from;
    char byte;
    // A receive has no filled-in address to read a family from (from is still all zero), so the
    // caller names it in the first argument. The recorder leaves length alone, which is why the
    // next call can reuse it.
    platform_recvfrom_any(AF_INET, 3, &byte, 1, 0, reinterpret_cast<sockaddr *>(&from), &length);
    EXPECT_EQ(Routed::last, "recvfrom");
    platform_recvfrom_any(AF_INET6, 3, &byte, 1, 0, reinterpret_cast<sockaddr *>(&from), &length);
    EXPECT_EQ(Routed::last, "recvfrom_any");
}

// The family-aware slots may be null in a table. The wrappers must then answer -1 with
// EAFNOSUPPORT for IPv6 instead of calling through the null pointer.
TEST_F(FamilyRouting, ATableWithoutTheSlotsRefusesOtherFamilies) {
    table_.bind_any = nullptr;
    table_.connect_any = nullptr;
    table_.sendto_any = nullptr;
    table_.recvfrom_any = nullptr;
    table_.accept_any = nullptr;
    table_.getsockname_any = nullptr;
    table_.lookup_host = nullptr;
    // Cleared so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(platform_connect_any(3, as_any(&v6_), sizeof v6_), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_EQ(platform_bind_any(3, as_any(&v6_), sizeof v6_), -1);
    EXPECT_EQ(platform_sendto_any(3, "x", 1, 0, as_any(&v6_), sizeof v6_), -1);
    sockaddr_storage out{};
    int16_t length = sizeof out;
    EXPECT_EQ(platform_accept_any(AF_INET6, 3, reinterpret_cast<sockaddr *>(&out), &length), -1);
    EXPECT_EQ(platform_getsockname_any(AF_INET6, 3, reinterpret_cast<sockaddr *>(&out), &length),
              -1);
    int16_t count = 1;
    EXPECT_EQ(platform_lookup_host("::1", AF_INET6, &out, &count), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    // IPv4 still works.
    EXPECT_EQ(platform_connect_any(3, as_any(&v4_), sizeof v4_), 0);
    // The IPv4 slot was left in place, so clearing connect_any does not disturb IPv4 callers.
    EXPECT_EQ(Routed::last, "connect");
}

// ---- The doubles ---------------------------------------------------------------------

TEST(FamilyAwareDouble, CarriesIpv6AndLooksHostsUpInItsTable) {
    FakePlatform fake;
    int16_t s = fake.open_socket(SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in6 to = ipv6("::1", 111);
    // An IPv4 socket takes no IPv6 address, as the host's does not.
    errno = 0;
    // Wrapper calls reach this double without an install_platform call here; constructing it is
    // enough.
    EXPECT_EQ(platform_sendto_any(s, "x", 1, 0, as_any(&to), sizeof to), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_EQ(platform_connect_any(s, as_any(&to), sizeof to), -1);
    // A refused send must leave no trace in the record of sent datagrams.
    EXPECT_TRUE(fake.sent().empty());
    // An IPv6 socket of the double's own sends to it, recorded with its IPv6 destination.
    int16_t s6 = fake.open_socket(SOCK_DGRAM, IPPROTO_UDP, AF_INET6);
    EXPECT_EQ(platform_sendto_any(s6, "x", 1, 0, as_any(&to), sizeof to), 1);
    ASSERT_EQ(fake.sent().size(), 1u);
    // The destination is kept in one of two optionals by family: to6 is set for this send and to
    // stays empty.
    ASSERT_TRUE(fake.sent()[0].to6.has_value());
    EXPECT_FALSE(fake.sent()[0].to.has_value());
    // Compares the whole record, port and scope included, not just the address.
    EXPECT_EQ(std::memcmp(&*fake.sent()[0].to6, &to, sizeof to), 0);

    // One name holds both families, so each lookup must filter: AF_INET finds two of the three
    // addresses, AF_INET6 the remaining one.
    fake.add_host("server", {"10.0.0.7", "10.0.0.8", "fd00::7"});
    sockaddr_storage found[4]{};
    // count goes in as the room in found and comes back as the number of records written, so it is
    // set again before each lookup.
    int16_t count = 4;
    ASSERT_EQ(platform_lookup_host("server", AF_INET, found, &count), 0);
    ASSERT_EQ(count, 2);
    sockaddr_in first;
    // Copied out rather than read through a cast pointer, which keeps clear of the aliasing rules.
    std::memcpy(&first, &found[0], sizeof first);
    EXPECT_EQ(first.sin_family, AF_INET);
    EXPECT_EQ(first.sin_addr.s_addr, test::ipv4("10.0.0.7").sin_addr.s_addr);
    // A lookup yields addresses without a port; the caller has to fill it in.
    EXPECT_EQ(first.sin_port, 0);
    // With room for one and two matches, the lookup still succeeds and cuts the list to fit
    // instead of failing.
    count = 1;
    ASSERT_EQ(platform_lookup_host("server", AF_INET, found, &count), 0);
    EXPECT_EQ(count, 1);
    count = 4;
    EXPECT_EQ(platform_lookup_host("elsewhere", AF_INET, found, &count), -1);
    EXPECT_EQ(errno, ENOENT);
    count = 4;
    ASSERT_EQ(platform_lookup_host("server", AF_INET6, found, &count), 0);
    ASSERT_EQ(count, 1);
    sockaddr_in6 first6;
    std::memcpy(&first6, &found[0], sizeof first6);
    EXPECT_EQ(first6.sin6_family, AF_INET6);
    EXPECT_EQ(test::ipv6_text(first6.sin6_addr), "fd00::7");
    count = 4;
    EXPECT_EQ(platform_lookup_host("elsewhere", AF_INET6, found, &count), -1);
    EXPECT_EQ(errno, ENOENT);
    count = 4;
    // The name is in the table, so this failure is about the family: EAFNOSUPPORT, as distinct
    // from ENOENT for an unknown name.
    EXPECT_EQ(platform_lookup_host("server", AF_APPLETALK, found, &count), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

// ---- The host's table on ::1 --------------------------------------------------------------

class HostIpv6 : public ::testing::Test {
  protected:
    // Skipping here keeps the test body from running, but TearDown still runs and finds sockets_
    // empty.
    void SetUp() override {
        if (!test::in_private_namespace())
            GTEST_SKIP() << "loopback traffic runs only inside a private network namespace";
    }
    void TearDown() override {
        for (int16_t s : sockets_)
            host().soclose(s);
    }
    // The tests call the POSIX table directly, so they do not depend on which table is installed,
    // except where they use the platform_ wrappers.
    static const platform_ops &host() { return posix_platform(); }
    // Opens an IPv6 socket and notes it for TearDown, so tests need not close it, even when an
    // assertion ends them early.
    int16_t make(int type) {
        int16_t s = host().socket(AF_INET6, static_cast<int16_t>(type), 0);
        EXPECT_GE(s, 0) << std::strerror(errno);
        sockets_.push_back(s);
        return s;
    }
    // Bound to ::1 and a free port; the address it has.
    sockaddr_in6 bound(int16_t s) {
        // Port 0 asks the kernel to choose, so the port must be read back through getsockname_any
        // before a peer can use it.
        sockaddr_in6 any = ipv6("::1");
        EXPECT_EQ(host().bind_any(s, as_any(&any), sizeof any), 0) << std::strerror(errno);
        sockaddr_in6 name{};
        int16_t length = sizeof name;
        EXPECT_EQ(host().getsockname_any(s, reinterpret_cast<sockaddr *>(&name), &length), 0);
        EXPECT_EQ(length, static_cast<int16_t>(sizeof name));
        EXPECT_NE(name.sin6_port, 0);
        return name;
    }
    std::vector<int16_t> sockets_;
};

TEST_F(HostIpv6, DatagramArrivesWithItsSendersAddress) {
    int16_t a = make(SOCK_DGRAM), b = make(SOCK_DGRAM);
    sockaddr_in6 a_name = bound(a), b_name = bound(b);
    ASSERT_EQ(host().sendto_any(a, "\x01\x02\x03\x04", 4, 0, as_any(&b_name), sizeof b_name), 4);
    int16_t ready[] = {b};
    // Waits until b is readable, so the receive below has a datagram to take.
    ASSERT_EQ(host().select(ready, 1, 0, 0, 5000), 1);
    // Larger than the four bytes sent: a buffer of exactly four would cut a longer datagram and
    // hide the error.
    char got[8];
    sockaddr_in6 from{};
    int16_t from_length = sizeof from;
    ASSERT_EQ(host().recvfrom_any(b, got, sizeof got, 0, reinterpret_cast<sockaddr *>(&from),
                                  &from_length),
              4);
    EXPECT_EQ(std::memcmp(got, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(from_length, static_cast<int16_t>(sizeof from));
    EXPECT_EQ(from.sin6_family, AF_INET6);
    // The kernel chose a's port, so a match shows the address is that of the sender and not b's
    // own.
    EXPECT_EQ(from.sin6_port, a_name.sin6_port);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&from.sin6_addr));
}

TEST_F(HostIpv6, StreamConnectsAndTheAcceptedPeerIsTheClient) {
    int16_t listener = make(SOCK_STREAM), client = make(SOCK_STREAM);
    sockaddr_in6 server = bound(listener);
    ASSERT_EQ(host().listen(listener, 4), 0);
    // One thread can connect before it accepts, because the kernel completes the handshake for a
    // listening socket and queues the connection.
    ASSERT_EQ(host().connect_any(client, as_any(&server), sizeof server), 0)
        << std::strerror(errno);
    sockaddr_in6 peer{};
    int16_t length = sizeof peer;
    int16_t accepted = host().accept_any(listener, reinterpret_cast<sockaddr *>(&peer), &length);
    ASSERT_GE(accepted, 0);
    // This descriptor did not come from make, so it is added by hand for TearDown to close.
    sockets_.push_back(accepted);
    sockaddr_in6 client_name{};
    int16_t client_length = sizeof client_name;
    ASSERT_EQ(
        host().getsockname_any(client, reinterpret_cast<sockaddr *>(&client_name), &client_length),
        0);
    // The client was not bound; connecting gave it a port, which is read back here and must equal
    // the one accept reported.
    EXPECT_EQ(peer.sin6_port, client_name.sin6_port);
    ASSERT_EQ(host().send(client, "ping", 4, 0), 4);
    char got[4];
    EXPECT_EQ(host().recv(accepted, got, sizeof got, 0), 4);
}

TEST_F(HostIpv6, LooksUpAddressTextsWithTheirScope) {
    sockaddr_storage found[2]{};
    int16_t count = 2;
    ASSERT_EQ(host().lookup_host("::1", AF_INET6, found, &count), 0) << std::strerror(errno);
    // There is room for two, yet one is expected: an address text must not be repeated, for
    // instance once per socket type.
    ASSERT_EQ(count, 1);
    sockaddr_in6 loopback6;
    std::memcpy(&loopback6, &found[0], sizeof loopback6);
    EXPECT_EQ(loopback6.sin6_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&loopback6.sin6_addr));
    EXPECT_EQ(loopback6.sin6_port, 0);

    count = 2;
    // A link-local address is ambiguous without its interface, so the zone after the percent sign
    // must end up in sin6_scope_id as the interface's index.
    ASSERT_EQ(host().lookup_host("fe80::1%lo", AF_INET6, found, &count), 0);
    sockaddr_in6 link_local;
    std::memcpy(&link_local, &found[0], sizeof link_local);
    EXPECT_EQ(link_local.sin6_scope_id, if_nametoindex("lo"));

    // Through the wrapper: the IPv4 text by gethostbyname, the IPv6 one by lookup_host.
    count = 2;
    // These two calls use the installed table rather than host(), so they rely on earlier tests
    // having put the previous table back.
    ASSERT_EQ(platform_lookup_host("127.0.0.1", AF_INET, found, &count), 0);
    EXPECT_EQ(found[0].ss_family, AF_INET);
    count = 2;
    ASSERT_EQ(platform_lookup_host("::1", AF_INET6, found, &count), 0);
    EXPECT_EQ(found[0].ss_family, AF_INET6);
}

} // namespace
} // namespace corvus
