#include "tests/support/host_heaps.h"

#include <map>
#include <unordered_map>

namespace corvus::test {
namespace {

// The one counter in force (a simulation lives alone, and so does this beneath it).
struct Counts {
    const platform_ops *previous = nullptr;
    const corvus_sim *sim = nullptr;
    std::unordered_map<void *, corvus_sim_host> owner;
    std::map<corvus_sim_host, long> live;
};
Counts *counts = nullptr;

void *counted_allocate(uint16_t size) {
    void *block = counts->previous->allocate(size);
    if (block) {
        corvus_sim_host host = counts->sim ? corvus_sim_current_host(counts->sim) : 0;
        counts->owner[block] = host;
        ++counts->live[host];
    }
    return block;
}

// A block allocated before the counter came is released as it is, uncounted.
void counted_release(void *block) {
    auto found = counts->owner.find(block);
    if (found != counts->owner.end()) {
        --counts->live[found->second];
        counts->owner.erase(found);
    }
    counts->previous->release(block);
}

} // namespace

HostHeaps::HostHeaps() : ops_(platform()), previous_(&platform()) {
    counts = new Counts;
    counts->previous = previous_;
    ops_.allocate = counted_allocate;
    ops_.release = counted_release;
    install_platform(&ops_);
}

HostHeaps::~HostHeaps() {
    install_platform(previous_);
    delete counts;
    counts = nullptr;
}

void HostHeaps::watch(const corvus_sim *sim) {
    counts->sim = sim;
}

long HostHeaps::live(corvus_sim_host host) const {
    auto found = counts->live.find(host);
    return found == counts->live.end() ? 0 : found->second;
}

} // namespace corvus::test
