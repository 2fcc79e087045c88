// Test hosts on one private network: network namespaces that this test makes, each with
// one interface eth0 addressed 198.18.0.N/24 (broadcast 198.18.0.255, addresses set aside
// for tests), joined by a bridge in the test process's own namespace; asked for, each also
// has an IPv6 unique-local address fd00:198:18::N/64 (fd00::/8), usable at once (no
// duplicate-address wait). Call it only after
// own_network_namespace(), so that the bridge and the links live and die with the test
// process and never meet the machine's network.
//
//     bridged_hosts hosts;
//     ASSERT_TRUE(hosts.create(3)) << hosts.error();
//     pid_t server = hosts.spawn(0, [] { ...; svc_run(); return 1; });
//     hosts.inside(2, [&] { status = clnt_broadcast(...); });
//
// Every child runs under a watchdog and is killed when the hosts are destroyed.
#ifndef CORVUS_TESTS_SUPPORT_BRIDGED_HOSTS_H
#define CORVUS_TESTS_SUPPORT_BRIDGED_HOSTS_H

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvus::test {

class bridged_hosts {
  public:
    bridged_hosts() = default;
    bridged_hosts(const bridged_hosts &) = delete;
    bridged_hosts &operator=(const bridged_hosts &) = delete;
    ~bridged_hosts();

    // Makes the bridge and count hosts, with their IPv6 addresses too when with_ipv6.
    // False with the reason in error(); namespaces_failed() says whether it was the
    // namespaces themselves that could not be made.
    bool create(int count, bool with_ipv6 = false);
    const std::string &error() const { return error_; }
    bool namespaces_failed() const { return namespaces_failed_; }

    // Host i's address, dotted: 198.18.0.11 for the first host, and so on.
    static std::string address(int host);
    static constexpr const char *kBroadcastAddress = "198.18.0.255";
    // Host i's IPv6 address: fd00:198:18::11 for the first host, and so on.
    static std::string address6(int host);

    // Runs fn with this thread in host i's namespace, then brings it home.
    void inside(int host, const std::function<void()> &fn) const;

    // Runs body in a child process in host i's namespace; the child ends with body's
    // result, or is ended by SIGALRM after watchdog_s seconds, or when this process ends.
    pid_t spawn(int host, const std::function<int()> &body, unsigned watchdog_s = 90);

    // Kills and reaps every child spawned here.
    void stop_children();

  private:
    bool add_host(int index);

    int home_ = -1;
    std::vector<int> hosts_; // namespace handles
    std::vector<pid_t> children_;
    std::string error_;
    bool namespaces_failed_ = false;
    bool with_ipv6_ = false;
};

} // namespace corvus::test

#endif
