// The record-marking stream, driven through scripted callbacks and over a socket pair.
#include "tests/support/fake_platform.h"
#include "lib/xdr/xdr_internal.h"
#include "lib/xdr/xdr_rec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

using corvus::xdr_record_state;
using corvus::test::FakePlatform;

namespace {

// "80 00 00 14" -> the four bytes.
std::string hex(const char *text) {
    std::string bytes;
    for (const char *p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        bytes.push_back(static_cast<char>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        p += 2;
    }
    return bytes;
}

std::string pattern(size_t n, unsigned seed = 1) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
    return bytes;
}

std::string header(uint32_t value) {
    std::string bytes(4, '\0');
    corvus::store_unit(bytes.data(), value);
    return bytes;
}

// The peer at the other end of the stream: a script of read results, and a record of
// every write the stream makes.
struct ScriptedPeer {
    static constexpr unsigned char kFillerByte = 0xA5;

    struct Step {
        enum Kind { Bytes, Filler, Result } kind;
        std::string bytes;  // Bytes: handed out, as many per call as asked and allowed
        uint64_t count = 0; // Filler: this many bytes, each kFillerByte
        int16_t result = 0; // Result: returned as it is (0, -1, ...) or, if too_many, count+1
        bool too_many = false;
    };

    std::deque<Step> input;
    uint16_t max_per_read = 0xFFFF;
    std::vector<uint16_t> asked;
    uint64_t delivered = 0;
    int misaligned_reads = 0;

    std::vector<std::string> writes;
    int fail_write_number = 0; // the nth write from now fails
    int16_t failing_result = -1;
    bool partial_write = false; // the failing write reports count - 1

    void feed(const std::string &bytes) { input.push_back({Step::Bytes, bytes}); }
    void feed_filler(uint64_t count) { input.push_back({Step::Filler, {}, count}); }
    void feed_result(int16_t result) { input.push_back({Step::Result, {}, 0, result}); }
    void feed_too_many() { input.push_back({Step::Result, {}, 0, 0, true}); }

    std::string all_writes() const {
        std::string out;
        for (const auto &w : writes)
            out += w;
        return out;
    }

    static int16_t read(void *handle, char *buffer, uint16_t count) {
        auto *peer = static_cast<ScriptedPeer *>(handle);
        peer->asked.push_back(count);
        // The input keeps the alignment modulo 4 of one continuous buffer.
        if ((reinterpret_cast<uintptr_t>(buffer) & 3u) != (peer->delivered & 3u))
            ++peer->misaligned_reads;
        if (peer->input.empty())
            return -1;
        Step &step = peer->input.front();
        if (step.kind == Step::Result) {
            int16_t result = step.too_many ? static_cast<int16_t>(count + 1) : step.result;
            peer->input.pop_front();
            return result;
        }
        uint64_t available = step.kind == Step::Bytes ? step.bytes.size() : step.count;
        auto n = static_cast<uint16_t>(std::min<uint64_t>({available, count, peer->max_per_read}));
        if (step.kind == Step::Bytes) {
            std::memcpy(buffer, step.bytes.data(), n);
            step.bytes.erase(0, n);
        } else {
            // Never zeros: read as headers, they would pass as empty fragments and
            // hide a stream that lost count of where the filler ends.
            std::memset(buffer, kFillerByte, n);
            step.count -= n;
        }
        if (n == available)
            peer->input.pop_front();
        peer->delivered += n;
        return static_cast<int16_t>(n);
    }

    static int16_t write(void *handle, char *buffer, uint16_t count) {
        auto *peer = static_cast<ScriptedPeer *>(handle);
        if (peer->fail_write_number && --peer->fail_write_number == 0)
            return peer->partial_write ? static_cast<int16_t>(count - 1) : peer->failing_result;
        peer->writes.emplace_back(buffer, count);
        return static_cast<int16_t>(count);
    }
};

class RecordStream : public ::testing::Test {
  protected:
    void make(uint16_t send_size = 0, uint16_t receive_size = 0) {
        ASSERT_TRUE(corvus::xdrrec_try_create(&s, send_size, receive_size, &peer,
                                              ScriptedPeer::read, ScriptedPeer::write));
        made = true;
    }
    void TearDown() override {
        if (made)
            s.ops->destroy(&s);
        EXPECT_EQ(fake.live_allocations(), 0);
    }
    xdr_record_state *state() { return corvus::record_state_of(&s); }

    void encode() { s.direction = XDR_DIR_ENCODE; }
    void decode() { s.direction = XDR_DIR_DECODE; }
    bool put(const std::string &bytes) {
        return s.ops->put_bytes(&s, bytes.data(), static_cast<uint16_t>(bytes.size()));
    }
    bool put_long(int32_t v) { return s.ops->put_long(&s, &v); }
    bool get(std::string &bytes, size_t n) {
        bytes.assign(n, '\0');
        return s.ops->get_bytes(&s, bytes.data(), static_cast<uint16_t>(n));
    }
    bool get_long(int32_t &v) { return s.ops->get_long(&s, &v); }

