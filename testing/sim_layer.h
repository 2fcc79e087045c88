// Worlds for doubles built on the simulation. A double (such as the suite's platform
// double) makes a world of its own over a table of its own, installs the world's
// simulated table under slots of its own, and so shares the one clock, event queue,
// socket model and wait of the simulation. Its own sockets live in the world's outside
// (place 0, sim_world.h) and talk to puppets that its script plays (sim_puppet.cpp).
// Worlds stack: the last one made is in force until it goes.
#ifndef CORVUS_TESTING_SIM_LAYER_H
#define CORVUS_TESTING_SIM_LAYER_H

#include "lib/platform/platform.h"

#include <corvus/testing.h>

namespace corvus::sim {

class World;

// Makes a world whose unsimulated slots go to below, and puts it in force over the
// world in force (if any). Installs nothing: the caller installs simulated_table, or a
// table of its own that calls into it. The world has no host entered (current 0) only
// if the caller sets it so.
corvus_sim *push_world(uint32_t seed, const platform_ops *below);
// Destroys the transports still registered on the world's sockets (while the caller's
// table is still installed, so that they close in the world), puts the world it was
// made over back in force and releases it.
void pop_world(corvus_sim *sim);
World &world_of(corvus_sim *sim);
const platform_ops &simulated_table(const corvus_sim *sim);

} // namespace corvus::sim

#endif
