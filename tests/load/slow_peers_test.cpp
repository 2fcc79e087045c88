// Peers that would hold a single-threaded server that waited on them, on the platform
// double's clock: a connection that stops half-way through a record, one that connects
// and never sends, and one that sends a byte at a time, while other callers keep calling
// over UDP and TCP. svc_run serves everything scripted and returns when nothing more can
// come.
#include "tests/support/server_fixture.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

using namespace corvus::test;

namespace {

constexpr int64_t kConnectionWaitMs = 35000;
const sockaddr_in kCaller = ipv4("10.1.2.3", 900);

class SlowPeers : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        udp_ = svcudp_create(ANY_SOCKET);
        listener_ = svctcp_create(ANY_SOCKET, 0, 0);
        ASSERT_NE(udp_, nullptr);
        ASSERT_NE(listener_, nullptr);
        heap_with_transports_ = fake_.live_allocations();
    }
    void TearDown() override {
        EXPECT_EQ(noregistered, 2) << "a connection is left registered";
        EXPECT_EQ(fake_.live_allocations(), heap_with_transports_) << "a connection is left";
        if (udp_)
            udp_->ops->destroy(udp_);
        if (listener_)
            listener_->ops->destroy(listener_);
        ServerTest::TearDown();
    }

    // UDP calls to add one, one every period from the start; returns their xids.
    std::vector<uint32_t> udp_calls(int count, int64_t first_ms, int64_t period_ms) {
        std::vector<uint32_t> xids;
        for (int i = 0; i < count; ++i) {
            auto xid = static_cast<uint32_t>(0x5000 + i);
            fake_.on(udp_->socket)
                .after_ms(first_ms + i * period_ms)
                .datagram(call_bytes(xid, kAddOne, unit(xid)), kCaller);
            xids.push_back(xid);
        }
        return xids;
    }

    // When each UDP reply went out, by xid; every reply must carry its call's result.
    std::map<uint32_t, int64_t> udp_replies() {
        std::map<uint32_t, int64_t> at;
        for (const SentData &reply : fake_.sent_on(udp_->socket)) {
            uint32_t xid = unit_at(reply.bytes, 0);
            EXPECT_EQ(to_hex(reply.bytes), to_hex(success_reply(unit(xid), unit(xid + 1))));
            at[xid] = reply.at_ms;
        }
        return at;
    }

    svc_transport *udp_ = nullptr;
    svc_transport *listener_ = nullptr;
    long heap_with_transports_ = 0;
};

// A record cut off after its header and half the call holds up no one: every call is
// answered the moment it comes, and 35 s after its last byte the connection is closed.
TEST_F(SlowPeers, HalfARecordHoldsUpNoOneAndGoesAfter35Seconds) {
    Bytes call = record(call_bytes(0x77, kAddOne, unit(1)));
    int16_t half = fake_.incoming_connection(listener_->socket, kCaller, 100);
    fake_.on(half).after_ms(100).bytes(Bytes(call.begin(), call.begin() + 24));
    int16_t good = fake_.incoming_connection(listener_->socket, kCaller, 200);
    fake_.on(good).after_ms(300).bytes(call).after_ms(40000).closed();
    std::vector<uint32_t> xids = udp_calls(20, 0, 1000);

    svc_run();

    std::map<uint32_t, int64_t> replies = udp_replies();
    ASSERT_EQ(replies.size(), xids.size());
    for (size_t i = 0; i < xids.size(); ++i)
        EXPECT_EQ(replies[xids[i]], static_cast<int64_t>(i) * 1000) << "call " << i;
    EXPECT_EQ(to_hex(fake_.stream_sent(good)), to_hex(record(success_reply(unit(0x77), unit(2)))));
    ASSERT_EQ(fake_.sent_on(good).size(), 1u);
    EXPECT_EQ(fake_.sent_on(good)[0].at_ms, 300);
    EXPECT_TRUE(fake_.stream_sent(half).empty());
    EXPECT_EQ(fake_.closed_sockets().front(), half);
    EXPECT_NE(fake_.trace().find("[" + std::to_string(100 + kConnectionWaitMs) + " ms] soclose(" +
                                 std::to_string(half) + ")"),
              std::string::npos)
        << fake_.trace();
}

// A connection that never sends is never read, so it never holds the server: it is
// waited on beside the others until its peer closes it.
TEST_F(SlowPeers, SilentConnectionNeverHoldsTheServerAndGoesWhenClosed) {
    int16_t silent = fake_.incoming_connection(listener_->socket, kCaller, 0);
    fake_.on(silent).after_ms(100000).closed();
    std::vector<uint32_t> xids = udp_calls(50, 10, 1000);

    svc_run();

    std::map<uint32_t, int64_t> replies = udp_replies();
    ASSERT_EQ(replies.size(), xids.size());
    for (size_t i = 0; i < xids.size(); ++i)
        EXPECT_EQ(replies[xids[i]], 10 + static_cast<int64_t>(i) * 1000) << "call " << i;
    EXPECT_EQ(fake_.closed_sockets().back(), silent);
}

// A peer that sends its record a byte at a time holds up no one. The limit counts from
// the record's first byte, not from the last: a record whole within 35 s is answered
// when whole, one that is not is closed 35 s after it began, however short each pause.
struct Trickle {
    const char *name;
    int64_t pause_ms;
    bool answered;
};

void PrintTo(const Trickle &t, std::ostream *out) {
    *out << t.name;
}

class ByteAtATime : public SlowPeers, public ::testing::WithParamInterface<Trickle> {};

TEST_P(ByteAtATime, HoldsUpNoOneAndIsAnsweredOnlyWhenWholeWithin35Seconds) {
    const Trickle &trickle = GetParam();
    Bytes call = record(call_bytes(0x78, kAddOne, unit(5)));
    int16_t slow = fake_.incoming_connection(listener_->socket, kCaller, 0);
    for (size_t i = 0; i < call.size(); ++i)
        fake_.on(slow).after_ms(static_cast<int64_t>(i) * trickle.pause_ms).bytes(Bytes{call[i]});
    fake_.on(slow).after_ms(static_cast<int64_t>(call.size()) * trickle.pause_ms).closed();
    std::vector<uint32_t> xids = udp_calls(1, 10, 0);

    svc_run();

    int64_t last_byte_ms = static_cast<int64_t>(call.size() - 1) * trickle.pause_ms;
    if (trickle.answered) {
        EXPECT_EQ(to_hex(fake_.stream_sent(slow)),
                  to_hex(record(success_reply(unit(0x78), unit(6)))));
        ASSERT_EQ(fake_.sent_on(slow).size(), 1u);
        EXPECT_EQ(fake_.sent_on(slow)[0].at_ms, last_byte_ms);
    } else {
        EXPECT_TRUE(fake_.sent_on(slow).empty());
        EXPECT_NE(fake_.trace().find("[" + std::to_string(kConnectionWaitMs) + " ms] soclose(" +
                                     std::to_string(slow) + ")"),
                  std::string::npos)
            << fake_.trace();
    }
    std::map<uint32_t, int64_t> replies = udp_replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[xids[0]], 10);
}

// The call is 48 bytes: 47 pauses of 700 ms end at 32.9 s, of 800 ms at 37.6 s.
INSTANTIATE_TEST_SUITE_P(SlowPeers, ByteAtATime,
                         ::testing::Values(Trickle{"WholeAfter33Seconds", 700, true},
                                           Trickle{"WholeOnlyAfter37Seconds", 800, false},
                                           Trickle{"AByteEvery30Seconds", 30000, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
