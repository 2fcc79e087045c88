// Port-mapper listings from a hostile port mapper: seeded variants of valid lists,
// decoded from exact-size heap blocks and freed; a list cut anywhere leaves the elements
// decoded so far for the free pass, which releases them all.
#include <corvus/corvus.h>

#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/hostile_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvus::test;

namespace {

struct Listing {
    pmaplist *list;
};

std::string describe_listing(const Listing &l) {
    Description d;
    for (const pmaplist *e = l.list; e != nullptr; e = e->next)
        d << e->map.prog << e->map.vers << e->map.prot << e->map.port << "; ";
    return std::move(d).str();
}

HostileDecoder<Listing> listing_decoder() {
    HostileDecoder<Listing> d;
    d.filter = [](xdr_stream *s, Listing &l) { return xdr_pmaplist(s, &l.list); };
    d.describe = describe_listing;
    return d;
}

Bytes encoded_listing(size_t length) {
    std::vector<pmaplist> elements(length);
    for (size_t i = 0; i < length; ++i) {
        elements[i].map = {static_cast<uint32_t>(100000 + i), static_cast<uint32_t>(1 + i % 3),
                           i % 2 ? 6u : 17u, static_cast<uint32_t>(600 + i)};
        elements[i].next = i + 1 < length ? &elements[i + 1] : nullptr;
    }
    pmaplist *list = elements.empty() ? nullptr : elements.data();
    return encoded_by([&](xdr_stream *s) { return xdr_pmaplist(s, &list); });
}

TEST(HostilePortMapperListings, NeverCrashOverreadOrLeak) {
    FakePlatform fake;
    HostileTally tally;
    HostileDecoder<Listing> decoder = listing_decoder();
    uint64_t seed = 0x9111;
    for (size_t length : {0, 1, 3, 8}) {
        if (!decode_hostile_variants(decoder, encoded_listing(length), ++seed, 250, fake, tally))
            return;
    }
    EXPECT_GT(tally.accepted, 0);
    EXPECT_GT(tally.refused, 0);
    RecordProperty("decodes", static_cast<int>(tally.decodes));
}

TEST(HostilePortMapperListings, FailedAllocationsLeaveNothingBehind) {
    FakePlatform fake;
    HostileDecoder<Listing> decoder = listing_decoder();
    EXPECT_EQ(sweep_allocation_failures(decoder, encoded_listing(8), fake), 8);
}

} // namespace

namespace {

// Answers to a broadcast from a hostile host: seeded variants of a whole answer, with a
// verifier body and a string result, all arriving in the first pass. Whatever decodes
// only in part is released again; the routine sees decoded results only, and the
// unchanged answer among them.
int whole_answers = 0;
int answers_without_results = 0;

rpc_bool count_answer(void *results, sockaddr_in *) {
    const char *text = *static_cast<char **>(results);
    if (text == nullptr)
        ++answers_without_results;
    else if (std::string(text) == "hello")
        ++whole_answers;
    return 0;
}

TEST(HostileBroadcastReplies, NeverCrashOrLeakAndOnlyDecodedAnswersReachTheRoutine) {
    FakePlatform fake;
    fake.set_env("HOSTNAME", "host");
    fake.add_interface("eth0", "198.18.0.1", corvus::kIFF_UP | corvus::kIFF_BROADCAST,
                       "198.18.0.255");
    long baseline = fake.live_allocations();
    // The xid is the one the broadcast makes on the double (process 1234, time 1e9 s).
    Bytes answer = hex("3b9aced2 00000001 00000000 00000000 00000008 76657269 66696572 "
                       "00000000 00000801 0000000c 00000005 68656c6c 6f000000");
    std::vector<Bytes> variants = hostile_variants(answer, 0xb0ad, 300);
    ASSERT_LT(variants.size() * 5, 4000u); // all within the first pass
    int16_t s = fake.next_socket();
    for (size_t i = 0; i < variants.size(); ++i)
        fake.on(s)
            .after_ms(static_cast<int64_t>(5 * (i + 1)))
            .datagram(variants[i], ipv4("198.18.0.9", 111));
    whole_answers = answers_without_results = 0;
    char *text = nullptr;
    EXPECT_EQ(clnt_broadcast(0x20000099, 1, 1, XDR_FILTER(xdr_void), nullptr,
                             XDR_FILTER(xdr_wrapstring), &text, count_answer),
              RPC_TIMED_OUT);
    EXPECT_GT(whole_answers, 0);
    EXPECT_EQ(answers_without_results, 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(fake.live_allocations(), baseline);
    RecordProperty("datagrams", static_cast<int>(variants.size()));
}

} // namespace
