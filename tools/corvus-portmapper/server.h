// The daemon's sockets and its own wait loop.
//
// UDP: one socket bound to the port, served by a UDP server transport. Before each
// datagram is handed to svc_getreq the loop peeks at its size and sender, which the
// answer-size bound needs.
//
// TCP: the daemon accepts connections itself and reads their bytes without blocking.
// Each whole record that has arrived (the fragment headers say where it ends) is passed,
// through a local socket pair, to a connection transport made with svcfd_create; the
// daemon runs svc_getreq on it and queues the reply for the caller. Every whole record
// is answered in the turn it arrives, also after the caller has shut its sending side
// (the connection closes once the answers are out). A connection is closed when it has
// made no progress (no answer bytes taken by its socket) for kConnectionDeadline,
// when its queued answers pass kPendingAnswerMax, or to make room for a new one: the
// source holding the most connections gives one up, in this order: one holding part of
// a record, the longest without an answer first; one that never completed a record,
// once kNewConnectionGrace has passed since it opened; one with nothing pending, by its
// last answer; one whose answers wait to be taken or to come back from a forwarded
// call, by its last answer; last of all one still in its grace, the oldest first.
//
// CALLIT: a forwarded call leaves from a UDP socket of the daemon's own on 127.0.0.1,
// polled with the others; the daemon never waits for the program. Each reply that
// settles a forward is answered from here: over UDP as a datagram from the address the
// call was sent to (the destination the kernel reports with each datagram), over TCP as
// a record queued on the connection the call came on, if it is still open. A connection
// with forwards pending is not closed for lack of progress, nor once its caller is done,
// until they end.
#ifndef CORVUS_TOOLS_PORTMAPPER_SERVER_H
#define CORVUS_TOOLS_PORTMAPPER_SERVER_H

#include "forwarder.h"

#include <corvus/corvus.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace portmapper {

// How long a TCP connection may go without progress, counted from its acceptance or from
// the last answer bytes the socket took: a record answered, or an answer drained.
inline constexpr std::chrono::milliseconds kConnectionDeadline{3000};
// How long a new connection may take to send its first record before it counts as one
// that never completed a record: half the deadline, so that it means something before
// the deadline closes such a connection anyway, and longer than a caller's first record
// takes to come even when its first segment is lost once (sent again after 1 s).
inline constexpr std::chrono::milliseconds kNewConnectionGrace{1500};
// The most TCP connections held at once; a new one beyond that closes another.
inline constexpr std::size_t kConnectionsMax = 64;
// The largest record taken from a caller; a larger one closes its connection.
inline constexpr std::size_t kRecordMax = 16384;
// The most answer bytes queued for a caller that does not read them.
inline constexpr std::size_t kPendingAnswerMax = 65536;

struct server_config {
    uint32_t address = 0; // network byte order; 0 for every address
    uint16_t port = PMAP_PORT;
};

class server {
  public:
    server() = default;
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    ~server() { stop(); }

    // Binds the sockets, makes the transports, registers the service and maps itself.
    // False with the reason when that fails.
    bool start(const server_config &config, std::string &error);

    // Serves until *stop_requested becomes non-zero (checked at least once a second and
    // whenever a signal interrupts the wait): true then, false when waiting failed.
    bool run(const volatile std::sig_atomic_t *stop_requested);

    // Closes everything start made.
    void stop();

  private:
    using clock = std::chrono::steady_clock;

    struct connection {
        int fd;
        sockaddr_in peer;
        std::vector<unsigned char> input;
        std::vector<unsigned char> output;
        clock::time_point deadline;
        clock::time_point opened;
        uint64_t accept_order;
        bool completed_a_record;
        bool closing;       // the caller shut its sending side
        const char *ending; // set: closed at the end of its turn, for this reason
    };

    bool make_inner_transport(std::string &error);
    bool make_forward_socket(std::string &error);
    void serve_datagram();
    void accept_connections();
    void read_from(connection &c);
    void serve_records(connection &c);
    bool serve_one_record(connection &c, std::size_t start, std::size_t length);
    void collect_answer(connection &c);
    void flush(connection &c);
    void close_connection(std::size_t index, const char *why);
    void close_finished_connections();
    void relay_forward_replies();
    void end_expired_forwards();
    void send_due_forwards();
    void deliver(const forward_end &end);
    void send_datagram_answer(const forward_end &end);
    void queue_record_answer(const forward_end &end);
    std::size_t connection_to_evict() const;
    int wait_timeout_ms() const;
    void log(const connection &c, const char *what) const;

    int udp_fd_ = -1;
    int listen_fd_ = -1;
    svc_transport *udp_transport_ = nullptr;
    int inner_fd_ = -1;     // the daemon's end of the socket pair
    int inner_socket_ = -1; // the transport's end
    svc_transport *inner_transport_ = nullptr;
    int forward_fd_ = -1; // the forwarded calls leave from it and their replies come to it
    std::vector<connection> connections_;
    uint64_t next_accept_order_ = 0;
    bool registered_ = false;
};

} // namespace portmapper

#endif
