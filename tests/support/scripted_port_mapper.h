// A port mapper that a test plays on port 111 of 127.0.0.1 or ::1, over UDP and TCP,
// inside the test's own network namespace (own_network_namespace): every call, one
// datagram or one record of a connection, is kept and answered with what the test's
// answer routine makes of it (nothing when that is empty). It serves on a thread of its
// own until it is destroyed, or for ten seconds at most.
//
//     scripted_port_mapper pm(AF_INET, versions_only(2, 2, [](const Bytes &call) {...}));
//     ASSERT_TRUE(pm.ready());
#ifndef CORVUS_TESTS_SUPPORT_SCRIPTED_PORT_MAPPER_H
#define CORVUS_TESTS_SUPPORT_SCRIPTED_PORT_MAPPER_H

#include "tests/support/hex.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvus::test {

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

class scripted_port_mapper {
  public:
    scripted_port_mapper(int family, answer_routine answer);
    ~scripted_port_mapper();
    scripted_port_mapper(const scripted_port_mapper &) = delete;
    scripted_port_mapper &operator=(const scripted_port_mapper &) = delete;

    bool ready() const { return udp_ >= 0 && tcp_ >= 0; }
    std::vector<received_call> calls();

  private:
    void serve();
    void answer_datagram();
    bool answer_record(int connection);

    int family_;
    answer_routine answer_;
    int udp_ = -1, tcp_ = -1;
    std::vector<int> connections_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<received_call> calls_;
};

// An answer routine of a port mapper that has the versions low..high of program 100000:
// PROG_MISMATCH low..high for any other, answer(call) for those.
answer_routine versions_only(uint32_t low, uint32_t high, answer_routine answer);

// Results as they stand on the wire: a string (counted, padded), and a chain of
// optionals of the elements given (each already encoded).
Bytes xdr_text(const std::string &text);
Bytes xdr_chain_of(const std::vector<Bytes> &elements);

} // namespace corvus::test

#endif
