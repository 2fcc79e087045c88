// The host's platform table with counters: while a CountingPlatform lives, the library
// runs on the real sockets and heap, and every heap block and datagram is counted. Made
// in a server or client process of a load test, it shows whether that process's heap
// comes back to where it was, and how many datagrams its calls took.
//
//     CountingPlatform counting;
//     long before = CountingPlatform::live_allocations();
//     ... calls ...
//     EXPECT_EQ(CountingPlatform::live_allocations(), before);
#ifndef CORVUS_TESTS_SUPPORT_COUNTING_PLATFORM_H
#define CORVUS_TESTS_SUPPORT_COUNTING_PLATFORM_H

#include "lib/platform/platform.h"

#include <cstdint>

namespace corvus::test {

class CountingPlatform {
  public:
    CountingPlatform();
    ~CountingPlatform();
    CountingPlatform(const CountingPlatform &) = delete;
    CountingPlatform &operator=(const CountingPlatform &) = delete;

    // Blocks allocated and not yet released, in this process.
    static long live_allocations();
    // The largest size asked of the heap since the last call (which starts a new count).
    static uint16_t take_largest_allocation();
    // sendto and sendto_from calls that moved a datagram, in this process.
    static long datagrams_sent();
    // The longest wait with a time limit (the server's waits on one connection, for the
    // rest of a record or for room to send) in this process, in milliseconds, and how
    // many such waits there were. Only waits that found nothing ready at once count;
    // waits without limit (svc_run's) do not.
    static long longest_bounded_wait_ms();
    static long bounded_waits();

  private:
    const platform_ops *previous_;
};

} // namespace corvus::test

#endif
