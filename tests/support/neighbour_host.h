// A second host for tests of calls from elsewhere: another network namespace joined to
// the test's own (see own_network_namespace) by a veth pair, this side 198.18.0.1/24, the
// neighbour 198.18.0.2/24 (addresses set aside for tests). Sockets made while inside()
// runs belong to the neighbour:
//
//     neighbour_host neighbour;
//     ASSERT_TRUE(neighbour.create()) << neighbour.error();
//     neighbour.inside([&] { answer = exchange(request, ipv4(kHomeAddress, 111)); });
#ifndef CORVUS_TESTS_SUPPORT_NEIGHBOUR_HOST_H
#define CORVUS_TESTS_SUPPORT_NEIGHBOUR_HOST_H

#include "tests/support/private_namespace.h"

#include <functional>
#include <string>

namespace corvus::test {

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
