// The simulated world behind corvus/testing.h: hosts, sockets, links with faults, the
// event queue and the virtual clock. The platform table (sim_platform.cpp) turns the
// library's socket calls into calls on it; a host's port mapper (sim_portmapper.h) is
// served in it as the host's programs are; a double's scripted peers (sim_puppet.cpp)
// live in its outside, place 0.
#ifndef CORVUS_TESTING_SIM_WORLD_H
#define CORVUS_TESTING_SIM_WORLD_H

#include "lib/platform/platform.h"

#include <corvus/testing.h>

#include <netdb.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace corvus::sim {

constexpr int64_t kNever = INT64_MAX;
constexpr uint32_t kBroadcastAll = 0xFFFFFFFFu;     // 255.255.255.255, network order too
constexpr uint32_t kNetworkBase = 0xC6120000u;      // 198.18.0.0, host order
constexpr uint32_t kNetworkBroadcast = 0xC613FFFFu; // 198.19.255.255, host order
constexpr uint32_t kLoopback = 0x7F000001u;         // 127.0.0.1, host order
constexpr int16_t kFirstSocketNumber = 1000;
// Place 0 beside the hosts: the outside, where a double built on the world keeps its own
// sockets (sim_puppet.cpp). It has every address that is no host's, and every peer its
// sockets talk to is a puppet that the double's script plays. A simulation made with
// corvus_sim_create has nothing there.
constexpr int kOutside = 0;
constexpr int16_t kStream = 1;
constexpr int16_t kDatagram = 2;

// IPv6 addresses inside the world are numbers of 32 bits too, keys, so that one model of
// sockets, links and hosts serves both families; a socket's family says which kind its
// addresses are. The IPv6 keys: 0 for ::, kLoopback for ::1, kNetworkBase + n for
// 2001:db8::n (n from 1 to 0xffff: host n has 2001:db8::n), and from kFirstKey6 up every
// other address (with its scope) in the order the world first meets it.
constexpr uint32_t kFirstKey6 = 0xE0000000u;
constexpr uint32_t kLastHostShaped6 = 0xFFFFu;

// Addresses inside the world are kept in host order; the library's records carry them
// in network order.
inline uint32_t net_to_host(uint32_t a) {
    return lswap(a);
}

// A socket address of the library's records from an address and a port in host order.
void fill_address(sockaddr_in *out, uint32_t address, uint16_t port);

