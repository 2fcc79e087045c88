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