    FakePlatform fake;
    ScriptedPeer peer;
    xdr_stream s{};
    bool made = false;
};

// ---- Creation -------------------------------------------------------------------

TEST_F(RecordStream, AreaSizesAreAdjustedAndLaidOutInOneAllocation) {
    struct Case {
        uint16_t requested, expected;
    };
    const Case cases[] = {{0, 4000},    {99, 4000},   {100, 100},  {101, 104},
                          {7999, 8000}, {8000, 8000}, {9000, 8000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(corvus::adjust_buffer_size(c.requested), c.expected);
        xdr_stream t{};
        xdrrec_create(&t, c.requested, 100, &peer, ScriptedPeer::read, ScriptedPeer::write);
        EXPECT_EQ(fake.last_allocation_size(), c.expected + 100 + 4);
        xdr_record_state *rs = corvus::record_state_of(&t);
        EXPECT_EQ(t.ops, &corvus::record_stream_ops);
        EXPECT_EQ(rs->send_size, c.expected);
        EXPECT_EQ(rs->receive_size, 100);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(rs->send_start) % 4, 0u);
        EXPECT_LE(rs->send_start - rs->buffer, 3);
        EXPECT_EQ(rs->send_end, rs->send_start + c.expected);
        EXPECT_EQ(rs->receive_start, rs->send_end);
        EXPECT_EQ(rs->header_slot, rs->send_start);
        EXPECT_EQ(rs->send_next, rs->send_start + 4);
        EXPECT_EQ(rs->fragment_sent, 0);
        EXPECT_EQ(rs->receive_capacity, 100u);
        EXPECT_EQ(rs->receive_next, rs->receive_start + 100);
        EXPECT_EQ(rs->receive_end, rs->receive_next);
        EXPECT_EQ(rs->fragment_left, 0);
        EXPECT_EQ(rs->last_fragment, 1);
        EXPECT_EQ(rs->callback_handle, &peer);
        t.ops->destroy(&t);
        EXPECT_EQ(fake.live_allocations(), 0);
    }
    xdr_stream t{};
    xdrrec_create(&t, 100, 9000, &peer, ScriptedPeer::read, ScriptedPeer::write);
    EXPECT_EQ(corvus::record_state_of(&t)->receive_size, 8000);
    EXPECT_EQ(fake.last_allocation_size(), 100 + 8000 + 4);
    t.ops->destroy(&t);
}

TEST_F(RecordStream, FailedAllocationPrintsOnceAndLeavesTheStreamUntouched) {
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        xdr_stream t;
        std::memset(&t, 0xA5, sizeof t);
        char before[sizeof t];
        std::memcpy(before, &t, sizeof t);
        fake.clear_output();
        fake.fail_allocation(nth);
        xdrrec_create(&t, 0, 0, &peer, ScriptedPeer::read, ScriptedPeer::write);
        EXPECT_EQ(fake.stderr_text(), "xdrrec_create: out of memory\n");
        EXPECT_EQ(std::memcmp(&t, before, sizeof t), 0);
        EXPECT_EQ(fake.live_allocations(), 0);
    }
    // The owners' way to notice: the checked form clears ops and reports the failure.
    xdr_stream t;
    t.ops = &corvus::memory_stream_ops;
    fake.fail_allocation(2);
    EXPECT_FALSE(
        corvus::xdrrec_try_create(&t, 0, 0, &peer, ScriptedPeer::read, ScriptedPeer::write));
    EXPECT_EQ(t.ops, nullptr);
    corvus::xdr_destroy(&t); // does nothing on a stream that was never made
    EXPECT_EQ(fake.live_allocations(), 0);
}

// ---- Writing ----------------------------------------------------------------------

TEST_F(RecordStream, TwentyByteRecordGoesOutAsOneWrite) {
    make();
    encode();
    std::string data = pattern(20);
    ASSERT_TRUE(put(data));
    EXPECT_TRUE(peer.writes.empty());
    ASSERT_TRUE(xdrrec_endofrecord(&s, 1));
    ASSERT_EQ(peer.writes.size(), 1u);
    EXPECT_EQ(peer.writes[0], hex("80 00 00 14") + data);
}

TEST_F(RecordStream, TenThousandBytesGoOutInThreeFragments) {
    make(4000, 0);
    encode();
    std::string data = pattern(10000);
    ASSERT_TRUE(put(data));
    ASSERT_TRUE(xdrrec_endofrecord(&s, 1));
    ASSERT_EQ(peer.writes.size(), 3u);
    EXPECT_EQ(peer.writes[0], hex("00 00 0F 9C") + data.substr(0, 3996));
    EXPECT_EQ(peer.writes[1], hex("00 00 0F 9C") + data.substr(3996, 3996));
    EXPECT_EQ(peer.writes[2], hex("80 00 07 D8") + data.substr(7992));
}

