// Private network namespaces for tests that run real servers.
//
// The test command runs the suite inside a private namespace (scripts/in_netns.sh), but
// every test process shares it. A test that binds a fixed port (111) moves its own
// process into a fresh namespace first, so that tests running side by side never meet:
//
//     if (!corvus::test::enter_fresh_namespace())
//         GTEST_SKIP() << "needs a private network namespace";
//
// A second host for "calls from elsewhere": another namespace joined to this one by a
// veth pair, this side 198.18.0.1/24, the neighbour 198.18.0.2/24 (addresses set aside
// for tests). Sockets made while `inside()` runs belong to the neighbour.
#ifndef CORVUS_TESTS_SUPPORT_NETNS_H
#define CORVUS_TESTS_SUPPORT_NETNS_H

#include "tests/support/private_namespace.h"

#include <functional>
#include <string>

namespace corvus::test {

// Inside a private namespace: moves this process into a fresh one of its own with the
// loopback interface up. False (and nothing changed) anywhere else or when refused.
bool enter_fresh_namespace();

inline constexpr const char *kHomeAddress = "198.18.0.1";
inline constexpr const char *kNeighbourAddress = "198.18.0.2";

class neighbour_host {
  public:
    neighbour_host() = default;
    neighbour_host(const neighbour_host &) = delete;
    neighbour_host &operator=(const neighbour_host &) = delete;
    ~neighbour_host();

    // Makes the neighbour and the link. False with the reason in error() on failure.
    bool create();
    const std::string &error() const { return error_; }

    // Runs fn with this thread in the neighbour's namespace, then returns home.
    void inside(const std::function<void()> &fn) const;

  private:
    int home_ = -1;
    int neighbour_ = -1;
    std::string error_;
};

} // namespace corvus::test

#endif
