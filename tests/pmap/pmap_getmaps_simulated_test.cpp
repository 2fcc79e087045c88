// pmap_getmaps on the simulated network when a partition holds back the connection
// request: the connect is bounded by the listing's 60 s, whatever the system's connect
// would wait, and gets through once the partition heals within them.
#include <corvus/corvus.h>
#include <corvus/testing.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>

namespace corvus::test {
namespace {

using corvus::testing::Simulation;

struct PartitionCase {
    const char *name;
    int64_t heal_at_ms; // -1: never
    int listed;         // mappings listed
    int cerr_errno;     // rpc_cerr's errno when no client was made, else 0
    int64_t ends_ms;
};

void PrintTo(const PartitionCase &c, std::ostream *os) {
    *os << c.name;
}

class SimulatedGetmaps : public ::testing::TestWithParam<PartitionCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim);
        mapper_ = sim.add_host("mapper");
        caller_ = sim.add_host("caller");
        ASSERT_TRUE(sim.add_portmapper(mapper_));
        sim.enter(caller_);
        rpc_cerr = {};
    }

    static void heal(corvus_sim *world, void *hosts) {
        auto *pair = static_cast<corvus_sim_host *>(hosts);
        corvus_sim_heal(world, pair[0], pair[1]);
    }

    Simulation sim{corvus_sim_seed_from_env(5)};
    corvus_sim_host mapper_ = 0, caller_ = 0;
};

TEST_P(SimulatedGetmaps, AConnectHeldBackByAPartitionEndsWithinTheListingsMinute) {
    const PartitionCase &c = GetParam();
    SCOPED_TRACE(sim.seed_text());
    sim.partition(mapper_, caller_);
    corvus_sim_host hosts[2] = {mapper_, caller_};
    if (c.heal_at_ms >= 0)
        corvus_sim_at(sim.get(), c.heal_at_ms, heal, hosts);
    sockaddr_in mapper = sim.address(mapper_);
    pmaplist *list = pmap_getmaps(&mapper);
    int count = 0;
    for (pmaplist *e = list; e; e = e->next)
        ++count;
    EXPECT_EQ(count, c.listed);
    EXPECT_EQ(sim.elapsed_us() / 1000, c.ends_ms);
    if (c.cerr_errno != 0) {
        EXPECT_EQ(rpc_cerr.status, RPC_SYSTEM_ERROR);
        EXPECT_EQ(rpc_cerr.error.errno_value, c.cerr_errno);
    }
    xdr_free(XDR_FILTER(xdr_pmaplist), &list);
}

// The simulated system's own connect gives up after 75 s: healing at 70 s would still
// have let a connect without a bound of its own through, after the listing's minute.
INSTANTIATE_TEST_SUITE_P(
    Partitions, SimulatedGetmaps,
    ::testing::Values(PartitionCase{"NeverHealedGivesUpAtSixtySeconds", -1, 0, ETIMEDOUT, 60000},
                      PartitionCase{"HealedAfterSeventySecondsIsTooLate", 70000, 0, ETIMEDOUT,
                                    60000},
                      PartitionCase{"HealedAfterTenSecondsIsListed", 10000, 2, 0, 10000}),
    [](const ::testing::TestParamInfo<PartitionCase> &info) { return info.param.name; });

} // namespace
} // namespace corvus::test
