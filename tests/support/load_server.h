// A server process for load and fault tests: one UDP and one TCP transport in svc_run,
// serving the load program below, with the heap and the datagrams of the process counted
// (counting_platform.h). Start it inside the test's private network namespace:
//
//     LoadServer server;
//     ASSERT_TRUE(server.start());
//     ServerStats at_start;
//     ASSERT_TRUE(server_stats(server.udp_port, &at_start));
//     ... clients and faults ...
//     EXPECT_TRUE(server_returns_to(server.udp_port, at_start, 10000, &now));
#ifndef CORVUS_TESTS_SUPPORT_LOAD_SERVER_H
#define CORVUS_TESTS_SUPPORT_LOAD_SERVER_H

#include <corvus/corvus.h>

#include "tests/support/hex.h"

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace corvus::test {

inline constexpr uint32_t kLoadProgram = 0x20000456u;
inline constexpr uint32_t kLoadVersion = 1;

// The procedures of the load program.
enum : uint32_t {
    kLoadNull = 0,   // nothing in, nothing out
    kLoadEcho = 1,   // tagged bytes in; the tag turned over and the bytes reversed out
    kLoadStats = 2,  // nothing in; the server's ServerStats out
    kLoadString = 3, // a string of any length the data model allows; its length out
    kLoadArray = 4,  // an array of longs of any count the data model allows; their sum out
    kLoadOpaque = 5, // counted bytes of any length the data model allows; the length out
};

// The largest bytes of an echo call whose call and reply both fit the default UDP buffer.
inline constexpr uint16_t kLargestUdpEcho = DEFAULT_MESSAGE_SIZE - 48;

// The arguments and results of kLoadEcho.
struct tagged_bytes {
    uint32_t tag;
    char *data;
    uint16_t length;
};
rpc_bool xdr_tagged_bytes(xdr_stream *s, void *object, uint16_t);

// What the echo answers for a tag.
inline uint32_t echoed_tag(uint32_t tag) {
    return ~tag;
}

struct ServerStats {
    int32_t live_allocations;   // heap blocks of the server process
    int32_t registered;         // noregistered: the transports in the socket table
    int32_t largest_allocation; // since the previous kLoadStats
    int32_t calls;              // calls served by the load program
    // Since the server started: the longest time one connection held it waiting for the
    // rest of a record or for room to send, and how many such waits there were.
    int32_t longest_connection_wait_ms;
    int32_t connection_waits;
};

// An echo call as it stands on the wire (null credential and verifier): the xid as the
// tag, and as many patterned bytes as asked.
Bytes echo_call(uint32_t xid, size_t data_size);

// The dispatch routine of the load program, for a server in this process (a simulated
// one): the server process registers it on both its transports.
void load_service(svc_request *request, svc_transport *transport);

// The server process. stop() (or the destructor) kills it; it dies with the test too.
class LoadServer {
  public:
    LoadServer() = default;
    ~LoadServer() { stop(); }
    LoadServer(const LoadServer &) = delete;
    LoadServer &operator=(const LoadServer &) = delete;

    // Forks the server; false when it could not make its transports. The address is the
    // one its sockets are bound to (any address when null).
    bool start(const sockaddr_in *bind_to = nullptr);
    void stop();
    // The descriptor limit the server process runs under; 0 leaves it as inherited.
    int descriptor_limit = 0;
    // Whether the process is still running.
    bool alive();

    pid_t pid = -1;
    uint16_t udp_port = 0;
    uint16_t tcp_port = 0;
};

// kLoadStats over UDP from a fresh client; false when the server does not answer.
bool server_stats(uint16_t udp_port, ServerStats *stats, const char *address = "127.0.0.1");

// Asks for the statistics until the heap and socket table are as at the start, for up to
// the time given; the last answer is left in now. Connections that peers closed are
// destroyed only when the server next reads them, so the table may take a moment.
bool server_returns_to(uint16_t udp_port, const ServerStats &start, int within_ms,
                       ServerStats *now);

// A client of the load program over TCP or over UDP (a retry wait of 1 s).
rpc_client *load_client(bool tcp, const sockaddr_in &server, int16_t *socket);

// Bytes for an echo call that differ from call to call with the tag, so that a reply to
// another call shows.
std::vector<char> tagged_data(uint32_t tag, size_t size);

// An echo call through the client: whether it succeeded with the right results.
bool echo_is_right(rpc_client *client, uint32_t tag, const std::vector<char> &data,
                   timeval timeout);

} // namespace corvus::test

#endif