TEST_F(RecordStream, RecordEndedWithoutSendingSharesTheNextWrite) {
    make();
    encode();
    std::string first = pattern(8, 1), second = pattern(8, 2);
    ASSERT_TRUE(put(first));
    ASSERT_TRUE(xdrrec_endofrecord(&s, 0));
    EXPECT_TRUE(peer.writes.empty());
    ASSERT_TRUE(put(second));
    ASSERT_TRUE(xdrrec_endofrecord(&s, 1));
    ASSERT_EQ(peer.writes.size(), 1u);
    EXPECT_EQ(peer.writes[0], hex("80 00 00 08") + first + hex("80 00 00 08") + second);
}

TEST_F(RecordStream, EndOfRecordWithoutSendingWritesWhenTheAreaIsNearlyFull) {
    // Area of 100: the header takes 4, so a record of n bytes leaves send_next at 4 + n,
    // and it is kept only while 4 + n + 4 < 100.
    struct Case {
        size_t length;
        size_t writes;
    };
    for (Case c : {Case{91, 0}, Case{92, 1}, Case{96, 2}}) {
        SCOPED_TRACE(c.length);
        xdr_stream t{};
        ScriptedPeer p;
        xdrrec_create(&t, 100, 100, &p, ScriptedPeer::read, ScriptedPeer::write);
        t.direction = XDR_DIR_ENCODE;
        std::string data = pattern(c.length);
        ASSERT_TRUE(t.ops->put_bytes(&t, data.data(), static_cast<uint16_t>(data.size())));
        ASSERT_TRUE(xdrrec_endofrecord(&t, 0));
        EXPECT_EQ(p.writes.size(), c.writes);
        if (c.writes == 1) {
            EXPECT_EQ(p.writes[0], hex("80 00 00 5C") + data);
        }
        if (c.writes == 2) { // filling the area wrote it at once; the record ends empty
            EXPECT_EQ(p.writes[0], hex("00 00 00 60") + data);
            EXPECT_EQ(p.writes[1], hex("80 00 00 00"));
        }
        t.ops->destroy(&t);
    }
}

TEST_F(RecordStream, RecordThatAlreadyWroteAFragmentEndsAtOnce) {
    make(100, 100);
    encode();
    std::string data = pattern(150);
    ASSERT_TRUE(put(data));
    ASSERT_EQ(peer.writes.size(), 1u);
    ASSERT_TRUE(xdrrec_endofrecord(&s, 0));
    ASSERT_EQ(peer.writes.size(), 2u);
    EXPECT_EQ(peer.writes[0], hex("00 00 00 60") + data.substr(0, 96));
    EXPECT_EQ(peer.writes[1], hex("80 00 00 36") + data.substr(96));
    // The next record starts afresh and may wait in the area again.
    ASSERT_TRUE(put_long(1));
    ASSERT_TRUE(xdrrec_endofrecord(&s, 0));
    EXPECT_EQ(peer.writes.size(), 2u);
}

// A long that fits exactly fills the area and waits in it: written out early, the
// fragment would go out a unit short of what the area holds.
TEST_F(RecordStream, LongThatFitsExactlyWaitsInTheArea) {
    make(100, 100);
    encode();
    std::string data = pattern(92); // send_next at 96: four bytes of room
    ASSERT_TRUE(put(data));
    ASSERT_TRUE(put_long(0x01020304));
    EXPECT_TRUE(peer.writes.empty());
    ASSERT_TRUE(xdrrec_endofrecord(&s, 1));
    ASSERT_EQ(peer.writes.size(), 1u);
    EXPECT_EQ(peer.writes[0], hex("80 00 00 60") + data + hex("01 02 03 04"));
}

TEST_F(RecordStream, LongThatDoesNotFitWritesTheAreaFirst) {
    make(100, 100);
    encode();
    std::string data = pattern(94); // send_next at 98: two bytes of room
    ASSERT_TRUE(put(data));
    ASSERT_TRUE(put_long(0x01020304));
    ASSERT_EQ(peer.writes.size(), 1u);
    EXPECT_EQ(peer.writes[0], hex("00 00 00 5E") + data);
    ASSERT_TRUE(xdrrec_endofrecord(&s, 1));
    EXPECT_EQ(peer.writes[1], hex("80 00 00 04 01 02 03 04"));
}

