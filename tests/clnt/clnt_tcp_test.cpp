// The TCP client on the platform test double: its records on the wire, batching, the
// reply loop, the waits and their virtual time, creation failures and the heap.
#include "lib/clnt/clnt_tcp.h"
#include "lib/platform/platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/rpc_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace corvus::test {
namespace {

constexpr uint32_t kProgram = 0x20000099;
constexpr uint32_t kVersion = 3;
constexpr uint32_t kProcedure = 7;
// With process id 0 and this time of day the first xid is 12 34 56 78 on the wire.
constexpr int64_t kTimeForXid12345678 = 0x12345678;
constexpr uint32_t kFirstXid = 0x11345678;  // the first call steps it back once
constexpr uint32_t kSecondXid = 0x10345678; // and the second once more

// Decodes or encodes nothing, yet isn't null: a call given this result filter expects a reply,
// while one given a null filter may be batched.
const xdr_filter kVoid = XDR_FILTER(xdr_void);
const xdr_filter kLong = XDR_FILTER(xdr_long);

// The bytes the client should put on the wire for one call: a 4-byte record mark, 40 bytes of
// header with empty authenticators, then the arguments.
Bytes call_record(uint32_t xid, const Bytes &arguments = {}) {
    return record(call_message(xid, kProgram, kVersion, kProcedure, arguments));
}

// Replies under an xid, framed as records.
Bytes accepted_record(uint32_t xid, uint32_t status, const Bytes &tail = {},
                      const Bytes &verifier_body = {}) {
    // The verifier body is empty unless a case is about verifiers; a body makes the client
    // allocate while it decodes.
    return record(accepted_reply(unit(xid), status, tail, verifier_body));
}
Bytes success_record(uint32_t xid, const Bytes &results = {}, const Bytes &verifier_body = {}) {
    return accepted_record(xid, SUCCESS, results, verifier_body);
}
Bytes version_mismatch_record(uint32_t xid, uint32_t low, uint32_t high) {
    // A denial carries the lowest and highest version the server takes where an accepted reply
    // would have its verifier.
    return record(denied_reply(unit(xid), cat({unit(RPC_MISMATCH), unit(low), unit(high)})));
}
Bytes auth_error_record(uint32_t xid, uint32_t why) {
    return record(denied_reply(unit(xid), cat({unit(AUTH_ERROR), unit(why)})));
}

// A verifier body, which decoding allocates.
Bytes verifier_body() {
    // Ten bytes, so XDR pads them with two to reach a multiple of four.
    return hex("01 02 03 04 05 06 07 08 09 0a");
}

// A test makes the client with make, scripts the connection through replies or fake, calls, and
// then looks at what the double recorded. The double's time is virtual, so waits of many seconds
// cost nothing and can be checked exactly.
class TcpClient : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.set_pid(0);
        fake.set_time(kTimeForXid12345678);
        rpc_cerr = {};
    }
    void TearDown() override {
        // A test that has destroyed the client itself sets it to null first.
        if (client)
            client->ops->destroy(client);
    }

    rpc_client *make(uint16_t send_size = 0, uint16_t receive_size = 0) {
        // The create opens the next socket, so its number is noted beforehand; replies and the
        // select checks rely on it.
        socket = fake.next_socket();
        int16_t variable = ANY_SOCKET;
        client = clnttcp_create(&address, kProgram, kVersion, &variable, send_size, receive_size);
        return client;
    }

    // The order differs from the client's own call: results come first, because most tests here
    // send no arguments.
    rpc_status call(xdr_filter results, void *object, timeval timeout, xdr_filter arguments = kVoid,
                    void *argument = nullptr) {
        return client->ops->call(client, kProcedure, arguments, argument, results, object, timeout);
    }

    rpc_error last_error() {
        rpc_error error{};
        client->ops->get_error(client, &error);
        return error;
    }

    // Replies are scripted on the connection before the call: the client reads only
    // after it has sent, so they may as well be there already.
    void replies(const Bytes &bytes) { fake.on(socket).bytes(bytes); }

    // The client waits on its one socket: for reply bytes as a read entry, for room to
    // send as a write entry.
    std::vector<SelectCall> selects_for(bool reading) const {
        std::vector<SelectCall> found;
        for (const SelectCall &s : fake.selects())
            if ((reading ? s.read_count : s.write_count) == 1)
                found.push_back(s);
        return found;
    }
    std::vector<SelectCall> read_selects() const { return selects_for(true); }
    std::vector<SelectCall> write_selects() const { return selects_for(false); }

    FakePlatform fake;
    sockaddr_in address = ipv4("10.0.0.1", 2049);
    int16_t socket = -1;
    rpc_client *client = nullptr;
};

const timeval kFiveSeconds = {5, 0};
const timeval kZero = {0, 0};

// ---- The record on the wire ----------------------------------------------------------

TEST_F(TcpClient, ConnectsItsOwnBlockingSocketAndSendsTheCallAsOneRecord) {
    ASSERT_NE(make(), nullptr);
    const FakeSocket &state = fake.socket_state(socket);
    EXPECT_EQ(state.type, SOCK_STREAM);
    EXPECT_EQ(state.protocol, IPPROTO_TCP);
    // Still in blocking mode. The client avoids blocking through the flag on its sends and a
    // select before it reads.
    EXPECT_FALSE(state.nonblocking);
    ASSERT_TRUE(state.peer.has_value());
    EXPECT_EQ(state.peer->sin_port, address.sin_port);
    // No bind in the trace: the local address and port are left to the system.
    EXPECT_EQ(fake.trace().find("bind("), std::string::npos);

    replies(success_record(kFirstXid, unit(0x2a)));
    int32_t result = 0;
    EXPECT_EQ(call(kLong, &result, kFiveSeconds), RPC_SUCCESS);
    EXPECT_EQ(result, 0x2a);
    // The mark 80000028 is the last-fragment bit with a length of 0x28, or 40 bytes: ten units.
    // They are the xid, message type 0, RPC version 2, program, version, procedure and two
    // authenticators of flavor 0 and length 0.
    EXPECT_EQ(to_hex_units(fake.stream_sent(socket).data(), fake.stream_sent(socket).size()),
              "80000028 11345678 00000000 00000002 20000099 00000003 00000007 "
              "00000000 00000000 00000000 00000000");
}

