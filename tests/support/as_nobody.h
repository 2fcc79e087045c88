// Children that act as another local user of the machine: uid and gid 65534, the usual
// "nobody". Only a test run by the machine's root can make them (the test command's
// namespace as root is `unshare -n`); under a user namespace, where 65534 is not mapped,
// tests skip.
//
//     if (!can_become_nobody())
//         GTEST_SKIP() << "only root can act as another user";
//     message_pipe ready;
//     pid_t child = spawn_as_nobody([&] { ...; ready.send(port); ...; return 0; });
//     std::optional<uint32_t> port = ready.receive(5000);
#ifndef CORVUS_TESTS_SUPPORT_AS_NOBODY_H
#define CORVUS_TESTS_SUPPORT_AS_NOBODY_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace corvus::test {

inline constexpr uint32_t kNobody = 65534;

// Whether a child of this process can become nobody (asked once, of a child).
bool can_become_nobody();

// Forks a child that drops to nobody (no supplementary groups, gid then uid 65534) and
// runs the function; it exits with what the function returns, or 99 when it could not
// become nobody. Killed when the test process dies. -1 when no process could be made.
pid_t spawn_as_nobody(std::function<int()> body);

// A pipe for small numbers between a test and a child it forks: made before the fork,
// each side uses its end.
class message_pipe {
  public:
    message_pipe();
    ~message_pipe();
    message_pipe(const message_pipe &) = delete;
    message_pipe &operator=(const message_pipe &) = delete;

    void send(uint32_t value);
    // The next value within the time; nothing when none came (or the writer ended).
    std::optional<uint32_t> receive(int timeout_ms);

  private:
    int fds_[2];
};

} // namespace corvus::test

#endif