TEST_F(RecordStream, FailedWriteOutFailsAndKeepsTheArea) {
    struct Case {
        const char *name;
        int16_t result;
        bool partial;
    };
    for (Case c :
         {Case{"error", -1, false}, Case{"nothing", 0, false}, Case{"part of it", 0, true}}) {
        SCOPED_TRACE(c.name);
        xdr_stream t{};
        ScriptedPeer p;
        xdrrec_create(&t, 100, 100, &p, ScriptedPeer::read, ScriptedPeer::write);
        t.direction = XDR_DIR_ENCODE;
        p.failing_result = c.result;
        p.partial_write = c.partial;
        int32_t one = 1;
        std::string data = pattern(40);

        // endofrecord keeps the area when the write fails, and a retry sends the same.
        ASSERT_TRUE(t.ops->put_bytes(&t, data.data(), 40));
        p.fail_write_number = 1;
        EXPECT_FALSE(xdrrec_endofrecord(&t, 1));
        EXPECT_TRUE(p.writes.empty());
        ASSERT_TRUE(xdrrec_endofrecord(&t, 1));
        ASSERT_EQ(p.writes.size(), 1u);
        EXPECT_EQ(p.writes[0], hex("80 00 00 28") + data);

        // put_bytes and put_long that need a write-out fail with it.
        std::string full = pattern(96);
        p.fail_write_number = 1;
        EXPECT_FALSE(t.ops->put_bytes(&t, full.data(), 96));
        p.fail_write_number = 1;
        EXPECT_FALSE(t.ops->put_long(&t, &one));
        ASSERT_TRUE(t.ops->put_long(&t, &one));
        ASSERT_EQ(p.writes.size(), 2u);
        EXPECT_EQ(p.writes[1], hex("00 00 00 60") + full);
        t.ops->destroy(&t);
    }
}

// ---- Reading ----------------------------------------------------------------------

TEST_F(RecordStream, NewStreamYieldsNothingUntilSkipRecord) {
    make();
    decode();
    peer.feed(hex("80 00 00 04 00 00 00 2A"));
    int32_t v = 0;
    EXPECT_FALSE(get_long(v));
    EXPECT_TRUE(xdrrec_eof(&s));
    EXPECT_TRUE(peer.asked.empty());
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    EXPECT_TRUE(peer.asked.empty());
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 42);
    EXPECT_EQ(peer.asked.size(), 1u);
}

TEST_F(RecordStream, TwoFragmentsReadBackAsOneRecord) {
    for (uint16_t per_read : {uint16_t{0xFFFF}, uint16_t{1}, uint16_t{3}}) {
        SCOPED_TRACE(per_read);
        xdr_stream t{};
        ScriptedPeer p;
        p.max_per_read = per_read;
        xdrrec_create(&t, 0, 0, &p, ScriptedPeer::read, ScriptedPeer::write);
        t.direction = XDR_DIR_DECODE;
        p.feed(hex("00 00 00 04 AA BB CC DD 80 00 00 04 11 22 33 44"));
        ASSERT_TRUE(xdrrec_skiprecord(&t));
        char got[8];
        ASSERT_TRUE(t.ops->get_bytes(&t, got, 8));
        EXPECT_EQ(std::string(got, 8), hex("AA BB CC DD 11 22 33 44"));
        size_t reads = p.asked.size();
        int32_t v;
        EXPECT_FALSE(t.ops->get_long(&t, &v));
        EXPECT_EQ(p.asked.size(), reads); // the end of the record reads nothing more
        EXPECT_EQ(p.misaligned_reads, 0);
        t.ops->destroy(&t);
    }
}

TEST_F(RecordStream, LongAcrossAFragmentBoundary) {
    make();
    decode();
    peer.feed(hex("00 00 00 02 AA BB 80 00 00 06 CC DD 00 00 00 07"));
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    int32_t v = 0;
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(static_cast<uint32_t>(v), 0xAABBCCDDu);
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 7);
}

TEST_F(RecordStream, EmptyFragments) {
    make();
    decode();
    // Empty fragments inside a record pass unseen.
    std::string input;
    for (int i = 0; i < 1000; ++i)
        input += header(0);
    input += hex("80 00 00 04 00 00 00 05");
    // An empty last fragment ends its record.
    input += hex("00 00 00 04 00 00 00 06 80 00 00 00");
    input += hex("80 00 00 04 00 00 00 08");
    peer.feed(input);
    int32_t v = 0;
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 5);
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 6);
    EXPECT_FALSE(get_long(v));
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 8);
}

TEST_F(RecordStream, EofTellsWhetherAnotherRecordIsBuffered) {
    make();
    decode();
    peer.feed(hex("80 00 00 08 00 00 00 01 00 00 00 02 80 00 00 04 00 00 00 03"));
    int32_t v = 0;
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    ASSERT_TRUE(get_long(v));
    EXPECT_FALSE(xdrrec_eof(&s)); // discards the 2 and sees the second record waiting
    EXPECT_FALSE(get_long(v));    // still at the end of the first record
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(xdrrec_eof(&s));
    EXPECT_EQ(peer.asked.size(), 1u);
    // A record cut short by the end of the input: eof says so, skiprecord fails.
    peer.feed(hex("80 00 00 08 00 00 00 04"));
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    ASSERT_TRUE(get_long(v));
    EXPECT_TRUE(xdrrec_eof(&s));
    EXPECT_FALSE(xdrrec_skiprecord(&s));
}

