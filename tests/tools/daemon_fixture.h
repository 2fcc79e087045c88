// What the tests of the tools share: a fresh namespace with corvus-portmapper running
// on port 111 (and, when asked, the example key-value server), and small helpers that
// build calls and exchange datagrams and records with the daemon.
#ifndef CORVUS_TESTS_TOOLS_DAEMON_FIXTURE_H
#define CORVUS_TESTS_TOOLS_DAEMON_FIXTURE_H

#include "tests/support/child_process.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvus::tools_test {

// The folder of the built programs.
std::string program_path(const std::string &name);

sockaddr_in ipv4(const char *address, uint16_t port);

// A call of program 100000 version 2 with null credentials, as bytes.
std::vector<char> call_bytes(uint32_t xid, uint32_t procedure, xdr_filter filter, void *args);
// A call of any program.
std::vector<char> call_bytes_to(uint32_t xid, uint32_t program, uint32_t version,
                                uint32_t procedure, xdr_filter filter, void *args);
// An indirect call (CALLIT) of program/version/procedure with already encoded arguments.
std::vector<char> callit_bytes(uint32_t program, uint32_t version, uint32_t procedure,
                               const std::vector<char> &args);
// What a filter encodes for an object; for strings pass the text itself.
std::vector<char> encoded(xdr_filter filter, const char *text);
// The call as one record: one last fragment.
std::vector<char> record_of(const std::vector<char> &message);

// Decodes an accepted SUCCESS reply's results. False for anything else.
bool decode_success(std::vector<char> &reply, xdr_filter filter, void *results);

// The results of CALLIT: the program's port and its encoded results.
struct indirect_result {
    uint32_t port = 0;
    std::vector<char> results;
};
rpc_bool xdr_indirect_result(xdr_stream *stream, indirect_result *result);

// A UDP socket of the namespace the thread is in when it is made.
class udp_socket {
  public:
    udp_socket();
    ~udp_socket();
    void send(const std::vector<char> &datagram, const sockaddr_in &to);
    // The next datagram within timeout_ms, empty when none came.
    std::vector<char> receive(int timeout_ms);
    static std::vector<char> receive_on(int fd, int timeout_ms);

  private:
    int fd_;
};

// Sends the datagram and waits for one answer (empty when none came in time).
std::vector<char> exchange(const std::vector<char> &request, const sockaddr_in &to,
                           int timeout_ms = 2000);

// The port mapper's table through pmap_getmaps (TCP).
std::vector<pmap> listing_over_tcp(const char *host);

// One call through a UDP client (1 s between sends, 3 s in all); the call's status, or
// the creation's when no client could be made.
rpc_status udp_call(const sockaddr_in &to, uint32_t program, uint32_t version, uint32_t procedure,
                    xdr_filter encode, void *args, xdr_filter decode, void *results);

// SET or UNSET through a UDP client to the given port mapper; the answer, 0 on failure.
rpc_bool pmap_call_bool(const sockaddr_in &port_mapper, uint32_t procedure, pmap *mapping);

// TCP helpers: a connected socket, every byte sent, what arrives as one record within
// the time, and whether the peer closes within the time.
int tcp_connect(const sockaddr_in &to);
void send_all(int fd, const std::vector<char> &bytes);
std::vector<char> receive_some(int fd, int timeout_ms);
bool wait_closed(int fd, int timeout_ms);

class DaemonFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts corvus-portmapper --verbose with the extra arguments; waits until it serves.
    void start_daemon(const std::vector<std::string> &extra = {});
    std::string daemon_output();
    test::child_process &daemon() { return *daemon_; }
    // Forgets the daemon (a test that stopped it itself).
    void drop_daemon() { daemon_.reset(); }
    // Starts kv_server with the arguments; waits until it has registered. Its UDP port.
    uint16_t start_kv_server(const std::vector<std::string> &arguments = {});
    uint16_t kv_udp_port() const { return kv_udp_port_; }
    // Ends kv_server with SIGKILL, as a crash would: its mappings stay behind.
    void kill_kv_server();
    // Stops kv_server with SIGTERM, as its users do; its exit status.
    int stop_kv_server();
    std::string kv_output();
    // Stores an entry in the key-value server through its client functions.
    bool kv_put(const std::string &key, const std::string &value);

  private:
    std::unique_ptr<test::child_process> daemon_;
    std::unique_ptr<test::child_process> kv_server_;
    uint16_t kv_udp_port_ = 0;
};

} // namespace corvus::tools_test

#endif
