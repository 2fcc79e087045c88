// A port mapper and a service answered by a script, on a thread of their own, for tests
// of the clients' search through the port mapper's versions. The port mapper serves UDP
// port 111 on the addresses given (an IPv4 text, an IPv6 text, or both) and knows only the
// versions low..high (others get PROG_MISMATCH low..high); it answers version-2 GETPORT
// and version-3/4 GETADDR of the one program with the service's port or universal
// address on the netid asked (udp, tcp, udp6, tcp6), "" or 0 otherwise. The service
// answers procedure 1 with its argument plus one, over UDP and over one TCP connection at
// a time; asked to, a forger on another port of the IPv6 address first answers each UDP
// call of the service over IPv6 with a false result (a client takes only the server's
// reply).
//
//     scripted_port_mapper scripted({"", "::1"}, kProgram, 2, 4);
//     ASSERT_TRUE(scripted.ready());
//     rpc_client *client = clnt_netid_create("::1", kProgram, 1, "udp6", {1, 0}, &s);
//
// Sockets are made in the network namespace of the thread that makes it. It stops when
// destroyed, or after ten seconds at most.
#ifndef CORVUS_TESTS_SUPPORT_SCRIPTED_PORT_MAPPER_H
#define CORVUS_TESTS_SUPPORT_SCRIPTED_PORT_MAPPER_H

#include "tests/support/hex.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace corvus::test {

struct scripted_addresses {
    std::string ipv4; // "" for none
    std::string ipv6; // "" for none
};

class scripted_port_mapper {
  public:
    scripted_port_mapper(const scripted_addresses &at, uint32_t program, uint32_t low,
                         uint32_t high, bool forge = false);
    ~scripted_port_mapper();
    scripted_port_mapper(const scripted_port_mapper &) = delete;
    scripted_port_mapper &operator=(const scripted_port_mapper &) = delete;

    // Every socket was made and bound.
    bool ready() const { return ready_; }
    // Queries the port mapper got, and forged replies sent.
    int queries() const { return queries_; }
    int forged() const { return forged_; }

  private:
    struct endpoint {
        int fd = -1;
        std::string netid;
    };
    bool open(const std::string &address, bool ipv6);
    Bytes port_mapper_answer(const Bytes &call);
    std::string uaddr_of(const std::string &netid) const;
    uint16_t port_of_netid(const std::string &netid) const;
    void answer_datagram(int fd, bool port_mapper);
    void answer_record();
    void serve();

    scripted_addresses at_;
    uint32_t program_, low_, high_;
    bool forge_;
    bool ready_ = false;
    std::vector<int> port_mappers_;
    std::vector<endpoint> services_; // UDP and TCP listeners of the service
    int forger_ = -1;
    int connection_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0}, forged_{0};
};

} // namespace corvus::test

#endif