// A starting time of day and the xids that successive calls must then send.
struct XidCase {
    const char *name;
    int64_t time_of_day;
    std::vector<const char *> xids_sent; // wire order, one call each
};

void PrintTo(const XidCase &c, std::ostream *os) {
    *os << c.name;
}

class XidSteps : public TcpClient, public ::testing::WithParamInterface<XidCase> {};

// The step starts at the first byte on the wire, and a borrow moves on to the next byte. From 00
// 00 56 78 the first byte becomes FF and borrows, the second becomes FF and borrows, and 56
// becomes 55.
TEST_P(XidSteps, BytesZeroToThreeGoDownByOneWithBorrow) {
    // Replaces the time from SetUp. It must come before make, as the client takes its starting xid
    // when it is created.
    fake.set_time(GetParam().time_of_day);
    ASSERT_NE(make(), nullptr);
    for (size_t i = 0; i < GetParam().xids_sent.size(); ++i) {
        // Nobody answers, so the call fails after a second, but its record has gone out and its
        // xid is used up.
        EXPECT_EQ(call(kVoid, nullptr, {1, 0}), RPC_TIMED_OUT);
        std::vector<SentData> sent = fake.sent_on(socket);
        ASSERT_EQ(sent.size(), i + 1);
        // The xid follows the 4-byte record mark.
        EXPECT_EQ(to_hex(sent[i].bytes.data() + 4, 4), GetParam().xids_sent[i]) << "call " << i;
    }
}

