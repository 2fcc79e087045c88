// The daemon's sockets, served by the library's own loop, svc_run.
//
// UDP and TCP on IPv4 and on IPv6 (netids udp, tcp, udp6, tcp6): one socket each, bound
// to the port (the IPv6 ones on "::", taking IPv6 alone), served by the library's UDP
// transport and its listening TCP transport, whose connections keep the daemon's tighter limits
// below (<corvus/svc_control.h>): a record of at most kRecordMax bytes of data, whole
// within kConnectionDeadline of its first byte; answers the caller does not take closed
// on at kConnectionDeadline without progress or past kPendingAnswerMax bytes; a
// connection with nothing pending closed kConnectionDeadline after its acceptance, its
// last call or its last answer; kConnectionsMax connections, room made by the source
// holding the most, in the library's order of eviction with a grace of
// kNewConnectionGrace. Every whole record is answered, also after the caller has shut
// its sending side (the connection closes once the answers are out).
//
// A host without IPv6 is served on IPv4 alone (said on the standard output); the
// mappings of the daemon itself on udp6 and tcp6 are entered only when it serves them.
//
// The dispatch routine registered for program 100000 versions 2 to 4, serve_call, tells
// the service how each call arrived (the library's call information and addresses, of
// either family) before handing it on.
//
// CALLIT: a forwarded call leaves from a UDP socket of the daemon's own on 127.0.0.1,
// which svc_run watches beside the transports: its function takes the replies, sends the
// forwards due and ends those out of time. The service takes the caller's answer out of
// the dispatch routine (svc_defer_reply); the reply that settles a forward is answered
// through the library, over UDP from the address the call was sent to, over TCP queued
// on the connection it came on if that is still open. A connection waiting for a
// forwarded answer is not idle, and is kept after its caller is done until the answer;
// one that closes ends its forwards.
//
// The --verbose log hears of connections and of calls refused before the service saw
// them through the library's observers.
#ifndef CORVUS_TOOLS_PORTMAPPER_SERVER_H
#define CORVUS_TOOLS_PORTMAPPER_SERVER_H

#include "forwarder.h"

#include <corvus/corvus.h>
#include <corvus/svc_control.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

namespace portmapper {

// How long a TCP connection may go without progress: a record from its first byte,
// queued answers of which nothing is taken, a connection with nothing pending.
inline constexpr std::chrono::milliseconds kConnectionDeadline{3000};
// How long a new connection may take to send its first record before it counts as one
// that never completed a record: half the deadline, so that it means something before
// the deadline closes such a connection anyway, and longer than a caller's first record
// takes to come even when its first segment is lost once (sent again after 1 s).
inline constexpr std::chrono::milliseconds kNewConnectionGrace{1500};
// The most TCP connections held at once; a new one beyond that closes another.
inline constexpr std::size_t kConnectionsMax = 64;
// The largest record taken from a caller, in its data (fragment headers are not kept);
// a larger one closes its connection.
inline constexpr std::size_t kRecordMax = 16384;
// The most answer bytes queued for a caller that does not read them: 64 KiB less one
// unit, the most a connection's queue (16-bit sizes) holds of answers, which are whole
// units.
inline constexpr std::size_t kPendingAnswerMax = 65532;

// The connections the kernel holds for the daemon to accept.
inline constexpr int kListenBacklog = 16;

// The limits of the daemon's TCP transport, from the constants above.
svc_limits daemon_limits();

struct server_config {
    uint32_t address = 0; // network byte order; 0 for every address
    uint16_t port = PMAP_PORT;
    bool ipv6 = true; // serve udp6 and tcp6 on "::" too, when the host has IPv6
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

    // Serves with svc_run until a stop is asked for (svc_stop, from the handler that sets
    // *stop_requested): true then, false when waiting failed.
    bool run(const volatile std::sig_atomic_t *stop_requested);

    // Closes everything start made.
    void stop();

    // Whether udp6 and tcp6 are served (after start); when not, why.
    bool serves_ipv6() const { return udp6_transport_ != nullptr; }
    const std::string &ipv6_absent() const { return ipv6_absent_; }

    // The forward socket's part of a turn of svc_run: replies taken (when readable), the
    // forwards out of time ended, those due sent. The milliseconds until the next is
    // due, -1 when none is pending.
    int32_t run_forwards(bool readable);

    // A forward was started: its first send is due in this turn.
    void forward_started();

  private:
    bool make_forward_socket(std::string &error);
    bool make_ipv6_transports(const server_config &config, std::string &error);
    void relay_forward_replies();
    void end_expired_forwards();
    void send_due_forwards();
    void deliver(const forward_end &end);

    int udp_fd_ = -1;
    int listen_fd_ = -1;
    svc_transport *udp_transport_ = nullptr;
    svc_transport *tcp_transport_ = nullptr;
    svc_transport *udp6_transport_ = nullptr;
    svc_transport *tcp6_transport_ = nullptr;
    std::string ipv6_absent_;
    int forward_fd_ = -1; // the forwarded calls leave from it and their replies come to it
};

// The dispatch routine registered for program 100000 version 2: fills the service's
// request context from the library's information on the call, then hands it to the
// service's procedures.
void serve_call(svc_request *request, svc_transport *transport);

} // namespace portmapper

#endif
