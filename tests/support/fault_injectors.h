// Processes that inject faults into a server while a load test runs: clients killed in
// the middle of calls, TCP connections dropped inside a record header or body or reset,
// garbage records followed by a good call, a flood of short and malformed datagrams,
// and connections that never send a byte. Each goes on while the load runs, and at least
// to its minimum count, never beyond kLargestFaultCount; what they did is counted in a
// FaultTally in memory shared with the test.
//
//     auto *faults = shared_records<FaultTally>(1);
//     std::vector<pid_t> injectors = start_fault_injectors(target, faults);
//     ... the load ...
//     faults->load_over = true;
//     EXPECT_TRUE(wait_all(injectors, 30000));
#ifndef CORVUS_TESTS_SUPPORT_FAULT_INJECTORS_H
#define CORVUS_TESTS_SUPPORT_FAULT_INJECTORS_H

#include "tests/support/hex.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvus::test {

inline constexpr int kLargestFaultCount = 100000;

struct FaultTally {
    std::atomic<bool> load_over; // set by the test when the well-behaved clients are done
    std::atomic<long> killed_clients, dropped_in_header, dropped_in_body, reset_connections,
        garbage_records, garbage_connections, answered_after_garbage, closed_after_garbage,
        datagrams, silent_connections;
};

// What the faults aim at.
struct FaultTarget {
    uint16_t udp_port;
    uint16_t tcp_port;
    uint32_t program;
    uint32_t version;
    // Procedures that a garbage call may name without changing the server's state.
    std::vector<uint32_t> harmless_procedures;
    // A call message the server answers, with the xid given.
    std::function<Bytes(uint32_t xid)> good_call;
    // The body of a well-behaved client process, which is killed part-way (its argument
    // says which round this is).
    std::function<int(int round)> victim;
};

// Starts each injector as a process of its own, with these minimum counts.
std::vector<pid_t> start_fault_injectors(const FaultTarget &target, FaultTally *tally);

// One line with every count.
std::string fault_summary(const FaultTally &tally);

} // namespace corvus::test

#endif