// Part of the next record's header is buffered: that is input, and not the end of it.
TEST_F(RecordStream, EofIsFalseWhileAPartOfTheNextHeaderIsBuffered) {
    const std::string next = hex("80 00 00 04 00 00 00 02");
    for (size_t buffered = 1; buffered < 4; ++buffered) {
        SCOPED_TRACE(buffered);
        xdr_stream t{};
        ScriptedPeer p;
        xdrrec_create(&t, 0, 0, &p, ScriptedPeer::read, ScriptedPeer::write);
        t.direction = XDR_DIR_DECODE;
        p.feed(hex("80 00 00 04 00 00 00 01") + next.substr(0, buffered));
        ASSERT_TRUE(xdrrec_skiprecord(&t));
        int32_t v = 0;
        ASSERT_TRUE(t.ops->get_long(&t, &v));
        EXPECT_FALSE(xdrrec_eof(&t));
        EXPECT_EQ(p.asked.size(), 1u); // eof decided on what was buffered
        p.feed(next.substr(buffered));
        ASSERT_TRUE(xdrrec_skiprecord(&t));
        ASSERT_TRUE(t.ops->get_long(&t, &v));
        EXPECT_EQ(v, 2);
        EXPECT_TRUE(xdrrec_eof(&t));
        t.ops->destroy(&t);
    }
}

TEST_F(RecordStream, FragmentsOfAny31BitLengthNeedNoMoreThanTheAreas) {
    make(100, 8000);
    decode();
    long allocations = fake.allocation_count();
    // A fragment of 2^31 - 1 bytes, skipped through, then a real record.
    peer.feed(header(0x7FFFFFFF));
    peer.feed_filler(0x7FFFFFFF);
    peer.feed(hex("80 00 00 00 80 00 00 04 00 00 00 09"));
    int32_t v = 0;
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    ASSERT_TRUE(get_long(v)); // four bytes of the huge fragment
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 9);
    for (uint16_t asked : peer.asked)
        ASSERT_LE(asked, 8000);
    EXPECT_EQ(peer.misaligned_reads, 0);

    // A last fragment announcing 2^31 - 1 bytes, and then the connection ends.
    peer.feed(hex("FF FF FF FF 01 02 03 04 05 06"));
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    std::string got;
    EXPECT_FALSE(get(got, 1000));
    EXPECT_FALSE(xdrrec_skiprecord(&s));
    EXPECT_TRUE(xdrrec_eof(&s));
    EXPECT_EQ(fake.allocation_count(), allocations);
    EXPECT_EQ(fake.live_allocations(), 2);
}

TEST_F(RecordStream, HeaderSplitAcrossReadsAndAFailedRead) {
    std::string header_bytes = hex("80 00 00 04");
    for (size_t split = 1; split < 4; ++split) {
        for (bool fail_between : {false, true}) {
            SCOPED_TRACE(testing::Message() << split << (fail_between ? " failing" : ""));
            xdr_stream t{};
            ScriptedPeer p;
            xdrrec_create(&t, 0, 0, &p, ScriptedPeer::read, ScriptedPeer::write);
            t.direction = XDR_DIR_DECODE;
            p.feed(header_bytes.substr(0, split));
            if (fail_between)
                p.feed_result(-1);
            p.feed(header_bytes.substr(split) + hex("AA BB CC DD"));
            ASSERT_TRUE(xdrrec_skiprecord(&t));
            int32_t v = 0;
            if (fail_between) { // the connection ends (or times out) inside the header
                EXPECT_FALSE(t.ops->get_long(&t, &v));
            }
            // Input that comes after the failure continues where the header left off.
            ASSERT_TRUE(t.ops->get_long(&t, &v));
            EXPECT_EQ(static_cast<uint32_t>(v), 0xAABBCCDDu);
            EXPECT_EQ(p.misaligned_reads, 0);
            t.ops->destroy(&t);
        }
    }
}

TEST_F(RecordStream, HeaderAcrossTheEndOfTheReceiveArea) {
    make(100, 100);
    decode();
    // 100 bytes fill the area: header, 94 data bytes, half of the next header.
    std::string data = pattern(94);
    peer.feed(hex("00 00 00 5E") + data + hex("80 00"));
    peer.feed(hex("00 04 AA BB CC DD"));
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    std::string got;
    ASSERT_TRUE(get(got, 94));
    EXPECT_EQ(got, data);
    int32_t v = 0;
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(static_cast<uint32_t>(v), 0xAABBCCDDu);
    // The two kept header bytes moved to the start at their alignment (2), and the
    // refill asked for the rest of the area behind them.
    EXPECT_EQ(peer.asked, (std::vector<uint16_t>{100, 96}));
    EXPECT_EQ(peer.misaligned_reads, 0);
}

