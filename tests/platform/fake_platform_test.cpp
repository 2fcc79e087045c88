// The platform test double itself: what later tests of clients, servers and the port
// mapper rely on when they script time and sockets.
#include "tests/support/fake_platform.h"
#include "tests/support/no_exceptions_probe.h"
#include "tests/support/server_calls.h"

#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvus::test {
namespace {

// The platform as the library sees it: through the wrappers.
int16_t udp_socket() {
    // The number comes back as int16_t, with -1 for failure and the reason in errno. Tests compare
    // it directly with the numbers the double hands out, such as 3 for the first socket.
    return platform_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

// Waits for reading on a single socket. The array is local, so the caller gets only the count and
// never sees whether its entry was changed to -1; tests that care about the entries call
// platform_select themselves.
int16_t wait_one(int16_t s, int32_t timeout_ms) {
    int16_t sockets[] = {s};
    return platform_select(sockets, 1, 0, 0, timeout_ms);
}

// An empty result stands for a failed recv and for an orderly end of stream alike, since both
// leave no bytes. Tests that must tell -1 from 0 call platform_recv directly.
Bytes receive(int16_t s, uint16_t capacity = 64) {
    std::vector<uint8_t> buffer(capacity);
    int16_t n = platform_recv(s, buffer.data(), capacity, 0);
    if (n < 0)
        return {};
    // The size is cut only once n is known not to be negative: a -1 converted to size_t would ask
    // for an enormous vector.
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// ---- Helpers ------------------------------------------------------------------------

TEST(FakeHelpers, HexSkipsSeparatorsAndRejectsBadText) {
    // Space, colon and newline are all skipped here; the escape \n ends after one letter, so the
    // 0a behind it is a byte of its own. The expected value stands in extra parentheses because
    // the macro would otherwise split its arguments at the commas inside the braces.
    EXPECT_EQ(hex("80 00 00 1c:ff\n0a"), (Bytes{0x80, 0x00, 0x00, 0x1c, 0xff, 0x0a}));
    EXPECT_EQ(hex(""), Bytes{});
    EXPECT_THROW(hex("0g"), std::invalid_argument);
    // Three digits make one whole byte and half of another. An odd count is refused rather than
    // padded, so a typing slip in a test's bytes shows up at once.
    EXPECT_THROW(hex("abc"), std::invalid_argument);
}

TEST(FakeHelpers, Ipv4IsInNetworkOrder) {
    sockaddr_in a = ipv4("10.1.2.3", 111);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_port, bswap(111));
    EXPECT_EQ(a.sin_addr.s_addr, lswap(0x0A010203u));
    // All four parts are required. The C library's inet_aton would accept the three-part form and
    // spread the last number over two bytes.
    EXPECT_THROW(ipv4("10.1.2"), std::invalid_argument);
}

// ---- Installation, clock, heap, output ---------------------------------------------

TEST(FakeInstall, InnerDoubleGivesWayToOuterAndThenToTheHost) {
    {
        // Constructing a double installs it and destroying it puts back whatever was there before,
        // so the scopes must nest. The inner block ends first and hands control back to outer.
        FakePlatform outer;
        {
            FakePlatform inner;
            print_error("inner\n");
            EXPECT_EQ(inner.stderr_text(), "inner\n");
        }
        print_error("outer\n");
        EXPECT_EQ(outer.stderr_text(), "outer\n");
        // 1234 is the process number a fresh double reports until set_pid changes it.
        EXPECT_EQ(platform_getpid(), 1234);
    }
    // Identity is checked, not behaviour: with both doubles gone the current platform is again the
    // very object posix_platform() returns.
    EXPECT_EQ(&platform(), &posix_platform());
}

TEST(FakeClock, TimeOfDayReadsTheVirtualClock) {
    FakePlatform fake;
    fake.set_time(1000, 250000);
    timeval now{};
    ASSERT_EQ(platform_gettimeofday(&now), 0);
    EXPECT_EQ(now.tv_sec, 1000);
    EXPECT_EQ(now.tv_usec, 250000);
    // 1000.250 s plus 1.750 s is exactly 1002.000 s, so the microseconds have to carry into the
    // seconds: 250000 + 750000 leaves 0 and adds one second to the 1001 reached so far.
    fake.advance_ms(1750);
    ASSERT_EQ(platform_gettimeofday(&now), 0);
    EXPECT_EQ(now.tv_sec, 1002);
    EXPECT_EQ(now.tv_usec, 0);
    // Elapsed time counts only the advance, not the jump made by set_time, while now_ms is the
    // absolute clock: 1002 s is 1002000 ms. Tests of timeouts can therefore use elapsed_ms
    // whatever the starting time.
    EXPECT_EQ(fake.elapsed_ms(), 1750);
    EXPECT_EQ(fake.now_ms(), 1002000);
}

TEST(FakeHeap, ChosenAllocationFailsAndLiveBlocksAreCounted) {
    FakePlatform fake;
    // Only the second allocation from here is refused; the first and the third go through. This
    // lets a test aim at one particular allocation inside a library call.
    fake.fail_allocation(2);
    void *first = mem_alloc(10);
    void *second = mem_alloc(20);
    void *third = mem_alloc(30);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // The refused attempt counts as an allocation but never as a live block: three were tried and
    // two are held. The two counters therefore answer different questions.
    EXPECT_EQ(fake.allocation_count(), 3);
    EXPECT_EQ(fake.live_allocations(), 2);
    EXPECT_EQ(fake.last_allocation_size(), 30);
    mem_free(first);
    mem_free(third);
    // Freeing null must leave the count alone. If it were counted as a release, live_allocations
    // would end at -1 instead of 0.
    mem_free(nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);

    // Unlike fail_allocation, this form keeps refusing: both attempts below fail, and allocations
    // succeed again only after allow_allocations.
    fake.fail_allocations_from(1);
    EXPECT_EQ(mem_alloc(1), nullptr);
    EXPECT_EQ(mem_alloc(1), nullptr);
    fake.allow_allocations();
    // A request for zero bytes still yields a distinct block, so callers may treat null as failure
    // whatever the size. The block must be freed like any other.
    void *block = mem_alloc(0);
    EXPECT_NE(block, nullptr);
    mem_free(block);
}

TEST(FakeOutput, ErrorOutputAndPerrorAreCapturedAndErrnoKept) {
    FakePlatform fake;
    print_error("%s: out of memory\n", "xdr_bytes");
    print_output("%d\n", 42);
    // Set after the two prints, so nothing they do can disturb the value perror is to describe.
    // perror must read errno for its message and still leave it unchanged for the caller, who may
    // test it next.
    errno = ECONNREFUSED;
    platform_perror("get_myaddress: socket");
    EXPECT_EQ(errno, ECONNREFUSED);
    // The error text is taken from strerror at run time, so the test does not depend on how the
    // host's C library words it. The two outputs are joined because print_error and perror write
    // to the same captured stream, in call order.
    EXPECT_EQ(fake.stderr_text(), std::string("xdr_bytes: out of memory\nget_myaddress: socket: ") +
                                      std::strerror(ECONNREFUSED) + "\n");
    EXPECT_EQ(fake.stdout_text(), "42\n");
    fake.clear_output();
    EXPECT_EQ(fake.stderr_text(), "");
}

TEST(FakeEnvironment, VariablesAndSegmentsAreTheDoublesOwn) {
    FakePlatform fake;
    // PATH is set in practically any host environment, so a null here shows that the double does
    // not fall through to the real variables.
    EXPECT_EQ(platform_getenv("PATH"), nullptr);
    fake.set_env("UNIX.UID", "501");
    EXPECT_STREQ(platform_getenv("UNIX.UID"), "501");
    fake.unset_env("UNIX.UID");
    EXPECT_EQ(platform_getenv("UNIX.UID"), nullptr);

    uint16_t word = 0;
    // Zero means success for this call and any other value means the segment does not exist. The
    // same query is made before, during and after the segment's life.
    EXPECT_NE(platform_shared_segment_word("\\SHAREMEM\\uid\\00000000", &word), 0);
    fake.set_shared_segment("\\SHAREMEM\\uid\\00000000", 77);
    EXPECT_EQ(platform_shared_segment_word("\\SHAREMEM\\uid\\00000000", &word), 0);
    EXPECT_EQ(word, 77);
    fake.remove_shared_segment("\\SHAREMEM\\uid\\00000000");
    EXPECT_NE(platform_shared_segment_word("\\SHAREMEM\\uid\\00000000", &word), 0);
}

// ---- Process ------------------------------------------------------------------------

TEST(FakeProcess, PidIsSettable) {
    FakePlatform fake;
    EXPECT_EQ(platform_getpid(), 1234);
    // The number is a signed 16-bit value and a negative one is passed through unchanged, so tests
    // can see what the library makes of an unusual process number.
    fake.set_pid(-2);
    EXPECT_EQ(platform_getpid(), -2);
}

TEST(FakeProcess, ExitAndAbortThrowThroughLibraryFramesAndAreRecorded) {
    FakePlatform fake;
    // Receives the block that the library frame allocates before it exits. The exception unwinds
    // past the library's own cleanup, so the test needs this pointer to free the block itself.
    void *held = nullptr;
    // A try block is used rather than EXPECT_THROW because the status carried by the exception is
    // examined too. Reaching the line after the call means that exit returned, which library code
    // does not expect.
    try {
        exit_from_library_frame(1, &held);
        ADD_FAILURE() << "exit returned into the library";
    } catch (const ProcessExit &exit) {
        EXPECT_EQ(exit.status, 1);
    }
    EXPECT_EQ(fake.exits(), std::vector<int16_t>{1});
    EXPECT_EQ(fake.live_allocations(), 1); // what the library held stays allocated
    mem_free(held);
    EXPECT_THROW(abort_from_library_frame(), ProcessAbort);
    EXPECT_EQ(fake.abort_count(), 1);
    // Called directly this time, not from a library frame. Status 0 throws as well, and the record
    // keeps both exits in order.
    EXPECT_THROW(platform_exit(0), ProcessExit);
    EXPECT_EQ(fake.exits(), (std::vector<int16_t>{1, 0}));
}

// ---- Socket numbers and scripted failures -----------------------------------------------

TEST(FakeSockets, NumbersAreTheLowestFreeFromThree) {
    FakePlatform fake;
    // next_socket only looks ahead: asking for it does not use up the number, so the call below
    // still gets 3.
    EXPECT_EQ(fake.next_socket(), 3);
    EXPECT_EQ(udp_socket(), 3);
    EXPECT_EQ(platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), 4);
    // Closing 3 while 4 stays open leaves a gap, and the next socket fills it instead of becoming
    // 5. Library code that keeps a stale number after closing can therefore meet a different
    // socket under it, as on a POSIX host.
    platform_soclose(3);
    EXPECT_EQ(fake.next_socket(), 3);
    EXPECT_EQ(udp_socket(), 3);
    EXPECT_EQ(fake.socket_state(4).type, SOCK_STREAM);
    EXPECT_EQ(fake.socket_state(4).protocol, IPPROTO_TCP);
    EXPECT_TRUE(fake.socket_state(3).open);
    // Asking about a number that was never handed out is allowed and gives a state that is simply
    // not open, so tests can query without checking first.
    EXPECT_FALSE(fake.socket_state(99).open);
}

TEST(FakeSockets, ScriptedFailuresComeInTurnWithTheirErrno) {
    FakePlatform fake;
    // Failures for the same call queue up: the first socket() gets EMFILE, the second ENOBUFS and
    // the third works again. A failed call uses up no number, so the third socket is still 3.
    fake.fail_next(FakePlatform::Call::socket, EMFILE)
        .fail_next(FakePlatform::Call::socket, ENOBUFS);
    errno = 0;
    EXPECT_EQ(udp_socket(), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(udp_socket(), -1);
    EXPECT_EQ(errno, ENOBUFS);
    int16_t s = udp_socket();
    EXPECT_EQ(s, 3);

    sockaddr_in address = ipv4("127.0.0.1", 0);
    int16_t length = 16;
    int16_t on = 1;
    // A stream socket of its own, needed for listen and accept, while the other cases run on the
    // datagram socket s.
    int16_t listener = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Pairs a call with the error scripted for it and a way to make it. Each closure runs twice
    // per case, first against the script and then without it.
    struct Case {
        FakePlatform::Call call;
        int error;
        std::function<int16_t()> run;
    };
    // The closures capture by reference and share address and length. getsockname overwrites
    // address when it succeeds, so it stands after bind and connect, which read it.
    const Case cases[] = {
        {FakePlatform::Call::bind, EADDRINUSE, [&] { return platform_bind(s, &address, 16); }},
        {FakePlatform::Call::connect, ECONNREFUSED,
         [&] { return platform_connect(s, &address, 16); }},
        {FakePlatform::Call::listen, EOPNOTSUPP, [&] { return platform_listen(listener, 1); }},
        {FakePlatform::Call::getsockname, ENOBUFS,
         [&] { return platform_getsockname(s, &address, &length); }},
        {FakePlatform::Call::ioctl, EIO, [&] { return platform_ioctl(s, kFIONBIO, &on, 2); }},
        {FakePlatform::Call::setsockopt, EINVAL,
         [&] { return platform_setsockopt(s, kSOL_SOCKET, kSO_BROADCAST, &on, 2); }},
    };
    for (const Case &c : cases) {
        fake.fail_next(c.call, c.error);
        // Cleared before each case so that an errno left from the case before cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(c.run(), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(c.run(), 0); // the script is used up
    }
    // accept is tested apart from the table because it can only succeed with a connection waiting.
    // The scripted failure does not consume that connection: the second accept still returns it.
    fake.incoming_connection(listener, ipv4("10.0.0.9", 1000));
    fake.fail_next(FakePlatform::Call::accept, ECONNABORTED);
    errno = 0;
    EXPECT_EQ(platform_accept(listener, &address, &length), -1);
    EXPECT_EQ(errno, ECONNABORTED);
    EXPECT_GT(platform_accept(listener, &address, &length), 0);
}

TEST(FakeSockets, CallsOnNumbersThatAreNotOpenFailWithEbadf) {
    FakePlatform fake;
    char byte = 0;
    sockaddr_in address = ipv4("127.0.0.1", 1);
    int16_t on = 1;
    errno = 0;
    // Number 7 was never opened. Every operation must refuse it before looking at its script or
    // its peer; the return values are checked one by one and errno after the first call and the
    // last.
    EXPECT_EQ(platform_send(7, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(platform_recv(7, &byte, 1, 0), -1);
    EXPECT_EQ(platform_sendto(7, &byte, 1, 0, &address, 16), -1);
    EXPECT_EQ(platform_connect(7, &address, 16), -1);
    EXPECT_EQ(platform_ioctl(7, kFIONBIO, &on, 2), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(FakeSockets, EveryCloseIsRecordedNegativeNumbersToo) {
    FakePlatform fake;
    int16_t s = udp_socket();
    platform_soclose(s);
    // Closing -1 changes no socket, but it is recorded, so a test can catch library code that
    // closes a socket it never managed to open.
    platform_soclose(-1);
    EXPECT_EQ(fake.closed_sockets(), (std::vector<int16_t>{3, -1}));
    EXPECT_FALSE(fake.socket_state(s).open);
}

// ---- Addresses ----------------------------------------------------------------------

TEST(FakeSockets, BindToPortZeroTakesAnEphemeralPortThatGetsocknameReports) {
    FakePlatform fake;
    int16_t s = udp_socket();
    sockaddr_in any = ipv4("0.0.0.0", 0);
    EXPECT_EQ(platform_bind(s, &any, 16), 0);
    sockaddr_in bound{};
    // The length goes in as 0 and comes back as 16 with the address filled in: the double treats
    // it as an output only here. A BSD host would read it as the room available.
    int16_t length = 0;
    ASSERT_EQ(platform_getsockname(s, &bound, &length), 0);
    EXPECT_EQ(length, 16);
    // 40000 is the first port the double hands out for a bind to port zero. Tests can rely on it,
    // since no other socket has taken a port in this one.
    EXPECT_EQ(bound.sin_port, bswap(40000));

    int16_t t = udp_socket();
    sockaddr_in fixed = ipv4("0.0.0.0", 2049);
    platform_bind(t, &fixed, 16);
    ASSERT_EQ(platform_getsockname(t, &bound, &length), 0);
    EXPECT_EQ(bound.sin_port, bswap(2049));

    // A socket that was never bound is not an error: the family is still reported, with port 0 to
    // show that no port has been assigned.
    int16_t unbound = udp_socket();
    ASSERT_EQ(platform_getsockname(unbound, &bound, &length), 0);
    EXPECT_EQ(bound.sin_family, AF_INET);
    EXPECT_EQ(bound.sin_port, 0);
}

TEST(FakeSockets, ConnectRemembersThePeerAndBindsALocalPort) {
    FakePlatform fake;
    int16_t s = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in server = ipv4("10.0.0.1", 111);
    EXPECT_EQ(platform_connect(s, &server, 16), 0);
    // The optionals are asserted before they are followed, because dereferencing an empty one is
    // undefined and would hide the real failure.
    ASSERT_TRUE(fake.socket_state(s).peer.has_value());
    EXPECT_EQ(fake.socket_state(s).peer->sin_port, bswap(111));
    ASSERT_TRUE(fake.socket_state(s).bound.has_value());
    // Only the presence of a port is checked, not its number, so the choice of port for a connect
    // stays free to change.
    EXPECT_NE(fake.socket_state(s).bound->sin_port, 0);
}

// ---- select -------------------------------------------------------------------------

TEST(FakeSelect, UnscriptedWaitTimesOutAndMovesTheClockByTheTimeout) {
    FakePlatform fake;
    int16_t s = udp_socket();
    errno = EINTR; // left from some earlier call: a timeout does not touch it
    // The 35 s pass on the virtual clock alone and the test does not sleep. A result of 0 leaves
    // errno as it was, which is why the caller must look at errno only after -1.
    EXPECT_EQ(wait_one(s, 35000), 0);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(fake.elapsed_ms(), 35000);
    // A timeout of zero is a poll: it reports what is ready now and leaves the clock at 35000.
    EXPECT_EQ(wait_one(s, 0), 0);
    EXPECT_EQ(fake.elapsed_ms(), 35000);
    ASSERT_EQ(fake.selects().size(), 2u);
    const SelectCall &first = fake.selects()[0];
    // The log holds the entries as they were passed in. s was not ready, yet it is listed, so a
    // test can see what the library waited for and not merely what came back.
    EXPECT_EQ(first.sockets, std::vector<int16_t>{s});
    EXPECT_EQ(first.read_count, 1);
    EXPECT_EQ(first.write_count, 0);
    EXPECT_EQ(first.except_count, 0);
    EXPECT_EQ(first.timeout_ms, 35000);
    // at_ms is the moment the wait began, not when it ended: 0 for the first wait, although it
    // lasted until 35000, and 35000 for the second.
    EXPECT_EQ(first.at_ms, 0);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(fake.selects()[1].at_ms, 35000);
}

TEST(FakeSelect, WaitWithoutLimitAndNothingToComeFailsInsteadOfHanging) {
    FakePlatform fake;
    int16_t s = udp_socket();
    errno = 0;
    // A real select would block forever here. The double returns its own error number instead, so
    // a mistake in a script ends as a failed test rather than a hung run, and the clock does not
    // move.
    EXPECT_EQ(wait_one(s, -1), -1);
    EXPECT_EQ(errno, FakePlatform::kScriptExhausted);
    EXPECT_EQ(fake.elapsed_ms(), 0);
}

TEST(FakeSelect, ArrivalWithinTheTimeoutEndsTheWaitAtItsTime) {
    FakePlatform fake;
    int16_t s = udp_socket();
    // The 7500 ms count from now, at elapsed time 0. The first 5 s wait stops short of it, and the
    // second, which could last until 10000, ends early at 7500.
    fake.on(s).after_ms(7500).datagram(hex("00 00 00 2a"), ipv4("10.0.0.1", 2049));

    EXPECT_EQ(wait_one(s, 5000), 0); // nothing by 5 s
    EXPECT_EQ(fake.elapsed_ms(), 5000);
    int16_t sockets[] = {s};
    EXPECT_EQ(platform_select(sockets, 1, 0, 0, 5000), 1); // the datagram at 7.5 s
    EXPECT_EQ(sockets[0], s);
    EXPECT_EQ(fake.elapsed_ms(), 7500);

    uint8_t buffer[16];
    sockaddr_in from{};
    // Goes in as the room in from and comes back as the size of the sender's address, 16 bytes for
    // IPv4.
    int16_t length = sizeof from;
    EXPECT_EQ(platform_recvfrom(s, buffer, sizeof buffer, 0, &from, &length), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), hex("00 00 00 2a"));
    EXPECT_EQ(length, 16);
    EXPECT_EQ(from.sin_addr.s_addr, lswap(0x0A000001u));
    EXPECT_EQ(from.sin_port, bswap(2049));
}

TEST(FakeSelect, WaitWithoutLimitEndsAtTheNextArrival) {
    FakePlatform fake;
    int16_t s = udp_socket();
    fake.on(s).after_ms(90000).datagram(hex("01"));
    // With no limit on the wait, the clock jumps straight to the next scripted arrival, 90 s
    // ahead.
    EXPECT_EQ(wait_one(s, -1), 1);
    EXPECT_EQ(fake.elapsed_ms(), 90000);
}

TEST(FakeSelect, OnlyReadySocketsKeepTheirEntries) {
    FakePlatform fake;
    // Three sockets in three conditions: a has nothing to read, b has a datagram now and c has one
    // that comes 10 ms too late for an immediate answer.
    int16_t a = udp_socket(), b = udp_socket(), c = udp_socket();
    fake.on(b).datagram(hex("01"));
    fake.on(c).after_ms(10).datagram(hex("02")); // not yet
    // read: a, b, -1, c; write: a (open: writable); exception: b (never)
    int16_t sockets[] = {a, b, -1, c, a, b};
    // The first 4 entries are for reading, the next for writing and the last for exceptions. The
    // result counts ready entries, here b for reading and a for writing. The same socket may stand
    // in several groups and is judged in each on its own: b stays in the first group and is
    // blanked in the last.
    EXPECT_EQ(platform_select(sockets, 4, 1, 1, 1000), 2);
    EXPECT_EQ(std::vector<int16_t>(sockets, sockets + 6),
              (std::vector<int16_t>{-1, b, -1, -1, a, -1}));
    // Something was ready at once, so the wait takes no time. That is also why c, due at 10 ms, is
    // still not reported.
    EXPECT_EQ(fake.elapsed_ms(), 0);
}

TEST(FakeSelect, ScriptedOutcomesComeFirstAndInTurn) {
    FakePlatform fake;
    int16_t s = udp_socket();
    fake.on(s).datagram(hex("01")); // ready all along
    // Four outcomes are queued, and each select takes one, even though a datagram is ready
    // throughout. Scripted outcomes thus override the true state of the sockets until the queue is
    // empty.
    fake.select_interrupted(2000).select_fails(ENOMEM).select_times_out().select_returns(1, {});

    errno = 0;
    EXPECT_EQ(wait_one(s, 35000), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(fake.elapsed_ms(), 2000); // interrupted after 2 s of waiting
    EXPECT_EQ(wait_one(s, 35000), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(wait_one(s, 35000), 0);
    // 2000 ms from the interrupted wait, nothing for the ENOMEM failure, and the full 35000 ms for
    // the scripted timeout make 37000.
    EXPECT_EQ(fake.elapsed_ms(), 37000);
    int16_t sockets[] = {s};
    // A count of 1 with an empty ready list reproduces a select whose result disagrees with its
    // entries. Callers that trust the count alone would go on to read from -1.
    EXPECT_EQ(platform_select(sockets, 1, 0, 0, 4000), 1); // a count, yet s is not ready
    EXPECT_EQ(sockets[0], -1);
    EXPECT_EQ(wait_one(s, 4000), 1); // the script is used up: the datagram is ready
    EXPECT_EQ(fake.selects().size(), 5u);
    EXPECT_EQ(fake.selects()[0].result, -1);
}

// ---- Receiving ------------------------------------------------------------------------

TEST(FakeReceive, DatagramLongerThanTheBufferIsCutAndTheRestLost) {
    FakePlatform fake;
    int16_t s = udp_socket();
    fake.on(s).datagram(hex("01 02 03 04 05")).datagram(hex("06"));
    uint8_t buffer[3];
    // Three of the five bytes fit and the other two are dropped, as datagram sockets do. The next
    // call must therefore give the second datagram, 06, and not the leftover 04 05. The sender is
    // not wanted, so both pointers may be null.
    EXPECT_EQ(platform_recvfrom(s, buffer, 3, 0, nullptr, nullptr), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), hex("01 02 03"));
    EXPECT_EQ(platform_recvfrom(s, buffer, 3, 0, nullptr, nullptr), 1);
    EXPECT_EQ(buffer[0], 0x06);
}

// As the host, the double reports a datagram's local address only on a socket that asked
// for it, and only for a datagram scripted with one.
TEST(FakeReceive, LocalAddressIsReportedOnceTheSocketAsksForIt) {
    FakePlatform fake;
    int16_t s = udp_socket();
    sockaddr_in caller = ipv4("198.18.0.2", 900);
    fake.on(s)
        .datagram(hex("01"), caller, ipv4("198.18.0.50"))
        .datagram(hex("02"), caller, ipv4("198.18.0.50"))
        .datagram(hex("03"), caller);
    uint8_t byte;
    sockaddr_in from{};
    int16_t from_length = 16;
    // Starts at 1 so that the 0 checked below shows the call wrote it, rather than left it alone.
    uint32_t local = 1;
    EXPECT_EQ(platform_recvfrom_local(s, &byte, 1, 0, &from, &from_length, &local), 1);
    EXPECT_EQ(local, 0u);
    EXPECT_EQ(from.sin_addr.s_addr, caller.sin_addr.s_addr);
    int16_t on = 1;
    // Takes effect for datagrams still waiting in the queue: the second one was scripted before
    // the option was set, and its local address is reported all the same.
    ASSERT_EQ(platform_setsockopt(s, kIPPROTO_IP, kIP_PKTINFO, &on, 2), 0);
    EXPECT_TRUE(fake.socket_state(s).reports_local_address);
    EXPECT_EQ(platform_recvfrom_local(s, &byte, 1, 0, &from, &from_length, &local), 1);
    EXPECT_EQ(byte, 0x02);
    EXPECT_EQ(local, ipv4("198.18.0.50").sin_addr.s_addr);
    EXPECT_EQ(platform_recvfrom_local(s, &byte, 1, 0, &from, &from_length, &local), 1);
    // The option is on by now, but the third datagram was scripted without a local address. 0 is
    // therefore the answer for not known as well as for not asked, and callers must accept it in
    // either case.
    EXPECT_EQ(local, 0u);
}

// ---- IPv6 sockets of the double's own ----

const sockaddr *as_any(const void *address) {
    // Passing through void pointer lets one helper serve sockaddr_in6, sockaddr_storage and
    // references into it without a cast at each call. Nothing checks the type, so the argument
    // must really begin with an address family.
    return static_cast<const sockaddr *>(address);
}

// A datagram scripted from an IPv6 sender to a local address: recvfrom_local_any reports
// both once IPV6_RECVPKTINFO is on (AF_UNSPEC before), and the answer from that address
// is recorded with its destination and source.
TEST(FakeIpv6, DatagramsFromAndToIpv6AddressesAreScriptedAndRecorded) {
    FakePlatform fake;
    int16_t s = platform_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(s, 0);
    EXPECT_EQ(fake.socket_state(s).family, AF_INET6);
    sockaddr_in6 caller = ipv6("2001:db8::2", 900);
    fake.on(s)
        .datagram(hex("01"), caller, ipv6("fd00::50"))
        .datagram(hex("02"), caller, ipv6("fd00::50"));
    uint8_t byte;
    sockaddr_storage from{}, local{};
    // Offers the whole sockaddr_storage and comes back as 28, the size of a sockaddr_in6.
    int16_t from_length = sizeof from;
    ASSERT_EQ(platform_recvfrom_local_any(AF_INET6, s, &byte, 1, 0,
                                          reinterpret_cast<sockaddr *>(&from), &from_length,
                                          &local),
              1);
    EXPECT_EQ(local.ss_family, AF_UNSPEC);
    EXPECT_EQ(from_length, 28);
    // A reference into from, not a copy. The second receive writes the same storage, which is
    // harmless because both datagrams come from one caller, and the reply further down uses it as
    // its destination.
    const auto &sender = reinterpret_cast<const sockaddr_in6 &>(from);
    EXPECT_EQ(ipv6_text(sender.sin6_addr), "2001:db8::2");
    EXPECT_EQ(ntohs(sender.sin6_port), 900);
    int16_t on = 1;
    ASSERT_EQ(platform_setsockopt(s, kIPPROTO_IPV6, kIPV6_RECVPKTINFO, &on, 2), 0);
    EXPECT_TRUE(fake.socket_state(s).reports_local_address6);
    // The option is now on, so local has to be filled with an address where the first call left
    // AF_UNSPEC.
    ASSERT_EQ(platform_recvfrom_local_any(AF_INET6, s, &byte, 1, 0,
                                          reinterpret_cast<sockaddr *>(&from), &from_length,
                                          &local),
              1);
    EXPECT_EQ(byte, 0x02);
    ASSERT_EQ(local.ss_family, AF_INET6);
    EXPECT_EQ(ipv6_text(reinterpret_cast<const sockaddr_in6 &>(local).sin6_addr), "fd00::50");

    // The answer goes to the sender just received, from the address the datagram was sent to. A
    // server with several addresses must reply in this way, or a client that checks the source
    // would ignore the answer.
    EXPECT_EQ(
        platform_sendto_from_any(s, "x", 1, 0, as_any(&sender), sizeof sender, as_any(&local)), 1);
    ASSERT_EQ(fake.sent().size(), 1u);
    const SentData &sent = fake.sent()[0];
    // IPv4 and IPv6 destinations are kept in separate optionals, and a send fills only the one
    // that fits. Tests must look at to6 here; to stays empty.
    EXPECT_FALSE(sent.to.has_value());
    ASSERT_TRUE(sent.to6.has_value());
    EXPECT_EQ(ipv6_text(sent.to6->sin6_addr), "2001:db8::2");
    EXPECT_EQ(ntohs(sent.to6->sin6_port), 900);
    ASSERT_TRUE(sent.source6.has_value());
    EXPECT_EQ(ipv6_text(sent.source6->sin6_addr), "fd00::50");
    // IPv6 only: no IPv4 address on it, and V6ONLY cannot be turned off.
    sockaddr_in v4 = ipv4("10.0.0.1", 7);
    EXPECT_EQ(platform_sendto(s, "x", 1, 0, &v4, sizeof v4), -1);
    int16_t off = 0;
    EXPECT_EQ(platform_setsockopt(s, kIPPROTO_IPV6, kIPV6_V6ONLY, &off, 2), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
    EXPECT_EQ(platform_setsockopt(s, kIPPROTO_IPV6, kIPV6_V6ONLY, &on, 2), 0);
}

// A connection scripted from an IPv6 peer: accept_any gives its address, socket_state the
// listener's and the connection's ends; what the connection sends is recorded.
TEST(FakeIpv6, ConnectionsFromIpv6PeersAreAcceptedWithTheirAddress) {
    FakePlatform fake;
    int16_t listener = platform_socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in6 here = ipv6("::", 2049);
    ASSERT_EQ(platform_bind_any(listener, as_any(&here), sizeof here), 0);
    ASSERT_EQ(platform_listen(listener, 4), 0);
    ASSERT_TRUE(fake.socket_state(listener).bound6.has_value());
    EXPECT_EQ(ntohs(fake.socket_state(listener).bound6->sin6_port), 2049);
    EXPECT_FALSE(fake.socket_state(listener).bound.has_value());
    // The number for the connection is returned before anyone accepts it, so its incoming bytes
    // can be scripted in advance. The 50 is the delay in milliseconds until it arrives.
    int16_t arriving = fake.incoming_connection(listener, ipv6("2001:db8::7", 1023), 50);
    fake.on(arriving).bytes(hex("0a0b"));
    sockaddr_storage peer{};
    int16_t length = sizeof peer;
    // The listener is blocking, so accept itself waits for the arrival and moves the clock from 0
    // to 50. No select is needed first.
    int16_t accepted =
        platform_accept_any(AF_INET6, listener, reinterpret_cast<sockaddr *>(&peer), &length);
    ASSERT_EQ(accepted, arriving);
    EXPECT_EQ(fake.elapsed_ms(), 50);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(ipv6_text(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr), "2001:db8::7");
    ASSERT_TRUE(fake.socket_state(accepted).peer6.has_value());
    EXPECT_EQ(ntohs(fake.socket_state(accepted).peer6->sin6_port), 1023);
    EXPECT_EQ(receive(accepted), hex("0a0b"));
    EXPECT_EQ(platform_send(accepted, "yz", 2, 0), 2);
    // The letters y and z are the bytes 0x79 and 0x7a.
    EXPECT_EQ(fake.stream_sent(accepted), hex("797a"));
    sockaddr_storage name{};
    // Set again because the accept reused the same variable for the peer's length. It must state
    // the room in name before the call.
    length = sizeof name;
    ASSERT_EQ(
        platform_getsockname_any(AF_INET6, accepted, reinterpret_cast<sockaddr *>(&name), &length),
        0);
    EXPECT_EQ(name.ss_family, AF_INET6);
    // The accepted socket reports the listener's port, 2049, as its own local port, as TCP does.
    // The peer's port 1023 belongs only to peer6.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6 &>(name).sin6_port), 2049);
}

// The failures scripted for bind and connect hold for their IPv6 forms too, and the
// connect rule delays an IPv6 connect as an IPv4 one.
TEST(FakeIpv6, ScriptedFailuresAndConnectDelaysApplyToTheIpv6Forms) {
    FakePlatform fake;
    int16_t s = platform_socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in6 server = ipv6("2001:db8::1", 111);
    fake.fail_next(FakePlatform::Call::bind, EADDRINUSE);
    EXPECT_EQ(platform_bind_any(s, as_any(&server), sizeof server), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    fake.fail_next(FakePlatform::Call::connect, ECONNREFUSED);
    EXPECT_EQ(platform_connect_any(s, as_any(&server), sizeof server), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    // The delay is set after the refused connect, so only the successful one spends it: elapsed
    // time is exactly 300.
    fake.on(s).connect_takes(300);
    EXPECT_EQ(platform_connect_any(s, as_any(&server), sizeof server), 0);
    EXPECT_EQ(fake.elapsed_ms(), 300);
    ASSERT_TRUE(fake.socket_state(s).peer6.has_value());
    EXPECT_EQ(ipv6_text(fake.socket_state(s).peer6->sin6_addr), "2001:db8::1");
}

TEST(FakeReceive, StreamChunksAreReadInPiecesButNeverJoined) {
    FakePlatform fake;
    int16_t s = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    fake.on(s).bytes(hex("80 00 00 08 aa bb")).bytes(hex("cc dd"));
    EXPECT_EQ(receive(s, 4), hex("80 00 00 08"));
    // Two bytes are left from the first chunk and a buffer of 64 has room for the second as well,
    // but a read stops at the chunk's end. This lets a test put a break at an exact place in a
    // record and see whether the library reads on.
    EXPECT_EQ(receive(s, 64), hex("aa bb"));
    EXPECT_EQ(receive(s, 64), hex("cc dd"));
}

TEST(FakeReceive, PeerCloseMakesEveryLaterRecvReturnZero) {
    FakePlatform fake;
    int16_t s = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    fake.on(s).bytes(hex("01")).closed();
    EXPECT_EQ(receive(s), hex("01"));
    char byte;
    // Read twice because the end of the stream is a lasting condition, not an event that is used
    // up, unlike the scripted errors.
    EXPECT_EQ(platform_recv(s, &byte, 1, 0), 0);
    EXPECT_EQ(platform_recv(s, &byte, 1, 0), 0);
    EXPECT_EQ(wait_one(s, 1000), 1); // a closed connection reads as ready
}

// The pieces of a stream, its failures and its end keep the order they were scripted in:
// a piece due now waits for one scripted before it that is due later.
TEST(FakeReceive, StreamPiecesFailuresAndTheEndComeInTheOrderScripted) {
    FakePlatform fake;
    int16_t s = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Four items in one queue: two bytes, an interruption, a byte due at 100 ms, and then the last
    // byte and the close from the next line. The last two are due at once but stay behind the
    // delayed byte.
    fake.on(s).bytes(hex("01 02")).interrupted().after_ms(100).bytes(hex("03"));
    fake.on(s).bytes(hex("04")).closed();
    EXPECT_EQ(receive(s), hex("01 02"));
    errno = 0;
    char byte;
    EXPECT_EQ(platform_recv(s, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EINTR);
    // The interruption was due immediately and is delivered without any waiting. Only the next
    // read, for 03, moves the clock to 100.
    EXPECT_EQ(fake.elapsed_ms(), 0);
    EXPECT_EQ(receive(s), hex("03"));
    EXPECT_EQ(fake.elapsed_ms(), 100);
    // 04 has been due since the start, so once 03 is out of the way it is read with no further
    // wait.
    EXPECT_EQ(receive(s), hex("04"));
    EXPECT_EQ(platform_recv(s, &byte, 1, 0), 0);
}

TEST(FakeReceive, ScriptedErrorsAreReturnedOnceEach) {
    FakePlatform fake;
    int16_t s = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Errors take their place in the queue like data: each one fails a single recv and then the
    // next item follows. Even a connection reset does not end the stream here, so code that
    // retries can be followed past it.
    fake.on(s).interrupted().error(ECONNRESET).bytes(hex("07"));
    char byte;
    errno = 0;
    EXPECT_EQ(platform_recv(s, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(platform_recv(s, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(platform_recv(s, &byte, 1, 0), 1);
}

TEST(FakeReceive, NonBlockingSocketWouldBlockUntilTheArrivalIsDue) {
    FakePlatform fake;
    int16_t s = udp_socket();
    int16_t on = 1;
    ASSERT_EQ(platform_ioctl(s, kFIONBIO, &on, 2), 0);
    EXPECT_TRUE(fake.socket_state(s).nonblocking);
    fake.on(s).after_ms(100).datagram(hex("01"));
    char byte;
    errno = 0;
    // A non-blocking read neither waits nor moves the clock, so the datagram due at 100 ms appears
    // only after the test advances time itself.
    EXPECT_EQ(platform_recvfrom(s, &byte, 1, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    fake.advance_ms(100);
    EXPECT_EQ(platform_recvfrom(s, &byte, 1, 0, nullptr, nullptr), 1);
    // The queue is empty now and nothing more is scripted, yet the answer is still EWOULDBLOCK.
    // The script-exhausted error is kept for blocking calls, which would otherwise hang.
    EXPECT_EQ(platform_recvfrom(s, &byte, 1, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
}

TEST(FakeReceive, BlockingRecvWaitsForTheNextArrivalOrFailsWhenNoneIsScripted) {
    FakePlatform fake;
    int16_t s = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    fake.on(s).after_ms(3000).bytes(hex("05"));
    // A blocking read is itself a wait: it jumps to the arrival at 3000 ms and returns the data.
    EXPECT_EQ(receive(s), hex("05"));
    EXPECT_EQ(fake.elapsed_ms(), 3000);
    char byte;
    errno = 0;
    EXPECT_EQ(platform_recv(s, &byte, 1, 0), -1);
    EXPECT_EQ(errno, FakePlatform::kScriptExhausted);
}

TEST(FakeReceive, ChunkWithoutSenderComesFromThePeer) {
    FakePlatform fake;
    int16_t s = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in server = ipv4("10.0.0.2", 700);
    platform_connect(s, &server, 16);
    // No sender is given for the chunk, so recvfrom reports the address remembered from the
    // connect above.
    fake.on(s).bytes(hex("01"));
    char byte;
    sockaddr_in from{};
    int16_t length = 16;
    EXPECT_EQ(platform_recvfrom(s, &byte, 1, 0, &from, &length), 1);
    EXPECT_EQ(from.sin_addr.s_addr, server.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, server.sin_port);
}

TEST(FakeReceive, CloseDropsWhatWasStillToArrive) {
    FakePlatform fake;
    int16_t s = udp_socket();
    fake.on(s).datagram(hex("01"));
    platform_soclose(s);
    // The same number is handed out again, which is what makes the test meaningful: the datagram
    // was scripted under this number but must not reach the new socket.
    EXPECT_EQ(udp_socket(), s);
    int16_t on = 1;
    platform_ioctl(s, kFIONBIO, &on, 2);
    char byte;
    EXPECT_EQ(platform_recv(s, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
}

// ---- Sending --------------------------------------------------------------------------

TEST(FakeSend, EverySendIsRecordedWithItsDestinationAndTime) {
    FakePlatform fake;
    int16_t s = udp_socket();
    sockaddr_in server = ipv4("10.0.0.1", 111);
    EXPECT_EQ(platform_sendto(s, "\x01\x02", 2, 0, &server, 16), 2);
    fake.advance_ms(5000);
    EXPECT_EQ(platform_sendto(s, "\x03", 1, 0, &server, 16), 1);
    ASSERT_EQ(fake.sent_on(s).size(), 2u);
    // Taken as a copy, so the record stays usable whatever the later calls on the double do to its
    // list.
    const SentData first = fake.sent_on(s)[0];
    EXPECT_EQ(first.bytes, hex("01 02"));
    ASSERT_TRUE(first.to.has_value());
    EXPECT_EQ(first.to->sin_port, bswap(111));
    EXPECT_EQ(first.at_ms, 0);
    // Each record carries the time of its own send. The advance between the two shows up as 5000,
    // which is how the retransmission tests check their schedules.
    EXPECT_EQ(fake.sent_on(s)[1].at_ms, 5000);
    EXPECT_TRUE(fake.socket_state(s).bound.has_value()); // sendto binds a local port
}

// sendto_from records the local address asked for; with none it is sendto.
TEST(FakeSend, SendFromALocalAddressRecordsTheAddress) {
    FakePlatform fake;
    int16_t s = udp_socket();
    sockaddr_in caller = ipv4("198.18.0.2", 900);
    uint32_t second = ipv4("198.18.0.50").sin_addr.s_addr;
    EXPECT_EQ(platform_sendto_from(s, "\x01", 1, 0, &caller, 16, second), 1);
    EXPECT_EQ(platform_sendto_from(s, "\x02", 1, 0, &caller, 16, 0), 1);
    ASSERT_EQ(fake.sent_on(s).size(), 2u);
    EXPECT_EQ(fake.sent_on(s)[0].source, second);
    EXPECT_EQ(fake.sent_on(s)[0].to->sin_addr.s_addr, caller.sin_addr.s_addr);
    EXPECT_EQ(fake.sent_on(s)[1].source, 0u);
}

TEST(FakeSend, ShortSendsAndFailuresFollowTheScript) {
    FakePlatform fake;
    int16_t s = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Sends have a script of their own: the first takes only 3 bytes and the second fails with
    // EPIPE. With the script used up, the third takes all it is given.
    fake.on(s).send_accepts(3).send_fails(EPIPE);
    const char *record = "\x80\x00\x00\x04\xde\xad\xbe\xef";
    // The record contains zero bytes, so its length of 8 is passed explicitly. Taking 3 of them
    // stops inside the four-byte header, and the caller must go on from record + 3.
    EXPECT_EQ(platform_send(s, record, 8, 0), 3);
    errno = 0;
    EXPECT_EQ(platform_send(s, record + 3, 5, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(platform_send(s, record + 3, 5, 0), 5);
    // Joins what the successful sends took, 3 bytes and then 5. The failed send adds nothing, so
    // the stream holds the record once and in full.
    EXPECT_EQ(fake.stream_sent(s), hex("80 00 00 04 de ad be ef"));
    EXPECT_FALSE(fake.sent_on(s)[0].to.has_value());
}

TEST(FakeSend, OversizedDatagramIsRefusedLikeTheHost) {
    FakePlatform fake;
    int16_t s = udp_socket();
    // 40000 bytes is more than the 32767 an int16_t can count, and the call reports its result in
    // that range. A refused datagram leaves no record at all.
    std::vector<char> big(40000);
    sockaddr_in server = ipv4("10.0.0.1", 111);
    errno = 0;
    EXPECT_EQ(platform_sendto(s, big.data(), 40000, 0, &server, 16), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_TRUE(fake.sent().empty());
}

TEST(FakeSend, HookAnswersEachDatagramWithItsOwnFirstWord) {
    FakePlatform fake;
    int16_t s = udp_socket();
    // The hook runs for each send and scripts the answer there and then, so the delay of 20 ms
    // counts from the send. It needs a datagram of at least four bytes and a destination: a
    // shorter one would be read past its end, and without a destination there is no sender for the
    // reply.
    fake.on(s).on_send([&fake, s](const SentData &sent) {
        Bytes reply(sent.bytes.begin(), sent.bytes.begin() + 4);
        fake.on(s).after_ms(20).datagram(reply, *sent.to);
    });
    sockaddr_in server = ipv4("10.0.0.1", 111);
    platform_sendto(s, "\x12\x34\x56\x78\x00", 5, 0, &server, 16);
    EXPECT_EQ(wait_one(s, 5000), 1);
    EXPECT_EQ(fake.elapsed_ms(), 20);
    EXPECT_EQ(receive(s), hex("12 34 56 78"));
}

TEST(FakeSend, PeerThatStopsReadingLeavesNoRoomUntilItReadsAgain) {
    FakePlatform fake;
    int16_t s = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int16_t on = 1;
    platform_ioctl(s, kFIONBIO, &on, 2);
    fake.on(s).peer_stops_reading(3000);
    errno = 0;
    EXPECT_EQ(platform_send(s, "ab", 2, 0), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    int16_t sockets[] = {s};
    // Nothing to read and one socket to write. It stays unready for the whole second, and the
    // array can be used again below because a wait that times out leaves the entries in place.
    EXPECT_EQ(platform_select(sockets, 0, 1, 0, 1000), 0);
    EXPECT_EQ(fake.elapsed_ms(), 1000);
    EXPECT_EQ(platform_select(sockets, 0, 1, 0, 5000), 1); // ready when it reads again
    // The pause was set at time 0, so it ends at 3000. One second had passed already and the
    // second wait lasts only 2000 of its 5000 ms.
    EXPECT_EQ(fake.elapsed_ms(), 3000);
    EXPECT_EQ(platform_send(s, "ab", 2, 0), 2);

    // Without a duration the peer never reads again, so the 35 s wait runs out in full: 3000 +
    // 35000 = 38000.
    fake.on(s).peer_stops_reading();
    EXPECT_EQ(platform_select(sockets, 0, 1, 0, 35000), 0);
    EXPECT_EQ(fake.elapsed_ms(), 38000);
    on = 0;
    platform_ioctl(s, kFIONBIO, &on, 2);
    // The socket is blocking again, but the flag makes this single send non-blocking, so it
    // answers EWOULDBLOCK at once. The same send without the flag, below, would have to wait for
    // something that is not scripted.
    EXPECT_EQ(platform_send(s, "ab", 2, kMSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(platform_send(s, "ab", 2, 0), -1); // a blocking send would never end
    EXPECT_EQ(errno, FakePlatform::kScriptExhausted);
    // Of the five sends only one was accepted, so the stream holds one pair of letters.
    EXPECT_EQ(fake.stream_sent(s), hex("61 62"));
}

// ---- Listening and accepting ------------------------------------------------------------

TEST(FakeAccept, ScriptedConnectionIsAcceptedWithItsPeerAndScript) {
    FakePlatform fake;
    int16_t listener = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in any = ipv4("0.0.0.0", 0);
    platform_bind(listener, &any, 16);
    EXPECT_EQ(platform_listen(listener, 2), 0);
    EXPECT_EQ(fake.socket_state(listener).backlog, 2);

    // The listener is 3, so the connection takes 4 at the moment it is scripted, 500 ms before it
    // arrives.
    int16_t connection = fake.incoming_connection(listener, ipv4("10.0.0.9", 1023), 500);
    EXPECT_EQ(connection, 4);
    EXPECT_EQ(fake.next_socket(), 5); // the number is held for the connection
    fake.on(connection).bytes(hex("80 00 00 00"));

    // A listener becomes readable when a connection is waiting, so a server's usual select works
    // on it. The wait has no limit and ends at the arrival.
    EXPECT_EQ(wait_one(listener, -1), 1);
    EXPECT_EQ(fake.elapsed_ms(), 500);
    sockaddr_in peer{};
    int16_t length = sizeof peer;
    EXPECT_EQ(platform_accept(listener, &peer, &length), connection);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(peer.sin_port, bswap(1023));
    EXPECT_TRUE(fake.socket_state(connection).open);
    EXPECT_EQ(receive(connection), hex("80 00 00 00"));
}

TEST(FakeAccept, ConnectionCanCarryAChosenNumber) {
    FakePlatform fake;
    int16_t listener = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    platform_listen(listener, 2);
    // The number is chosen by the test instead of being the lowest free one. This lets a test see
    // how the library copes with a high socket number without opening thousands of sockets.
    EXPECT_EQ(fake.incoming_connection_numbered(listener, ipv4("10.0.0.9", 1), 2048), 2048);
    EXPECT_EQ(platform_accept(listener, nullptr, nullptr), 2048);
    EXPECT_TRUE(fake.socket_state(2048).open);
}

TEST(FakeAccept, NothingPendingWouldBlockOrFailsWhenNothingIsScripted) {
    FakePlatform fake;
    int16_t listener = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    platform_listen(listener, 1);
    // The listener is blocking and no connection is scripted, so accept reports the exhausted
    // script. Once it is made non-blocking, the same situation is the ordinary EWOULDBLOCK.
    errno = 0;
    EXPECT_EQ(platform_accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, FakePlatform::kScriptExhausted);
    int16_t on = 1;
    platform_ioctl(listener, kFIONBIO, &on, 2);
    EXPECT_EQ(platform_accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // The receive script of a listener feeds accept, so an error queued there fails the next
    // accept in the same way as it would fail a recv.
    fake.on(listener).error(EMFILE);
    EXPECT_EQ(platform_accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EMFILE);
}

// ---- Interfaces, options, hosts -------------------------------------------------------

class FakeInterfaces : public ::testing::Test {
  protected:
    // Each test relies on this order, since the interfaces are listed as they were added: index 0
    // is lo, 1 is eth0 and 2 is eth1. They differ in the flags that matter: lo is up but has no
    // broadcast address, and eth1 can broadcast but is down.
    void SetUp() override {
        fake.add_interface("lo", "127.0.0.1", kIFF_UP);
        fake.add_interface("eth0", "10.1.2.3", kIFF_UP | kIFF_BROADCAST, "10.255.255.255");
        fake.add_interface("eth1", "198.18.0.5", kIFF_BROADCAST); // down
        s = platform_socket(AF_INET, SOCK_DGRAM, 0);
    }
    FakePlatform fake;
    int16_t s = -1;
};

TEST_F(FakeInterfaces, ConfigurationListsInterfacesInOrder) {
    ifreq_record records[8];
    // The length goes in as the buffer's size in bytes, 8 records of 32, and comes back as the
    // bytes filled, 96 for three interfaces.
    ifconf_record conf{static_cast<int16_t>(sizeof records), records};
    ASSERT_EQ(platform_ioctl(s, kSIOCGIFCONF, &conf, 6), 0);
    ASSERT_EQ(conf.length, 3 * 32);
    EXPECT_STREQ(records[0].name, "lo");
    EXPECT_STREQ(records[1].name, "eth0");
    EXPECT_EQ(records[1].address.sin_family, AF_INET);
    EXPECT_EQ(records[1].address.sin_addr.s_addr, lswap(0x0A010203u));
    EXPECT_STREQ(records[2].name, "eth1");
}

TEST_F(FakeInterfaces, ConfigurationFillsOnlyWholeRecordsThatFit) {
    ifreq_record records[2];
    // 63 is one byte short of two records. A filler that rounded up would write past the stated
    // end, so only one record is written and the length says 32. Callers divide the length by the
    // record size and would misread a partial record.
    ifconf_record conf{63, records};
    ASSERT_EQ(platform_ioctl(s, kSIOCGIFCONF, &conf, 6), 0);
    EXPECT_EQ(conf.length, 32);
}

// The answer the simulation gives too: a buffer of negative length, or a length with no
// records behind it, is refused rather than written through.
TEST_F(FakeInterfaces, ConfigurationRefusesABufferThatIsNotThere) {
    ifreq_record records[1];
    // conf is a copy for each round, since the call may write to it. One buffer has a negative
    // length and the other claims 64 bytes behind a null pointer.
    for (ifconf_record conf : {ifconf_record{-32, records}, ifconf_record{64, nullptr}}) {
        errno = 0;
        EXPECT_EQ(platform_ioctl(s, kSIOCGIFCONF, &conf, 6), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // A null pointer is acceptable when the length is zero, as there is nothing to write. The call
    // succeeds and reports no bytes.
    ifconf_record empty{0, nullptr};
    ASSERT_EQ(platform_ioctl(s, kSIOCGIFCONF, &empty, 6), 0);
    EXPECT_EQ(empty.length, 0);
}

TEST_F(FakeInterfaces, FlagsAndBroadcastAddressesByName) {
    ifreq_record record{};
    std::strcpy(record.name, "eth0");
    ASSERT_EQ(platform_ioctl(s, kSIOCGIFFLAGS, &record, 32), 0);
    EXPECT_EQ(record.flags, kIFF_UP | kIFF_BROADCAST);
    // The name survives the first request, so the same record can serve for the flags and then for
    // the broadcast address.
    ASSERT_EQ(platform_ioctl(s, kSIOCGIFBRDADDR, &record, 32), 0);
    EXPECT_EQ(record.address.sin_addr.s_addr, lswap(0x0AFFFFFFu));

    std::strcpy(record.name, "lo");
    errno = 0;
    // lo exists but was added without a broadcast address, which gives EADDRNOTAVAIL. An unknown
    // name gives ENXIO instead, so the two cases can be told apart.
    EXPECT_EQ(platform_ioctl(s, kSIOCGIFBRDADDR, &record, 32), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    std::strcpy(record.name, "ppp0");
    EXPECT_EQ(platform_ioctl(s, kSIOCGIFFLAGS, &record, 32), -1);
    EXPECT_EQ(errno, ENXIO);
}

TEST_F(FakeInterfaces, EntriesCanBeChangedThroughTheReference) {
    // The reference leads to the double's own entry, so changes made after the adding show in
    // later answers. It is the fourth interface and appears as records[3].
    FakeInterface &odd = fake.add_interface("sl0", "10.9.9.9", kIFF_UP);
    // This error belongs to the flags request alone: listing the interfaces still succeeds, and
    // the failure comes when the library asks about this one.
    odd.flags_errno = EIO;
    odd.address.sin_family = 10; // not AF_INET
    ifreq_record records[8];
    ifconf_record conf{static_cast<int16_t>(sizeof records), records};
    ASSERT_EQ(platform_ioctl(s, kSIOCGIFCONF, &conf, 6), 0);
    EXPECT_EQ(records[3].address.sin_family, 10);
    ifreq_record copy = records[3];
    errno = 0;
    EXPECT_EQ(platform_ioctl(s, kSIOCGIFFLAGS, &copy, 32), -1);
    EXPECT_EQ(errno, EIO);
}

TEST(FakeOptions, BroadcastAndLocalAddressOptionsAreRememberedOthersRefused) {
    FakePlatform fake;
    int16_t s = udp_socket();
    int16_t on = 1;
    EXPECT_EQ(platform_setsockopt(s, kSOL_SOCKET, kSO_BROADCAST, &on, 2), 0);
    EXPECT_TRUE(fake.socket_state(s).broadcast);
    EXPECT_EQ(platform_setsockopt(s, kIPPROTO_IP, kIP_PKTINFO, &on, 2), 0);
    EXPECT_TRUE(fake.socket_state(s).reports_local_address);
    errno = 0;
    // An unknown socket option fails with ENOPROTOOPT and an unknown ioctl request with EINVAL.
    // Refusing them keeps a new option in the library from passing unnoticed in tests.
    EXPECT_EQ(platform_setsockopt(s, kSOL_SOCKET, 0x0004, &on, 2), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
    EXPECT_EQ(platform_ioctl(s, 0x1234, &on, 2), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(FakeHosts, LookupAnswersFromTheTableAndIsRecorded) {
    FakePlatform fake;
    fake.add_host("server", {"10.0.0.7", "10.0.0.8"});
    const hostent *host = platform_gethostbyname("server");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->h_length, 4);
    EXPECT_EQ(host->h_addrtype, AF_INET);
    in_addr first;
    // The list holds the address as raw bytes behind a char pointer. Copying them avoids assuming
    // that they are aligned for an in_addr.
    std::memcpy(&first, host->h_addr_list[0], 4);
    EXPECT_EQ(first.s_addr, lswap(0x0A000007u));
    EXPECT_NE(host->h_addr_list[1], nullptr);
    // The list ends with a null pointer, which is how callers know where to stop. There are two
    // addresses, so it stands at index 2.
    EXPECT_EQ(host->h_addr_list[2], nullptr);
    // A name that is not in the table gives null, and the lookup is recorded nevertheless.
    EXPECT_EQ(platform_gethostbyname("nowhere"), nullptr);
    EXPECT_EQ(fake.host_lookups(), (std::vector<std::string>{"server", "nowhere"}));
}

// ---- Whole schedules, as the clients and the broadcast will run them --------------------

// A UDP call with a 5 s retransmit wait and a 60 s total, no reply at all: the client
// itself runs on the virtual clock.
TEST(FakeSchedules, RetransmissionEveryFiveSecondsForSixty) {
    FakePlatform fake;
    sockaddr_in server = ipv4("10.0.0.1", 2049);
    // With ANY_SOCKET the client opens a socket itself and writes the number back into s, which is
    // then used to find its sends.
    int16_t s = ANY_SOCKET;
    rpc_client *client = clntudp_create(&server, 0x20000099, 1, {5, 0}, &s);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->ops->call(client, 0, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void),
                                nullptr, {60, 0}),
              RPC_TIMED_OUT);
    client->ops->destroy(client);
    // 60 s divided into waits of 5 s gives 12 sends, at 0, 5000 and so on up to 55000. None goes
    // out at 60000, because the total has run out by then. The records outlive the socket, which
    // destroy has closed.
    ASSERT_EQ(fake.sent_on(s).size(), 12u);
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(fake.sent_on(s)[i].at_ms, static_cast<int64_t>(5000 * i));
    EXPECT_EQ(fake.selects().size(), 12u);
    EXPECT_EQ(fake.elapsed_ms(), 60000);
}

// Answers 0, meaning that the broadcast should go on collecting replies. No reply is scripted, so
// the broadcast runs through all its passes.
rpc_bool wants_more(void *, sockaddr_in *) {
    return 0;
}

// A broadcast without answers: six passes of 4, 6, ..., 14 s, the message sent to every
// broadcast address at the start of each, 54 s in all; the broadcast itself runs on the
// virtual clock.
TEST(FakeSchedules, BroadcastPassesLastFiftyFourSeconds) {
    FakePlatform fake;
    fake.add_interface("eth0", "10.1.2.3", kIFF_UP | kIFF_BROADCAST, "10.255.255.255");
    fake.add_interface("eth1", "198.18.0.5", kIFF_UP | kIFF_BROADCAST, "198.18.0.255");
    EXPECT_EQ(clnt_broadcast(0x20000099, 1, 0, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_void),
                             nullptr, wants_more),
              RPC_TIMED_OUT);
    // Each start is the sum of the waits before it: 4, then 4 + 6 = 10, then 18, 28 and 40. The
    // last wait of 14 s brings the total to 54.
    const int64_t pass_starts[] = {0, 4000, 10000, 18000, 28000, 40000};
    ASSERT_EQ(fake.sent().size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        // Two interfaces make two sends in each pass, so i / 2 is the pass and i % 2 picks the
        // interface: sends 6 and 7 both belong to the fourth pass, at 18000.
        EXPECT_EQ(fake.sent()[i].at_ms, pass_starts[i / 2]);
        EXPECT_EQ(fake.sent()[i].to->sin_addr.s_addr,
                  ipv4(i % 2 ? "198.18.0.255" : "10.255.255.255").sin_addr.s_addr);
    }
    ASSERT_EQ(fake.selects().size(), 6u);
    EXPECT_EQ(fake.selects().back().timeout_ms, 14000);
    EXPECT_EQ(fake.elapsed_ms(), 54000);
}

// ---- Descriptors ------------------------------------------------------------------------

// The count is the scripted sockets open, the world's sockets and the others the test
// names; a select naming more sockets than the limit is refused as the host's poll
// refuses it, entries of -1 not counted.
TEST(FakeDescriptors, CountAndLimitFollowTheSocketsAndTheTest) {
    FakePlatform fake;
    EXPECT_EQ(platform_descriptors_in_use(), 0);
    int16_t s = udp_socket();
    int16_t t = udp_socket();
    fake.set_other_descriptors(5);
    // Two scripted sockets and the 5 declared by the test make 7.
    EXPECT_EQ(platform_descriptors_in_use(), 7);
    corvus_sim *sim = fake.simulation();
    // Entering a host changes where new sockets come from: the next one belongs to the simulated
    // world, and the count includes it all the same.
    corvus_sim_enter(sim, corvus_sim_add_host(sim, "alpha"));
    int16_t simulated = platform_socket(2, 2, 17);
    EXPECT_EQ(platform_descriptors_in_use(), 8);
    platform_soclose(simulated);
    fake.enter_scripted();
    platform_soclose(t);
    // The simulated socket and t are closed, which leaves s and the 5 others.
    EXPECT_EQ(platform_descriptors_in_use(), 6);
    // A value of -1 makes the whole answer -1, not one less than the sockets open. Tests use it to
    // show the library a platform that cannot tell the count.
    fake.set_other_descriptors(-1);
    EXPECT_EQ(platform_descriptors_in_use(), -1);

    fake.set_descriptor_limit(1);
    int16_t one[] = {s, -1, -1};
    EXPECT_EQ(platform_select(one, 3, 0, 0, 0), 0);
    // The same socket named twice counts as two entries, which is over the limit of 1. Above,
    // three entries passed because two of them were -1.
    int16_t two[] = {s, s};
    errno = 0;
    EXPECT_EQ(platform_select(two, 2, 0, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    platform_soclose(s);
}

// ---- Host sockets and the trace ------------------------------------------------------

TEST(FakeHostSockets, HostSocketsCanBeUsedWithTheVirtualClock) {
    FakePlatform fake;
    fake.use_host_sockets();
    int fds[2];
    // These are real descriptors from the host, made outside the double. Only the clock stays
    // virtual, so data passes through the kernel while time stands still.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(platform_send(static_cast<int16_t>(fds[0]), "x", 1, 0), 1);
    EXPECT_EQ(receive(static_cast<int16_t>(fds[1])), hex("78"));
    // Sends on host sockets are not recorded, so tests in this mode must check what arrives at the
    // other end.
    EXPECT_TRUE(fake.sent().empty());
    platform_soclose(static_cast<int16_t>(fds[0]));
    platform_soclose(static_cast<int16_t>(fds[1]));
    timeval now{};
    platform_gettimeofday(&now);
    // One thousand million seconds is the time a fresh double starts from. Finding it here shows
    // that the host's clock was not read.
    EXPECT_EQ(now.tv_sec, 1'000'000'000);
}

TEST(FakeTrace, CallsAreListedInOrder) {
    FakePlatform fake;
    int16_t s = udp_socket();
    wait_one(s, 1000);
    platform_soclose(s);
    // Each line is stamped when its call ends: the select shows 1000 ms, although it began at 0.
    // The log kept by selects() gives the start instead.
    EXPECT_EQ(fake.trace(), "[0 ms] socket(2, 2, 17) = 3\n"
                            "[1000 ms] select([3], 1, 0, 0, 1000) = 0\n"
                            "[1000 ms] soclose(3)\n");
}

// ---- The simulated world the double runs in ---------------------------------------

// Two simulated hosts in the double's world, neither entered.
class FakeWorld : public ::testing::Test {
  protected:
    // The members are initialised in this order and each needs the ones before it: the world comes
    // from the double, and the hosts are added to the world.
    FakePlatform fake;
    corvus_sim *sim = fake.simulation();
    corvus_sim_host a = corvus_sim_add_host(sim, "alpha");
    corvus_sim_host b = corvus_sim_add_host(sim, "beta");
};

// A simulated server and its client on two hosts of the double's world: the call runs
// on the double's clock, its waits are the double's selects and its heap the double's.
TEST_F(FakeWorld, SimulatedServerAndClientRunOnTheDoublesClockAndHeap) {
    // Counted before the server and client exist, so that the check at the end compares with this
    // figure and does not assume that it is zero.
    long blocks_before = fake.live_allocations();
    corvus_sim_enter(sim, a);
    svc_transport *t = svcudp_create(ANY_SOCKET);
    ASSERT_NE(t, nullptr);
    // Protocol 0 registers the service in this process only, without telling a port mapper, so no
    // port mapper is needed in the world.
    ASSERT_TRUE(svc_register(t, kEchoProgram, kEchoVersion, echo_service, 0));
    // The client must be created with the other host entered, as a new socket belongs to the host
    // entered at that moment.
    corvus_sim_enter(sim, b);
    sockaddr_in server;
    corvus_sim_address(sim, a, t->port, &server);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clntudp_create(&server, kEchoProgram, kEchoVersion, {5, 0}, &socket);
    ASSERT_NE(client, nullptr);
    EXPECT_GE(socket, 1000) << "a socket of the world, not a scripted one";
    // Losing the first datagram forces one retransmission. The client resends after its 5 s wait,
    // well within the 25 s total, and so the answer comes at 5000.
    corvus_sim_drop_datagram(sim, b, a, 1); // the first call is lost
    // The counter is kept outside this test, so only the difference is meaningful.
    int answered = echo_calls_answered();
    EXPECT_EQ(client->ops->call(client, kNullProcedure, XDR_FILTER(xdr_void), nullptr,
                                XDR_FILTER(xdr_void), nullptr, {25, 0}),
              RPC_SUCCESS);
    EXPECT_EQ(echo_calls_answered(), answered + 1);
    EXPECT_EQ(fake.elapsed_ms(), 5000) << "answered on the retransmission";
    ASSERT_GE(fake.selects().size(), 2u);
    EXPECT_EQ(fake.selects()[0].timeout_ms, 5000);
    EXPECT_EQ(fake.selects().back().at_ms, 5000);
    corvus_sim_link_stats to_server;
    corvus_sim_link(sim, b, a, &to_server);
    EXPECT_EQ(to_server.lost, 1u);
    EXPECT_EQ(to_server.retransmissions, 1u);
    client->ops->destroy(client);
    // Teardown goes from the client to the service to the transport. Only after all three can the
    // count of live blocks return to its first value.
    svc_unregister(kEchoProgram, kEchoVersion);
    t->ops->destroy(t);
    EXPECT_EQ(fake.live_allocations(), blocks_before);
    EXPECT_EQ(fake.stderr_text(), "");
}

// A scripted datagram put into a simulated server's socket is served when it falls due,
// as the double's clock moves; the server's answer goes into the world.
TEST_F(FakeWorld, ScriptedDatagramOnASimulatedSocketIsServedAtItsTime) {
    corvus_sim_enter(sim, a);
    svc_transport *t = svcudp_create(ANY_SOCKET);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(svc_register(t, kEchoProgram, kEchoVersion, echo_service, 0));
    sockaddr_in caller;
    corvus_sim_address(sim, b, 700, &caller); // no socket there: the answer is unreachable
    fake.on(t->socket).after_ms(20).datagram(call_bytes(0x11223344, kNullProcedure), caller);
    // A datagram socket takes no stream pieces. The mistake is reported as an exception at the
    // point of scripting, not as odd behaviour later.
    EXPECT_THROW(fake.on(t->socket).bytes(hex("00")), std::logic_error);
    int answered = echo_calls_answered();
    // Stops one millisecond before the datagram is due, so the next advance shows the exact
    // moment. No server loop is called: moving the clock is enough to have the request served.
    fake.advance_ms(19);
    EXPECT_EQ(echo_calls_answered(), answered);
    fake.advance_ms(1);
    EXPECT_EQ(echo_calls_answered(), answered + 1);
    corvus_sim_link_stats back;
    corvus_sim_link(sim, a, b, &back);
    // The answer is counted on the link from a to b as a reply and also as unreachable, because no
    // socket is open at the caller's port 700.
    EXPECT_EQ(back.replies, 1u);
    EXPECT_EQ(back.unreachable, 1u);
    svc_unregister(kEchoProgram, kEchoVersion);
    t->ops->destroy(t);
}

// One wait over a scripted socket and a socket of the world ends at whichever is first.
TEST_F(FakeWorld, OneSelectWaitsOnScriptedAndSimulatedSocketsAlike) {
    int16_t scripted = udp_socket();
    EXPECT_EQ(scripted, 3) << "hosts added are not entered";
    fake.on(scripted).after_ms(300).datagram(hex("5353"));
    corvus_sim_enter(sim, b);
    int16_t simulated = udp_socket();
    sockaddr_in at;
    corvus_sim_address(sim, b, 9000, &at);
    ASSERT_EQ(platform_bind(simulated, &at, sizeof at), 0);
    corvus_sim_enter(sim, a);
    int16_t sender = udp_socket();
    corvus_sim_faults slow{};
    // The delay applies to what is sent from a to b after this point, so it must be set before the
    // send below. It puts the simulated arrival at 100 ms, ahead of the scripted one at 300.
    slow.delay_ms = 100;
    corvus_sim_set_faults(sim, a, b, &slow);
    ASSERT_EQ(platform_sendto(sender, "x", 1, 0, &at, sizeof at), 1);
    // Goes back to the double's own sockets, as the next number, 4, shows. Sockets made earlier on
    // the simulated hosts remain usable by number.
    fake.enter_scripted();
    EXPECT_EQ(udp_socket(), 4);

    int16_t both[] = {scripted, simulated};
    EXPECT_EQ(platform_select(both, 2, 0, 0, 1000), 1);
    EXPECT_EQ(both[0], -1);
    EXPECT_EQ(both[1], simulated);
    EXPECT_EQ(fake.elapsed_ms(), 100);
    EXPECT_EQ(receive(simulated), hex("78"));
    int16_t again[] = {scripted, simulated};
    // The first wait left the clock at 100, and this one ends at 300: the scripted delay was
    // counted from the start and not from the second wait.
    EXPECT_EQ(platform_select(again, 2, 0, 0, 1000), 1);
    EXPECT_EQ(again[0], scripted);
    EXPECT_EQ(again[1], -1);
    EXPECT_EQ(fake.elapsed_ms(), 300);
    EXPECT_EQ(receive(scripted), hex("5353"));
}

// The double's overrides stand before the world's operations on a simulated host's
// sockets too: a scripted failure of a call, a short send, a failed receive in the
// socket's queue.
TEST_F(FakeWorld, ScriptedFailuresApplyToASimulatedHostsSocketsToo) {
    corvus_sim_enter(sim, b);
    int16_t receiver = udp_socket();
    sockaddr_in at;
    corvus_sim_address(sim, b, 9000, &at);
    fake.fail_next(FakePlatform::Call::bind, EADDRINUSE);
    errno = 0;
    EXPECT_EQ(platform_bind(receiver, &at, sizeof at), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    ASSERT_EQ(platform_bind(receiver, &at, sizeof at), 0);
    // Waits in the receiver's queue until 10 ms, so the datagram sent below at time 0 is read
    // first.
    fake.on(receiver).after_ms(10).error(ECONNREFUSED);
    corvus_sim_enter(sim, a);
    int16_t sender = udp_socket();
    fake.on(sender).send_accepts(2);
    // The script cuts the send to 2 bytes before the world sees it, so what travels is a whole
    // datagram containing xy.
    ASSERT_EQ(platform_sendto(sender, "xyz", 3, 0, &at, sizeof at), 2);
    EXPECT_EQ(receive(receiver), hex("78 79")) << "the short datagram";
    char buffer[8];
    errno = 0;
    EXPECT_EQ(platform_recv(receiver, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(fake.elapsed_ms(), 10);
    EXPECT_TRUE(fake.sent().empty()) << "what is recorded is of the double's own sockets";
}

// The world runs while a blocking call waits for what is scripted: a scripted moment
// there may close the socket. The call ends then, with EBADF.
TEST_F(FakeWorld, ABlockingCallWhoseSocketIsClosedWhileItWaitsFailsThen) {
    // Static so that the lambda below can use it without capturing. A lambda with a capture could
    // not be turned into the plain function pointer that corvus_sim_at takes.
    static int16_t closing;
    auto close_it = [](corvus_sim *, void *) { platform_soclose(closing); };
    closing = udp_socket();
    fake.on(closing).after_ms(100).datagram(hex("01020304"));
    // The close comes at 50 ms, before the datagram at 100. The recv is already waiting then, so
    // it has to notice that its socket is gone and must not go on to deliver the data.
    corvus_sim_at(fake.simulation(), 50, close_it, nullptr);
    char buffer[8];
    EXPECT_EQ(platform_recv(closing, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(fake.elapsed_ms(), 50);

    closing = platform_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    fake.on(closing).peer_stops_reading(100);
    // The 80 is a time on the clock, not a delay from now: the clock stands at 50, and the send
    // ends at 80 rather than 130. The peer's pause is not over by then, so the send is still
    // waiting when the socket closes.
    corvus_sim_at(fake.simulation(), 80, close_it, nullptr);
    EXPECT_EQ(platform_send(closing, "ab", 2, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(fake.elapsed_ms(), 80);
    EXPECT_EQ(fake.sent_on(closing).size(), 0u);
}

} // namespace
} // namespace corvus::test