// A big-endian 32-bit unit (XDR, fragment headers).
inline uint32_t read_unit(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Reads the RPC message kind of a packet that starts with xid and type: 0 call, 1 reply,
// -1 neither.
int message_kind(const uint8_t *bytes, size_t length, uint32_t *xid);

struct Datagram {
    int16_t family = AF_INET; // of the sending socket; the keys below are of this family
    std::string bytes;
    uint32_t from_address; // host order
    uint16_t from_port;
    int from_host;
    uint32_t to_address; // as sent: a host's, loopback or a broadcast address
    uint16_t to_port;
    int error = 0; // non-zero: no datagram but a failure of the receive that takes it
};

// Finds record boundaries in one direction of a stream, for the call/reply counts.
struct RecordScanner {
    uint8_t header[4] = {};
    int header_got = 0;
    uint32_t fragment_left = 0;
    bool last_fragment = false;
    bool record_start = true;
    uint8_t head[8] = {};
    int head_got = 0;
    // Calls found(kind) for each record whose first 8 bytes have been seen.
    void feed(const uint8_t *bytes, size_t length, const std::function<void(int)> &found);
};

class Portmapper;

struct Socket {
    uint64_t serial = 0;
    int16_t number = -1; // -1: not handed to the library (pending accept, native service)
    // The number accept is to hand the socket out with (-1: the lowest free one).
    int16_t number_on_accept = -1;
    int host = 0;
    int16_t type = kDatagram;
    int16_t protocol = 0; // as the socket was asked for
    int16_t family = AF_INET;
    bool nonblocking = false;
    bool broadcast = false;
    bool reports_local_address = false;  // IP_PKTINFO on
    bool reports_local_address6 = false; // IPV6_RECVPKTINFO on (IPv6 sockets)
    bool bound = false;
    uint32_t local_address = 0; // 0: any
    uint16_t local_port = 0;
    bool connected = false;
    uint32_t peer_address = 0;
    uint16_t peer_port = 0;
    int peer_host = 0;
    int pending_error = 0;
    // A non-blocking connect that a cut link holds back: to peer_address and peer_port,
    // until the link heals or the moment it gives up with ETIMEDOUT.
    bool connecting = false;
    int64_t connect_gives_up_us = 0;
    // Datagrams
    std::deque<Datagram> inbox;
    size_t inbox_bytes = 0;
    // Streams
    bool listening = false;
    int16_t backlog = 0;
    std::deque<uint64_t> accept_queue;
    uint64_t peer_serial = 0;
    std::string unread;
    size_t unread_offset = 0;
    uint32_t in_flight_in = 0;
    int64_t last_due_in = 0;
    bool fin_in = false;
    // Segments and the end of the stream towards this socket are numbered as they are
    // sent and taken in that order, whatever each met on the way: one that arrives ahead
    // of an earlier one waits here for it, as a receiver holds what came out of order.
    uint64_t segments_sent_in = 0;
    uint64_t segments_taken_in = 0;
    struct EarlySegment {
        bool end;
        std::string bytes;
        int error;
    };
    std::map<uint64_t, EarlySegment> arrived_early;
    // Bytes taken into unread and read from it since the stream began.
    uint64_t bytes_in = 0;
    uint64_t bytes_read = 0;
    // The pieces a puppet sent this socket, in order: where each ends in the stream, and
    // for a failure (no bytes) the errno of the receive that reaches it. One receive never
    // joins two pieces, as a script that hands over a record one byte at a time expects.
    struct Piece {
        uint64_t end;
        int error;
    };
    std::deque<Piece> pieces;
    // The far end of a stream of the outside: a puppet takes all it is sent (the double
    // records it) while it reads, nothing while it does not.
    bool puppet = false;
    int64_t puppet_reads_from_us = 0; // kNever: it has stopped for good
    bool reset = false;
    bool reset_reported = false;
    RecordScanner outgoing_records;
    // The uid of the program that made it: the host's when it was made (an accepted
    // connection: its listener's).
    uint32_t uid = 0;
    // The socket a port mapper's forwards leave from: its datagrams go to the port mapper
    // as they arrive.
    Portmapper *service = nullptr;
    // Serving bookkeeping: what the socket held when serving it last changed nothing.
    bool stalled = false;
    uint64_t stalled_amount = 0;

    size_t unread_size() const { return unread.size() - unread_offset; }
};

// The errno of a puppet's failure piece that the reading of the stream has reached (the
// receive that reaches it fails), or 0.
int failure_reached(const Socket &s);
// How many bytes one receive may take before it would join two of a puppet's pieces.
size_t piece_left(const Socket &s);

struct Host {
    std::string name;
    uint32_t address; // host order
    // IPv6 addresses added to the host beside 2001:db8::n (keys, sim_world.h).
    std::vector<uint32_t> added6;
    uint16_t next_port = 40000;
    hostent record{};
    char *address_list[2] = {};
    uint32_t address_network = 0;
    // The uid the host's programs run as: the sockets made there from now on are its.
    uint32_t uid = 0;
    std::unique_ptr<Portmapper> portmapper;
};

struct Link {
    corvus_sim_faults faults{};
    bool partitioned = false;
    bool stopped_reading = false; // the receiving host does not read this direction's streams
    uint32_t datagram_count = 0;
    std::vector<uint32_t> scripted_drops; // datagram counts to lose
    corvus_sim_link_stats stats{};
    std::map<uint64_t, uint32_t> last_call_xid; // per sender address:port
};

struct Event {
    enum class Kind { datagram, segment, fin, timer, placed, connect_gives_up, connection };
    int64_t due;
    uint64_t sequence;
    Kind kind;
    uint64_t target = 0;       // socket serial for segments and FIN
    uint64_t stream_order = 0; // a segment's or FIN's place in its stream
    uint64_t accepted = 0;     // a scripted connection: the socket that arrives at target
    int error = 0;             // a puppet's failure piece; how a connect of the outside ends
    Datagram datagram{};
    std::string bytes;
    int from_host = 0, to_host = 0;
    int64_t retransmit_wait_us = 0;
    void (*timer)(corvus_sim *, void *) = nullptr;
    void *timer_data = nullptr;
};

struct EventLater {
    bool operator()(const Event &a, const Event &b) const {
        return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
};

// The events in due order, with every pending one to be looked at.
struct EventQueue : std::priority_queue<Event, std::vector<Event>, EventLater> {
    const std::vector<Event> &pending() const { return c; }
};

class World {
  public:
    explicit World(uint32_t seed);
    ~World();

    // ---- hosts ----
    int add_host(const char *name);
    static std::unique_ptr<Host> make_host(const char *name, uint32_t address);
    int host_count() const { return static_cast<int>(hosts_.size()) - 1; }
    size_t socket_count() const { return sockets_.size(); } // every end, numbered or not
    // The sockets handed to the library (numbered), which count as its descriptors.
    size_t numbered_count() const { return numbers_.size(); }
    Host &host(int h) { return *hosts_[static_cast<size_t>(h)]; }
    const Host &host(int h) const { return *hosts_[static_cast<size_t>(h)]; }
    bool valid_host(int h) const { return h >= 1 && h <= host_count(); }
    int host_of_address(uint32_t address) const; // 0: none
    int host_of_address(int16_t family, uint32_t address) const;
    // Whether the address is of the simulated network (198.18.0.0/15, 2001:db8::/32),
    // where an address no host has is lost rather than unreachable.
    bool in_network(int16_t family, uint32_t address) const;

    // ---- IPv6 keys ----
    // The key of an IPv6 address with its scope (a new one the first time).
    uint32_t key6(const in6_addr &address, uint32_t scope);
    void address6(uint32_t key, in6_addr *address, uint32_t *scope) const;
    // A socket address of the family from a key and a port in host order; the length.
    int16_t fill_any(sockaddr *out, int16_t family, uint32_t key, uint16_t port) const;
    // Adds an IPv6 address to a host: false for one that is not a unicast address a
    // host may have (::, ::1, multicast, IPv4-mapped, link-local, 2001:db8::1 to ffff)
    // or that a host has already.
    bool add_address6(int h, const in6_addr &address);
    // The text of an address and port for the log and the packet watcher:
    // "198.18.0.1:111", "[2001:db8::1]:111".
    std::string endpoint_text(int16_t family, uint32_t address, uint16_t port) const;
    int current = 1;

    // ---- clock and events ----
    int64_t now_us = 0;
    // Time of day at virtual time 0: a fixed moment, so that runs repeat exactly.
    int64_t time_of_day_offset_us = int64_t{1000000000} * 1000000;
    void schedule(Event event);
    // A double's scripted arrival: delivered at once when it is due already, as the
    // script's "now" is the moment of scripting; scheduled otherwise.
    void deliver_or_schedule(Event event);
    void at(int64_t due_us, void (*fn)(corvus_sim *, void *), void *data);
    // Runs the world until ready() holds (true) or the deadline passes (false, the clock
    // at the deadline). Serves registered transports on the way, except the sockets of
    // the caller's wait (excluded). A deadline of kNever with nothing left to happen (no
    // event, or only stream segments that a partition holds and nothing is left to heal)
    // ends false at once.
    bool wait_until(const std::function<bool()> &ready, int64_t deadline,
                    const int16_t *excluded = nullptr, int excluded_count = 0);
    // While the world serves, the server's main loop selects through this: true when
    // the select was the loop's own and *result is its answer.
    bool answer_main_loop_select(int16_t *sockets, int16_t read_count, int16_t write_count,
                                 int16_t except_count, int32_t timeout_ms, int16_t *result);
    // The main loop's complaint when its pass ends is not printed.
    bool ending_pass() const { return pass_.stage == Pass::Stage::ending; }

    // ---- sockets ----
    Socket *by_number(int16_t number);
    const Socket *by_number(int16_t number) const;
    Socket *by_serial(uint64_t serial);
    Socket &make_socket(int host, int16_t type, bool numbered);
    void close_socket(Socket &s);
    // The lowest free number from first up.
    int16_t assign_number(Socket &s, int16_t first = kFirstSocketNumber);
    bool bind_socket(Socket &s, uint32_t address, uint16_t port, int *error);
    bool ensure_bound(Socket &s);
    bool readable(const Socket &s) const;
    bool writable(const Socket &s) const;
    uint32_t stream_room(const Socket &s) const;

    // A datagram put straight into a socket's queue when due, from no link (a double's
    // scripted arrival on a socket of the world); one with an error is a failure of the
    // receive that takes it, and on a listener a failure of the next accept.
    void place_datagram(uint64_t serial, Datagram datagram, int64_t due_us);
    // A datagram from the socket to the address (host order); the result of sendto. It
    // leaves from the source given (host order, one of the host's addresses), or with 0
    // from the one the host chooses.
    int16_t send_datagram(Socket &s, const uint8_t *bytes, uint16_t length, uint32_t address,
                          uint16_t port, uint32_t source = 0);
    // Bytes onto a connected stream; how many the peer's room took (0: none).
    uint32_t stream_write(Socket &s, const uint8_t *bytes, uint32_t length);
    // Connects a stream socket; 0 or an errno. A non-blocking socket whose handshake a
    // cut link holds back gets EINPROGRESS: it turns writable when the connect ends, with
    // its outcome as the pending error (0: connected).
    int connect_stream(Socket &s, uint32_t address, uint16_t port);
    // Ends the connects in progress that a healed link lets through.
    void settle_connects();
    int resolve_host(const Socket &s, uint32_t address) const; // 0: no such host
    uint32_t source_address(const Socket &s, uint32_t destination) const;
    // The local address a datagram that the socket received reached, to answer it from
    // (host order): its destination, or for a broadcast the host's own address; 0 when
    // it is not known (a datagram placed on a socket bound to any address).
    uint32_t answer_source(const Socket &s, const Datagram &d) const;
    // Whether the address (host order) is one the host may send from.
    bool owns_address(int host, uint32_t address) const;
    bool owns_address(int host, int16_t family, uint32_t address) const;
    // The owner of the socket of the host that sent from the address and port (host
    // order) to the service's port: over TCP the connection to that port, over UDP a
    // socket bound there, connected to that port or not connected. Nothing when no socket
    // fits or sockets of different owners do.
    std::optional<uint32_t> sender_uid(int host, int16_t type, uint32_t address, uint16_t port,
                                       uint16_t service_port, int16_t family = AF_INET) const;
    // Whether a socket of the host serves the port: a TCP listener, or a UDP socket bound
    // to it.
    bool serves_port(int host, int16_t type, uint16_t port, int16_t family = AF_INET) const;

    // ---- the outside and its puppets (sim_puppet.cpp) ----
    // A socket of the outside, with the number given.
    Socket &make_outside_socket(int16_t type, int16_t protocol, int16_t number);
    // The puppet a stream of the outside talks to. A stream that has none yet (the
    // script speaks before any connect) is joined to a new one, its address unknown.
    Socket &puppet_of(Socket &s);
    // Connects a socket of the outside to the puppet at the address (host order), at
    // once; connect_to_puppet_at starts a connect that is in progress until the moment,
    // and then connects, or leaves the errno pending.
    void connect_to_puppet(Socket &s, uint32_t address, uint16_t port);
    void connect_to_puppet_at(Socket &s, uint32_t address, uint16_t port, int64_t ends_us,
                              int error);
    // What the puppet of a stream sends it, due at that moment and after all it sent
    // before: a piece of bytes, a failure of the receive that reaches it, or the end.
    void puppet_sends(Socket &s, const std::string &bytes, int error, bool end, int64_t due_us);
    // A datagram from a puppet at the address (host order), put into the socket's queue at
    // due_us; to the local address given (0: the socket's own). On a stream of the outside
    // the bytes are a piece of the stream instead.
    void puppet_datagram(Socket &s, const std::string &bytes, uint32_t from_address,
                         uint16_t from_port, uint32_t to_address, int64_t due_us);
    // A failure of the receive that reaches it, due at that moment: a piece of a stream,
    // an entry of a datagram socket's queue, or for a listener the next accept's.
    void puppet_fails(Socket &s, int error, int64_t due_us);
    // The puppet of a stream reads nothing until the moment (kNever: for good).
    void puppet_stops_reading(Socket &s, int64_t until_us);
    // A connection from a puppet at the address that reaches the listener at due_us;
    // accept hands it out with the number given.
    Socket &puppet_connects(Socket &listener, uint32_t address, uint16_t port, int16_t number,
                            int64_t due_us);

    // ---- links and faults ----
    Link &link(int from, int to);
    const Link *find_link(int from, int to) const;
    void reset_connections(int a, int b);
    uint32_t stream_buffer = 65536;

    // ---- randomness: one generator for every draw ----
    uint32_t seed;
    uint64_t draw();
    bool happens(uint16_t permille);

    // ---- the packet watcher (corvus_sim_watch_packets) ----
    corvus_sim_packet_watcher watcher = nullptr;
    void *watcher_data = nullptr;

    // ---- log ----
    bool keep_log = false;
    std::string log;
    void note(const char *format, ...) __attribute__((format(printf, 2, 3)));

    corvus_sim *handle = nullptr;
    const platform_ops *previous = nullptr;

  private:
    void deliver_due();
    void deliver(Event &event);
    void deliver_datagram(Event &event);
    void deliver_segment(Event &event);
    void take_segment(Socket &s, bool end, const std::string &bytes, int error, int from, int to);
    bool queue_datagram(Socket &s, Datagram d);
    bool handshake_open(int from, int to);
    int complete_connect(Socket &s, uint32_t address, uint16_t port, int to);
    void settle_connect(Socket &s, bool gives_up);
    void end_outside_connect(Socket &s, int error);
    void deliver_connection(Event &event);
    void erase_socket(uint64_t serial);
    void transmit_datagram(int from, int to, const Datagram &d, uint64_t connected_sender);
    int64_t packet_delay_us(const corvus_sim_faults &f);
    void report_datagram(int from, int to, const Datagram &d, bool lost, bool duplicated);
    void report_stream_write(const Socket &s, const uint8_t *bytes, uint32_t length);
    void report(corvus_sim_packet &packet);
    void fill_endpoints(corvus_sim_packet &p, int16_t family, uint32_t from, uint16_t from_port,
                        uint32_t to, uint16_t to_port) const;
    bool serve_ready_transports(const int16_t *excluded, int excluded_count);
    bool serves_a_socket_of_its_own() const;
    size_t amount_held(const Socket &s) const;
    uint64_t progress_mark(const Socket &s) const;
    void wake_at(int64_t due_us);
    bool held_by_partition(const Event &e) const;
    bool only_held_segments_pending() const;
    bool is_excluded(int16_t number) const;
    Socket *find_receiver(int host, int16_t type, int16_t family, uint32_t address, uint16_t port,
                          bool listening);
    uint16_t ephemeral_port(int host, int16_t type);

    struct Address6 {
        in6_addr address;
        uint32_t scope;
        int owner; // the host it was added to, 0: none
    };
    std::vector<Address6> addresses6_; // the keys from kFirstKey6 up
    std::vector<std::unique_ptr<Host>> hosts_;
    std::map<uint64_t, std::unique_ptr<Socket>> sockets_;
    std::map<int16_t, uint64_t> numbers_;
    std::map<std::pair<int, int>, Link> links_;
    EventQueue events_;
    uint64_t next_sequence_ = 0;
    uint64_t next_serial_ = 1;
    uint64_t random_state_;
    int serving_depth_ = 0;
    int64_t wake_due_us_ = 0;
    // One pass of the server's main loop (serve_ready_transports).
    struct Pass {
        enum class Stage { none, first_select, serving, ending };
        Stage stage = Stage::none;
        const int16_t *excluded = nullptr;
        int excluded_count = 0;
        const int16_t *loop_array = nullptr;
        bool served = false;
        int host = 0;
        int16_t socket = -1;
        uint64_t serial = 0;
        uint64_t mark = 0;
    } pass_;
};

// The world in force while a simulation lives (one at a time).
World *current_world();

} // namespace corvus::sim

#endif