TEST_F(RecordStream, ConnectionEndingInsideAFragmentKeepsTheCountExact) {
    make();
    decode();
    peer.feed(hex("80 00 00 08 01 02 03"));
    peer.feed_result(-1);
    peer.feed(hex("04 05 06 07 08 80 00 00 04 DE AD BE EF"));
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    std::string got;
    EXPECT_FALSE(get(got, 8));
    // The next record is found where it starts: the 5 bytes left are skipped, no more.
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    int32_t v = 0;
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(static_cast<uint32_t>(v), 0xDEADBEEFu);
}

TEST_F(RecordStream, SkipFailingInsideAFragmentResumesWhereItStopped) {
    make(100, 100);
    decode();
    peer.feed(hex("80 00 00 C8") + pattern(150)); // a 200-byte fragment, 150 sent
    peer.feed_result(-1);
    peer.feed(pattern(50) + hex("80 00 00 04 00 00 00 0B"));
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    int32_t v = 0;
    ASSERT_TRUE(get_long(v));
    EXPECT_FALSE(xdrrec_skiprecord(&s));
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 11);
}

TEST_F(RecordStream, ReadsOfNothingAreRepeatedUntilAFailure) {
    make();
    decode();
    for (int i = 0; i < 1000; ++i)
        peer.feed_result(0);
    peer.feed_result(-1);
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    int32_t v = 0;
    EXPECT_FALSE(get_long(v));
    EXPECT_EQ(peer.asked.size(), 1001u);
    // Zeros between pieces of real input change nothing.
    peer.feed(hex("80 00"));
    peer.feed_result(0);
    peer.feed(hex("00 04 00"));
    peer.feed_result(0);
    peer.feed(hex("00 00 0C"));
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 12);
}

TEST_F(RecordStream, ReadResultsTheAreaCannotHoldFail) {
    make();
    decode();
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    int32_t v = 0;
    peer.feed_too_many();
    EXPECT_FALSE(get_long(v));
    peer.feed_result(-2);
    EXPECT_FALSE(get_long(v));
    peer.feed(hex("80 00 00 04 00 00 00 0D"));
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 13);
}

TEST_F(RecordStream, RefillsKeepTheAlignmentOfOneContinuousBuffer) {
    make(100, 100);
    decode();
    // Odd fragment lengths and odd read sizes, read as longs and odd byte runs.
    std::string input, expected;
    for (uint32_t length : {3u, 5u, 7u, 97u, 1u, 250u, 2u}) {
        std::string data = pattern(length, length);
        input += header(length) + data;
        expected += data;
    }
    input += header(corvus::LAST_FRAGMENT_FLAG | 3) + pattern(3, 3);
    expected += pattern(3, 3);
    for (size_t at = 0, n = 1; at < input.size(); at += n, n = n % 13 + 2)
        peer.feed(input.substr(at, n));
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    std::string got;
    for (size_t at = 0; at < expected.size();) {
        if (expected.size() - at >= 4 && at % 3 == 0) {
            int32_t v = 0;
            ASSERT_TRUE(get_long(v)) << at;
            EXPECT_EQ(static_cast<uint32_t>(v), corvus::load_unit(expected.data() + at));
            at += 4;
        } else {
            size_t n = std::min<size_t>(expected.size() - at, 5);
            ASSERT_TRUE(get(got, n)) << at;
            EXPECT_EQ(got, expected.substr(at, n));
            at += n;
        }
    }
    EXPECT_TRUE(xdrrec_eof(&s));
    EXPECT_EQ(peer.misaligned_reads, 0);
    // Every refill asks for the whole free area.
    for (size_t i = 0; i < peer.asked.size(); ++i)
        EXPECT_GE(peer.asked[i], 100 - 6) << i;
}

// ---- Windows --------------------------------------------------------------------

TEST_F(RecordStream, InlineWindows) {
    make(100, 100);
    encode();
    char *w = static_cast<char *>(s.ops->inline_window(&s, 8));
    ASSERT_EQ(w, state()->send_start + 4);
    corvus::store_unit(w, 1);
    corvus::store_unit(w + 4, 2);
    EXPECT_EQ(s.ops->inline_window(&s, 89), nullptr); // 88 bytes of room are left
    EXPECT_EQ(s.ops->inline_window(&s, -1), nullptr);
    EXPECT_EQ(s.ops->inline_window(&s, 0), state()->send_start + 12);
    ASSERT_TRUE(xdrrec_endofrecord(&s, 1));
    EXPECT_EQ(peer.writes[0], hex("80 00 00 08 00 00 00 01 00 00 00 02"));

    decode();
    peer.feed(hex("00 00 00 08 01 02 03 04 05 06 07 08 80 00 00 04 09 0A 0B 0C"));
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    int32_t v = 0;
    ASSERT_TRUE(get_long(v));                        // reads the header and fills the area
    EXPECT_EQ(s.ops->inline_window(&s, 5), nullptr); // beyond this fragment
    EXPECT_EQ(s.ops->inline_window(&s, -4), nullptr);
    char *r = static_cast<char *>(s.ops->inline_window(&s, 4));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r, 4), hex("05 06 07 08"));
    EXPECT_EQ(state()->fragment_left, 0);
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 0x090A0B0C);
    s.direction = XDR_DIR_FREE;
    EXPECT_EQ(s.ops->inline_window(&s, 0), nullptr);
}

