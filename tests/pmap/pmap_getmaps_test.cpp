// Listing a port mapper's table over TCP, on the platform test double.
#include <corvus/corvus.h>

#include "tests/support/fake_platform.h"
#include "tests/support/rpc_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace corvus::test {
namespace {

// Lists a scripted port mapper's table through pmap_getmaps and compares it, flattened into a
// vector, with the mappings that were sent. The script for a reply is tied to the number of the
// next socket, so it must be set up before the call that opens that socket. The reply is built
// only when the call goes out, because it has to repeat the call's xid. A list that comes back
// belongs to the caller and is freed through the list filter, also when the call failed halfway.
std::vector<Mapping> listed(const pmaplist *list) {
    std::vector<Mapping> mappings;
    for (; list; list = list->next)
        mappings.push_back({list->map.prog, list->map.vers, list->map.prot, list->map.port});
    return mappings;
}

class Getmaps : public ::testing::Test {
  protected:
    void SetUp() override { rpc_cerr = {}; }

    // The port mapper answers each DUMP call with the bytes after the accept status,
    // under the call's xid; more bytes may follow the reply record.
    void answer_with(const Bytes &results, const Bytes &after = {}) {
        // This is the number the next socket will get, so one call scripts one listing; a second
        // listing needs a second call.
        int16_t s = fake.next_socket();
        fake.on(s).on_send([this, s, results, after](const SentData &sent) {
            std::vector<Bytes> calls = split_records(sent.bytes);
            ASSERT_EQ(calls.size(), 1u);
            fake.on(s).bytes(cat({record(success_reply(calls[0], results)), after}));
        });
    }

    pmaplist *list_them() { return pmap_getmaps(&address); }

    // The pointer is passed by value, so xdr_free clears only this copy. The caller's pointer is
    // stale afterwards and must not be followed.
    void release(pmaplist *list) {
        xdr_free(XDR_FILTER(xdr_pmaplist), &list);
        EXPECT_EQ(fake.live_allocations(), 0);
    }

