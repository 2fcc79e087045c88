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
// Or, made with an answer routine, a port mapper whose every call the test answers
// itself, on UDP and TCP port 111 of the addresses given and with no service: each call
// (a datagram, or a record of a connection) is kept and answered with what the routine
// makes of it (nothing when that is empty), for tests of the requests byte for byte:
//
//     scripted_port_mapper pm(loopback_of(AF_INET6), versions_only(2, 4, answer));
//     ... rpcb_getmaps(...) ...
//     EXPECT_EQ(pm.calls()[0].procedure(), RPCBPROC_DUMP);
//
// Sockets are made in the network namespace of the thread that makes it. It stops when
// destroyed, or after ten seconds at most.
#ifndef CORVUS_TESTS_SUPPORT_SCRIPTED_PORT_MAPPER_H
#define CORVUS_TESTS_SUPPORT_SCRIPTED_PORT_MAPPER_H

#include "tests/support/hex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvus::test {

struct scripted_addresses {
    std::string ipv4; // "" for none
    std::string ipv6; // "" for none
};

// 127.0.0.1 for AF_INET, ::1 for AF_INET6.
scripted_addresses loopback_of(int family);

using answer_routine = std::function<Bytes(const Bytes &call)>;

// One call as it arrived: over a connection (its record, without the fragment header)
// or in a datagram.
struct received_call {
    bool over_tcp;
    Bytes bytes;
    uint32_t version() const;   // of the call's header
    uint32_t procedure() const; // of the call's header
    // The bytes after a call header with AUTH_NULL credential and verifier.
    Bytes arguments() const;
};

// An answer routine of a port mapper that has the versions low..high of program 100000:
// PROG_MISMATCH low..high for any other, answer(call) for those.
answer_routine versions_only(uint32_t low, uint32_t high, answer_routine answer);

// Results as they stand on the wire: a string (counted, padded), and a chain of
// optionals of the elements given (each already encoded).
Bytes xdr_text(const std::string &text);
Bytes xdr_chain_of(const std::vector<Bytes> &elements);

class scripted_port_mapper {
  public:
    scripted_port_mapper(const scripted_addresses &at, uint32_t program, uint32_t low,
                         uint32_t high, bool forge = false);
    scripted_port_mapper(const scripted_addresses &at, answer_routine answer);
    ~scripted_port_mapper();
    scripted_port_mapper(const scripted_port_mapper &) = delete;
    scripted_port_mapper &operator=(const scripted_port_mapper &) = delete;

    // Every socket was made and bound.
    bool ready() const { return ready_; }
    // Queries the port mapper got, and forged replies sent.
    int queries() const { return queries_; }
    int forged() const { return forged_; }
    // Made with an answer routine: every call, in the order of arrival.
    std::vector<received_call> calls();

  private:
    struct endpoint {
        int fd = -1;
        std::string netid;
    };
    bool open(const std::string &address, bool ipv6);
    bool open_answered(const std::string &address, bool ipv6);
    bool answer_routine_record(int connection);
    Bytes port_mapper_answer(const Bytes &call);
    std::string uaddr_of(const std::string &netid) const;
    uint16_t port_of_netid(const std::string &netid) const;
    void answer_datagram(int fd, bool port_mapper);
    void answer_record();
    void serve();
    void serve_answered();

    scripted_addresses at_;
    uint32_t program_, low_, high_;
    bool forge_;
    bool ready_ = false;
    std::vector<int> port_mappers_;
    std::vector<endpoint> services_; // UDP and TCP listeners of the service
    int forger_ = -1;
    int connection_ = -1;
    // The answer routine's mode: the port mapper's TCP listeners and their connections.
    answer_routine answer_;
    std::vector<int> port_mapper_listeners_;
    std::vector<int> port_mapper_connections_;
    std::mutex calls_mutex_;
    std::vector<received_call> calls_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0}, forged_{0};
};

} // namespace corvus::test

#endif