// ---- Positions, with a callback handle that carries a file number ------------------

int16_t write_file(void *handle, char *buffer, uint16_t count) {
    auto fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    return static_cast<int16_t>(::write(fd, buffer, count));
}

int16_t read_file(void *handle, char *buffer, uint16_t count) {
    auto fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    ssize_t n = ::read(fd, buffer, count);
    return n > 0 ? static_cast<int16_t>(n) : -1;
}

class RecordStreamPositions : public RecordStream {
  protected:
    void SetUp() override {
        char name[] = "/tmp/corvus_rec_XXXXXX";
        fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::unlink(name);
    }
    void TearDown() override {
        RecordStream::TearDown();
        ::close(fd);
    }
    void *handle() const { return reinterpret_cast<void *>(static_cast<intptr_t>(fd)); }
    std::string file_bytes() {
        std::string bytes(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        return bytes;
    }
    int fd = -1;
};

TEST_F(RecordStreamPositions, EncodingCountsTheFileOffsetAndTheGatheredBytes) {
    ASSERT_TRUE(corvus::xdrrec_try_create(&s, 100, 100, handle(), read_file, write_file));
    made = true;
    encode();
    ASSERT_TRUE(put_long(1));
    ASSERT_TRUE(put_long(2));
    EXPECT_EQ(s.ops->get_position(&s), 12); // offset 0, header slot and 8 bytes
    ASSERT_TRUE(xdrrec_endofrecord(&s, 1));
    EXPECT_EQ(s.ops->get_position(&s), 12 + 4); // 12 bytes in the file, a header slot
    ASSERT_TRUE(put_long(3));
    ASSERT_TRUE(put_long(4));
    // Back over the last long, which is then overwritten.
    ASSERT_TRUE(s.ops->set_position(&s, 20));
    ASSERT_TRUE(put_long(7));
    // Never into the header of the fragment or to the end of the area.
    EXPECT_FALSE(s.ops->set_position(&s, 15));
    EXPECT_FALSE(s.ops->set_position(&s, 12));
    EXPECT_FALSE(s.ops->set_position(&s, 12 + 100));
    ASSERT_TRUE(s.ops->set_position(&s, 16)); // the first data byte is allowed
    ASSERT_TRUE(s.ops->set_position(&s, 24));
    ASSERT_TRUE(xdrrec_endofrecord(&s, 1));
    EXPECT_EQ(file_bytes(), hex("80 00 00 08 00 00 00 01 00 00 00 02"
                                "80 00 00 08 00 00 00 03 00 00 00 07"));
    s.direction = XDR_DIR_FREE;
    EXPECT_EQ(s.ops->get_position(&s), 65535);
    EXPECT_FALSE(s.ops->set_position(&s, 0));
}

TEST_F(RecordStreamPositions, DecodingMovesOnlyForwardWithinTheFragment) {
    std::string bytes = hex("80 00 00 0C 00 00 00 01 00 00 00 02 00 00 00 03"
                            "80 00 00 04 00 00 00 04");
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    ASSERT_TRUE(corvus::xdrrec_try_create(&s, 100, 100, handle(), read_file, write_file));
    made = true;
    decode();
    EXPECT_EQ(s.ops->get_position(&s), 0);
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    int32_t v = 0;
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(s.ops->get_position(&s), 8); // file offset 24, 16 bytes unread
    EXPECT_TRUE(s.ops->set_position(&s, 8));
    EXPECT_FALSE(s.ops->set_position(&s, 4));  // backwards
    EXPECT_FALSE(s.ops->set_position(&s, 20)); // beyond the fragment
    ASSERT_TRUE(s.ops->set_position(&s, 12));  // over the 2
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 3);
    EXPECT_FALSE(get_long(v));
    ASSERT_TRUE(xdrrec_skiprecord(&s));
    ASSERT_TRUE(get_long(v));
    EXPECT_EQ(v, 4);
}

