// The heap blocks of each simulated host: made before the simulation (it stays beneath
// it, and the simulation keeps the heap of the table installed before), it counts each
// block the library allocates for the host entered at the time, the one whose transport
// is being served included, until the block is released.
//
//     HostHeaps heaps;
//     corvus::testing::Simulation sim(seed);
//     heaps.watch(sim.get());
//     long before = heaps.live(server);
//     ... calls ...
//     EXPECT_EQ(heaps.live(server), before);
#ifndef CORVUS_TESTS_SUPPORT_HOST_HEAPS_H
#define CORVUS_TESTS_SUPPORT_HOST_HEAPS_H

#include "lib/platform/platform.h"

#include <corvus/testing.h>

namespace corvus::test {

class HostHeaps {
  public:
    HostHeaps();
    ~HostHeaps();
    HostHeaps(const HostHeaps &) = delete;
    HostHeaps &operator=(const HostHeaps &) = delete;

    // From now on blocks count for the host entered in the simulation; before, and
    // outside a simulation, for host 0.
    void watch(const corvus_sim *sim);
    // The host's blocks allocated and not yet released.
    long live(corvus_sim_host host) const;

  private:
    platform_ops ops_;
    const platform_ops *previous_;
};

} // namespace corvus::test

#endif
