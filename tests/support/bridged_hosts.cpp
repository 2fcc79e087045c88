/*
 * Builds a small network out of namespaces by running ip commands: a bridge in the test's own
 * namespace and, for each host, a veth pair with one end on the bridge and eth0 inside the host.
 * create must succeed before inside or spawn is used, as both rely on the namespace handles it
 * collects. The destructor kills the children first and then removes links and bridge.
 */
#include "tests/support/bridged_hosts.h"

#include "tests/support/private_namespace.h"

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvus::test {
namespace {

constexpr const char *kBridge = "corvusbr";

std::string link_name(int host) {
    return "corvus" + std::to_string(host);
}

} // namespace

std::string bridged_hosts::address(int host) {
    // Host 2 gets 198.18.0.13. The /24 has room up to host 243, as host 244 would land on the
    // broadcast address 255.
    return "198.18.0." + std::to_string(11 + host);
}

std::string bridged_hosts::address6(int host) {
    // The number is put in as decimal digits, so host 2 ends in ::13, matching the last part of
    // its IPv4 address.
    return "fd00:198:18::" + std::to_string(11 + host);
}

bool bridged_hosts::create(int count, bool with_ipv6) {
    with_ipv6_ = with_ipv6;
    // This handle is the way back for inside, so it is taken before any namespace is entered.
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
        error_ = "cannot open this process's network namespace";
        namespaces_failed_ = true;
        return false;
    }
    // Over IPv6 the neighbours find each other by multicast: the bridge passes it all
    // rather than wait to learn who listens.
    if (!run_quietly(std::string("ip link add ") + kBridge +
                     " type bridge forward_delay 0 stp_state 0" +
                     (with_ipv6 ? " mcast_snooping 0" : "")) ||
        !run_quietly(std::string("ip link set ") + kBridge + " up")) {
        error_ = "cannot make the bridge";
        return false;
    }
    for (int i = 0; i < count; ++i)
        if (!add_host(i))
            return false;
    return true;
}

bool bridged_hosts::add_host(int index) {
    std::string link = link_name(index);
    int handle = make_network_namespace([&](pid_t holder) {
        return run_quietly("ip link add " + link + " type veth peer name eth0 netns " +
                           std::to_string(holder));
    });
    // Exactly -1 means the namespace could not be made; another negative handle is reported as a
    // failure of the link command. Only the first sets namespaces_failed_.
    if (handle == -1) {
        error_ = "cannot make a network namespace";
        namespaces_failed_ = true;
        return false;
    }
    if (handle < 0) {
        error_ = "cannot make the link of host " + std::to_string(index);
        return false;
    }
    // Stored before the remaining steps, so that the destructor also removes the link of a host
    // that fails later. The position in hosts_ equals the host's index, which inside and the
    // destructor count on.
    hosts_.push_back(handle);
    if (!run_quietly("ip link set " + link + " master " + kBridge + " up")) {
        error_ = "cannot join host " + std::to_string(index) + " to the bridge";
        return false;
    }
    bool configured = false;
    // The addresses belong to eth0 in the host's namespace, so these commands must run there.
    inside(index, [&] {
        configured = run_quietly("ip addr add " + address(index) + "/24 broadcast " +
                                 kBroadcastAddress + " dev eth0") &&
                     (!with_ipv6_ ||
                      run_quietly("ip -6 addr add " + address6(index) + "/64 dev eth0 nodad")) &&
                     run_quietly("ip link set eth0 up") && run_quietly("ip link set lo up");
    });
    if (!configured)
        error_ = "cannot address host " + std::to_string(index);
    return configured;
}

void bridged_hosts::inside(int host, const std::function<void()> &fn) const {
    // setns moves only the calling thread. A failed switch aborts, because going on would run the
    // test's commands in the wrong network.
    if (::setns(hosts_.at(static_cast<size_t>(host)), CLONE_NEWNET) != 0)
        std::abort();
    fn();
    if (::setns(home_, CLONE_NEWNET) != 0)
        std::abort();
}

pid_t bridged_hosts::spawn(int host, const std::function<int()> &body, unsigned watchdog_s) {
    pid_t child = -1;
    inside(host, [&] {
        // The child is forked while the thread is inside the host, so it starts in that namespace
        // and stays there, while the parent goes home. It ends with _exit and so never returns
        // into the test's code or runs its exit handlers.
        child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::alarm(watchdog_s);
            ::_exit(body());
        }
    });
    if (child > 0)
        children_.push_back(child);
    return child;
}

void bridged_hosts::stop_children() {
    for (pid_t child : children_) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    children_.clear();
}

bridged_hosts::~bridged_hosts() {
    stop_children();
    // Deleting the bridge end of a veth pair removes eth0 with it.
    for (size_t i = 0; i < hosts_.size(); ++i)
        run_quietly("ip link del " + link_name(static_cast<int>(i)));
    for (int handle : hosts_)
        ::close(handle);
    if (home_ >= 0) {
        run_quietly(std::string("ip link del ") + kBridge);
        ::close(home_);
    }
}

} // namespace corvus::test