TEST_F(RecordStream, PositionsWithoutAFileAndModulo65536) {
    // A handle whose low 16 bits name no open file.
    xdr_stream t{};
    xdrrec_create(&t, 0, 0, reinterpret_cast<void *>(static_cast<intptr_t>(0x7FFF)),
                  ScriptedPeer::read, ScriptedPeer::write);
    t.direction = XDR_DIR_ENCODE;
    EXPECT_EQ(t.ops->get_position(&t), 65535);
    EXPECT_FALSE(t.ops->set_position(&t, 4));
    t.ops->destroy(&t);

    // A file offset just below 65536: positions wrap, and moves are taken modulo 65536.
    corvus::platform_ops ops = fake.ops();
    ops.file_offset = [](int16_t) -> int32_t { return 65530; };
    const corvus::platform_ops *old = corvus::install_platform(&ops);
    make(100, 100);
    encode();
    ASSERT_TRUE(put_long(1));
    ASSERT_TRUE(put_long(2));
    EXPECT_EQ(s.ops->get_position(&s), 6);       // 65530 + 12, modulo 65536
    ASSERT_TRUE(s.ops->set_position(&s, 65534)); // back across the wrap, to the 1
    ASSERT_TRUE(put_long(5));
    ASSERT_TRUE(s.ops->set_position(&s, 6)); // and forward across it again
    ASSERT_TRUE(xdrrec_endofrecord(&s, 1));
    EXPECT_EQ(peer.writes[0], hex("80 00 00 08 00 00 00 05 00 00 00 02"));
    corvus::install_platform(old);
}

// ---- Over a real socket pair ------------------------------------------------------

int16_t send_all(void *handle, char *buffer, uint16_t count) {
    int fd = *static_cast<int *>(handle);
    for (uint16_t done = 0; done < count;) {
        ssize_t n = ::send(fd, buffer + done, count - done, MSG_NOSIGNAL);
        if (n <= 0)
            return -1;
        done = static_cast<uint16_t>(done + n);
    }
    return static_cast<int16_t>(count);
}

int16_t receive_some(void *handle, char *buffer, uint16_t count) {
    int fd = *static_cast<int *>(handle);
    ssize_t n = ::recv(fd, buffer, count, 0);
    return n > 0 ? static_cast<int16_t>(n) : -1; // closed, error, or the safety timeout
}

// Record k: its length and its bytes, the same on both sides.
size_t record_length(size_t k) {
    static const size_t lengths[] = {0, 1, 4, 13, 100, 3996, 3997, 8000, 20000, 777, 65535};
    return lengths[(k * 7 + k / 11) % (sizeof lengths / sizeof lengths[0])];
}

TEST(RecordStreamSocketPair, MebibyteOfRecordsArrivesByteForByte) {
    FakePlatform fake;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    timeval limit{10, 0}; // a bound for a broken run, never reached by a working one
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    constexpr size_t kTotal = 1 << 20;
    size_t records = 0;
    for (size_t sent = 0; sent < kTotal; ++records)
        sent += record_length(records) + 4;

    xdr_stream out{}, in{};
    ASSERT_TRUE(corvus::xdrrec_try_create(&out, 4000, 4000, &fds[0], receive_some, send_all));
    ASSERT_TRUE(corvus::xdrrec_try_create(&in, 1000, 1000, &fds[1], receive_some, send_all));
    out.direction = XDR_DIR_ENCODE;
    in.direction = XDR_DIR_DECODE;

    bool writer_ok = true;
    std::thread writer([&] {
        for (size_t k = 0; k < records && writer_ok; ++k) {
            std::string data = pattern(record_length(k), static_cast<unsigned>(k));
            int32_t number = static_cast<int32_t>(k);
            // Mixed: a long, then the bytes in pieces of varying size; every third
            // record waits in the area for the next one.
            writer_ok = out.ops->put_long(&out, &number);
            for (size_t at = 0; at < data.size() && writer_ok; at += 1 + k % 3000)
                writer_ok = out.ops->put_bytes(
                    &out, data.data() + at,
                    static_cast<uint16_t>(std::min<size_t>(1 + k % 3000, data.size() - at)));
            writer_ok = writer_ok && xdrrec_endofrecord(&out, k % 3 != 0 || k + 1 == records);
        }
        ::shutdown(fds[0], SHUT_WR);
    });

    size_t k = 0;
    bool reader_ok = true;
    for (; k < records && reader_ok; ++k) {
        std::string expected = pattern(record_length(k), static_cast<unsigned>(k));
        std::string got(expected.size(), '\0');
        int32_t number = -1;
        reader_ok = xdrrec_skiprecord(&in) && in.ops->get_long(&in, &number) &&
                    number == static_cast<int32_t>(k) &&
                    in.ops->get_bytes(&in, got.data(), static_cast<uint16_t>(got.size())) &&
                    got == expected;
        int32_t extra;
        reader_ok = reader_ok && !in.ops->get_long(&in, &extra);
    }
    EXPECT_TRUE(reader_ok) << "record " << k - 1;
    EXPECT_EQ(k, records);
    if (!reader_ok)
        ::shutdown(fds[1], SHUT_RDWR); // lets a blocked writer fail and stop
    writer.join();
    EXPECT_TRUE(writer_ok);
    EXPECT_TRUE(xdrrec_eof(&in));
    ASSERT_TRUE(xdrrec_skiprecord(&in));
    int32_t none;
    EXPECT_FALSE(in.ops->get_long(&in, &none)); // the writer closed: nothing more comes
    out.ops->destroy(&out);
    in.ops->destroy(&in);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(fake.live_allocations(), 0);
}

} // namespace
