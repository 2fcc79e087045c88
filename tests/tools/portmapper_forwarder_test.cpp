// The port mapper's forwarder on a clock of its own (plain microseconds): what a
// forwarded call carries, when it is sent again and given up, which replies settle it,
// the answers it makes for the caller, and the bounds of its table.
#include "forwarder.h"

#include "tests/support/hex.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <climits>
#include <functional>
#include <ostream>
#include <set>
#include <string>

namespace portmapper {
namespace {

using corvus::test::Bytes;
using corvus::test::cat;
using corvus::test::hex;
using corvus::test::to_hex;

constexpr int64_t kStart = 5000000;
constexpr uint16_t kProgramPort = 4000; // 00 00 0f a0

sockaddr_in address(const char *text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

forward_caller caller(arrival path, const char *from = "192.0.2.7", uint64_t connection = 0) {
    forward_caller c;
    c.path = path;
    c.address = address(from, 700);
    c.called_address = address("198.18.0.1", 0).sin_addr.s_addr;
    c.connection = connection;
    c.xid = 0x5005;
    return c;
}

// Program 0x20000777 version 1 procedure 3 on port 4000, with five bytes of arguments.
const Bytes kArguments = hex("00 00 00 01 2a");

forward_target target() {
    return {0x20000777u,
            1,
            3,
            kProgramPort,
            reinterpret_cast<const char *>(kArguments.data()),
            static_cast<uint16_t>(kArguments.size())};
}

struct started_forward {
    Bytes datagram;
    sockaddr_in to;
    uint32_t xid;
};

// Starts a forward at kStart and takes its first send.
started_forward start_one(forwarder &f, const forward_caller &c) {
    EXPECT_EQ(start_forward(f, c, target(), kStart), start_outcome::started);
    const pending_forward *p = next_send_due(f, kStart);
    if (!p) {
        ADD_FAILURE() << "nothing to send";
        return {};
    }
    return {Bytes(p->datagram.begin(), p->datagram.end()), p->to, p->xid};
}

Bytes unit(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// A reply accepted with SUCCESS and the null verifier, then the results as they stand.
Bytes success_reply(uint32_t xid, const Bytes &results) {
    return cat({unit(xid), hex("00 00 00 01  00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00"),
                results});
}

// The string "ok" as its program encodes it.
const Bytes kResults = hex("00 00 00 02 6f 6b 00 00");

class Forwarder : public ::testing::Test {
  protected:
    void SetUp() override { reset_forwarder(f, 20261225); }
    bool settle(const Bytes &reply, const sockaddr_in &from, int64_t now, forward_end *end) {
        return settle_forward(f, reply.data(), reply.size(), from, now, end);
    }
    forwarder f;
};

// The program's own call, from the port mapper with null credentials (it vouches for no
// caller), the arguments as they came padded to a unit, on loopback at the program's
// UDP port.
TEST_F(Forwarder, TheForwardedCallIsTheProgramsOwnWithNullCredentials) {
    started_forward sent = start_one(f, caller(arrival::udp));
    EXPECT_EQ(
        to_hex(sent.datagram),
        to_hex(cat({unit(sent.xid), hex("00 00 00 00  00 00 00 02  20 00 07 77  00 00 00 01"
                                        "00 00 00 03  00 00 00 00 00 00 00 00"
                                        "00 00 00 00 00 00 00 00  00 00 00 01 2a 00 00 00")})));
    EXPECT_EQ(sent.to.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(sent.to.sin_port), kProgramPort);
}

// Sent at once, again after 1 s, given up at 2 s with nothing to answer.
TEST_F(Forwarder, IsSentAgainAfterTheRetryWaitAndGivenUpAtTheDeadline) {
    EXPECT_EQ(next_forward_event(f), INT64_MAX);
    started_forward first = start_one(f, caller(arrival::udp));
    EXPECT_EQ(next_send_due(f, kStart), nullptr) << "sent once per wait";
    EXPECT_EQ(next_forward_event(f), kStart + 1000000);
    EXPECT_EQ(next_send_due(f, kStart + 999999), nullptr);
    const pending_forward *again = next_send_due(f, kStart + 1000000);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Bytes(again->datagram.begin(), again->datagram.end()), first.datagram)
        << "the same call, xid and all";
    EXPECT_EQ(next_forward_event(f), kStart + 2000000) << "the deadline comes before a third send";
    EXPECT_TRUE(expire_forwards(f, kStart + 1999999).empty());
    EXPECT_EQ(next_send_due(f, kStart + 2000000), nullptr) << "nothing sent at the deadline";
    std::vector<forward_end> ended = expire_forwards(f, kStart + 2000000);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended[0].answer.empty()) << "a forward that times out answers nothing";
    EXPECT_STREQ(ended[0].outcome, "not answered (no answer in time)");
    EXPECT_EQ(ended[0].caller.xid, 0x5005u);
    EXPECT_TRUE(f.pending.empty());
    EXPECT_EQ(next_forward_event(f), INT64_MAX);
}

// The answer to a caller over UDP: the caller's xid, accepted, the null verifier,
// SUCCESS, then the program's port and its results as counted bytes.
TEST_F(Forwarder, AReplyIsRelayedAsTheCallersAnswerOverUdp) {
    started_forward sent = start_one(f, caller(arrival::udp));
    forward_end end;
    ASSERT_TRUE(settle(success_reply(sent.xid, kResults), sent.to, kStart + 1000, &end));
    EXPECT_EQ(to_hex(end.answer), to_hex(hex("00 00 50 05  00 00 00 01  00 00 00 00"
                                             "00 00 00 00 00 00 00 00  00 00 00 00"
                                             "00 00 0f a0  00 00 00 08  00 00 00 02 6f 6b 00 00")));
    EXPECT_STREQ(end.outcome, "answered");
    EXPECT_EQ(to_hex(end.results), to_hex(kResults)) << "what the server side answers with";
    EXPECT_EQ(end.caller.called_address, address("198.18.0.1", 0).sin_addr.s_addr);
    EXPECT_TRUE(f.pending.empty());
    EXPECT_FALSE(settle(success_reply(sent.xid, kResults), sent.to, kStart + 2000, &end))
        << "the first reply settles it";
}

// Over TCP the same answer is one record of one fragment.
TEST_F(Forwarder, AReplyIsRelayedAsOneRecordOverTcp) {
    started_forward sent = start_one(f, caller(arrival::tcp, "192.0.2.7", 9));
    forward_end end;
    ASSERT_TRUE(settle(success_reply(sent.xid, kResults), sent.to, kStart + 1000, &end));
    EXPECT_EQ(to_hex(end.answer), to_hex(hex("80 00 00 28  00 00 50 05  00 00 00 01  00 00 00 00"
                                             "00 00 00 00 00 00 00 00  00 00 00 00"
                                             "00 00 0f a0  00 00 00 08  00 00 00 02 6f 6b 00 00")));
    EXPECT_EQ(end.caller.connection, 9u);
}

// 8192 bytes of results (the most passed on) over TCP: fragments of the connection
// transport's default send buffer (4000 bytes, its header included), as its replies go.
TEST_F(Forwarder, ALargeAnswerOverTcpIsFragmentedAsTheConnectionTransportSendsIt) {
    started_forward sent = start_one(f, caller(arrival::tcp, "192.0.2.7", 9));
    Bytes results(8192, 0x11);
    forward_end end;
    ASSERT_TRUE(settle(success_reply(sent.xid, results), sent.to, kStart + 1000, &end));
    // 24 + 8 + 8192 = 8224 bytes: 3996 + 3996 + 232.
    ASSERT_EQ(end.answer.size(), 8224u + 3 * 4);
    EXPECT_EQ(to_hex(Bytes(end.answer.begin(), end.answer.begin() + 4)), "00 00 0F 9C");
    EXPECT_EQ(to_hex(Bytes(end.answer.begin() + 4000, end.answer.begin() + 4004)), "00 00 0F 9C");
    EXPECT_EQ(to_hex(Bytes(end.answer.begin() + 8000, end.answer.begin() + 8004)), "80 00 00 E8");
    EXPECT_EQ(to_hex(Bytes(end.answer.begin() + 4, end.answer.begin() + 36)),
              "00 00 50 05 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0F A0 "
              "00 00 20 00");
}

struct forged_case {
    const char *name;
    // Changes the true reply, or where it comes from, or when.
    std::function<void(Bytes &reply, sockaddr_in &from, int64_t &now)> forge;
};

void PrintTo(const forged_case &c, std::ostream *os) {
    *os << c.name;
}

class ForgedReply : public Forwarder, public ::testing::WithParamInterface<forged_case> {};

// Only the program called may settle the forward: its reply carries the forward's xid
// and comes from the address and port the call went to, within the forward's wait.
// Anything else settles nothing, and the true reply still does.
TEST_P(ForgedReply, SettlesNothing) {
    started_forward sent = start_one(f, caller(arrival::udp));
    Bytes reply = success_reply(sent.xid, hex("00 00 00 06 66 6f 72 67 65 64 00 00"));
    sockaddr_in from = sent.to;
    int64_t now = kStart + 1000;
    GetParam().forge(reply, from, now);
    forward_end end;
    EXPECT_FALSE(settle(reply, from, now, &end));
    ASSERT_EQ(f.pending.size(), 1u);
    if (now < kStart + 2000000) {
        ASSERT_TRUE(settle(success_reply(sent.xid, kResults), sent.to, now, &end));
        EXPECT_EQ(Bytes(end.answer.end() - 8, end.answer.end()), kResults);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedReply,
    ::testing::Values(
        forged_case{"FromAnotherPort", [](Bytes &, sockaddr_in &from,
                                          int64_t &) { from.sin_port = htons(kProgramPort + 1); }},
        forged_case{"FromAnotherAddress",
                    [](Bytes &, sockaddr_in &from, int64_t &) {
                        from = address("127.0.0.2", kProgramPort);
                    }},
        forged_case{"FromElsewhere", [](Bytes &, sockaddr_in &from,
                                        int64_t &) { from = address("192.0.2.7", kProgramPort); }},
        forged_case{"WithAnotherXid",
                    [](Bytes &reply, sockaddr_in &, int64_t &) { reply[3] ^= 1; }},
        forged_case{"ShorterThanAnXid",
                    [](Bytes &reply, sockaddr_in &, int64_t &) { reply.resize(3); }},
        forged_case{"AtTheDeadline",
                    [](Bytes &, sockaddr_in &, int64_t &now) { now = kStart + 2000000; }}),
    [](const auto &info) { return std::string(info.param.name); });

struct failed_case {
    const char *name;
    Bytes reply_after_xid;
};

void PrintTo(const failed_case &c, std::ostream *os) {
    *os << c.name;
}

class FailedReply : public Forwarder, public ::testing::WithParamInterface<failed_case> {};

// A reply of the program that is not a success ends the forward with nothing answered,
// so that a broadcast stays quiet.
TEST_P(FailedReply, EndsTheForwardWithNothingSent) {
    started_forward sent = start_one(f, caller(arrival::udp));
    forward_end end;
    ASSERT_TRUE(
        settle(cat({unit(sent.xid), GetParam().reply_after_xid}), sent.to, kStart + 1000, &end));
    EXPECT_TRUE(end.answer.empty());
    EXPECT_TRUE(end.results.empty());
    EXPECT_STREQ(end.outcome, "not answered (the forwarded call failed)");
    EXPECT_TRUE(f.pending.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedReply,
    ::testing::Values(
        failed_case{"ProcedureUnavailable",
                    hex("00 00 00 01  00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 03")},
        failed_case{"AuthenticationRefused",
                    hex("00 00 00 01  00 00 00 01  00 00 00 01  00 00 00 05")},
        failed_case{"ACallNotAReply", hex("00 00 00 00  00 00 00 02  00 00 00 01")},
        failed_case{"CutShort", hex("00 00 00 01  00 00 00 00  00 00 00 00")},
        failed_case{"ResultsBeyond8192Bytes",
                    cat({hex("00 00 00 01  00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00"),
                         Bytes(8196, 0x11)})}),
    [](const auto &info) { return std::string(info.param.name); });

// A caller of version 3 or 4 gets the RFC 1833 remote call result: the program's
// universal address ("127.0.0.1.15.160" for port 4000), then the results.
TEST_F(Forwarder, AVersionThreeOrFourCallerGetsTheProgramsUniversalAddress) {
    for (uint32_t version : {3u, 4u}) {
        forward_caller c = caller(arrival::udp);
        c.version = version;
        started_forward sent = start_one(f, c);
        forward_end end;
        ASSERT_TRUE(settle(success_reply(sent.xid, kResults), sent.to, kStart + 1000, &end));
        EXPECT_EQ(to_hex(end.answer),
                  to_hex(hex("00 00 50 05  00 00 00 01  00 00 00 00"
                             "00 00 00 00 00 00 00 00  00 00 00 00"
                             "00 00 00 10  31 32 37 2e 30 2e 30 2e 31 2e 31 35 2e 31 36 30"
                             "00 00 00 08  00 00 00 02 6f 6b 00 00")))
            << version;
    }
}

// What a server side that encodes the reply itself sends after the reply's header
// (xdr_forward_results) is what the answer carries there, for each version.
TEST_F(Forwarder, TheResultsFilterEncodesWhatTheAnswerCarries) {
    for (uint32_t version : {2u, 3u, 4u}) {
        forward_caller c = caller(arrival::udp);
        c.version = version;
        started_forward sent = start_one(f, c);
        forward_end end;
        ASSERT_TRUE(settle(success_reply(sent.xid, kResults), sent.to, kStart + 1000, &end));
        EXPECT_EQ(end.stat, SUCCESS);
        char area[200];
        xdr_stream s;
        xdrmem_create(&s, area, sizeof area, XDR_DIR_ENCODE);
        ASSERT_TRUE(xdr_forward_results(&s, &end));
        Bytes encoded(area, area + s.ops->get_position(&s));
        ASSERT_GT(end.answer.size(), 24u);
        EXPECT_EQ(to_hex(encoded), to_hex(Bytes(end.answer.begin() + 24, end.answer.end())))
            << version;
    }
}

// INDIRECT's caller is told of a failed call: SYSTEM_ERR, where CALLIT's gets nothing.
TEST_F(Forwarder, AFailedCallIsAnsweredSystemErrorForIndirect) {
    forward_caller c = caller(arrival::udp);
    c.version = 4;
    c.answer_failure = true;
    started_forward sent = start_one(f, c);
    forward_end end;
    ASSERT_TRUE(settle(cat({unit(sent.xid), hex("00 00 00 01  00 00 00 00  00 00 00 00 00 00 00 00"
                                                "00 00 00 03")}),
                       sent.to, kStart + 1000, &end));
    EXPECT_EQ(to_hex(end.answer), to_hex(hex("00 00 50 05  00 00 00 01  00 00 00 00"
                                             "00 00 00 00 00 00 00 00  00 00 00 05")));
    EXPECT_EQ(end.stat, SYSTEM_ERR) << "what a server side answers it with";
}

// INDIRECT's caller is told when the program never answers: SYSTEM_ERR at the deadline,
// over UDP as a datagram, over TCP as one record, where CALLIT's gets nothing.
TEST_F(Forwarder, AnIndirectWhoseDeadlineComesIsAnsweredSystemError) {
    for (arrival path : {arrival::udp, arrival::tcp}) {
        forward_caller c = caller(path, "192.0.2.7", path == arrival::tcp ? 9 : 0);
        c.version = 4;
        c.answer_failure = true;
        start_one(f, c);
        EXPECT_TRUE(expire_forwards(f, kStart + 1999999).empty());
        std::vector<forward_end> ended = expire_forwards(f, kStart + 2000000);
        ASSERT_EQ(ended.size(), 1u);
        Bytes reply = hex("00 00 50 05  00 00 00 01  00 00 00 00"
                          "00 00 00 00 00 00 00 00  00 00 00 05");
        EXPECT_EQ(to_hex(ended[0].answer),
                  to_hex(path == arrival::udp ? reply : cat({hex("80 00 00 18"), reply})));
        EXPECT_EQ(ended[0].stat, SYSTEM_ERR) << "what a server side answers it with";
        EXPECT_STREQ(ended[0].outcome, "answered SYSTEM_ERR (no answer in time)");
        EXPECT_TRUE(f.pending.empty());
    }
}

// A UDP answer to a caller elsewhere is sent only within its bound (twice the call).
TEST_F(Forwarder, AUdpAnswerBeyondTheCallersBoundIsNotSent) {
    forward_caller bounded = caller(arrival::udp);
    bounded.answer_limit = 40; // the answer with "ok" is 40 bytes
    started_forward sent = start_one(f, bounded);
    forward_end end;
    ASSERT_TRUE(settle(success_reply(sent.xid, kResults), sent.to, kStart + 1000, &end));
    EXPECT_EQ(end.answer.size(), 40u) << "exactly the bound is sent";

    bounded.answer_limit = 39;
    sent = start_one(f, bounded);
    ASSERT_TRUE(settle(success_reply(sent.xid, kResults), sent.to, kStart + 1000, &end));
    EXPECT_TRUE(end.answer.empty());
    EXPECT_TRUE(end.results.empty()) << "nothing to answer with";
    EXPECT_STREQ(end.outcome,
                 "not answered (larger than a UDP answer to a caller elsewhere may be)");
}

// One source address (whatever its ports) holds at most 64 forwards, so that others
// still get theirs; the table holds 256 in all. An ended forward makes room.
TEST_F(Forwarder, TheTableIsBoundedInAllAndPerSource) {
    auto from = [](const char *address_text, uint16_t port) {
        forward_caller c = caller(arrival::udp, address_text);
        c.address.sin_port = htons(port);
        return c;
    };
    for (uint16_t i = 0; i < kForwardsPerSourceMax; ++i)
        ASSERT_EQ(start_forward(f, from("10.0.0.1", 700 + i), target(), kStart),
                  start_outcome::started);
    EXPECT_EQ(start_forward(f, from("10.0.0.1", 999), target(), kStart),
              start_outcome::source_full);
    EXPECT_EQ(start_forward(f, from("10.0.0.2", 700), target(), kStart + 500000),
              start_outcome::started)
        << "another source still gets forwarded";
    for (const char *other : {"10.0.0.3", "10.0.0.4", "10.0.0.5"})
        for (uint16_t i = 0; i < kForwardsPerSourceMax; ++i)
            start_forward(f, from(other, 700 + i), target(), kStart + 500000);
    EXPECT_EQ(f.pending.size(), kForwardsMax);
    EXPECT_EQ(start_forward(f, from("10.0.0.6", 700), target(), kStart + 500000),
              start_outcome::table_full);
    // The first source's forwards end at their deadline: room for everyone again.
    EXPECT_EQ(expire_forwards(f, kStart + 2000000).size(), kForwardsPerSourceMax);
    EXPECT_EQ(start_forward(f, from("10.0.0.6", 700), target(), kStart + 2000000),
              start_outcome::started);
    EXPECT_EQ(start_forward(f, from("10.0.0.1", 700), target(), kStart + 2000000),
              start_outcome::started);
}

// The xids of pending forwards never repeat, and differ with the seed.
TEST_F(Forwarder, XidsAreDistinctAndDrawnFromTheSeed) {
    std::set<uint32_t> xids;
    for (int i = 0; i < 4; ++i) {
        std::string source = "10.0.0." + std::to_string(i + 1);
        for (std::size_t j = 0; j < kForwardsPerSourceMax; ++j)
            start_forward(f, caller(arrival::udp, source.c_str()), target(), kStart);
    }
    for (const pending_forward &p : f.pending)
        xids.insert(p.xid);
    EXPECT_EQ(xids.size(), kForwardsMax);
    forwarder other;
    reset_forwarder(other, 20261226);
    start_forward(other, caller(arrival::udp), target(), kStart);
    EXPECT_NE(other.pending[0].xid, f.pending[0].xid);
}

// A connection that closes takes its forwards with it; others keep theirs.
TEST_F(Forwarder, AClosedConnectionsForwardsEnd) {
    start_forward(f, caller(arrival::tcp, "192.0.2.7", 7), target(), kStart);
    start_forward(f, caller(arrival::tcp, "192.0.2.7", 7), target(), kStart);
    start_forward(f, caller(arrival::tcp, "192.0.2.7", 8), target(), kStart);
    start_forward(f, caller(arrival::udp, "192.0.2.7", 0), target(), kStart);
    EXPECT_EQ(connection_forwards(f, 7), 2u);
    EXPECT_EQ(connection_forwards(f, 0), 0u) << "a UDP caller has no connection";
    std::vector<forward_end> ended = drop_connection_forwards(f, 7);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_TRUE(ended[0].answer.empty());
    EXPECT_STREQ(ended[0].outcome, "not answered (the connection closed)");
    EXPECT_EQ(connection_forwards(f, 7), 0u);
    EXPECT_EQ(connection_forwards(f, 8), 1u);
    EXPECT_EQ(f.pending.size(), 2u);
}

} // namespace
} // namespace portmapper