// In the second case the second call needs no borrow: FF just becomes FE. In the last, the borrow
// out of the fourth byte is dropped.
INSTANTIATE_TEST_SUITE_P(
    Header, XidSteps,
    ::testing::Values(XidCase{"NoBorrow", 0x12345678, {"11 34 56 78", "10 34 56 78"}},
                      XidCase{"BorrowThroughTwoBytes", 0x5678, {"FF FF 55 78", "FE FF 55 78"}},
                      XidCase{"BorrowThroughAllFour", 0, {"FF FF FF FF"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Batching ------------------------------------------------------------------------

TEST_F(TcpClient, BatchedCallSendsNothingAndGoesOutWithTheNextFlushedCall) {
    ASSERT_NE(make(), nullptr);
    EXPECT_EQ(call(nullptr, nullptr, kZero), RPC_SUCCESS);
    // The record waits in the client's send area; RPC_SUCCESS here means queued, not delivered.
    EXPECT_TRUE(fake.sent_on(socket).empty());
    EXPECT_TRUE(fake.selects().empty()); // nothing waited for either

    // Only the second call is answered, as a server sends nothing back for a batched one.
    replies(success_record(kSecondXid));
    EXPECT_EQ(call(kVoid, nullptr, kFiveSeconds), RPC_SUCCESS);
    std::vector<SentData> sent = fake.sent_on(socket);
    ASSERT_EQ(sent.size(), 1u) << "both records leave in one write";
    // The records keep their order, and the batched call has used up an xid of its own.
    EXPECT_EQ(sent[0].bytes, cat({call_record(kFirstXid), call_record(kSecondXid)}));
}

TEST_F(TcpClient, OnlyANullResultFilterWithAZeroTimeoutIsBatched) {
    ASSERT_NE(make(), nullptr);
    // The zero timeout alone doesn't batch: the filter asks for a reply, so the client sends,
    // looks once and gives up.
    EXPECT_EQ(call(kVoid, nullptr, kZero), RPC_TIMED_OUT); // a filter: sent, then polled
    EXPECT_EQ(fake.sent_on(socket).size(), 1u);
    // One microsecond is enough to make the timeout count as non-zero.
    EXPECT_EQ(call(nullptr, nullptr, {0, 1}), RPC_TIMED_OUT); // a timeout: sent
    EXPECT_EQ(fake.sent_on(socket).size(), 2u);
}

TEST_F(TcpClient, CallWithoutResultFilterThatExpectsAReplyFailsInsteadOfCallingNull) {
    ASSERT_NE(make(), nullptr);
    // The reply is there and is a success, so the missing filter is all that can fail the call.
    replies(success_record(kFirstXid, unit(1)));
    EXPECT_EQ(call(nullptr, nullptr, kFiveSeconds), RPC_CANT_DECODE_RESULTS);
}

// ---- Waiting for the reply -----------------------------------------------------------

// The call's timeout, seconds and microseconds, is the one deadline of its waits for
// reply bytes; each select asks for what is left of it, rounded up to the millisecond.
// The reply comes in two parts, the first 10 bytes and the rest, each at its moment.
struct TimeoutCase {
    const char *name;
    timeval timeout;
    // The two parts are scheduled apart, so a case can put either of them before or after the
    // deadline.
    int64_t first_part_ms, rest_ms; // -1: never sent
    rpc_status status;
    int64_t ends_ms;
    // What the first wait for reply bytes must ask for, in whole milliseconds.
    int32_t first_select_ms;
};

void PrintTo(const TimeoutCase &c, std::ostream *os) {
    *os << c.name;
}

class TcpClientTimeout : public TcpClient, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TcpClientTimeout, WaitsForReplyBytesUntilTheSecondsAndMicrosecondsOfTheTimeout) {
    const TimeoutCase &c = GetParam();
    ASSERT_NE(make(), nullptr);
    // 32 bytes in all: the mark, 24 bytes of reply header and the result. Cutting after 10 ends
    // the first part in the middle of the header, so a select that reports data doesn't yet mean a
    // whole reply.
    Bytes reply = success_record(kFirstXid, unit(9));
    if (c.first_part_ms >= 0)
        fake.on(socket).after_ms(c.first_part_ms).bytes(Bytes(reply.begin(), reply.begin() + 10));
    if (c.rest_ms >= 0)
        fake.on(socket).after_ms(c.rest_ms).bytes(Bytes(reply.begin() + 10, reply.end()));
    int32_t result = 0;
    EXPECT_EQ(call(kLong, &result, c.timeout), c.status);
    // The status kept in the client must agree with the one the call returned.
    EXPECT_EQ(last_error().status, c.status);
    EXPECT_EQ(fake.sent_on(socket).size(), 1u) << "sent at once";
    // Virtual time at the end: the moment the last part came, or the deadline.
    EXPECT_EQ(fake.elapsed_ms(), c.ends_ms);
    ASSERT_FALSE(read_selects().empty());
    // The first wait asks for the whole timeout, since sending took no time.
    EXPECT_EQ(read_selects()[0].timeout_ms, c.first_select_ms);
    EXPECT_EQ(read_selects()[0].sockets, std::vector<int16_t>{socket});
    if (c.status == RPC_SUCCESS) {
        EXPECT_EQ(result, 9);
    }
}

// Among the edges: 5 s and 700000 microseconds wait 5700 ms, so both fields count; 1 microsecond
// rounds up to 1 ms and not down to a poll; a rest that comes at 600 ms is too late for a 500 ms
// deadline, although the reply had begun in time.
INSTANTIATE_TEST_SUITE_P(
    Timeouts, TcpClientTimeout,
    ::testing::Values(
        TimeoutCase{
            "NoReplyWaitsSecondsAndMicroseconds", {5, 700000}, -1, -1, RPC_TIMED_OUT, 5700, 5700},
        TimeoutCase{
            "HalfASecondTakesAReplyAfter200Ms", {0, 500000}, 200, 200, RPC_SUCCESS, 200, 500},
        TimeoutCase{"HalfASecondGivesUpOnAReplyAfter700MsAt500Ms",
                    {0, 500000},
                    700,
                    700,
                    RPC_TIMED_OUT,
                    500,
                    500},
        TimeoutCase{"HalfASecondTakesAReplyWhoseBytesAreAlreadyThere",
                    {0, 500000},
                    0,
                    0,
                    RPC_SUCCESS,
                    0,
                    500},
        TimeoutCase{
            "HalfASecondTakesTheRestOfAReplyWithinIt", {0, 500000}, 0, 100, RPC_SUCCESS, 100, 500},
        TimeoutCase{"HalfASecondGivesUpOnTheRestOfAReplyAfterIt",
                    {0, 500000},
                    0,
                    600,
                    RPC_TIMED_OUT,
                    500,
                    500},
        TimeoutCase{"OneMicrosecondWaitsOneMillisecond", {0, 1}, -1, -1, RPC_TIMED_OUT, 1, 1},
        TimeoutCase{"ZeroWithAResultFilterPolls", {0, 0}, -1, -1, RPC_TIMED_OUT, 0, 0}),
    [](const ::testing::TestParamInfo<TimeoutCase> &info) { return info.param.name; });

// The second wait of a reply in two parts asks for what is left of the deadline.
TEST_F(TcpClient, ALaterWaitForReplyBytesAsksForWhatIsLeftOfTheTimeout) {
    ASSERT_NE(make(), nullptr);
    Bytes reply = success_record(kFirstXid, unit(9));
    // The first part comes at 300 ms and the rest never does.
    fake.on(socket).after_ms(300).bytes(Bytes(reply.begin(), reply.begin() + 10));
    int32_t result = 0;
    EXPECT_EQ(call(kLong, &result, {1, 250000}), RPC_TIMED_OUT);
    ASSERT_EQ(read_selects().size(), 2u);
    EXPECT_EQ(read_selects()[0].timeout_ms, 1250);
    // 1250 ms less the 300 already spent. A wait that started over would ask for 1250 again and
    // end at 1550.
    EXPECT_EQ(read_selects()[1].timeout_ms, 950);
    EXPECT_EQ(fake.elapsed_ms(), 1250);
}

TEST_F(TcpClient, RepliesWithOtherXidsAndUndecodableRecordsArePassedOver) {
    ASSERT_NE(make(), nullptr);
    // Passed over in turn: a whole reply with another xid, a record of 3 bytes that is too short
    // for an xid, and one that has the right xid and nothing after it. The fourth is the answer.
    replies(cat({success_record(0x99999999, unit(1)), record(hex("11 34 56")),
                 record(unit(kFirstXid)), success_record(kFirstXid, unit(3))}));
    int32_t result = 0;
    EXPECT_EQ(call(kLong, &result, kFiveSeconds), RPC_SUCCESS);
    EXPECT_EQ(result, 3);
}

// A call has one deadline: records passed over use up its time, and once it has passed
// no further record is waited for, however steadily the server sends them.
TEST_F(TcpClient, RecordsPassedOverCountAgainstTheCallsOneTimeout) {
    ASSERT_NE(make(), nullptr);
    // Odd seconds bring a reply with another xid, even seconds a record too short to decode, so
    // both ways of passing over are timed.
    for (int64_t at = 1000; at <= 20000; at += 1000)
        fake.on(socket).after_ms(at).bytes(at % 2000 ? success_record(0x99999999)
                                                     : record(hex("11 34 56")));
    // The right answer, far too late. Records come a second apart, so a client that restarted its
    // 3 s after each would still be listening and would take it.
    fake.on(socket).after_ms(20500).bytes(success_record(kFirstXid));
    EXPECT_EQ(call(kVoid, nullptr, {3, 0}), RPC_TIMED_OUT);
    EXPECT_EQ(fake.elapsed_ms(), 3000);
    EXPECT_EQ(last_error().status, RPC_TIMED_OUT);
    std::vector<SelectCall> waits = read_selects();
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits[0].timeout_ms, 3000);
    // Later waits shrink with the clock: one made at 1000 ms asks for 2000.
    for (size_t i = 1; i < waits.size(); ++i)
        EXPECT_EQ(waits[i].timeout_ms, 3000 - waits[i].at_ms) << "what is left, at " << i;
}

// Past the deadline only bytes already there are read, and a record passed over then
// ends the call: a server that always has another record waiting cannot hold it.
TEST_F(TcpClient, ABacklogOfOtherRecordsAtTheDeadlineIsNotReadThrough) {
    ASSERT_NE(make(), nullptr);
    Bytes backlog;
    // Fifty records with another xid arrive at the very deadline with the right reply behind them.
    // Reading on while bytes are there would reach that reply and succeed.
    for (int i = 0; i < 50; ++i)
        backlog = cat({backlog, success_record(0x99999999)});
    fake.on(socket).after_ms(3000).bytes(cat({backlog, success_record(kFirstXid)}));
    EXPECT_EQ(call(kVoid, nullptr, {3, 0}), RPC_TIMED_OUT);
    EXPECT_EQ(fake.elapsed_ms(), 3000);
}

TEST_F(TcpClient, AReplyWithinTheDeadlineAfterRecordsPassedOverIsTaken) {
    ASSERT_NE(make(), nullptr);
    fake.on(socket).after_ms(1000).bytes(success_record(0x99999999));
    fake.on(socket).after_ms(2000).bytes(record(hex("11 34 56")));
    // 100 ms before the deadline: the records passed over use up time but don't end the call
    // early.
    fake.on(socket).after_ms(2900).bytes(success_record(kFirstXid, unit(5)));
    int32_t result = 0;
    EXPECT_EQ(call(kLong, &result, {3, 0}), RPC_SUCCESS);
    EXPECT_EQ(result, 5);
    EXPECT_EQ(fake.elapsed_ms(), 2900);
}

TEST_F(TcpClient, AReplyLeftByATimedOutCallIsPassedOverByTheNext) {
    ASSERT_NE(make(), nullptr);
    // Both replies come after the first call has given up at 1000 ms, so the second call finds the
    // stale one first and must go by the xid to get 2.
    fake.on(socket).after_ms(2000).bytes(success_record(kFirstXid, unit(1)));
    fake.on(socket).after_ms(2000).bytes(success_record(kSecondXid, unit(2)));
    int32_t result = 0;
    EXPECT_EQ(call(kLong, &result, {1, 0}), RPC_TIMED_OUT);
    EXPECT_EQ(call(kLong, &result, kFiveSeconds), RPC_SUCCESS);
    EXPECT_EQ(result, 2);
}

// Scripts what the connection does while the client waits for a reply, and the errno that must
// reach the caller.
struct ReceiveFailure {
    const char *name;
    std::function<void(FakePlatform &, int16_t)> script;
    int expected_errno;
};

void PrintTo(const ReceiveFailure &c, std::ostream *os) {
    *os << c.name;
}

class ReceiveFailures : public TcpClient, public ::testing::WithParamInterface<ReceiveFailure> {};

TEST_P(ReceiveFailures, GiveCantReceiveWithTheErrno) {
    ASSERT_NE(make(), nullptr);
    // Runs after make, because the script needs the socket's number.
    GetParam().script(fake, socket);
    EXPECT_EQ(call(kVoid, nullptr, kFiveSeconds), RPC_CANT_RECV);
    EXPECT_EQ(last_error().status, RPC_CANT_RECV);
    EXPECT_EQ(last_error().errno_value, GetParam().expected_errno);
}

// An orderly close has no errno of its own, so the client reports ECONNRESET, between records or
// inside one. The bytes in the second case announce 24 and bring 2. Errors of recv and select are
// passed on as they are.
INSTANTIATE_TEST_SUITE_P(
    Reading, ReceiveFailures,
    ::testing::Values(
        ReceiveFailure{"ServerClosesTheConnection",
                       [](FakePlatform &f, int16_t s) { f.on(s).closed(); }, ECONNRESET},
        ReceiveFailure{
            "ServerClosesInsideAReply",
            [](FakePlatform &f, int16_t s) { f.on(s).bytes(hex("80 00 00 18 11 34")).closed(); },
            ECONNRESET},
        ReceiveFailure{"RecvFails", [](FakePlatform &f, int16_t s) { f.on(s).error(ECONNABORTED); },
                       ECONNABORTED},
        ReceiveFailure{"SelectFails", [](FakePlatform &f, int16_t) { f.select_fails(EBADF); },
                       EBADF}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TcpClient, InterruptedWaitsForReplyBytesAreMadeAgain) {
    ASSERT_NE(make(), nullptr);
    replies(success_record(kFirstXid));
    // Two interruptions of 100 ms each, so the third select has 5000 - 200 = 4800 ms left.
    fake.select_interrupted(100).select_interrupted(100);
    EXPECT_EQ(call(kVoid, nullptr, kFiveSeconds), RPC_SUCCESS);
    ASSERT_EQ(read_selects().size(), 3u);
    // A select may change the set it is given, so the socket has to be put in again before another
    // try.
    EXPECT_EQ(read_selects()[2].sockets, std::vector<int16_t>{socket}); // filled again
    EXPECT_EQ(read_selects()[2].timeout_ms, 4800); // what is left of the call's time
}

// ---- Encoding failures ---------------------------------------------------------------

// Puts one unit, then fails: the record holds part of the arguments.
rpc_bool fail_after_one_unit(xdr_stream *s, void *) {
    // The value is looked for in the record below, to show that the part encoded before the
    // failure went out.
    int32_t value = 0x2a;
    xdr_long(s, &value);
    return 0;
}

TEST_F(TcpClient, ArgumentsFailingHalfwayStillEndTheRecordAndSendIt) {
    ASSERT_NE(make(), nullptr);
    // The second pass would be batched if it had encoded; the failure makes it send at once all
    // the same.
    for (timeval timeout : {kFiveSeconds, kZero}) {
        fake.clear_output();
        // Counted anew for each pass, so the check below is about this call's send alone.
        size_t before = fake.sent_on(socket).size();
        EXPECT_EQ(call(nullptr, nullptr, timeout, XDR_FILTER(fail_after_one_unit)),
                  RPC_CANT_ENCODE_ARGS);
        std::vector<SentData> sent = fake.sent_on(socket);
        ASSERT_EQ(sent.size(), before + 1) << "sent even when the call would have been batched";
        std::vector<Bytes> records = split_records(sent.back().bytes);
        // The record is closed with a proper mark, so the server can find the start of the next
        // one even though these arguments are cut short.
        ASSERT_EQ(records.size(), 1u);
        // 40 bytes of header and the one unit that was encoded, which starts at offset 40.
        EXPECT_EQ(records[0].size(), 44u);
        EXPECT_EQ(to_hex(records[0].data() + 40, 4), "00 00 00 2A");
    }
    EXPECT_TRUE(read_selects().empty()); // no reply is waited for
}

// ---- Sending: bounded by the call's timeout ------------------------------------------

TEST_F(TcpClient, ARecordTheSocketTakesWholeGoesOutWithoutAWait) {
    ASSERT_NE(make(), nullptr);
    replies(success_record(kFirstXid));
    EXPECT_EQ(call(kVoid, nullptr, {2, 0}), RPC_SUCCESS);
    ASSERT_EQ(fake.sent_on(socket).size(), 1u);
    // The socket itself is blocking, so this flag is what keeps a send from holding the caller
    // beyond the timeout.
    EXPECT_EQ(fake.sent_on(socket)[0].flags, kMSG_DONTWAIT);
    EXPECT_TRUE(write_selects().empty());
}

// Only when the socket takes less than all does the client wait for room, and never
// blocks in a send.
TEST_F(TcpClient, ASendTakingLessWaitsForRoomForTheRest) {
    ASSERT_NE(make(), nullptr);
    // The socket takes 10 bytes, refuses the next send, then takes the rest.
    fake.on(socket).send_accepts(10).send_fails(EWOULDBLOCK);
    replies(success_record(kFirstXid));
    EXPECT_EQ(call(kVoid, nullptr, {2, 0}), RPC_SUCCESS);
    std::vector<SentData> sent = fake.sent_on(socket);
    // The refused send isn't among them: the first carried 10 bytes and the second the other 34 of
    // the 44-byte record.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(cat({sent[0].bytes, sent[1].bytes}), call_record(kFirstXid));
    for (const SentData &s : sent)
        EXPECT_EQ(s.flags, kMSG_DONTWAIT);
    // One wait after the short send and one after the refused one. No virtual time passes in
    // between, so both ask for the full 2000 ms.
    ASSERT_EQ(write_selects().size(), 2u);
    for (const SelectCall &s : write_selects()) {
        EXPECT_EQ(s.read_count, 0);
        EXPECT_EQ(s.sockets, std::vector<int16_t>{socket});
        EXPECT_EQ(s.timeout_ms, 2000);
    }
}

// Partial writes use up the call's one timeout like everything else.
TEST_F(TcpClient, ServerThatStopsReadingFailsTheCallWithinItsTimeout) {
    ASSERT_NE(make(), nullptr);
    // 10 bytes go and 300 ms pass; then no room comes.
    fake.on(socket).send_accepts(10).on_send([&](const SentData &) { fake.advance_ms(300); });
    // The wait for room runs to its end without the socket becoming writable.
    fake.select_times_out();
    EXPECT_EQ(call(kVoid, nullptr, {1, 0}), RPC_CANT_SEND);
    EXPECT_EQ(last_error().errno_value, ETIMEDOUT);
    ASSERT_EQ(write_selects().size(), 1u);
    // 1000 ms less the 300 that passed during the first send.
    EXPECT_EQ(write_selects()[0].timeout_ms, 700) << "what is left of the call's timeout";
    EXPECT_EQ(fake.elapsed_ms(), 1000);
    // With the record only partly sent no reply can come, so none is waited for.
    EXPECT_TRUE(read_selects().empty());
}

TEST_F(TcpClient, AfterAFailedSendEveryCallFailsAtOnceWithoutTouchingTheConnection) {
    ASSERT_NE(make(), nullptr);
    // The connection breaks after 12 of the record's 44 bytes.
    fake.on(socket).send_accepts(12).send_fails(EPIPE);
    EXPECT_EQ(call(kVoid, nullptr, kFiveSeconds), RPC_CANT_SEND);
    EXPECT_EQ(last_error().errno_value, EPIPE);
    // Noted after the failure; the counts must stay as they are through the calls that follow.
    size_t sends = fake.sent_on(socket).size();
    size_t selects = fake.selects().size();

    // Part of the record is with the server and all of it is still in the send area:
    // anything sent now would be out of step with the records on the wire.
    for (timeval timeout : {kFiveSeconds, kZero}) {
        // Tried with a timeout and as a batched call, since even one that would just be queued
        // must report the failure.
        EXPECT_EQ(call(nullptr, nullptr, timeout), RPC_CANT_SEND);
        // The first failure's errno is kept and given again.
        EXPECT_EQ(last_error().errno_value, EPIPE);
    }
    EXPECT_EQ(fake.sent_on(socket).size(), sends);
    EXPECT_EQ(fake.selects().size(), selects);
}

TEST_F(TcpClient, ABatchedCallThatMustWriteOutWaitsForRoomWithinItsOwnBound) {
    // A null call is 44 bytes with its mark, so two make 88 and a third no longer fits in 100. The
    // third call has to write out though it is batched.
    ASSERT_NE(make(100, 0), nullptr); // a 100-byte send area takes two null calls
    // The first write is taken in part, which forces a wait for room.
    fake.on(socket).send_accepts(10);
    EXPECT_EQ(call(nullptr, nullptr, kZero), RPC_SUCCESS);
    EXPECT_EQ(call(nullptr, nullptr, kZero), RPC_SUCCESS);
    EXPECT_EQ(call(nullptr, nullptr, kZero), RPC_SUCCESS);
    ASSERT_FALSE(write_selects().empty());
    for (const SelectCall &s : write_selects())
        EXPECT_EQ(s.timeout_ms, 25000); // not the call's zero timeout
    EXPECT_FALSE(fake.stream_sent(socket).empty());
}

TEST_F(TcpClient, ABatchedCallFindingNoRoomFor25SecondsFails) {
    ASSERT_NE(make(100, 0), nullptr);
    fake.on(socket).send_accepts(10);
    fake.select_times_out();
    EXPECT_EQ(call(nullptr, nullptr, kZero), RPC_SUCCESS);
    EXPECT_EQ(call(nullptr, nullptr, kZero), RPC_SUCCESS);
    // The first two calls fit in the send area and succeed unsent, so the failure shows up at the
    // third, the first that has to write.
    EXPECT_EQ(call(nullptr, nullptr, kZero), RPC_CANT_SEND);
    EXPECT_EQ(last_error().errno_value, ETIMEDOUT);
    // One wait of the full 25 s, not several that add up to it.
    ASSERT_EQ(write_selects().size(), 1u);
    EXPECT_EQ(fake.elapsed_ms(), 25000);
}

// ---- Verifiers: released on every accepted reply, whatever became of it --------------

struct VerifierCase {
    // Names the test case, so letters and digits only.
    const char *name;
    // All the bytes the server sends, which may be more than one record.
    Bytes replies;
    rpc_status expected;
};

void PrintTo(const VerifierCase &c, std::ostream *os) {
    *os << c.name;
}

class ReplyVerifiers : public TcpClient, public ::testing::WithParamInterface<VerifierCase> {};

// Decoding a verifier with a body allocates it. Whatever the reply turns out to be, the count of
// live blocks must return to what it was before the call.
TEST_P(ReplyVerifiers, LeaveTheHeapWhereItWas) {
    ASSERT_NE(make(), nullptr);
    replies(GetParam().replies);
    // Taken after make, so the client's own blocks are in both counts.
    long before = fake.live_allocations();
    int32_t result = 0;
    EXPECT_EQ(call(kLong, &result, kFiveSeconds), GetParam().expected);
    EXPECT_EQ(fake.live_allocations(), before);
}

Bytes skipped_then_answered(const Bytes &skipped) {
    // The good reply behind the skipped one ends the call with success, so the count is checked
    // after both have been decoded.
    return cat({skipped, success_record(kFirstXid, unit(5))});
}

// The cases go through the accept statuses, an unknown one included, then replies passed over for
// their xid or because they end early, then denials. The record cut inside the verifier announces
// 12 bytes and holds none, so decoding fails after the length is known.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyVerifiers,
    ::testing::Values(
        VerifierCase{"Success", success_record(kFirstXid, unit(5), verifier_body()), RPC_SUCCESS},
        VerifierCase{"SuccessWithResultsThatDoNotDecode",
                     success_record(kFirstXid, {}, verifier_body()), RPC_CANT_DECODE_RESULTS},
        VerifierCase{"ProgramUnavailable",
                     accepted_record(kFirstXid, PROG_UNAVAIL, {}, verifier_body()),
                     RPC_REMOTE_PROGRAM_UNAVAILABLE},
        VerifierCase{
            "ProgramMismatch",
            accepted_record(kFirstXid, PROG_MISMATCH, cat({unit(1), unit(4)}), verifier_body()),
            RPC_PROGRAM_MISMATCH},
        VerifierCase{"ProcedureUnavailable",
                     accepted_record(kFirstXid, PROC_UNAVAIL, {}, verifier_body()),
                     RPC_UNKNOWN_PROCEDURE},
        VerifierCase{"GarbageArguments",
                     accepted_record(kFirstXid, GARBAGE_ARGS, {}, verifier_body()),
                     RPC_CANT_DECODE_ARGS},
        VerifierCase{"SystemError", accepted_record(kFirstXid, SYSTEM_ERR, {}, verifier_body()),
                     RPC_SYSTEM_ERROR},
        VerifierCase{"UnknownAcceptStatus", accepted_record(kFirstXid, 99, {}, verifier_body()),
                     RPC_FAILED},
        VerifierCase{"SkippedForItsXid",
                     skipped_then_answered(success_record(0x99999999, unit(1), verifier_body())),
                     RPC_SUCCESS},
        VerifierCase{
            "SkippedForItsXidUnderAnotherStatus",
            skipped_then_answered(accepted_record(0x99999999, PROG_UNAVAIL, {}, verifier_body())),
            RPC_SUCCESS},
        VerifierCase{
            "SkippedAsUndecodableAfterTheVerifier",
            skipped_then_answered(record(cat({unit(kFirstXid), unit(1), unit(0),
                                              opaque_auth_bytes(AUTH_SHORT, verifier_body())}))),
            RPC_SUCCESS},
        VerifierCase{"SkippedAsUndecodableInsideTheVerifier",
                     skipped_then_answered(record(cat({unit(kFirstXid), unit(1), unit(0),
                                                       unit(AUTH_SHORT), unit(12)}))),
                     RPC_SUCCESS},
        // A denial has no verifier: its bounds share the storage and must not be freed.
        VerifierCase{"DeniedForTheVersion",
                     version_mismatch_record(kFirstXid, 0x41414141, 0x42424242),
                     RPC_VERSION_MISMATCH},
        VerifierCase{"DeniedForTheCredential", auth_error_record(kFirstXid, 1), RPC_AUTH_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });

// The bounds must survive the clean-up after the reply, so the caller can learn which versions the
// server takes.
TEST_F(TcpClient, MismatchBoundsOfADenialReachTheError) {
    ASSERT_NE(make(), nullptr);
    replies(version_mismatch_record(kFirstXid, 2, 0x41414141));
    EXPECT_EQ(call(kVoid, nullptr, kFiveSeconds), RPC_VERSION_MISMATCH);
    EXPECT_EQ(last_error().low, 2u);
    EXPECT_EQ(last_error().high, 0x41414141u);
}

// ---- A refreshed credential ----------------------------------------------------------

TEST_F(TcpClient, ARejectedShortCredentialIsRefreshedAndTheCallMadeAnewWithANewXid) {
    ASSERT_NE(make(), nullptr);
    const int16_t groups[] = {5};
    // Set before the first call, so that call goes out with the full AUTH_UNIX credential.
    client->auth = authunix_create("host", 10, 20, 1, groups);
    ASSERT_NE(client->auth, nullptr);
    // 0F is the first byte after two more steps down from 11.
    constexpr uint32_t kThirdXid = 0x0F345678;
    // The verifier's body is the short credential, itself an encoded flavor and body.
    const Bytes short_credential = opaque_auth_bytes(AUTH_SHORT, hex("00 00 00 2a"));
    // In order: success with the short credential in its verifier, a rejection of that credential,
    // and success for the repeated call. All three are in place beforehand, and the xids tie them
    // to the calls.
    replies(
        cat({record(cat({unit(kFirstXid), unit(REPLY), unit(MSG_ACCEPTED),
                         opaque_auth_bytes(AUTH_SHORT, short_credential), unit(SUCCESS)})),
             auth_error_record(kSecondXid, AUTH_REJECTED_CREDENTIAL), success_record(kThirdXid)}));

    EXPECT_EQ(call(kVoid, nullptr, kFiveSeconds), RPC_SUCCESS); // the server hands out a short one
    // One call from the caller's side, two records on the wire: the repeat happens inside it and
    // the caller sees just the final success.
    EXPECT_EQ(call(kVoid, nullptr, kFiveSeconds), RPC_SUCCESS); // rejected, refreshed, made anew

    std::vector<Bytes> records = split_records(fake.stream_sent(socket));
    ASSERT_EQ(records.size(), 3u);
    const uint32_t xids[] = {kFirstXid, kSecondXid, kThirdXid};
    // The full credential, the short one the server handed out, then the full one again after the
    // rejection.
    const uint32_t flavors[] = {AUTH_UNIX, AUTH_SHORT, AUTH_UNIX};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(unit_at(records[i], 0), xids[i]) << "record " << i;
        // Offset 24 is the credential's flavor, right after the six units of the call header.
        EXPECT_EQ(unit_at(records[i], 24), flavors[i]) << "record " << i;
    }
    // The credential's body starts at 32, behind its flavor and length; these are the bytes the
    // server gave out.
    EXPECT_EQ(to_hex(records[1].data() + 32, 4), "00 00 00 2A");
    // The caller made the handle and must release it. This comes before TearDown destroys the
    // client, which doesn't touch it.
    client->auth->ops->destroy(client->auth); // the client leaves its handle alone
}

// ---- Results, errors and destroy -----------------------------------------------------

TEST_F(TcpClient, FreeResultsReleasesWhatTheResultFilterDecoded) {
    ASSERT_NE(make(), nullptr);
    // An XDR string: length 3, the letters, and one byte of padding.
    replies(success_record(kFirstXid, cat({unit(3), raw("abc"), hex("00")})));
    // Null asks the filter to allocate the string itself, which is the memory to be released
    // later.
    char *text = nullptr;
    long before = fake.live_allocations();
    EXPECT_EQ(client->ops->call(client, kProcedure, kVoid, nullptr, XDR_FILTER(xdr_wrapstring),
                                &text, kFiveSeconds),
              RPC_SUCCESS);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "abc");
    // Runs the same filter in its freeing direction, so it must be given the filter that decoded
    // the result.
    EXPECT_TRUE(client->ops->free_results(client, XDR_FILTER(xdr_wrapstring), &text));
    // Set to null by the filter, so freeing the results again would find nothing to release.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(fake.live_allocations(), before);
}

TEST_F(TcpClient, DestroyReleasesEverythingAndLeavesTheConnectionOpen) {
    ASSERT_NE(make(), nullptr);
    // Called first to show that a destroy after an abort still releases everything once.
    client->ops->abort(client);
    client->ops->destroy(client);
    client = nullptr;
    // Zero and not merely the earlier count: the double had no live blocks before the client was
    // made.
    EXPECT_EQ(fake.live_allocations(), 0);
    // The client opened this socket itself, and still leaves closing it to the caller, who has its
    // number in the variable passed to the create.
    EXPECT_TRUE(fake.closed_sockets().empty());
    EXPECT_TRUE(fake.socket_state(socket).open);
}

TEST_F(TcpClient, ASocketPassedInIsUsedAsItIs) {
    // Opened on the double without a peer; the client must take it as connected.
    int16_t passed = fake.open_socket(SOCK_STREAM, IPPROTO_TCP);
    int16_t variable = passed;
    client = clnttcp_create(&address, kProgram, kVersion, &variable, 0, 0);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(variable, passed);
    // No connect is made for a socket that was passed in, so connecting it is up to the caller.
    EXPECT_EQ(fake.trace().find("connect("), std::string::npos);
    // make wasn't used, so the number that replies works on is set by hand.
    socket = passed;
    replies(success_record(kFirstXid));
    EXPECT_EQ(call(kVoid, nullptr, kFiveSeconds), RPC_SUCCESS);
    EXPECT_EQ(fake.sent_on(passed).size(), 1u);
}

TEST_F(TcpClient, CallbacksAskedForNothingReadNothing) {
    ASSERT_NE(make(), nullptr);
    auto *ct = static_cast<clnttcp_private *>(client->private_data);
    char byte = 0;
    // Calls the stream's read callback directly with a length of 0: it returns 0 without a select,
    // so it can't wait for bytes nobody asked for.
    EXPECT_EQ(clnttcp_read(ct, &byte, 0), 0);
    EXPECT_TRUE(fake.selects().empty());
    EXPECT_EQ(ct->header_length, 20);
}

// ---- An address with port 0 ----------------------------------------------------------

std::vector<SentData> sent_to_port(const FakePlatform &fake, uint16_t port) {
    // Picks out the datagrams for one port. Data that went out without a destination is left out,
    // and sin_port is compared in network byte order.
    std::vector<SentData> found;
    for (const SentData &s : fake.sent())
        if (s.to && s.to->sin_port == bswap(port))
            found.push_back(s);
    return found;
}

TEST_F(TcpClient, PortZeroCostsOneUdpQueryForProtocolSixAndTheAddressKeepsThePort) {
    answer_datagrams_to(fake, PMAP_PORT,
                        [](const Bytes &c) { return success_reply(c, unit(2049)); });
    // Port 0 tells the create to ask the port mapper on that host.
    address.sin_port = 0;
    int16_t variable = ANY_SOCKET;
    client = clnttcp_create(&address, kProgram, kVersion, &variable, 0, 0);
    ASSERT_NE(client, nullptr);

    std::vector<SentData> queries = sent_to_port(fake, PMAP_PORT);
    ASSERT_EQ(queries.size(), 1u);
    // IPv4, datagram, protocol 17: the query goes over UDP although the client is for TCP.
    EXPECT_NE(fake.trace().find("socket(2, 2, 17)"), std::string::npos) << fake.trace();
    EXPECT_EQ(queries[0].to->sin_addr.s_addr, address.sin_addr.s_addr);
    EXPECT_EQ(unit_at(queries[0].bytes, 20), uint32_t{PMAPPROC_GETPORT});
    // The arguments are the program, its version, protocol 6 for TCP, and a port of 0 that the
    // query leaves unused.
    EXPECT_EQ(to_hex_units(queries[0].bytes.data() + kNullCallArguments, 16),
              "20000099 00000003 00000006 00000000");

    // The port found is written into the caller's address, so a second client made from it needs
    // no query.
    EXPECT_EQ(address.sin_port, bswap(2049));
    ASSERT_TRUE(fake.socket_state(variable).peer.has_value());
    EXPECT_EQ(fake.socket_state(variable).peer->sin_port, bswap(2049));
    EXPECT_EQ(fake.socket_state(variable).type, SOCK_STREAM);
}

TEST_F(TcpClient, APortThatCannotBeFoundClosesNothingOfTheCallers) {
    // How the port mapper behaves in one round, and the status expected in rpc_cerr.
    struct Lookup {
        const char *name;
        std::function<void(FakePlatform &)> port_mapper;
        rpc_status status;
    };
    const Lookup lookups[] = {
        {"no port mapper answers", [](FakePlatform &) {}, RPC_PMAP_FAILURE},
        {"the program is not registered",
         [](FakePlatform &f) {
             answer_datagrams_to(f, PMAP_PORT,
                                 [](const Bytes &c) { return success_reply(c, unit(0)); });
         },
         RPC_PROG_NOT_REGISTERED},
    };
    for (const Lookup &lookup : lookups) {
        // A double for this round alone, so the heap count and the list of closed sockets start
        // empty.
        FakePlatform local;
        lookup.port_mapper(local);
        int16_t passed = local.open_socket(SOCK_STREAM, IPPROTO_TCP);
        int16_t variable = passed;
        // Set again in every round, as a lookup that succeeds would write a port here.
        address.sin_port = 0;
        EXPECT_EQ(clnttcp_create(&address, kProgram, kVersion, &variable, 0, 0), nullptr)
            << lookup.name;
        EXPECT_EQ(rpc_cerr.status, lookup.status) << lookup.name;
        // A failed port lookup leaves the caller's socket open and the variable alone, unlike the
        // creation failures further down, which close it and reset the variable.
        EXPECT_EQ(variable, passed) << lookup.name;
        EXPECT_TRUE(local.socket_state(passed).open) << lookup.name;
        // The query's own socket may be in the list; the caller's must not be.
        for (int16_t closed : local.closed_sockets())
            EXPECT_NE(closed, passed) << lookup.name;
        EXPECT_EQ(local.live_allocations(), 0) << lookup.name;
        EXPECT_EQ(local.stderr_text(), "") << lookup.name;
    }
}

// ---- Creation failures ---------------------------------------------------------------

struct CreationFailure {
    const char *name;
    std::function<void(FakePlatform &)> script;
    // Decides whether the create starts from a socket of the caller's or has to make its own.
    bool caller_passes_a_socket;
    const char *printed;
    int expected_errno; // 0: whatever errno was
    // Whether the socket, passed in or made here, must have been closed by the time the create
    // returns.
    bool socket_closed;
};

void PrintTo(const CreationFailure &c, std::ostream *os) {
    *os << c.name;
}

class CreationFailures : public TcpClient, public ::testing::WithParamInterface<CreationFailure> {};

TEST_P(CreationFailures, ReturnNullWithTheReasonAndTheSocketRule) {
    const CreationFailure &c = GetParam();
    int16_t variable = ANY_SOCKET;
    if (c.caller_passes_a_socket)
        variable = fake.open_socket(SOCK_STREAM, IPPROTO_TCP);
    // Worked out before the script and the create run, while the next number is still unused.
    int16_t expected_socket = c.caller_passes_a_socket ? variable : fake.next_socket();
    c.script(fake);
    EXPECT_EQ(clnttcp_create(&address, kProgram, kVersion, &variable, 0, 0), nullptr);
    EXPECT_EQ(fake.stderr_text(), c.printed);
    EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
    // Skipped where the failing step sets no errno the test could rely on.
    if (c.expected_errno) {
        EXPECT_EQ(rpc_cerr.error.errno_value, c.expected_errno);
    }
    // Blocks allocated before the failing step must have been given back.
    EXPECT_EQ(fake.live_allocations(), 0);
    std::vector<int16_t> closed;
    if (c.socket_closed)
        closed.push_back(expected_socket);
    // Compares the whole list, so closing the socket twice fails as well as not closing it.
    EXPECT_EQ(fake.closed_sockets(), closed);
    // A number closed here must not be closed again by the caller: it may be reused.
    EXPECT_EQ(variable, ANY_SOCKET);
}

const char *const kOutOfMemory = "clnttcp_create: out of memory\n";
const char *const kStreamOutOfMemory = "xdrrec_create: out of memory\n";

// Captures nth by value, because the script runs long after this function has returned.
auto failing_allocation(int nth) {
    return [nth](FakePlatform &f) { f.fail_allocation(nth); };
}

// The create allocates in this order: handle, private record, stream state, stream buffers. A
// failure at the first closes a socket passed in, but without one there is nothing to close, as
// the socket is made later. By the fourth it exists and is closed. Failures of socket and connect
// print nothing and are reported through rpc_cerr alone.
INSTANTIATE_TEST_SUITE_P(
    Creation, CreationFailures,
    ::testing::Values(
        CreationFailure{"HandleWithASocketPassedIn", failing_allocation(1), true, kOutOfMemory, 0,
                        true},
        CreationFailure{"HandleWithoutASocket", failing_allocation(1), false, kOutOfMemory, 0,
                        false},
        CreationFailure{"PrivateRecord", failing_allocation(2), true, kOutOfMemory, 0, true},
        CreationFailure{"RecordStreamState", failing_allocation(3), true, kStreamOutOfMemory,
                        ENOMEM, true},
        CreationFailure{"RecordStreamBuffers", failing_allocation(4), false, kStreamOutOfMemory,
                        ENOMEM, true},
        CreationFailure{"Socket",
                        [](FakePlatform &f) { f.fail_next(FakePlatform::Call::socket, EMFILE); },
                        false, "", EMFILE, false},
        CreationFailure{
            "Connect",
            [](FakePlatform &f) { f.fail_next(FakePlatform::Call::connect, ECONNREFUSED); }, false,
            "", ECONNREFUSED, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A user's clnttcp_create leaves the connect to the system: a host that drops the
// connection request holds it until the kernel gives up (127 s with its 6 requests sent
// again), and the socket is never made non-blocking.
TEST_F(TcpClient, AConnectOfTheCallersOwnTakesAsLongAsTheSystemsConnect) {
    int16_t s = fake.next_socket();
    // The connect takes 127 s of virtual time and then fails.
    fake.on(s).connect_takes(127000, ETIMEDOUT);
    int16_t variable = ANY_SOCKET;
    EXPECT_EQ(clnttcp_create(&address, kProgram, kVersion, &variable, 0, 0), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
    EXPECT_EQ(rpc_cerr.error.errno_value, ETIMEDOUT);
    // All of that time was spent in the one connect: the client put no limit of its own on it.
    EXPECT_EQ(fake.elapsed_ms(), 127000);
    EXPECT_TRUE(fake.selects().empty());
    // Setting a socket to non-blocking would show up in the trace as FIONBIO.
    EXPECT_EQ(fake.trace().find("FIONBIO"), std::string::npos);
    EXPECT_EQ(fake.closed_sockets(), std::vector<int16_t>{s});
}

TEST_F(TcpClient, FailedSocketLeavesItsResultInTheCallersVariable) {
    fake.fail_next(FakePlatform::Call::socket, EMFILE);
    int16_t variable = ANY_SOCKET;
    EXPECT_EQ(clnttcp_create(&address, kProgram, kVersion, &variable, 0, 0), nullptr);
    // The variable stays negative, so a caller can tell that there is no socket to close.
    EXPECT_LT(variable, 0);
}

} // namespace
} // namespace corvus::test
