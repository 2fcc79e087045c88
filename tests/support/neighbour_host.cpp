#include "tests/support/neighbour_host.h"

#include <cstdlib>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace corvus::test {

bool neighbour_host::create() {
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
        error_ = "cannot open this process's network namespace";
        return false;
    }
    neighbour_ = make_network_namespace([](pid_t holder) {
        return run_quietly("ip link add pmhome type veth peer name pmnext netns " +
                           std::to_string(holder));
    });
    if (neighbour_ < 0) {
        error_ = neighbour_ == -1 ? "cannot make a network namespace" : "cannot make the veth pair";
        neighbour_ = -1;
        return false;
    }
    if (!run_quietly(std::string("ip addr add ") + kHomeAddress + "/24 dev pmhome") ||
        !run_quietly("ip link set pmhome up")) {
        error_ = "cannot set up this side of the link";
        return false;
    }
    bool neighbour_ready = false;
    inside([&] {
        neighbour_ready =
            run_quietly(std::string("ip addr add ") + kNeighbourAddress + "/24 dev pmnext") &&
            run_quietly("ip link set pmnext up") && run_quietly("ip link set lo up");
    });
    if (!neighbour_ready) {
        error_ = "cannot set up the neighbour's side of the link";
        return false;
    }
    return true;
}

void neighbour_host::inside(const std::function<void()> &fn) const {
    if (::setns(neighbour_, CLONE_NEWNET) != 0)
        std::abort();
    fn();
    if (::setns(home_, CLONE_NEWNET) != 0)
        std::abort();
}

neighbour_host::~neighbour_host() {
    if (home_ >= 0)
        run_quietly("ip link del pmhome");
    if (neighbour_ >= 0)
        ::close(neighbour_);
    if (home_ >= 0)
        ::close(home_);
}

} // namespace corvus::test
