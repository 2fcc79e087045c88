// The UDP client on the test double: creation, the xid, the resend schedule on the
// virtual clock, matching and decoding replies, and what every reply leaves on the heap.
#include "lib/clnt/clnt_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/rpc_replies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include <sys/socket.h>

namespace corvus::test {
namespace {

// The program and version come back as the fourth and fifth words of the datagram spelled out in
// CallIsTheHeaderProcedureNullCredentialsAndArguments, so changing either means changing that hex
// string too.
constexpr uint32_t kProgram = 0x20000099;
constexpr uint32_t kVersion = 3;
// Both the destination of the calls and the sender of genuine replies. The PassedOver cases repeat
// this host and port as literals and alter one or both, so they have to move together with this
// value.
const sockaddr_in kServer = ipv4("10.0.0.1", 2049);

timeval span(long seconds, long microseconds = 0) {
    timeval t{};
    t.tv_sec = seconds;
    t.tv_usec = microseconds;
    return t;
}

// The times count from the start of the test and not from the time of day: with the clock set to
// 0x10000000 seconds, the first send is still expected at 0.
std::vector<int64_t> send_times(const std::vector<SentData> &sent) {
    std::vector<int64_t> times;
    for (const SentData &data : sent)
        times.push_back(data.at_ms);
    return times;
}

// The first entry is 0, because a call sends at once and waits afterwards: every_ms(5000, 3) gives
// 0, 5000 and 10000.
std::vector<int64_t> every_ms(int64_t step, int count) {
    std::vector<int64_t> times;
    for (int i = 0; i < count; ++i)
        times.push_back(step * i);
    return times;
}

// A client on the double, sending to 10.0.0.1 port 2049 on a socket of its own.
class UdpClient : public ::testing::Test {
  protected:
    // The pointer is null when creation failed or when the test destroyed the client itself. A
    // test that destroys it must also reset it to null, or it would be destroyed a second time
    // here.
    void TearDown() override {
        if (client)
            client->ops->destroy(client);
    }

    // Overwrites the client pointer without destroying what it held, so a test that wants a second
    // client destroys the first one beforehand. The address of the socket member is handed over,
    // which is how the number of a newly opened socket gets back to the test.
    rpc_client *make(timeval retry_wait = span(5), uint16_t send_size = DEFAULT_MESSAGE_SIZE,
                     uint16_t receive_size = DEFAULT_MESSAGE_SIZE) {
        client = clntudp_bufcreate(&server, kProgram, kVersion, retry_wait, &socket, send_size,
                                   receive_size);
        return client;
    }

    // A call of procedure 7 without arguments whose result is one unsigned long.
    rpc_status call(timeval total) {
        // Each call decodes into the same result member, so a test that makes several calls has to
        // check the value after each of them.
        return client->ops->call(client, 7, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_u_long),
                                 &result, total);
    }

    // Every datagram the client sends is answered after the delay with reply(call bytes).
    void answer_each_call(std::function<Bytes(const Bytes &)> reply, int64_t after_ms = 10) {
        // Below zero no socket has been opened yet, and the script is attached to the number the
        // next one will get. That holds only if no other socket is opened before the client's.
        int16_t s = socket >= 0 ? socket : fake.next_socket();
        // The reply is built when the datagram goes out, because it must repeat an xid that is not
        // known earlier. The socket number is captured by value, so a later change of the member
        // does not redirect the script.
        fake.on(s).on_send([this, s, reply, after_ms](const SentData &sent) {
            fake.on(s).after_ms(after_ms).datagram(reply(sent.bytes), kServer);
        });
    }

    rpc_error last_error() {
        rpc_error error{};
        client->ops->get_error(client, &error);
        return error;
    }

