// Child processes for load tests: each runs a function and ends with its result, and the
// test waits for all of them within a bounded time. Figures come back through memory
// shared with the children.
//
//     auto *tally = shared_records<Tally>(kClients);
//     std::vector<pid_t> clients;
//     for (int i = 0; i < kClients; ++i)
//         clients.push_back(spawn([&, i] { return run_client(i, &tally[i]); }));
//     EXPECT_TRUE(wait_all(clients, 60000));
#ifndef CORVUS_TESTS_SUPPORT_PROCESSES_H
#define CORVUS_TESTS_SUPPORT_PROCESSES_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <new>
#include <vector>

namespace corvus::test {

// Forks a process that runs the function and exits with what it returns; it is killed
// when the test process dies. -1 when no process could be made.
pid_t spawn(std::function<int()> body);

// Waits for every process; those still running after the time are killed. True when all
// ended in time with status 0.
bool wait_all(const std::vector<pid_t> &processes, int within_ms);

// Zeroed memory that processes forked afterwards share with this one; never released
// (a test makes a few).
void *shared_memory(size_t bytes);

template <typename T>
T *shared_records(size_t count) {
    return new (shared_memory(sizeof(T) * count)) T[count]{};
}

// What /proc tells of a running process: the descriptors it holds open (-1 when it
// cannot be read), and the processor time it has used, user and system, in ms.
int open_descriptors(pid_t pid);
long cpu_time_ms(pid_t pid);

// Raises this process's soft descriptor limit to at least `count` (within its hard
// limit); false when the hard limit is lower.
bool allow_own_descriptors(int count);

// The sanitizer build runs several times slower: load tests make fewer calls in it.
#if defined(CORVUS_SANITIZED)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Milliseconds since the steady clock's origin, for figures and deadlines.
inline long long steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace corvus::test

#endif