    FakePlatform fake;
    sockaddr_in address = ipv4("10.0.0.2");
};

const std::vector<Mapping> kTable = {
    {100000, 2, 6, 111}, {100000, 2, 17, 111}, {100003, 3, 17, 2049}, {0x20000099, 1, 6, 40001}};

TEST_F(Getmaps, ListsTheMappingsInTheOrderThePortMapperSentThem) {
    answer_with(mapping_list(kTable));
    // No socket has been created since answer_with asked, so this is the same number that the
    // script is tied to.
    int16_t s = fake.next_socket();
    pmaplist *list = list_them();
    EXPECT_EQ(listed(list), kTable);
    EXPECT_EQ(fake.stderr_text(), "");

    std::vector<Bytes> calls = split_records(fake.stream_sent(s));
    ASSERT_EQ(calls.size(), 1u);
    // The xid is taken from the call itself, as it cannot be known beforehand; every other unit is
    // compared with a fixed value.
    EXPECT_EQ(calls[0], call_message(unit_at(calls[0], 0), PMAP_PROG, PMAP_VERS, PMAPPROC_DUMP));
    ASSERT_TRUE(fake.socket_state(s).peer.has_value());
    EXPECT_EQ(fake.socket_state(s).peer->sin_port, htons(111));
    EXPECT_EQ(fake.socket_state(s).peer->sin_addr.s_addr, address.sin_addr.s_addr);
    EXPECT_EQ(fake.closed_sockets(), std::vector<int16_t>{s});
    release(list);
}

TEST_F(Getmaps, AnEmptyTableGivesNullWithoutAMessage) {
    answer_with(mapping_list({}));
    EXPECT_EQ(list_them(), nullptr);
    EXPECT_EQ(fake.stderr_text(), "");
    // The record stream's areas: a send size below its minimum gets its default.
    EXPECT_EQ(fake.last_allocation_size(), 4000 + 500 + 4);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(Getmaps, TheAddressHasPortZeroAfterwardsWhateverItHeldBefore) {
    // The reply is scripted anew in each round, because each listing opens another socket.
    for (uint16_t before : {uint16_t{0}, uint16_t{2049}}) {
        answer_with(mapping_list({}));
        address.sin_port = htons(before);
        list_them();
        EXPECT_EQ(address.sin_port, 0) << "port " << before << " before";
    }
}

TEST_F(Getmaps, APortMapperThatDoesNotAnswerWithinSixtySecondsGivesTheMessageAndNull) {
    // Nothing is scripted for the socket: the connection is made, but no reply ever comes.
    EXPECT_EQ(list_them(), nullptr);
    EXPECT_EQ(fake.stderr_text(), "pmap_getmaps rpc problem: RPC_TIMED_OUT\n");
    ASSERT_FALSE(fake.selects().empty());
    EXPECT_EQ(fake.selects().back().timeout_ms, 60000);
    EXPECT_EQ(fake.elapsed_ms(), 60000);
    EXPECT_EQ(address.sin_port, 0);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(Getmaps, AFailedCallReturnsWhatWasDecoded) {
    int16_t s = fake.next_socket();
    fake.on(s).on_send([&](const SentData &sent) {
        // The reply is built whole and then cut to 4 + 24 + 40 = 68 bytes. Its record header still
        // promises the full length, so the decoder goes on to wait for the third mapping and meets
        // the end of the connection.
        Bytes reply = record(success_reply(split_records(sent.bytes)[0], mapping_list(kTable)));
        // The connection ends after the second mapping: the record header, six units of
        // reply header, then two mappings behind their TRUE.
        fake.on(s).bytes(Bytes(reply.begin(), reply.begin() + 4 + 24 + 2 * 20)).closed();
    });
    // The call failed, yet it gives back the two mappings that had arrived, and the caller has to
    // free them.
    pmaplist *list = list_them();
    EXPECT_EQ(listed(list), std::vector<Mapping>(kTable.begin(), kTable.begin() + 2));
    EXPECT_EQ(fake.stderr_text(),
              "pmap_getmaps rpc problem: RPC_CANT_RECV; errno = RPC_CANTRECV\n");
    release(list);
}

TEST_F(Getmaps, AClientThatCannotBeMadeGivesNullAndClosesNothingMore) {
    int16_t s = fake.next_socket();
    fake.fail_next(FakePlatform::Call::connect, ECONNREFUSED);
    EXPECT_EQ(list_them(), nullptr);
    EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
    EXPECT_EQ(rpc_cerr.error.errno_value, ECONNREFUSED);
    // Unlike a failed call, a failed creation prints nothing and leaves the reason in rpc_cerr
    // alone.
    EXPECT_EQ(fake.stderr_text(), "");
    // Creation closed the socket; its number is not closed a second time.
    EXPECT_EQ(fake.closed_sockets(), std::vector<int16_t>{s});
    EXPECT_EQ(address.sin_port, 0);
}

// ---- The bound on the connect --------------------------------------------------------

// The listing, its connect included, takes at most 60 s. The connect is made without
// blocking and waited for within those 60 s (when the port mapper's host drops the
// connection request, the kernel would try for 127 s); the call has what is left.
struct ConnectCase {
    const char *name;
    int64_t connect_takes_ms;
    int connect_errno;
    bool answers; // the port mapper answers the call at once
    bool listed;
    int cerr_errno; // rpc_cerr's errno when no client was made, else 0
    std::string message;
    std::vector<int32_t> select_ms; // the write wait for the connect, then the read waits
    int64_t ends_ms;
};

void PrintTo(const ConnectCase &c, std::ostream *os) {
    *os << c.name;
}

class GetmapsConnect : public Getmaps, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(GetmapsConnect, EndsWithinSixtySecondsConnectIncluded) {
    const ConnectCase &c = GetParam();
    int16_t s = fake.next_socket();
    fake.on(s).connect_takes(c.connect_takes_ms, c.connect_errno);
    if (c.answers)
        answer_with(mapping_list(kTable));
    pmaplist *list = list_them();
    EXPECT_EQ(listed(list), c.listed ? kTable : std::vector<Mapping>{});
    EXPECT_EQ(fake.stderr_text(), c.message);
    std::vector<int32_t> select_ms;
    for (const SelectCall &wait : fake.selects())
        select_ms.push_back(wait.timeout_ms);
    EXPECT_EQ(select_ms, c.select_ms);
    ASSERT_FALSE(fake.selects().empty());
    EXPECT_EQ(fake.selects()[0].write_count, 1) << "the connect is waited for as room to send";
    EXPECT_EQ(fake.elapsed_ms(), c.ends_ms);
    if (c.cerr_errno != 0) {
        EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
        EXPECT_EQ(rpc_cerr.error.errno_value, c.cerr_errno);
        EXPECT_TRUE(fake.sent_on(s).empty());
    } else {
        EXPECT_FALSE(fake.socket_state(s).nonblocking) << "the client reads a blocking socket";
    }
    EXPECT_EQ(fake.closed_sockets(), std::vector<int16_t>{s});
    EXPECT_EQ(address.sin_port, 0);
    release(list);
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, GetmapsConnect,
    ::testing::Values(
        ConnectCase{"ConnectionRequestDroppedGivesUpAtSixtySeconds",
                    127000,
                    ETIMEDOUT,
                    false,
                    false,
                    ETIMEDOUT,
                    "",
                    {60000},
                    60000},
        ConnectCase{"RefusalAfterASecondEndsThere",
                    1000,
                    ECONNREFUSED,
                    false,
                    false,
                    ECONNREFUSED,
                    "",
                    {60000},
                    1000},
        ConnectCase{
            "SlowHandshakeThenAnAnswer", 20000, 0, true, true, 0, "", {60000, 40000}, 20000},
        ConnectCase{"SlowHandshakeLeavesTheSilentPortMapperTheRestOfTheMinute",
                    20000,
                    0,
                    false,
                    false,
                    0,
                    "pmap_getmaps rpc problem: RPC_TIMED_OUT\n",
                    {60000, 40000},
                    60000}),
    [](const ::testing::TestParamInfo<ConnectCase> &info) { return info.param.name; });

// ---- The bound on the listing --------------------------------------------------------

constexpr size_t kMaxListedMappings = 65535;

// Programs and ports both count up with the index, so a lost or swapped mapping changes what is
// compared.
std::vector<Mapping> table_of(size_t n) {
    std::vector<Mapping> mappings(n);
    for (size_t i = 0; i < n; ++i)
        mappings[i] = {static_cast<uint32_t>(0x20000000 + i), 1, 6, static_cast<uint32_t>(i)};
    return mappings;
}

TEST_F(Getmaps, TakesATableOfAsManyMappingsAsASixteenBitCountDescribes) {
    answer_with(mapping_list(table_of(kMaxListedMappings)));
    pmaplist *list = list_them();
    std::vector<Mapping> got = listed(list);
    // This must stop the test on a mismatch, since back() on an empty vector is undefined.
    ASSERT_EQ(got.size(), kMaxListedMappings);
    EXPECT_TRUE(got.back() == table_of(kMaxListedMappings).back());
    EXPECT_EQ(fake.stderr_text(), "");
    release(list);
}

TEST_F(Getmaps, ALongerTableIsRefusedWithEverythingDecodedReleased) {
    // However long the rest: nothing after the bound is read into memory.
    answer_with(mapping_list(table_of(kMaxListedMappings + 1)));
    // A listing cut off by the connection keeps its decoded part, but one that passes the bound
    // gives null: with 65536 mappings sent, the 65535 decoded by then are released before the call
    // returns.
    EXPECT_EQ(list_them(), nullptr);
    EXPECT_EQ(fake.stderr_text(), "pmap_getmaps rpc problem: RPC_CANT_DECODE_RESULTS\n");
    EXPECT_EQ(fake.live_allocations(), 0);
    EXPECT_EQ(address.sin_port, 0);
}

} // namespace
} // namespace corvus::test