    FakePlatform fake;
    sockaddr_in server = kServer;
    // ANY_SOCKET asks for a new socket, and after a successful creation the member holds its
    // number. Set it back before making another client, or that one would take over the first
    // client's socket.
    int16_t socket = ANY_SOCKET;
    rpc_client *client = nullptr;
    uint32_t result = 0;
};

// ---- Creation -----------------------------------------------------------------------

TEST_F(UdpClient, MakesItsOwnNonBlockingUnboundSocketAndHandsItsNumberBack) {
    // Read before the client is made, since opening a socket moves the next number on.
    int16_t expected = fake.next_socket();
    ASSERT_NE(make(), nullptr);
    EXPECT_EQ(socket, expected);
    const FakeSocket &state = fake.socket_state(socket);
    EXPECT_EQ(state.type, SOCK_DGRAM);
    EXPECT_EQ(state.protocol, IPPROTO_UDP);
    EXPECT_TRUE(state.nonblocking);
    EXPECT_FALSE(state.bound.has_value());
    // Comparing pointers works because authnone_create gives the same shared handle each time. A
    // client must therefore not take it down on destroy, which the destroy test below relies on.
    EXPECT_EQ(client->auth, authnone_create());
    EXPECT_EQ(fake.stderr_text(), "");
}

TEST_F(UdpClient, SocketPassedInIsUsedAsItIs) {
    socket = fake.open_socket(SOCK_DGRAM, IPPROTO_UDP);
    // The number is copied because creation receives the address of the member and could write to
    // it.
    int16_t given = socket;
    ASSERT_NE(make(), nullptr);
    EXPECT_EQ(socket, given);
    EXPECT_FALSE(fake.socket_state(given).nonblocking);
    // The next free number directly follows the given one, which shows that no second socket was
    // opened on the side.
    EXPECT_EQ(fake.next_socket(), given + 1);
}

TEST_F(UdpClient, DestroyReleasesEverythingButLeavesTheSocketOpenAndTheAuthUsable) {
    long before = fake.live_allocations();
    ASSERT_NE(make(), nullptr);
    // One allocation is the handle, the other the block with the record and both buffers. A change
    // in how the client splits its memory changes this count and the allocation numbers in
    // CreationFailure.
    EXPECT_EQ(fake.live_allocations(), before + 2);
    // Saved before the destroy, as the handle it is read from is gone afterwards. The second
    // client below makes a call through this same pointer to show that it still works.
    rpc_auth *auth = client->auth;
    client->ops->destroy(client);
    client = nullptr;
    EXPECT_EQ(fake.live_allocations(), before);
    EXPECT_TRUE(fake.closed_sockets().empty());
    EXPECT_TRUE(fake.socket_state(socket).open);
    socket = ANY_SOCKET;
    ASSERT_NE(make(), nullptr);
    client->auth = auth;
    answer_each_call([](const Bytes &c) { return success_reply(c, unit(1)); });
    EXPECT_EQ(call(span(10)), RPC_SUCCESS);
}

// One allocation holds the record and both buffers, each rounded up to whole units.
TEST_F(UdpClient, BufferSizesAreRoundedUpToWholeUnits) {
    // Twenty bytes are just enough for the five header words: xid, direction, RPC version, program
    // and version. With a receive size of 0, the block is the record plus 20.
    ASSERT_NE(make(span(5), 20, 0), nullptr);
    uint16_t smallest = fake.last_allocation_size();
    client->ops->destroy(client);
    client = nullptr;
    socket = ANY_SOCKET;
    ASSERT_NE(make(span(5), 401, 1), nullptr);
    // 401 rounds up to 404 and 1 to 4, so taking the 20 bytes off the first block and adding 408
    // gives the second. The size of the record cancels out and need not be known here.
    EXPECT_EQ(fake.last_allocation_size(), smallest - 20 + 404 + 4);
}

TEST_F(UdpClient, SendBufferTooSmallForTheHeaderFailsQuietlyAndLeavesTheReasonAlone) {
    rpc_cerr = {};
    // A marker that creation itself would not leave behind on success or on a system error: if it
    // is still there afterwards, this failure path did not write to rpc_cerr.
    rpc_cerr.status = RPC_FAILED;
    long before = fake.live_allocations();
    // Sixteen bytes hold four of the five header words, so encoding the last one fails after the
    // memory has been taken. The heap check below covers the release on this path.
    EXPECT_EQ(make(span(5), 16, 400), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_FAILED);
    EXPECT_EQ(fake.stderr_text(), "");
    EXPECT_EQ(fake.live_allocations(), before);
    EXPECT_EQ(socket, ANY_SOCKET); // the socket comes after the header
    rpc_cerr = {};
    // Seventeen is rounded up to 20 before the header is encoded, and 20 is exactly enough. This
    // pins the limit from the other side.
    EXPECT_NE(make(span(5), 17, 400), nullptr);
}

struct CreationFailure {
    const char *name;
    // Counted from the moment the failure is set up: 1 is the handle, 2 the block with the record
    // and buffers.
    int failing_allocation; // 0: none
    // 40000 and 30000 add up to 70000, above the 65535 that 16 bits can hold. 65535 rounded up to
    // a multiple of four is 65536, which becomes 0 in 16 bits and would pass for a tiny buffer, so
    // the sum has to be checked in a wider type.
    uint16_t send_size, receive_size;
    bool socket_fails;
    // The exact text on stderr. It is empty for a refused socket, which is reported through
    // rpc_cerr alone.
    const char *printed;
};

void PrintTo(const CreationFailure &c, std::ostream *os) {
    *os << c.name;
}

class UdpClientCreationFailure : public UdpClient,
                                 public ::testing::WithParamInterface<CreationFailure> {};

TEST_P(UdpClientCreationFailure, ReportsASystemErrorAndReleasesWhatItTook) {
    const CreationFailure &c = GetParam();
    rpc_cerr = {};
    if (c.failing_allocation)
        fake.fail_allocation(c.failing_allocation);
    if (c.socket_fails)
        fake.fail_next(FakePlatform::Call::socket, EMFILE);
    long before = fake.live_allocations();
    // Given a value beforehand because a refusal by size makes no failing system call that would
    // set errno. The check below asks for a nonzero value and not for a particular one.
    errno = EMFILE;
    EXPECT_EQ(make(span(5), c.send_size, c.receive_size), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
    EXPECT_NE(rpc_cerr.error.errno_value, 0);
    EXPECT_EQ(fake.stderr_text(), c.printed);
    EXPECT_EQ(fake.live_allocations(), before);
    if (c.socket_fails) {
        EXPECT_LT(socket, 0);
    } else {
        // The socket is opened after the memory has been obtained, so a failed allocation must
        // leave the caller's variable exactly as it was.
        EXPECT_EQ(socket, ANY_SOCKET);
    }
    EXPECT_TRUE(fake.sent().empty());
}

// Sizes whose rounded sum with the record cannot be one 16-bit allocation are refused as
// if the heap had said no, before anything of that size is asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdpClientCreationFailure,
    ::testing::Values(CreationFailure{"HandleNotAllocated", 1, 8800, 8800, false,
                                      "clntudp_create: out of memory\n"},
                      CreationFailure{"BuffersNotAllocated", 2, 8800, 8800, false,
                                      "clntudp_create: out of memory\n"},
                      CreationFailure{"SizesOverflowOneAllocation", 0, 40000, 30000, false,
                                      "clntudp_create: out of memory\n"},
                      CreationFailure{"SizesWrapWhenRounded", 0, 65535, 4, false,
                                      "clntudp_create: out of memory\n"},
                      CreationFailure{"SocketRefused", 0, 8800, 8800, true, ""}),
    [](const ::testing::TestParamInfo<CreationFailure> &info) { return info.param.name; });

TEST_F(UdpClient, OversizedBuffersNeverReachTheHeap) {
    // Requests are counted here and not live blocks, since the handle is released again on failure
    // and a live count would not show what had been asked for.
    long requests = fake.allocation_count();
    EXPECT_EQ(make(span(5), 65535, 65535), nullptr);
    EXPECT_EQ(fake.allocation_count(), requests + 1); // the handle only
}

// ---- The datagram and its xid ---------------------------------------------------------

TEST_F(UdpClient, CallIsTheHeaderProcedureNullCredentialsAndArguments) {
    // With a process id of 0 and no microseconds, the starting xid is simply the seconds of the
    // clock, which makes the datagram predictable.
    fake.set_pid(0);
    fake.set_time(0x12345678, 0);
    ASSERT_NE(make(), nullptr);
    uint32_t argument = 0xCAFE;
    answer_each_call([](const Bytes &c) { return success_reply(c, unit(0x2A)); });
    EXPECT_EQ(client->ops->call(client, 7, XDR_FILTER(xdr_u_long), &argument,
                                XDR_FILTER(xdr_u_long), &result, span(10)),
              RPC_SUCCESS);
    EXPECT_EQ(result, 0x2Au);
    ASSERT_EQ(fake.sent().size(), 1u);
    // The xid starts as 12345678 and its first byte is advanced to 13 before encoding. Eleven
    // words of four bytes make 44: five for the header, one for the procedure, four zero words for
    // the empty credential and verifier, and one for the argument.
    EXPECT_EQ(to_hex(fake.sent()[0].bytes.data(), fake.sent()[0].bytes.size()),
              to_hex(hex("13345678 00000000 00000002 20000099 00000003"
                         "00000007 00000000 00000000 00000000 00000000 0000cafe")
                         .data(),
                     44));
    // The port in a socket address is in network byte order, so the expected value is swapped as
    // well.
    EXPECT_EQ(fake.sent()[0].to->sin_port, bswap(2049));
    EXPECT_EQ(fake.sent()[0].to->sin_addr.s_addr, ipv4("10.0.0.1").sin_addr.s_addr);
}

struct XidCase {
    const char *name;
    // The value before the first call, set through the clock. The first datagram already carries
    // it advanced by one.
    uint32_t first_xid;
    // The four bytes in wire order. For FF345678, bytes FF 34 read as 34FF; adding one gives 3500,
    // sent as 00 35, and the next call sends 01 35. For FFFF5678 the pair goes from FFFF to 0000
    // and the byte 56 stays.
    const char *first_call, *second_call;
};

void PrintTo(const XidCase &c, std::ostream *os) {
    *os << c.name;
}

class UdpClientXid : public UdpClient, public ::testing::WithParamInterface<XidCase> {};

// Bytes 0 and 1 count as one little-endian 16-bit number, without a carry into byte 2.
TEST_P(UdpClientXid, AdvancesBytesZeroAndOneBeforeEveryEncoding) {
    fake.set_pid(0);
    fake.set_time(static_cast<int64_t>(GetParam().first_xid), 0);
    ASSERT_NE(make(), nullptr);
    answer_each_call([](const Bytes &c) { return success_reply(c, unit(1)); });
    ASSERT_EQ(call(span(10)), RPC_SUCCESS);
    ASSERT_EQ(call(span(10)), RPC_SUCCESS);
    ASSERT_EQ(fake.sent().size(), 2u);
    EXPECT_EQ(to_hex(xid_bytes_of(fake.sent()[0].bytes).data(), 4), GetParam().first_call);
    EXPECT_EQ(to_hex(xid_bytes_of(fake.sent()[1].bytes).data(), 4), GetParam().second_call);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpClientXid,
    ::testing::Values(XidCase{"Plain", 0x12345678, "13 34 56 78", "14 34 56 78"},
                      XidCase{"ByteZeroWraps", 0xFF345678, "00 35 56 78", "01 35 56 78"},
                      XidCase{"NoCarryIntoByteTwo", 0xFFFF5678, "00 00 56 78", "01 00 56 78"}),
    [](const ::testing::TestParamInfo<XidCase> &info) { return info.param.name; });

TEST_F(UdpClient, FirstXidMixesTheProcessIdWithTheTimeOfDay) {
    fake.set_pid(-2); // widened with its sign: FFFFFFFE
    fake.set_time(0x00010000, 0x00000300);
    ASSERT_NE(make(), nullptr);
    // A total of zero still sends one datagram before giving up, which is enough to see the xid.
    EXPECT_EQ(call(span(0)), RPC_TIMED_OUT);
    // FFFFFFFE ^ 00010000 ^ 00000300 = FFFEFCFE; advanced once, byte 0 wraps into byte 1.
    EXPECT_EQ(to_hex(xid_bytes_of(fake.sent()[0].bytes).data(), 4), "00 FF FC FE");
}

// ---- The resend schedule ---------------------------------------------------------------

TEST_F(UdpClient, WithoutAReplyTheSameDatagramGoesOutTwelveTimesInSixtySeconds) {
    ASSERT_NE(make(span(5)), nullptr);
    EXPECT_EQ(call(span(60)), RPC_TIMED_OUT);
    EXPECT_EQ(last_error().status, RPC_TIMED_OUT);
    std::vector<SentData> sent = fake.sent_on(socket);
    // Twelve sends run from 0 to 55000 ms. The last wait ends at 60000 together with the total, so
    // there is no thirteenth.
    EXPECT_EQ(send_times(sent), every_ms(5000, 12));
    // A resend repeats the encoded bytes, xid included, so a late reply to an earlier copy still
    // matches. Encoding again for each resend would advance the xid and lose such replies.
    for (const SentData &data : sent)
        EXPECT_EQ(data.bytes, sent[0].bytes);
    for (const SelectCall &wait : fake.selects())
        EXPECT_EQ(wait.timeout_ms, 5000);
    EXPECT_EQ(fake.elapsed_ms(), 60000);
}

struct ScheduleCase {
    const char *name;
    // The waits are rounded up but the total is charged with the unrounded retry wait: 400
    // microseconds out of 2000 give five waits, although each lasts a full millisecond and the
    // call takes 5 ms.
    timeval retry_wait, total;
    // Holds at least the send at 0, even for a total of zero. A send never falls on the end of the
    // call, since no time would be left to wait for its reply.
    std::vector<int64_t> sends_ms;
    // With 300 ms out of a second, three full waits use up 900 and the fourth gets the remaining
    // 100. A total of zero gives a single wait of 0, which only polls.
    std::vector<int32_t> selects_ms; // the timeout of each wait, in turn
    // For a total of ten seconds and one microsecond, the microsecond left after two waits is
    // rounded up to a whole millisecond, so the call ends at 10001.
    int64_t ends_ms;
};

void PrintTo(const ScheduleCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<int32_t> waits_of(int32_t ms, int count) {
    // The parentheses matter: with braces this would be a list of two elements, the count and the
    // wait, and not count copies of the wait.
    return std::vector<int32_t>(static_cast<size_t>(count), ms);
}

class UdpClientSchedule : public UdpClient, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(UdpClientSchedule, ResendsEveryRetryWaitUntilTheTotalIsCounted) {
    const ScheduleCase &c = GetParam();
    ASSERT_NE(make(c.retry_wait), nullptr);
    EXPECT_EQ(call(c.total), RPC_TIMED_OUT);
    EXPECT_EQ(send_times(fake.sent()), c.sends_ms);
    std::vector<int32_t> selects_ms;
    for (const SelectCall &wait : fake.selects())
        selects_ms.push_back(wait.timeout_ms);
    EXPECT_EQ(selects_ms, c.selects_ms);
    EXPECT_EQ(fake.elapsed_ms(), c.ends_ms);
}

// Each wait lasts the seconds and microseconds of the retry wait, rounded up to the
// millisecond, and counts the time asked for; the last one is cut to what is left of the
// total, so that the call ends at its total timeout. A retry wait of nothing at all is
// taken as one millisecond, so the call still ends when its total is used up.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdpClientSchedule,
    ::testing::Values(ScheduleCase{"TotalOfZeroSendsOnceAndPolls", span(5), span(0), {0}, {0}, 0},
                      ScheduleCase{"CallRpcSchedule", span(5), span(25), every_ms(5000, 5),
                                   waits_of(5000, 5), 25000},
                      ScheduleCase{"HalfASecondWithTenSeconds", span(0, 500000), span(10),
                                   every_ms(500, 20), waits_of(500, 20), 10000},
                      ScheduleCase{"ThreeTenthsWithOneSecond",
                                   span(0, 300000),
                                   span(1),
                                   {0, 300, 600, 900},
                                   {300, 300, 300, 100},
                                   1000},
                      ScheduleCase{"OneSecondWithTwoAndAHalfEndsAtTwoAndAHalf",
                                   span(1),
                                   span(2, 500000),
                                   {0, 1000, 2000},
                                   {1000, 1000, 500},
                                   2500},
                      ScheduleCase{"TwoAndAHalfSecondsAreWaitedWhole", span(2, 500000), span(10),
                                   every_ms(2500, 4), waits_of(2500, 4), 10000},
                      ScheduleCase{"TotalWithMicrosecondsEndsAMillisecondPastItsSeconds",
                                   span(5),
                                   span(10, 1),
                                   every_ms(5000, 3),
                                   {5000, 5000, 1},
                                   10001},
                      ScheduleCase{"RetryWaitOfNothingIsOneMillisecond", span(0), span(0, 5000),
                                   every_ms(1, 5), waits_of(1, 5), 5},
                      ScheduleCase{"RetryWaitBelowAMillisecondWaitsOneAndCountsItsOwn",
                                   span(0, 400), span(0, 2000), every_ms(1, 5), waits_of(1, 5), 5}),
    [](const ::testing::TestParamInfo<ScheduleCase> &info) { return info.param.name; });

// What is left of a wait is rounded up to whole milliseconds, so that no wait ends
// before its deadline: the wait starts 0.6 ms past a millisecond, and a datagram passed
// over at 102.5 s leaves 2500.6 ms of it.
TEST_F(UdpClient, TheRestOfAWaitIsRoundedUpSoThatItNeverEndsEarly) {
    fake.set_time(100, 600);
    // Scheduled before the client exists, hence on the number its socket will get. From 100.0006
    // s, a delay of 2.4994 s lands exactly on 102.5 s.
    fake.on(fake.next_socket()).after_us(2'499'400).datagram(hex("01020304 00000001"), kServer);
    ASSERT_NE(make(span(5)), nullptr);
    EXPECT_EQ(call(span(5)), RPC_TIMED_OUT);
    ASSERT_GE(fake.selects().size(), 2u);
    EXPECT_EQ(fake.selects()[1].timeout_ms, 2501);
    // The deadline is 105.0006 s. Waiting 2501 ms from 102.5 s ends at 105.001 s, past it; cutting
    // the rest down to 2500 ms would end at 105.000 s, which this check catches.
    EXPECT_GE(fake.now_ms() * 1000, 105'000'600) << "the call ended before its wait did";
}

TEST_F(UdpClient, SteadyStreamOfOtherDatagramsCannotHoldTheCallPastItsTimeout) {
    ASSERT_NE(make(span(5)), nullptr);
    // The stream runs on to 90 s, well past the total, so the call cannot end merely because the
    // datagrams stop.
    for (int64_t at = 0; at <= 90000; at += 100)
        fake.on(socket).after_ms(at).datagram(hex("01020304 00000001"));
    EXPECT_EQ(call(span(60)), RPC_TIMED_OUT);
    // The same twelve sends as in silence. A fresh wait after each datagram would stop the
    // resends, as one arrives every 100 ms and the wait is 5 s.
    EXPECT_EQ(send_times(fake.sent()), every_ms(5000, 12));
    EXPECT_EQ(fake.elapsed_ms(), 60000);
}

// ---- Replies ------------------------------------------------------------------------

// Datagrams the client passes over: too short to be a reply, another call's reply, and
// the reply itself from anyone but the server called (a forger on the same machine
// needs only the xid).
struct PassedOver {
    const char *name;
    // Receives the bytes of the call so that a case can copy the right xid and be wrong in one
    // respect alone.
    std::function<Bytes(const Bytes &call)> datagram;
    sockaddr_in from;
};

void PrintTo(const PassedOver &c, std::ostream *os) {
    *os << c.name;
}

Bytes forged_reply(const Bytes &call) {
    // The value differs from the genuine 0x1234, so a forgery that is taken by mistake also shows
    // up in the result.
    return success_reply(call, unit(0xBAD));
}

class PassedOverDatagrams : public UdpClient, public ::testing::WithParamInterface<PassedOver> {};

TEST_P(PassedOverDatagrams, LeaveTheCallToTheServersReply) {
    ASSERT_NE(make(), nullptr);
    int16_t s = socket;
    // Both datagrams are queued on the one send, the wrong one first. Ending at 300 ms with a
    // single send shows that the client went back to waiting and did not resend.
    fake.on(s).on_send([this, s](const SentData &sent) {
        fake.on(s).after_ms(100).datagram(GetParam().datagram(sent.bytes), GetParam().from);
        fake.on(s).after_ms(300).datagram(success_reply(sent.bytes, unit(0x1234)), kServer);
    });
    EXPECT_EQ(call(span(60)), RPC_SUCCESS);
    EXPECT_EQ(result, 0x1234u);
    EXPECT_EQ(fake.sent().size(), 1u);
    EXPECT_EQ(fake.elapsed_ms(), 300);
}

// Passing one over changes nothing of the schedule: no fresh wait, no earlier end.
TEST_P(PassedOverDatagrams, KeepTheScheduleAndTheEnd) {
    ASSERT_NE(make(span(5)), nullptr);
    int16_t s = socket;
    // Captured by reference so that the change lasts from one send to the next; the variable
    // outlives the call made below. Only the first send is answered, which leaves the later waits
    // undisturbed.
    bool first = true;
    fake.on(s).on_send([this, s, &first](const SentData &sent) {
        if (std::exchange(first, false))
            fake.on(s).after_ms(2500).datagram(GetParam().datagram(sent.bytes), GetParam().from);
    });
    EXPECT_EQ(call(span(60)), RPC_TIMED_OUT);
    EXPECT_EQ(send_times(fake.sent()), every_ms(5000, 12));
    EXPECT_EQ(fake.elapsed_ms(), 60000);
    EXPECT_EQ(fake.selects()[1].timeout_ms, 2500); // the rest of the first wait
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PassedOverDatagrams,
    ::testing::Values(
        PassedOver{"ShorterThanAnXid",
                   [](const Bytes &c) { return Bytes(c.begin(), c.begin() + 3); }, kServer},
        PassedOver{"AnotherXid",
                   [](const Bytes &c) {
                       // A complete reply from the right server with the last byte of its xid
                       // inverted, so nothing but the xid comparison can turn it away. The forged
                       // replies further down are the opposite: right xid, wrong port or host.
                       Bytes other = success_reply(c, unit(9));
                       other[3] ^= 0xFF;
                       return other;
                   },
                   kServer},
        PassedOver{"FromAnotherPortOfTheServersHost", forged_reply, ipv4("10.0.0.1", 2050)},
        PassedOver{"FromAnotherHostWithTheServersPort", forged_reply, ipv4("10.0.0.2", 2049)},
        PassedOver{"FromLoopbackWithTheServersPort", forged_reply, loopback(2049)},
        PassedOver{"FromElsewhere", forged_reply, ipv4("192.0.2.77", 999)}),
    [](const ::testing::TestParamInfo<PassedOver> &info) { return info.param.name; });

// On a later call the receive buffer still holds the last reply, whose fourth byte is
// also the fourth of every later xid: a 3-byte datagram that starts like the second
// call's xid is still too short to be its reply.
TEST_F(UdpClient, ADatagramShorterThanAnXidIsPassedOverOnALaterCallToo) {
    ASSERT_NE(make(), nullptr);
    int16_t s = socket;
    // Counts the sends and also serves as the value in each reply, so the first call must return 1
    // and the second 2.
    int calls = 0;
    fake.on(s).on_send([this, s, &calls](const SentData &sent) {
        ++calls;
        if (calls == 2)
            fake.on(s).after_ms(100).datagram(Bytes(sent.bytes.begin(), sent.bytes.begin() + 3),
                                              kServer);
        fake.on(s).after_ms(300).datagram(success_reply(sent.bytes, unit(calls)), kServer);
    });
    EXPECT_EQ(call(span(60)), RPC_SUCCESS);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(call(span(60)), RPC_SUCCESS);
    EXPECT_EQ(result, 2u);
    EXPECT_EQ(fake.sent().size(), 2u);
    // Two calls of 300 ms each. Taking the short datagram as a reply would end the second call at
    // 100 ms.
    EXPECT_EQ(fake.elapsed_ms(), 600);
}

TEST_F(UdpClient, InterruptedReceiveIsRepeated) {
    ASSERT_NE(make(), nullptr);
    int16_t s = socket;
    fake.on(s).on_send([this, s](const SentData &sent) {
        // The interruption comes first and the datagram is ready behind it, so repeating the
        // receive finds the reply without a new send.
        fake.on(s).after_ms(10).interrupted().datagram(success_reply(sent.bytes, unit(4)), kServer);
    });
    EXPECT_EQ(call(span(60)), RPC_SUCCESS);
    EXPECT_EQ(result, 4u);
    EXPECT_EQ(fake.sent().size(), 1u);
}

TEST_F(UdpClient, ReadinessWithoutADatagramGoesBackToWaiting) {
    ASSERT_NE(make(), nullptr);
    fake.select_returns(1, {socket}); // recvfrom then says EWOULDBLOCK
    // The reply is due at 50 ms while the scripted readiness comes at once, so the first receive
    // finds nothing. This needs the non-blocking socket that the client opens for itself.
    answer_each_call([](const Bytes &c) { return success_reply(c, unit(8)); }, 50);
    EXPECT_EQ(call(span(60)), RPC_SUCCESS);
    EXPECT_EQ(result, 8u);
    EXPECT_EQ(fake.sent().size(), 1u);
}

struct SocketFailure {
    const char *name;
    // Run after the client has been made, because the script needs the number of its socket. A
    // failing wait is scripted on the platform and ignores that number.
    std::function<void(FakePlatform &, int16_t)> script;
    rpc_status status;
    int error; // -1: whatever errno held
};

void PrintTo(const SocketFailure &c, std::ostream *os) {
    *os << c.name;
}

class UdpClientSocketFailure : public UdpClient,
                               public ::testing::WithParamInterface<SocketFailure> {};

TEST_P(UdpClientSocketFailure, EndsTheCallWithTheErrno) {
    ASSERT_NE(make(), nullptr);
    GetParam().script(fake, socket);
    EXPECT_EQ(call(span(60)), GetParam().status);
    rpc_error error = last_error();
    EXPECT_EQ(error.status, GetParam().status);
    // A short send is not an error to the system and sets no errno, so that case has no value to
    // compare and checks the status alone.
    if (GetParam().error >= 0) {
        EXPECT_EQ(error.errno_value, GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpClientSocketFailure,
    ::testing::Values(
        SocketFailure{"SendFails", [](FakePlatform &f, int16_t s) { f.on(s).send_fails(ENETDOWN); },
                      RPC_CANT_SEND, ENETDOWN},
        SocketFailure{"SendIsShort", [](FakePlatform &f, int16_t s) { f.on(s).send_accepts(10); },
                      RPC_CANT_SEND, -1},
        SocketFailure{"WaitFails", [](FakePlatform &f, int16_t) { f.select_fails(EBADF, 100); },
                      RPC_CANT_RECV, EBADF},
        SocketFailure{"ReceiveFails",
                      [](FakePlatform &f, int16_t s) { f.on(s).after_ms(20).error(ECONNREFUSED); },
                      RPC_CANT_RECV, ECONNREFUSED}),
    [](const ::testing::TestParamInfo<SocketFailure> &info) { return info.param.name; });

// ---- Outcomes and the reply verifier --------------------------------------------------

struct ReplyCase {
    const char *name;
    // Receives the call so that the reply can repeat its xid; without that the client would pass
    // it over and time out.
    std::function<Bytes(const Bytes &)> reply;
    rpc_status status;
};

void PrintTo(const ReplyCase &c, std::ostream *os) {
    *os << c.name;
}

class UdpClientReply : public UdpClient, public ::testing::WithParamInterface<ReplyCase> {};

// Whatever the reply, a call leaves the heap as it found it: a verifier body that came
// with an accepted reply is released, and the bounds of a denial are not taken for one.
TEST_P(UdpClientReply, MapsTheReplyAndLeavesNothingAllocated) {
    ASSERT_NE(make(), nullptr);
    answer_each_call(GetParam().reply);
    // Taken after creation, so the client's own two allocations are in both counts and just the
    // call itself is measured.
    long before = fake.live_allocations();
    EXPECT_EQ(call(span(60)), GetParam().status);
    EXPECT_EQ(last_error().status, GetParam().status);
    EXPECT_EQ(fake.live_allocations(), before);
    EXPECT_EQ(fake.sent().size(), 1u);
}

// It must not be empty, or decoding would have no body to allocate and the heap checks would prove
// nothing.
const Bytes kVerifier = raw("verifier body");

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpClientReply,
    ::testing::Values(
        ReplyCase{"SuccessWithVerifier",
                  [](const Bytes &c) { return accepted_reply(c, SUCCESS, unit(1), kVerifier); },
                  RPC_SUCCESS},
        ReplyCase{"ProgUnavailWithVerifier",
                  [](const Bytes &c) { return accepted_reply(c, PROG_UNAVAIL, {}, kVerifier); },
                  RPC_REMOTE_PROGRAM_UNAVAILABLE},
        ReplyCase{"ProgMismatchWithVerifier",
                  [](const Bytes &c) {
                      // The two words are the lowest and highest version the server offers, 1 and
                      // 2, which leaves out the version 3 being called.
                      return accepted_reply(c, PROG_MISMATCH, cat({unit(1), unit(2)}), kVerifier);
                  },
                  RPC_PROGRAM_MISMATCH},
        ReplyCase{"ProcUnavailWithVerifier",
                  [](const Bytes &c) { return accepted_reply(c, PROC_UNAVAIL, {}, kVerifier); },
                  RPC_UNKNOWN_PROCEDURE},
        ReplyCase{"GarbageArgsWithVerifier",
                  [](const Bytes &c) { return accepted_reply(c, GARBAGE_ARGS, {}, kVerifier); },
                  RPC_CANT_DECODE_ARGS},
        ReplyCase{"SystemErrWithVerifier",
                  [](const Bytes &c) { return accepted_reply(c, SYSTEM_ERR, {}, kVerifier); },
                  RPC_SYSTEM_ERROR},
        ReplyCase{"UnknownAcceptStatusWithVerifier",
                  [](const Bytes &c) { return accepted_reply(c, 99, {}, kVerifier); }, RPC_FAILED},
        ReplyCase{"ResultsMissingAfterVerifier",
                  [](const Bytes &c) { return accepted_reply(c, SUCCESS, {}, kVerifier); },
                  RPC_CANT_DECODE_RESULTS},
        ReplyCase{"VersionMismatchDenied",
                  [](const Bytes &c) {
                      // The leading zero marks a version mismatch, and the lowest and highest RPC
                      // version follow. Such large bounds would stand out if they were mistaken
                      // for the address or length of a verifier body.
                      return denied_reply(c, cat({unit(0), unit(0x7FFFFFF0), unit(0x7FFFFFFF)}));
                  },
                  RPC_VERSION_MISMATCH},
        ReplyCase{"AuthErrorDenied",
                  [](const Bytes &c) {
                      return denied_reply(c, cat({unit(1), unit(5)}));
                  },
                  RPC_AUTH_ERROR}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return info.param.name; });

// An authentication handle of the test's own: counts its calls, refreshes a set number of
// times, and says yes or no to every verifier.
struct ScriptedAuth {
    rpc_auth handle{};
    // Drops below zero once a refresh has been refused, so it is not a count of what remains after
    // the call.
    int refreshes_left = 0;
    // Includes the refused attempt that ends a call: three granted refreshes are counted as four.
    int refreshes = 0;
    bool verifier_good = true;
    int validations = 0;
};

ScriptedAuth *scripted(rpc_auth *auth) {
    // Valid once install() has pointed private_data back at the test's object; before that it is
    // null.
    return static_cast<ScriptedAuth *>(auth->private_data);
}

// The entries are matched to the operations by position, so their order must follow rpc_auth_ops.
// The first and last do nothing, since the handle belongs to the fixture and holds nothing to
// release.
const rpc_auth_ops kScriptedOps = {
    [](rpc_auth *) {},
    [](rpc_auth *, xdr_stream *stream) -> rpc_bool {
        // Four zero words are an empty credential and an empty verifier, each with a flavor and a
        // length. They take the same 16 bytes as in the datagram spelled out earlier.
        int32_t zero = 0;
        for (int i = 0; i < 4; ++i)
            if (!stream->ops->put_long(stream, &zero))
                return 0;
        return 1;
    },
    [](rpc_auth *auth, opaque_auth *) -> rpc_bool {
        ++scripted(auth)->validations;
        return scripted(auth)->verifier_good;
    },
    [](rpc_auth *auth) -> rpc_bool {
        ScriptedAuth *a = scripted(auth);
        ++a->refreshes;
        // The old value is tested before it is lowered, so with one refresh left the first request
        // is granted and the second refused.
        return a->refreshes_left-- > 0;
    },
    [](rpc_auth *) {},
};

class UdpClientAuth : public UdpClient {
  protected:
    // Needs a client, whose default auth it replaces. The object is a member of the fixture, so it
    // is still there when TearDown destroys the client that points to it.
    void install() {
        auth.handle.ops = &kScriptedOps;
        auth.handle.private_data = &auth;
        client->auth = &auth.handle;
    }
    ScriptedAuth auth;
};

TEST_F(UdpClientAuth, RejectedVerifierIsAnAuthErrorAndItsBodyIsReleased) {
    ASSERT_NE(make(), nullptr);
    install();
    auth.verifier_good = false;
    answer_each_call([](const Bytes &c) { return accepted_reply(c, SUCCESS, unit(1), kVerifier); });
    long before = fake.live_allocations();
    EXPECT_EQ(call(span(60)), RPC_AUTH_ERROR);
    rpc_error error = last_error();
    EXPECT_EQ(error.status, RPC_AUTH_ERROR);
    EXPECT_EQ(error.why, AUTH_INVALID_RESPONSE);
    EXPECT_EQ(auth.validations, 1);
    // The reply itself says success and the refusal comes from the local check, which ends the
    // call without asking for a new credential.
    EXPECT_EQ(auth.refreshes, 0);
    EXPECT_EQ(fake.live_allocations(), before);
}

// A refreshed credential makes the call anew: a new xid, and a fresh count of time.
TEST_F(UdpClientAuth, RefreshedCredentialStartsTheCallAgainWithANewXid) {
    fake.set_pid(0);
    fake.set_time(0x10000000, 0);
    ASSERT_NE(make(), nullptr);
    install();
    auth.refreshes_left = 1;
    int16_t s = socket;
    int answered = 0;
    fake.on(s).on_send([&, s](const SentData &sent) {
        // Only the first datagram is denied. The second gets no answer, so the time until the call
        // gives up can be measured.
        if (answered++ == 0)
            fake.on(s).after_ms(3000).datagram(
                denied_reply(sent.bytes, cat({unit(1), unit(AUTH_REJECTED_CREDENTIAL)})), kServer);
    });
    long before = fake.live_allocations();
    // The denial arrives at 3000 ms and the second datagram leaves at once. It then has the full 5
    // seconds, so the call ends at 8000; carrying on the old count would have ended it at 5000.
    EXPECT_EQ(call(span(5)), RPC_TIMED_OUT);
    EXPECT_EQ(auth.refreshes, 1);
    ASSERT_EQ(fake.sent().size(), 2u);
    // The clock gives the bytes 10 00 00 00, advanced to 11 for the first encoding and to 12 for
    // the one after the refresh.
    EXPECT_EQ(to_hex(xid_bytes_of(fake.sent()[0].bytes).data(), 4), "11 00 00 00");
    EXPECT_EQ(to_hex(xid_bytes_of(fake.sent()[1].bytes).data(), 4), "12 00 00 00");
    EXPECT_EQ(send_times(fake.sent()), (std::vector<int64_t>{0, 3000}));
    EXPECT_EQ(fake.elapsed_ms(), 8000);
    EXPECT_EQ(fake.live_allocations(), before);
}

TEST_F(UdpClientAuth, VerifiersOfRefreshedCallsAreReleasedEachTime) {
    ASSERT_NE(make(), nullptr);
    install();
    auth.refreshes_left = 3;
    answer_each_call([](const Bytes &c) { return accepted_reply(c, SYSTEM_ERR, {}, kVerifier); });
    long before = fake.live_allocations();
    EXPECT_EQ(call(span(60)), RPC_SYSTEM_ERROR);
    // Three refreshes are granted and each leads to another send, making four sends in all. The
    // fourth refresh is refused, and the call returns the status of the last reply.
    EXPECT_EQ(auth.refreshes, 4);
    EXPECT_EQ(fake.sent().size(), 4u);
    // Four replies each brought a verifier body. Releasing just the last one would leave three
    // behind, which a test with a single reply cannot show.
    EXPECT_EQ(fake.live_allocations(), before);
}

} // namespace
} // namespace corvus::test
