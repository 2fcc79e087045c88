// The POSIX platform table, exercised on socket pairs, loopback inside a private
// network namespace, shared-memory objects and files the tests make themselves.
#include "lib/platform/platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/private_namespace.h"
#include "tests/support/processes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace corvus {
namespace {

using test::in_private_namespace;
using test::loopback;

// Gives the tests the one function table they exercise. Calls go in through this table, and many
// results are then checked with the system's own calls (fcntl, getsockopt) so that the table is
// not its own witness. Fixtures make and close the sockets, errno is set to 0 before many calls
// expected to fail so that a stale value cannot satisfy the check, and tests that lower process
// limits do so in a spawned child.
const platform_ops &host() {
    return posix_platform();
}

// Holds two connected stream sockets, so what goes into one end can be read at the other without
// any network. The table takes descriptors as 16-bit numbers, hence the narrowing in a() and b().
class SocketPair : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    // GoogleTest runs this even when SetUp fails, so the -1 the array starts with keeps it from
    // closing numbers that were never opened.
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    int16_t a() const { return static_cast<int16_t>(fds_[0]); }
    int16_t b() const { return static_cast<int16_t>(fds_[1]); }
    void close_b() {
        ::close(fds_[1]);
        // Marks the end as gone. Otherwise TearDown would close the same number again, and by then
        // it could belong to another file.
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(SocketPair, SelectMarksEntriesNotReadyAsMinusOne) {
    ASSERT_EQ(host().send(a(), "x", 1, 0), 1);
    int16_t sockets[] = {a(), b()};
    // The arguments after the array are the number of read entries, then of write entries. The
    // byte sent from a waits at b, so b alone is readable and the count is 1.
    EXPECT_EQ(host().select(sockets, 2, 0, 0, 0), 1);
    EXPECT_EQ(sockets[0], -1);
    EXPECT_EQ(sockets[1], b());
}

TEST_F(SocketPair, SelectTimesOutWithZeroAndLeavesNoEntryReady) {
    int16_t sockets[] = {a()};
    // Nothing was sent and the time limit is 0, so the call looks once and comes back instead of
    // waiting.
    EXPECT_EQ(host().select(sockets, 1, 0, 0, 0), 0);
}

TEST_F(SocketPair, SelectCountsReadAndWriteEntriesAndPassesOverMinusOne) {
    ASSERT_EQ(host().send(b(), "x", 1, 0), 1);
    // read: a (ready), -1 (never); write: b (ready, buffer empty)
    int16_t sockets[] = {a(), -1, b()};
    // The first two entries are read entries and the third is a write entry, all in one array. The
    // result adds both kinds: a readable plus b writable gives 2, and the -1 adds nothing.
    EXPECT_EQ(host().select(sockets, 2, 1, 0, 0), 2);
    EXPECT_EQ(sockets[0], a());
    EXPECT_EQ(sockets[1], -1);
    EXPECT_EQ(sockets[2], b());
}

TEST_F(SocketPair, HungUpPeerIsReadableAndRecvGivesZero) {
    close_b();
    int16_t sockets[] = {a()};
    // A hang-up counts as readable, which sends the caller on to recv, where the 0 tells it the
    // stream has ended.
    EXPECT_EQ(host().select(sockets, 1, 0, 0, 0), 1);
    char byte;
    EXPECT_EQ(host().recv(a(), &byte, 1, 0), 0);
}

TEST_F(SocketPair, SelectOnANumberThatIsNotOpenFailsWithEbadf) {
    // Duplicating and closing at once yields a number that was valid a moment ago and that nothing
    // has open now.
    int closed = ::dup(a());
    ::close(closed);
    int16_t sockets[] = {a(), static_cast<int16_t>(closed)};
    errno = 0;
    // One bad number fails the whole call, even beside a good socket; it is not merely marked as
    // not ready.
    EXPECT_EQ(host().select(sockets, 2, 0, 0, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(PosixSelect, NegativeCountsAreRefused) {
    int16_t sockets[] = {-1};
    errno = 0;
    EXPECT_EQ(host().select(sockets, -1, 0, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Under a descriptor limit of 16, in a child process: a wait over 100 entries, all but
// two of them -1, is taken (poll is given only the sockets named), and one that names
// more sockets than the limit is refused with EINVAL.
TEST_F(SocketPair, SelectPassesOverMinusOneEntriesBeyondTheDescriptorLimit) {
    ASSERT_EQ(host().send(b(), "x", 1, 0), 1);
    // The lambda captures this copy by value, so the child works with the two numbers and does not
    // need the fixture object.
    int16_t pair[2] = {a(), b()};
    pid_t child = test::spawn([pair] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // Lowers the soft limit only, and only in the child. Descriptors already open stay usable
        // whatever their number; the limit affects new ones and the number of entries poll
        // accepts.
        limit.rlim_cur = 16;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 10;
        // The 100 entries are split into 50 read and 50 write, so index 40 is a read entry and
        // index 99 is the last write entry. Both are ready: a has the byte from b, and b has room
        // to send.
        std::vector<int16_t> sockets(100, -1);
        sockets[40] = pair[0];
        sockets[99] = pair[1];
        if (posix_platform().select(sockets.data(), 50, 50, 0, 0) != 2)
            return 1;
        if (sockets[40] != pair[0] || sockets[99] != pair[1])
            return 2;
        // One more than the limit of 16. The same socket is repeated 17 times, so it is the number
        // of entries that counts, not the number of different sockets.
        std::vector<int16_t> many(17, pair[1]);
        errno = 0;
        if (posix_platform().select(many.data(), 17, 0, 0, 0) != -1 || errno != EINVAL)
            return 3;
        // Each failed step above returns its own number, 10 for the setup and 1 to 3 for the
        // checks, which tells the steps apart.
        return 0;
    });
    EXPECT_TRUE(test::wait_all({child}, 10000));
}

// The count follows what the process opens and closes, whatever the numbers; without a
// free descriptor to read it with, it cannot be told (-1).
TEST(PosixDescriptors, InUseFollowsOpensAndClosesAndCannotBeToldWithNoneFree) {
    int32_t before = host().descriptors_in_use();
    ASSERT_GT(before, 2);
    int opened = ::open("/dev/null", O_RDONLY);
    // F_DUPFD takes the lowest free number from 200 up, which leaves a gap in the numbering. With
    // 5 descriptors open before, the count must become 7, not something near 201.
    int high = ::fcntl(opened, F_DUPFD, 200);
    ASSERT_GE(high, 200);
    EXPECT_EQ(host().descriptors_in_use(), before + 2);
    ::close(opened);
    ::close(high);
    EXPECT_EQ(host().descriptors_in_use(), before);
    pid_t child = test::spawn([] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // A low limit lets the loop below use up the descriptors in a few dozen opens. It has to
        // happen in a child, since the test process itself could hardly go on with none left.
        limit.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 10;
        // Keeps each descriptor open on purpose and stops at the first open that fails; they go
        // away when the child exits.
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        return posix_platform().descriptors_in_use() == -1 ? 0 : 1;
    });
    EXPECT_TRUE(test::wait_all({child}, 10000));
}

// Does nothing, but it must be installed: the default action of SIGALRM ends the process instead
// of interrupting the wait.
void on_alarm(int) {}

TEST_F(SocketPair, InterruptedSelectReturnsMinusOneWithEintr) {
    struct sigaction action {};
    action.sa_handler = on_alarm; // no SA_RESTART: the wait must come back interrupted
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer{};
    // Fires once after 5 ms, as the repeat interval stays zero.
    timer.it_value.tv_usec = 5000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

    int16_t sockets[] = {a()};
    errno = 0;
    int16_t result = host().select(sockets, 1, 0, 0, 5000); // the limit only guards a hang
    // Saved at once, because the calls that undo the timer and the handler may change errno.
    int error = errno;

    // A zero time stops the timer. This comes before the old handler is put back, so a late alarm
    // cannot meet the default action.
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINTR);
    // An interrupted wait leaves the array as it was, so a caller can wait again with the same
    // entries.
    EXPECT_EQ(sockets[0], a());
}

TEST_F(SocketPair, FionbioMakesRecvReturnEwouldblockAndCanBeUndone) {
    int16_t on = 1;
    // The switch is a 16-bit value, and the last argument gives its size of 2 bytes.
    ASSERT_EQ(host().ioctl(a(), kFIONBIO, &on, 2), 0);
    EXPECT_TRUE(::fcntl(a(), F_GETFL) & O_NONBLOCK);
    char byte;
    errno = 0;
    EXPECT_EQ(host().recv(a(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);

    int16_t off = 0;
    ASSERT_EQ(host().ioctl(a(), kFIONBIO, &off, 2), 0);
    // Checked through the host's flag, since a recv on the empty socket would now block the test.
    EXPECT_FALSE(::fcntl(a(), F_GETFL) & O_NONBLOCK);
}

TEST_F(SocketPair, SendAndRecvMoveBytesInOrder) {
    EXPECT_EQ(host().send(a(), "\x01\x02\x03", 3, 0), 3);
    char got[8] = {};
    EXPECT_EQ(host().recv(b(), got, sizeof got, 0), 3);
    EXPECT_EQ(std::string(got, 3), "\x01\x02\x03");
}

// The socket stays blocking: only the one send does not wait. The peer never reads, so a
// blocking send would hang here once the buffers are full.
TEST_F(SocketPair, SendWithoutWaitingStopsAtAFullSocketWithEwouldblock) {
    // A small send buffer fills after few sends and keeps the loop short.
    int sndbuf = 4096;
    ASSERT_EQ(::setsockopt(a(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    std::string chunk(8000, 'x');
    long moved = 0;
    int16_t result = 0;
    // Ends at the first send that fails. The bound of 10000 rounds only stops a socket that never
    // fills up.
    for (int i = 0; i < 10000 && result >= 0; ++i) {
        // 8000 bytes fit the signed 16-bit result, whose largest value is 32767. A send may take
        // only part of the chunk, so the loop adds up what was reported.
        result = host().send(a(), chunk.data(), static_cast<uint16_t>(chunk.size()), kMSG_DONTWAIT);
        if (result > 0)
            moved += result;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_GT(moved, 0);
    EXPECT_FALSE(::fcntl(a(), F_GETFL) & O_NONBLOCK);
}

TEST_F(SocketPair, SendToAClosedPeerFailsWithoutRaisingSigpipe) {
    close_b();
    errno = 0;
    // SIGPIPE would by default end the whole test process, so reaching the errno check at all is
    // part of the result.
    EXPECT_EQ(host().send(a(), "x", 1, 0), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(PosixSendto, DatagramLongerThanASignedCountIsRefusedWhole) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    // 40000 fits the unsigned 16-bit length but not the signed 16-bit result, where it would read
    // as -25536 and look like an error after a successful send.
    std::string big(40000, 'x');
    sockaddr_in to = loopback(9);
    errno = 0;
    EXPECT_EQ(host().sendto(static_cast<int16_t>(fds[0]), big.data(), 40000, 0, &to, 16), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // Makes the far end non-blocking, so that an empty queue shows as -1 instead of a recv that
    // never returns.
    int16_t on = 1;
    ASSERT_EQ(host().ioctl(static_cast<int16_t>(fds[1]), kFIONBIO, &on, 2), 0);
    char byte;
    EXPECT_EQ(host().recv(static_cast<int16_t>(fds[1]), &byte, 1, 0), -1); // nothing went out
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(PosixSockets, OperationsOnANumberThatIsNotOpenFail) {
    int closed = ::dup(0);
    ::close(closed);
    auto s = static_cast<int16_t>(closed);
    char byte = 0;
    EXPECT_LT(host().send(s, &byte, 1, 0), 0);
    EXPECT_LT(host().recv(s, &byte, 1, 0), 0);
    int16_t on = 1;
    EXPECT_LT(host().ioctl(s, kFIONBIO, &on, 2), 0);
    host().soclose(-1); // closing a negative number is allowed and does nothing
}

// Skipping in SetUp keeps the test body from running, so outside a private namespace these tests
// open no sockets.
class Loopback : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_private_namespace())
            GTEST_SKIP() << "loopback traffic runs only inside a private network namespace";
    }
};

TEST_F(Loopback, DatagramToOwnBoundPortArrivesWithSender) {
    int16_t s = host().socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(s, 0);
    sockaddr_in any = loopback(0);
    // Port 0 lets the host pick a free one, which avoids clashes between runs; getsockname then
    // tells which port it was.
    host().bind(s, &any, 16);
    sockaddr_in bound{};
    // Carries the size of the address buffer in and the size of the address out, both 16 bytes
    // here.
    int16_t length = 16;
    ASSERT_EQ(host().getsockname(s, &bound, &length), 0);
    EXPECT_EQ(length, 16);
    ASSERT_NE(bound.sin_port, 0);

    // The socket sends to its own address, so one descriptor plays sender and receiver, and the
    // sender reported below must carry its own port.
    EXPECT_EQ(host().sendto(s, "\xDE\xAD\xBE\xEF", 4, 0, &bound, 16), 4);
    int16_t sockets[] = {s};
    ASSERT_EQ(host().select(sockets, 1, 0, 0, 5000), 1);
    char got[16];
    sockaddr_in from{};
    int16_t from_length = 16;
    EXPECT_EQ(host().recvfrom(s, got, sizeof got, 0, &from, &from_length), 4);
    EXPECT_EQ(std::memcmp(got, "\xDE\xAD\xBE\xEF", 4), 0);
    EXPECT_EQ(from_length, 16);
    EXPECT_EQ(from.sin_port, bound.sin_port);
    // Addresses are stored in network order: lswap turns 0x7F000001 into 0x0100007F, which lies in
    // little-endian memory as the bytes 127, 0, 0, 1.
    EXPECT_EQ(from.sin_addr.s_addr, lswap(0x7F000001u));
    host().soclose(s);
}

// A stream socket listening on a free loopback port, which bound is set to; -1 on failure.
int16_t loopback_listener(sockaddr_in *bound) {
    int16_t listener = host().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in any = loopback(0);
    int16_t length = 16;
    // The order matters: bind fixes the address, listen opens it to connections, and only after
    // the bind can getsockname report the port that was chosen.
    if (listener < 0 || host().bind(listener, &any, 16) != 0 || host().listen(listener, 2) != 0 ||
        host().getsockname(listener, bound, &length) != 0)
        return -1;
    return listener;
}

TEST_F(Loopback, StreamConnectionIsAcceptedWithPeerAddress) {
    sockaddr_in bound{};
    int16_t listener = loopback_listener(&bound);
    ASSERT_GE(listener, 0);

    int16_t client = host().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(client, 0);
    // The host completes the handshake and queues the connection on the listener, so a blocking
    // connect returns before accept is called and one thread can play both sides.
    ASSERT_EQ(host().connect(client, &bound, 16), 0);
    sockaddr_in peer{};
    int16_t peer_length = 16;
    int16_t server = host().accept(listener, &peer, &peer_length);
    ASSERT_GE(server, 0);
    EXPECT_EQ(peer_length, 16);
    EXPECT_EQ(peer.sin_addr.s_addr, lswap(0x7F000001u));

    EXPECT_EQ(host().send(client, "abc", 3, 0), 3);
    char got[3];
    EXPECT_EQ(host().recv(server, got, 3, 0), 3);
    host().soclose(client);
    // The three bytes were already read, so after the client closes the server gets 0, the end of
    // the stream.
    EXPECT_EQ(host().recv(server, got, 3, 0), 0);
    host().soclose(server);
    host().soclose(listener);
}

bool sends_without_delay(int16_t s) {
    int on = 0;
    socklen_t length = sizeof on;
    // Asks the host directly, as the table's own getsockopt does not offer this option. A failed
    // query counts as not set.
    return ::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

// A record of several fragments must not wait between its sends for the peer's delayed
// acknowledgement: made and accepted stream sockets have Nagle's algorithm off.
TEST_F(Loopback, StreamSocketsMadeAndAcceptedSendWithoutDelay) {
    sockaddr_in bound{};
    int16_t listener = loopback_listener(&bound);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(sends_without_delay(listener));
    int16_t client = host().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(host().connect(client, &bound, 16), 0);
    EXPECT_TRUE(sends_without_delay(client));
    // A caller that does not want the peer's address may pass null for both the address and its
    // length.
    int16_t server = host().accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    EXPECT_TRUE(sends_without_delay(server));
    host().soclose(server);
    host().soclose(client);
    host().soclose(listener);
}

TEST_F(Loopback, ConnectToAPortNobodyListensOnFails) {
    // Stays open during the test to hold the port, so no other socket can take it and start
    // listening before the client connects.
    int16_t probe = host().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in any = loopback(0);
    host().bind(probe, &any, 16);
    sockaddr_in bound{};
    int16_t length = 16;
    ASSERT_EQ(host().getsockname(probe, &bound, &length), 0); // bound, not listening

    int16_t client = host().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    errno = 0;
    EXPECT_LT(host().connect(client, &bound, 16), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    host().soclose(client);
    host().soclose(probe);
}

// The pending error a non-blocking connect leaves: 0 once connected, the refusal when
// nothing listens; read once, then cleared. The port of a socket bound but not listening
// refuses.
TEST_F(Loopback, NonBlockingConnectEndsWithThePendingErrorGetsockoptReads) {
    // One case of the loop: whether the peer listens, and the error the connect must end with.
    struct Target {
        bool listening;
        int16_t pending;
    };
    for (Target target : {Target{true, 0}, Target{false, ECONNREFUSED}}) {
        SCOPED_TRACE(target.listening ? "listening" : "not listening");
        int16_t peer = host().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in any = loopback(0);
        ASSERT_EQ(host().bind(peer, &any, 16), 0);
        if (target.listening) {
            ASSERT_EQ(host().listen(peer, 1), 0);
        }
        sockaddr_in bound{};
        int16_t length = 16;
        ASSERT_EQ(host().getsockname(peer, &bound, &length), 0);

        int16_t client = host().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        int16_t on = 1;
        ASSERT_EQ(host().ioctl(client, kFIONBIO, &on, 2), 0);
        // Even a non-blocking connect may finish or be refused at once, so this keeps the
        // immediate result, and only EINPROGRESS leads to the wait below.
        int outcome = host().connect(client, &bound, 16) < 0 ? errno : 0;
        int16_t pending = -1;
        int16_t size = 2;
        if (outcome == EINPROGRESS) {
            int16_t sockets[] = {client};
            // No read entries and one write entry: a connect that has ended makes the socket
            // writable whether it succeeded or failed, so the pending error has to tell which.
            EXPECT_EQ(host().select(sockets, 0, 1, 0, 5000), 1);
            ASSERT_EQ(host().getsockopt(client, kSOL_SOCKET, kSO_ERROR, &pending, &size), 0);
            EXPECT_EQ(size, 2);
            outcome = pending;
        }
        EXPECT_EQ(outcome, target.pending); // at once, or once the connect has ended
        // After EINPROGRESS this is the second read and must find the error cleared; after an
        // immediate result it shows that nothing was left pending.
        ASSERT_EQ(host().getsockopt(client, kSOL_SOCKET, kSO_ERROR, &pending, &size), 0);
        EXPECT_EQ(pending, 0) << "read once";
        host().soclose(client);
        host().soclose(peer);
    }
}

TEST_F(Loopback, GetsockoptKnowsOnlyThePendingError) {
    int16_t s = host().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(s, 0);
    int16_t value = 0;
    int16_t size = 2;
    errno = 0;
    // Broadcast can be set through the table but not read back through it.
    EXPECT_LT(host().getsockopt(s, kSOL_SOCKET, kSO_BROADCAST, &value, &size), 0);
    EXPECT_EQ(errno, ENOPROTOOPT);
    // One byte cannot hold the 16-bit error value, so the call is refused instead of writing part
    // of it.
    size = 1;
    errno = 0;
    EXPECT_LT(host().getsockopt(s, kSOL_SOCKET, kSO_ERROR, &value, &size), 0);
    EXPECT_EQ(errno, EINVAL);
    host().soclose(s);
}

TEST_F(Loopback, BroadcastOptionIsSwitchedOn) {
    int16_t s = host().socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(s, 0);
    int16_t on = 1;
    EXPECT_EQ(host().setsockopt(s, kSOL_SOCKET, kSO_BROADCAST, &on, 2), 0);
    // Read back with the host's own call and a full int, because the table's getsockopt refuses
    // this option.
    int value = 0;
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_BROADCAST, &value, &size), 0);
    EXPECT_EQ(value, 1);
    EXPECT_LT(host().setsockopt(s, kSOL_SOCKET, 0x0004, &on, 2), 0); // only broadcast is known
    host().soclose(s);
}

// ---- Local addresses of datagrams -------------------------------------------------

// A namespace of the test's own whose loopback interface carries a second address beside
// 127.0.0.1 (set aside for tests).
class SecondLocalAddress : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::own_network_namespace())
            GTEST_SKIP() << "needs a network namespace of the test's own";
        // Changes the interface configuration, which is why the fixture insists on a namespace of
        // its own first.
        ASSERT_TRUE(test::run_quietly("ip addr add 198.18.0.50/32 dev lo"));
    }
    void TearDown() override {
        for (int16_t s : sockets_)
            host().soclose(s);
    }

    // A datagram socket bound to any address and a free port, which at is set to (on
    // the address given).
    int16_t bound_socket(sockaddr_in *at, const char *address = "127.0.0.1") {
        int16_t s = host().socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        // Recorded before any check, so TearDown closes the socket however the test ends. A failed
        // socket call would record a negative number, which soclose accepts.
        sockets_.push_back(s);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        int16_t length = 16;
        EXPECT_EQ(host().bind(s, &any, 16), 0);
        EXPECT_EQ(host().getsockname(s, at, &length), 0);
        at->sin_addr.s_addr = test::ipv4(address).sin_addr.s_addr;
        return s;
    }

    // A source of 0 leaves the choice to the host. ASSERT_EQ leaves only this function, so the
    // calling test carries on after a failure here.
    static void send_one(int16_t s, const sockaddr_in &to, uint32_t source = 0) {
        ASSERT_EQ(host().sendto_from(s, "x", 1, 0, &to, 16, source), 1);
    }

    // The starting values show up a call that wrote nothing: -1 is no valid count, and local
    // starts at 1 because 0 already means that the address is not known.
    struct received {
        int16_t count = -1;
        sockaddr_in from{};
        uint32_t local = 1;
    };
    static received receive_one(int16_t s) {
        received r;
        int16_t sockets[] = {s};
        // Waits first, so a lost datagram ends in the starting values after the time limit rather
        // than in a recvfrom_local that blocks for good.
        if (host().select(sockets, 1, 0, 0, 5000) != 1)
            return r;
        char byte;
        int16_t from_length = 16;
        r.count = host().recvfrom_local(s, &byte, 1, 0, &r.from, &from_length, &r.local);
        return r;
    }

    std::vector<int16_t> sockets_;
};

// With the option on, each datagram comes with the local address it reached; without it
// the address is not known (0).
TEST_F(SecondLocalAddress, ReceiveReportsTheAddressEachDatagramReachedOnceAskedTo) {
    sockaddr_in server{}, sender{};
    int16_t s = bound_socket(&server);
    int16_t c = bound_socket(&sender);
    sockaddr_in second = server;
    second.sin_addr.s_addr = test::ipv4("198.18.0.50").sin_addr.s_addr;

    send_one(c, server);
    // Taken off the queue before the option is switched on, so that this datagram cannot be
    // mistaken for one of the later two.
    received unasked = receive_one(s);
    EXPECT_EQ(unasked.count, 1);
    EXPECT_EQ(unasked.local, 0u);

    int16_t on = 1;
    ASSERT_EQ(host().setsockopt(s, kIPPROTO_IP, kIP_PKTINFO, &on, 2), 0);
    int value = 0;
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(s, IPPROTO_IP, IP_PKTINFO, &value, &size), 0);
    EXPECT_EQ(value, 1);
    // Same port, two destinations: only the reported local address can tell these datagrams apart,
    // and they are read back in the order sent.
    send_one(c, second);
    send_one(c, server);
    received to_second = receive_one(s);
    received to_loopback = receive_one(s);
    EXPECT_EQ(to_second.count, 1);
    EXPECT_EQ(to_second.local, second.sin_addr.s_addr);
    EXPECT_EQ(to_second.from.sin_port, sender.sin_port);
    EXPECT_EQ(to_loopback.local, server.sin_addr.s_addr);

    char byte;
    uint32_t local = 1;
    errno = 0;
    // The queue is empty by now. The null sender and length show that a caller may ask for the
    // local address alone.
    EXPECT_EQ(host().recvfrom_local(s, &byte, 1, kMSG_DONTWAIT, nullptr, nullptr, &local), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
}

// A datagram sent from a local address leaves from it, whatever the host would have
// chosen; 0 leaves the choice to the host; an address the host does not have is refused.
TEST_F(SecondLocalAddress, SendFromALocalAddressLeavesFromIt) {
    sockaddr_in server{}, sender{};
    int16_t s = bound_socket(&server);
    int16_t c = bound_socket(&sender);
    send_one(c, server, test::ipv4("198.18.0.50").sin_addr.s_addr);
    send_one(c, server, 0);
    received from_second = receive_one(s);
    received from_chosen = receive_one(s);
    EXPECT_EQ(from_second.from.sin_addr.s_addr, test::ipv4("198.18.0.50").sin_addr.s_addr);
    EXPECT_EQ(from_second.from.sin_port, sender.sin_port);
    EXPECT_EQ(from_chosen.from.sin_addr.s_addr, test::ipv4("127.0.0.1").sin_addr.s_addr);
    errno = 0;
    EXPECT_EQ(
        host().sendto_from(c, "x", 1, 0, &server, 16, test::ipv4("198.18.0.99").sin_addr.s_addr),
        -1);
    EXPECT_NE(errno, 0); // refused, with the host's reason
}

// Inside the namespace the only interface is lo: up, 127.0.0.1, no broadcast.
TEST_F(Loopback, InterfaceRequestsDescribeLoopback) {
    int16_t s = host().socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    ifreq_record records[4];
    ifconf_record conf{static_cast<int16_t>(sizeof records), records};
    ASSERT_EQ(host().ioctl(s, kSIOCGIFCONF, &conf, 6), 0);
    // On return the length holds the bytes filled, not the room offered: one record of 32 bytes,
    // although the buffer holds four.
    ASSERT_EQ(conf.length, 32);
    EXPECT_STREQ(records[0].name, "lo");
    EXPECT_EQ(records[0].address.sin_family, AF_INET);
    EXPECT_EQ(records[0].address.sin_addr.s_addr, lswap(0x7F000001u));

    // The request writes its answer into the record it is given, so a copy keeps the original for
    // the next request.
    ifreq_record copy = records[0];
    ASSERT_EQ(host().ioctl(s, kSIOCGIFFLAGS, &copy, 32), 0);
    // Compared as a whole, so no other flag may be reported, not even one saying that this is a
    // loopback interface.
    EXPECT_EQ(copy.flags, kIFF_UP);

    copy = records[0];
    errno = 0;
    EXPECT_LT(host().ioctl(s, kSIOCGIFBRDADDR, &copy, 32), 0);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    host().soclose(s);
}

TEST(PosixInterfaces, ConfigurationFillsOnlyWholeRecordsTheBufferHolds) {
    ifreq_record records[1];
    ifconf_record conf{31, records}; // less than one record
    // One byte short of a 32-byte record gives success with length 0, not an error or a partial
    // record. The -1 shows that the request needs no open socket.
    ASSERT_EQ(host().ioctl(-1, kSIOCGIFCONF, &conf, 6), 0);
    EXPECT_EQ(conf.length, 0);
}

TEST(PosixInterfaces, FlagsOfAnUnknownInterfaceFail) {
    ifreq_record record{};
    std::strcpy(record.name, "no-such-if0");
    errno = 0;
    EXPECT_LT(host().ioctl(-1, kSIOCGIFFLAGS, &record, 32), 0);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_LT(host().ioctl(-1, kSIOCGIFBRDADDR, &record, 32), 0);
}

TEST(PosixInterfaces, UnknownRequestFails) {
    int16_t value = 0;
    errno = 0;
    EXPECT_LT(host().ioctl(-1, 0x1234, &value, 2), 0);
    EXPECT_EQ(errno, EINVAL);
}

// A shared-memory object that the test makes under the name the lookup must derive.
class SharedObject {
  public:
    // O_EXCL makes the creation fail if the name is already taken, so a leftover object is not
    // reused. The object outlives its descriptor and stays until the destructor unlinks the name;
    // ok() tells whether all steps worked.
    SharedObject(const std::string &object, const void *bytes, size_t size) : object_(object) {
        int fd = ::shm_open(object_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ok_ = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
              ::write(fd, bytes, size) == static_cast<ssize_t>(size);
        if (fd >= 0)
            ::close(fd);
    }
    ~SharedObject() { ::shm_unlink(object_.c_str()); }
    bool ok() const { return ok_; }

  private:
    std::string object_;
    bool ok_ = false;
};

std::string unique_tag() {
    // Shared-memory names are visible across the system, so the process id keeps test programs
    // running at the same time apart.
    return "t" + std::to_string(::getpid());
}

TEST(PosixSharedSegment, BackslashesOfTheSegmentNameBecomeDots) {
    std::string tag = unique_tag();
    // The low byte comes first: 0x30 * 256 + 0x39 = 12288 + 57 = 12345. The two bytes after it
    // must not affect the result.
    const unsigned char bytes[] = {0x39, 0x30, 0xAA, 0xBB}; // first word 0x3039 = 12345
    SharedObject object("/.SHAREMEM." + tag + ".00000000", bytes, sizeof bytes);
    ASSERT_TRUE(object.ok());

    uint16_t word = 0;
    // The lookup has to turn \SHAREMEM\tag\00000000 into /.SHAREMEM.tag.00000000: a leading slash,
    // then a dot for each backslash.
    std::string segment = "\\SHAREMEM\\" + tag + "\\00000000";
    EXPECT_EQ(host().shared_segment_word(segment.c_str(), &word), 0);
    EXPECT_EQ(word, 12345);
}

TEST(PosixSharedSegment, MissingOrTooShortSegmentIsNotFound) {
    // The suffix keeps this name apart from the one used in the test above.
    std::string tag = unique_tag() + "s";
    uint16_t word = 7;
    std::string segment = "\\SHAREMEM\\" + tag + "\\00000000";
    EXPECT_NE(host().shared_segment_word(segment.c_str(), &word), 0);

    const unsigned char one = 1;
    SharedObject object("/.SHAREMEM." + tag + ".00000000", &one, 1);
    ASSERT_TRUE(object.ok());
    EXPECT_NE(host().shared_segment_word(segment.c_str(), &word), 0);
    // Neither failure touched the output, so a caller's earlier value survives a failed lookup.
    EXPECT_EQ(word, 7);
}

TEST(PosixSharedSegment, OverlongNameIsNotFound) {
    // 400 characters exceed the 255 that Linux allows in a shared-memory name.
    std::string segment(400, 'x');
    uint16_t word = 0;
    EXPECT_NE(host().shared_segment_word(segment.c_str(), &word), 0);
}

TEST(PosixFileOffset, FollowsWritesAndSeeks) {
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    auto fd = static_cast<int16_t>(::fileno(file));
    EXPECT_EQ(host().file_offset(fd), 0);
    // Writes to the descriptor itself, past the FILE buffer, so the offset moves at once.
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    EXPECT_EQ(host().file_offset(fd), 5);
    ::lseek(fd, 2, SEEK_SET);
    // After seeking back to 2 in a file of 5 bytes the answer is 2: the position, not the length.
    EXPECT_EQ(host().file_offset(fd), 2);
    std::fclose(file);
}

TEST(PosixFileOffset, UnseekableOrClosedFileGivesMinusOne) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A pipe has no position to report. The same number is tried again below, once it is closed.
    EXPECT_EQ(host().file_offset(static_cast<int16_t>(fds[0])), -1);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(host().file_offset(static_cast<int16_t>(fds[0])), -1);
}

TEST(PosixRunTime, SocketPerrorPrintsTextAndErrorAndKeepsErrno) {
    ::testing::internal::CaptureStderr();
    // Set after the capture has started, as starting it may change errno; for the same reason the
    // value is saved below before the captured text is fetched.
    errno = EBADF;
    host().socket_perror("svc: - Select failed");
    int after = errno;
    std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, std::string("svc: - Select failed: ") + std::strerror(EBADF) + "\n");
    EXPECT_EQ(after, EBADF);
}

TEST(PosixRunTime, ZeroByteAllocationIsNotExhaustion) {
    // The C library may answer a request for zero bytes with null, which a caller would take for
    // lack of memory, so the table must give a real block that can be released.
    void *block = host().allocate(0);
    EXPECT_NE(block, nullptr);
    host().release(block);
    host().release(nullptr);
}

TEST(PosixRunTime, ProcessIdIsTheLow16BitsOfTheHostOne) {
    // The result is cut to 16 bits and signed: host process 70000 becomes 4464, and 40000 becomes
    // -25536.
    EXPECT_EQ(host().getpid(), static_cast<int16_t>(::getpid()));
}

TEST(PosixRunTime, TimeOfDayFollowsTheHostClock) {
    timeval ours{}, theirs{};
    ASSERT_EQ(host().gettimeofday(&ours, nullptr), 0);
    ::gettimeofday(&theirs, nullptr);
    // The table's clock is read first, so the host's reading should be the same or slightly later;
    // one second of slack allows for a second boundary between the two calls.
    EXPECT_LE(theirs.tv_sec - ours.tv_sec, 1);
    EXPECT_LT(ours.tv_usec, 1000000);
}

TEST(ByteOrder, SwapsReverseBytes) {
    // Checked while compiling, so a wrong swap stops the build rather than failing a run.
    static_assert(lswap(0x12345678u) == 0x78563412u);
    static_assert(bswap(0x006Fu) == 0x6F00u); // port 111
    static_assert(lswap(lswap(0xCAFEBABEu)) == 0xCAFEBABEu);
}

TEST(ClassfulNetworks, NetworkNumberAndAddressOfEachClass) {
    struct Case {
        uint32_t address; // host order
        uint32_t network;
        uint32_t zero_host; // host order
    };
    const Case cases[] = {
        {0x0A010203u, 10, 0x0A000000u},       // 10.1.2.3, class A
        {0x7F000001u, 127, 0x7F000000u},      // 127.0.0.1, class A
        {0xAC100105u, 0xAC10, 0xAC100000u},   // 172.16.1.5, class B
        {0xC6120005u, 0xC61200, 0xC6120000u}, // 198.18.0.5, class C
        {0xC0A80102u, 0xC0A801, 0xC0A80100u}, // 192.168.1.2, class C
        {0xE0000001u, 0xE00000, 0xE0000000u}, // 224.0.0.1: beyond C, as class C
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        // The address goes in in network order, hence the lswap, while the network number comes
        // back in host order.
        EXPECT_EQ(platform_inet_netof(lswap(c.address)), c.network);
        EXPECT_EQ(lswap(platform_inet_makeaddr(c.network, 0)), c.zero_host);
    }
    EXPECT_EQ(lswap(platform_inet_makeaddr(10, 0x010203)), 0x0A010203u);
    EXPECT_EQ(lswap(platform_inet_makeaddr(0xAC10, 0x0105)), 0xAC100105u);
}

} // namespace
} // namespace corvus
