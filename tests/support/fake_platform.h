// FakePlatform: the platform test double.
//
// Usage: make one on the stack (or as a fixture member). While it lives, the library
// runs on it instead of the host: time is a virtual clock, allocations can be made to
// fail, everything printed on standard error/output is captured, the environment and
// the shared segments are the double's own, and socket operations follow a script.
//
//     corvus::test::FakePlatform fake;
//     fake.fail_allocation(1);                 // the next allocation fails
//     EXPECT_FALSE(xdr_bytes(&s, &p, &n, 100));
//     EXPECT_EQ(fake.stderr_text(), "xdr_bytes: out of memory\n");
//
// Destroying it restores the table that was installed before.
#ifndef CORVUS_TESTS_SUPPORT_FAKE_PLATFORM_H
#define CORVUS_TESTS_SUPPORT_FAKE_PLATFORM_H

#include "lib/platform.h"

#include <cstdint>
#include <map>
#include <string>

namespace corvus::test {

class FakePlatform {
  public:
    FakePlatform();
    ~FakePlatform();
    FakePlatform(const FakePlatform &) = delete;
    FakePlatform &operator=(const FakePlatform &) = delete;

    // ---- Virtual clock: gettimeofday reads it; waits advance it. ----
    void set_time(int64_t seconds, int32_t microseconds = 0);
    void advance_ms(int64_t milliseconds);
    int64_t now_ms() const;

    // ---- Heap: blocks come from the host heap and are counted. ----
    // The nth allocation from now (1 = the next one) fails; only one is pending.
    void fail_allocation(int nth);
    // Every allocation from the nth on fails, until allow_allocations().
    void fail_allocations_from(int nth);
    void allow_allocations();
    long allocation_count() const; // requests made since construction
    long live_allocations() const; // blocks allocated and not yet released
    uint16_t last_allocation_size() const;

    // ---- Captured standard error and standard output (perror included). ----
    std::string stderr_text() const;
    std::string stdout_text() const;
    void clear_output();

    // ---- Environment and named shared segments: the double's own, empty at first. ----
    void set_env(const std::string &name, const std::string &value);
    void unset_env(const std::string &name);
    // A segment by its exact name (such as "\\SHAREMEM\\uid\\00000000").
    void set_shared_segment(const std::string &name, uint16_t first_word);
    void remove_shared_segment(const std::string &name);

    // The table this double installs (for doubles that change single slots).
    const platform_ops &ops() const;

    struct State;

  private:
    State *state_;
    const platform_ops *previous_;
};

} // namespace corvus::test

#endif
