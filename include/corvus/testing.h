/*
 * corvus/testing.h: a simulated network and clock for testing clients and servers built
 * on CORVUS, in one process, on one thread, in virtual time.
 *
 * Link corvus::testing (CMake) or `pkg-config --libs corvus-testing` in place of the
 * shared library: the testing library carries the static library with it.
 *
 *     corvus_sim *sim = corvus_sim_create(corvus_sim_seed_from_env(1));
 *     corvus_sim_host server = corvus_sim_add_host(sim, "server");   198.18.0.1
 *     corvus_sim_host client = corvus_sim_add_host(sim, "client");   198.18.0.2
 *     corvus_sim_add_portmapper(sim, server);
 *     corvus_sim_faults lossy = {300, 0, 0, 0, 0, 0};                 30% loss
 *     corvus_sim_set_faults(sim, client, server, &lossy);
 *     corvus_sim_set_faults(sim, server, client, &lossy);
 *
 *     corvus_sim_enter(sim, server);                the calls that follow run there
 *     svc_transport *udp = svcudp_create(ANY_SOCKET);
 *     svc_register(udp, PROG, VERS, my_dispatch, IPPROTO_UDP);
 *
 *     corvus_sim_enter(sim, client);
 *     struct sockaddr_in at;
 *     corvus_sim_address(sim, server, 0, &at);
 *     int16_t socket = ANY_SOCKET;                  port 0: asks the port mapper
 *     rpc_client *c = clntudp_create(&at, PROG, VERS, retry, &socket);
 *     ... calls complete while the client waits: the simulation delivers what is due
 *     ... and serves the registered transports that are ready, each through one pass
 *     ... of the library's own svc_run loop.
 *
 *     corvus_sim_destroy(sim);                      the host's sockets again
 *
 * Every host has IPv6 addresses too: 2001:db8::n for host n (the documentation prefix
 * 2001:db8::/32 of RFC 3849) and ::1, so that the same calls run over udp6 and tcp6:
 *
 *     struct sockaddr_in6 at6;
 *     corvus_sim_address6(sim, server, 0, &at6);    2001:db8::1
 *     rpc_client *c6 = clnt_netid_create("server", PROG, VERS, "udp6", ...);
 *
 * Everything runs on the caller's thread. A served transport that waits itself (a
 * server waiting inside a call for a slow peer) holds the whole world, as it holds a
 * single-threaded server: the clock runs on, and a client whose deadline passed meanwhile
 * finds its wait ended unready. Waits inside a served transport serve nothing else, the
 * port mappers included: a dispatch routine that asks one waits in vain.
 *
 * While a simulation lives, the library's platform (sockets, select, interfaces, host
 * lookup, time of day, process id) is the simulated world's; the heap, the standard
 * streams and the environment stay the host's. Only one simulation lives at a time.
 */
#ifndef CORVUS_TESTING_H
#define CORVUS_TESTING_H

#include <corvus/corvus.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct corvus_sim corvus_sim;

/* A simulated host: 1 for the first one added, 2 for the next, ...
 *
 * Every call below that takes a host (corvus_sim_address, corvus_sim_enter,
 * corvus_sim_add_portmapper, the faults, partitions, reading and resets, corvus_sim_link)
 * returns 1 when it did what it says, and 0, changing nothing, when a host it is given
 * is not one corvus_sim_add_host returned (0, negative, or past the last host added) or
 * sim is null: corvus_sim_enter(sim, 99) in a world of two hosts leaves the current host
 * as it was. Their results may be ignored where the hosts are known to exist. */
typedef int16_t corvus_sim_host;

/* ---- The world --------------------------------------------------------------- */

/* Makes the simulation and installs it as the library's platform. The seed drives every
 * random draw (loss, jitter, duplication, reordering): the same seed gives the same run.
 * Null when a simulation already lives. */
corvus_sim *corvus_sim_create(uint32_t seed);
/* Withdraws the services registered while the world lived (through svc_register or
 * registerrpc, as svc_unregister would but without calling a port mapper: those go
 * with the world) and destroys registerrpc's transport if it was made meanwhile, so
 * that the next test may register the same program with another dispatch routine.
 * Then destroys the server transports still registered on the world's sockets,
 * restores the platform that was installed before and releases the world. Sockets the
 * caller left open are gone with it; client handles are the caller's to destroy.
 * Services registered before the world was made stay. */
void corvus_sim_destroy(corvus_sim *sim);

uint32_t corvus_sim_seed(const corvus_sim *sim);
/* The seed in the environment variable CORVUS_SIM_SEED when it is set to a number,
 * otherwise fallback: a failing run can be repeated exactly. */
uint32_t corvus_sim_seed_from_env(uint32_t fallback);

/* Adds a host named name, with the address 198.18.0.0 + n of 198.18.0.0/15 for host n
 * (198.18.0.1 to 198.18.0.255 for hosts 1 to 255, 198.18.1.0 for host 256, ...,
 * 198.18.127.255 for host 32767, the last), on interface "eth0" (up, broadcast
 * 198.19.255.255) and 127.0.0.1 on "lo", and the IPv6 addresses 2001:db8::n and ::1
 * (see IPv6 below). gethostbyname finds it by its name (and "localhost" as 127.0.0.1 on
 * every host). Returns the host, or 0 when no more fit. */
corvus_sim_host corvus_sim_add_host(corvus_sim *sim, const char *name);
/* The host's address with the port (host order) as a socket address; for a host never
 * added, 0.0.0.0 with the port (and 0). */
int corvus_sim_address(const corvus_sim *sim, corvus_sim_host host, uint16_t port,
                       struct sockaddr_in *address);

/* ---- IPv6 ---------------------------------------------------------------------
 * Host n has the IPv6 address 2001:db8::n (2001:db8::1 to 2001:db8::7fff; in hex, so host
 * 256 is 2001:db8::100) of the documentation prefix 2001:db8::/32 (RFC 3849), on "eth0",
 * and ::1. The calls of the platform for addresses of any family take and give
 * struct sockaddr_in6 for them: bind, connect, accept, getsockname, sendto, recvfrom
 * (the local address a datagram reached once IPV6_RECVPKTINFO is on, and the send from
 * one of the host's addresses), and the host lookup, which finds a host's IPv6 addresses
 * by its name (its own first, then those added, in the order added), "localhost" as ::1
 * and address texts (without a scope). An IPv6 socket is IPv6 only, as with IPV6_V6ONLY
 * on (which may be set; turning it off is refused with ENOPROTOOPT): it neither sends to
 * nor receives from IPv4 addresses, and an IPv4 socket may be bound to the same port
 * beside it. An address of the other family, or a record shorter than its family's, is
 * refused as the host refuses it (EAFNOSUPPORT, EINVAL); so is any family other than
 * AF_INET and AF_INET6 (EAFNOSUPPORT). There is no IPv6 broadcast or multicast.
 * Traffic to an address of 2001:db8::/32 that no host has is lost (the watcher sees it
 * with to 0), to any other address no host has fails with ENETUNREACH (EHOSTUNREACH and
 * ENETUNREACH for a connect, as for IPv4). Faults, partitions and counts are per pair of
 * hosts, for both families alike. Scope ids are kept only on link-local addresses
 * (which no simulated host has: those reach no host). */

/* The host's IPv6 address 2001:db8::n with the port (host order); for a host never
 * added, :: with the port (and 0). */
int corvus_sim_address6(const corvus_sim *sim, corvus_sim_host host, uint16_t port,
                        struct sockaddr_in6 *address);
/* Gives the host one more IPv6 address, which it is then reached at and may send from
 * (bind, the local address of an answer): a second address beside 2001:db8::n, or one
 * of another prefix (fd00::/8, say). Returns 1, or 0, adding nothing, for a host not
 * added, an address some host has already (2001:db8::1 to 2001:db8::ffff are the hosts'
 * own), or one that is no unicast address a host could be given (::, ::1, multicast,
 * link-local, IPv4-mapped). */
int corvus_sim_add_address6(corvus_sim *sim, corvus_sim_host host, const struct in6_addr *address);
/* The socket calls that follow are made on this host (sockets, get_myaddress, the
 * interface list, 127.0.0.1). The first host added is entered at once; before it, a
 * socket cannot be made (ENETDOWN). While the simulation serves a transport, the
 * transport's host is entered for that time. */
int corvus_sim_enter(corvus_sim *sim, corvus_sim_host host);
/* The host entered; 0 before any host is added (and for a null sim). */
corvus_sim_host corvus_sim_current_host(const corvus_sim *sim);

/* A port mapper (program 100000 versions 2, 3 and 4) on UDP and TCP port 111 of the
 * host, over IPv4 and IPv6 (netids udp, tcp, udp6, tcp6; the IPv6 ones on ::): the
 * service corvus-portmapper runs, with its rules, served through the library's UDP and
 * TCP transports in the world's waits as the host's programs are. Version 2 answers NULL,
 * SET, UNSET, GETPORT, DUMP and CALLIT, versions 3 and 4 (RFC 1833) their procedures over
 * the same table; its own mappings are listed on all four netids by versions 3 and 4
 * ("::.0.111" on udp6 and tcp6, answered at the address a call reached), version 2 sees
 * those on udp and tcp only. A caller over IPv6 is of its own host at ::1 or one of the
 * host's IPv6 addresses, and its uid is that of its socket, as over IPv4. SET and UNSET are taken
 * from its own host only, and never for program 100000; a mapping belongs to the uid that set it
 * (see corvus_sim_set_uid): another uid's SET of the pair is refused while its port is served (a
 * socket of the host is bound to it, a listener over TCP), UNSET removes the caller's own mappings
 * (root's: all) and those whose port nothing serves, and only root maps a port below 1024. The
 * listing (DUMP) goes over UDP only to its own host; over UDP an answer to another host is at most
 * twice the bytes of its call. CALLIT forwards the call from 127.0.0.1 to the program's UDP port on
 * that host, sends it again after 1 s, and answers only when the program answered with success
 * within 2 s, as broadcasts expect, over UDP from the address called or on the connection the call
 * came on; nothing waits meanwhile. Its table holds 1024 mappings, its own two included; SET
 * answers false when it is full. A call of another RPC version is denied with RPC_MISMATCH 2..2, as
 * a library server does. When the world's log is kept, each call is logged as corvus-portmapper
 * --verbose logs it. Returns 1, or 0 when the host is none added, already has one or port 111 is
 * taken there. */
int corvus_sim_add_portmapper(corvus_sim *sim, corvus_sim_host host);

/* The uid the programs of the host run as from now on: the sockets made there, and the
 * connections its listeners accept, belong to it, and the port mapper's owner rules go
 * by it. Every host starts as uid 0 (root), so that the programs of a test that never
 * sets one may register and withdraw anything. Returns 1 (0 for a host not added). */
int corvus_sim_set_uid(corvus_sim *sim, corvus_sim_host host, uint32_t uid);

/* ---- The virtual clock ------------------------------------------------------- */

/* Virtual time since the simulation was made, in microseconds. Every wait of the
 * library (select, a blocking receive, send or connect) moves it at once to the next
 * thing due; time of day reads it. */
int64_t corvus_sim_elapsed_us(const corvus_sim *sim);
/* Lets the world run for this long: delivers what falls due and serves the registered
 * transports, as the library's own waits do. */
void corvus_sim_run_for(corvus_sim *sim, int32_t milliseconds);
/* Calls fn(sim, data) when the clock reaches at_ms (virtual ms since creation), from
 * inside whatever wait is running then: a script of faults (partition, heal, faults
 * changed, connections reset) in virtual time. */
void corvus_sim_at(corvus_sim *sim, int64_t at_ms, void (*fn)(corvus_sim *sim, void *data),
                   void *data);

/* ---- Faults, per link and direction ------------------------------------------ */

/* What happens to the traffic from one host to another. Probabilities are in parts per
 * thousand and drawn from the seeded generator, one draw per packet for each kind that
 * is not 0. A stream (TCP) never loses, duplicates or reorders bytes: a lost segment
 * arrives later, after a retransmission wait of 200 ms that doubles each time it is lost
 * again, and gets through after at most nine such waits. */
typedef struct corvus_sim_faults {
    uint16_t loss_permille;
    uint16_t duplicate_permille; /* a datagram arrives twice, the copy jittered anew */
    uint16_t reorder_permille;   /* a datagram is held back reorder_hold_ms longer */
    int32_t delay_ms;            /* one-way delay of every packet */
    int32_t jitter_ms;           /* plus a uniform draw in [0, jitter_ms] */
    int32_t reorder_hold_ms;
} corvus_sim_faults;

/* The faults of the direction from -> to (a copy is kept; 0 for null faults). Traffic a
 * host sends itself (127.0.0.1, its own address) crosses no link and meets no faults. */
int corvus_sim_set_faults(corvus_sim *sim, corvus_sim_host from, corvus_sim_host to,
                          const corvus_sim_faults *faults);
/* The nth datagram from now on the direction (1 = the next one) is lost, whatever
 * the probabilities: a scripted loss (0 for nth 0). */
int corvus_sim_drop_datagram(corvus_sim *sim, corvus_sim_host from, corvus_sim_host to,
                             uint32_t nth);
/* Nothing passes between the two hosts in either direction until heal: datagrams are
 * lost, stream segments wait, connects time out (after 75 s). A segment held is sent
 * again after 200 ms, a wait that doubles each time up to 60 s. After a heal each held
 * segment gets through when it is next sent again, at most 60 s later; nothing sent is
 * lost, and each connection's bytes and end are taken in the order they were sent (one
 * through early waits for those before it). A host cannot be cut from itself (0). */
int corvus_sim_partition(corvus_sim *sim, corvus_sim_host a, corvus_sim_host b);
int corvus_sim_heal(corvus_sim *sim, corvus_sim_host a, corvus_sim_host b);
/* Nothing passes from -> to until corvus_sim_heal_one_way (or corvus_sim_heal, which
 * heals both directions however they were cut): datagrams that way are lost, stream
 * segments wait and are sent again, and a connect between the two hosts, either way,
 * times out, since its handshake needs both directions. The other direction carries on:
 * its datagrams arrive, and so do the bytes of a connection's open direction, which free
 * their sender's room as they are read (acknowledgements are not simulated). */
int corvus_sim_partition_one_way(corvus_sim *sim, corvus_sim_host from, corvus_sim_host to);
int corvus_sim_heal_one_way(corvus_sim *sim, corvus_sim_host from, corvus_sim_host to);
/* The reader host stops reading the streams the writer host sends it: their bytes stay
 * unread (the reader's socket is not readable for them), and the sender's room runs out
 * after the stream buffer, 65536 bytes unless set. Datagrams are not held. resume:
 * reading again. A TCP client call whose send then finds no room waits for room until
 * its deadline (a batched call 25 s) and fails with RPC_CANT_SEND, errno ETIMEDOUT;
 * part of its record may have been sent, so the client refuses every later call with
 * the same status: destroy it and make another. */
int corvus_sim_stop_reading(corvus_sim *sim, corvus_sim_host reader, corvus_sim_host writer);
int corvus_sim_resume_reading(corvus_sim *sim, corvus_sim_host reader, corvus_sim_host writer);
/* The bytes a stream direction holds unread and in flight before sends find no room. */
void corvus_sim_set_stream_buffer(corvus_sim *sim, uint32_t bytes);
/* Every connection between the two hosts is reset: both ends fail with ECONNRESET. */
int corvus_sim_reset_connections(corvus_sim *sim, corvus_sim_host a, corvus_sim_host b);

/* ---- Observing --------------------------------------------------------------- */

typedef struct corvus_sim_link_stats {
    uint32_t datagrams; /* sent on the direction (a broadcast: once per host) */
    uint32_t delivered; /* datagrams that reached a socket, copies included */
    uint32_t lost;      /* to loss, scripted drops or a partition */
    uint32_t duplicated;
    uint32_t unreachable;     /* reached the host, but no socket had the port */
    uint32_t calls;           /* RPC call messages among the datagrams */
    uint32_t replies;         /* RPC reply messages among the datagrams */
    uint32_t retransmissions; /* calls repeating the previous call's xid from that sender
                                 (address and port: each client socket is one) */
    uint64_t datagram_bytes;
    uint32_t connections;  /* TCP connections opened */
    uint32_t resets;       /* connections reset */
    uint64_t stream_bytes; /* stream bytes sent */
    uint32_t stream_calls; /* RPC call records in the streams */
    uint32_t stream_replies;
    uint32_t stream_resends; /* stream segments sent again (lost, or held by a partition) */
} corvus_sim_link_stats;

/* What went from -> to so far (all 0 for a host never added). from == to: what the host
 * sent itself. */
int corvus_sim_link(const corvus_sim *sim, corvus_sim_host from, corvus_sim_host to,
                    corvus_sim_link_stats *stats);
/* The sums over every direction (a host to itself included). */
void corvus_sim_totals(const corvus_sim *sim, corvus_sim_link_stats *stats);

/* One packet as it is sent: a datagram, or the bytes one write put onto a stream (a TCP
 * segment). */
typedef struct corvus_sim_packet {
    corvus_sim_host from;
    corvus_sim_host to; /* 0: no host has the destination address */
    int16_t protocol;   /* IPPROTO_UDP or IPPROTO_TCP */
    int16_t lost;       /* 1: a datagram that reaches no host; 0 for a stream */
    int16_t duplicated; /* 1: a datagram that reaches its host twice */
    struct sockaddr_in source;
    struct sockaddr_in destination; /* as sent: a broadcast address for a broadcast */
    const uint8_t *bytes;           /* valid during the call only */
    uint32_t length;
    int64_t at_us; /* the virtual time it was sent */
    /* AF_INET: the addresses are source and destination above; AF_INET6: they are the
     * two below, and source and destination are zero. */
    int16_t family;
    struct sockaddr_in6 source6;
    struct sockaddr_in6 destination6;
} corvus_sim_packet;
typedef void (*corvus_sim_packet_watcher)(const corvus_sim_packet *packet, void *data);

/* Calls watcher(packet, data) for every packet sent from now on, as it is sent; a null
 * watcher stops watching. By then corvus_sim_link counts the packet. Each datagram is
 * passed once: a broadcast once for each host it goes to, as the link counts count it; a
 * datagram to an address of 198.18.0.0/15 that no host has once, with to 0 and lost 1
 * (no link counts it). Each write onto a stream is passed once, as a segment of the bytes
 * that entered the stream (record marks and all); a segment sent again after a loss or
 * while a partition holds it is not passed again (the link's stream_resends counts
 * those). Traffic a host sends itself and the port mapper's traffic are passed too;
 * connection setup, a stream's end and resets carry no bytes and are not.
 * Whether a datagram is lost (to loss, a scripted drop or a partition) and whether it is
 * duplicated are drawn as it is sent, and told; whether a socket takes it is known only
 * when it arrives (the link's delivered, unreachable and lost). Watching draws nothing:
 * a run watched is the run unwatched.
 * The watcher may call the reading functions (corvus_sim_link, corvus_sim_totals,
 * corvus_sim_elapsed_us, corvus_sim_current_host, corvus_sim_address, corvus_sim_seed,
 * corvus_sim_log) and corvus_sim_watch_packets, whose change holds from the next packet;
 * nothing else of the world, and no socket call. */
void corvus_sim_watch_packets(corvus_sim *sim, corvus_sim_packet_watcher watcher, void *data);

/* Keeps a log of every packet and fault, one line each, with the virtual time: the
 * same seed gives the same log. Off at first. */
void corvus_sim_keep_log(corvus_sim *sim, int on);
/* The log so far (empty when not kept); valid until the next call into the world. */
const char *corvus_sim_log(const corvus_sim *sim);

#ifdef __cplusplus
} /* extern "C" */

#include <functional>
#include <memory>
#include <utility>

namespace corvus::testing {

// The simulation as an object: made with a seed, destroyed at the end of its scope. In
// a GoogleTest test, SCOPED_TRACE(sim.seed_text()) names the seed in any failure. The
// member functions are the C calls on the object's world; those that take a host return
// false for a host never added. address() and link() return their record, as
// corvus_sim_address and corvus_sim_link fill it.
class Simulation {
  public:
    explicit Simulation(uint32_t seed) : sim_(corvus_sim_create(seed)) {}
    ~Simulation() {
        if (sim_)
            corvus_sim_destroy(sim_);
    }
    Simulation(const Simulation &) = delete;
    Simulation &operator=(const Simulation &) = delete;

    corvus_sim *get() const { return sim_; }
    explicit operator bool() const { return sim_ != nullptr; }
    uint32_t seed() const { return corvus_sim_seed(sim_); }
    const char *seed_text() {
        snprintf(seed_text_, sizeof seed_text_, "CORVUS_SIM_SEED=%lu",
                 static_cast<unsigned long>(seed()));
        return seed_text_;
    }
    corvus_sim_host add_host(const char *name) { return corvus_sim_add_host(sim_, name); }
    bool add_portmapper(corvus_sim_host host) { return corvus_sim_add_portmapper(sim_, host); }
    bool set_uid(corvus_sim_host host, uint32_t uid) { return corvus_sim_set_uid(sim_, host, uid); }
    bool enter(corvus_sim_host host) { return corvus_sim_enter(sim_, host); }
    corvus_sim_host current_host() const { return corvus_sim_current_host(sim_); }
    sockaddr_in address(corvus_sim_host host, uint16_t port = 0) const {
        sockaddr_in a;
        corvus_sim_address(sim_, host, port, &a);
        return a;
    }
    sockaddr_in6 address6(corvus_sim_host host, uint16_t port = 0) const {
        sockaddr_in6 a;
        corvus_sim_address6(sim_, host, port, &a);
        return a;
    }
    bool add_address6(corvus_sim_host host, const in6_addr &address) {
        return corvus_sim_add_address6(sim_, host, &address);
    }
    bool set_faults(corvus_sim_host from, corvus_sim_host to, const corvus_sim_faults &f) {
        return corvus_sim_set_faults(sim_, from, to, &f);
    }
    bool set_faults_both(corvus_sim_host a, corvus_sim_host b, const corvus_sim_faults &f) {
        bool there = set_faults(a, b, f);
        return set_faults(b, a, f) && there;
    }
    corvus_sim_link_stats link(corvus_sim_host from, corvus_sim_host to) const {
        corvus_sim_link_stats s;
        corvus_sim_link(sim_, from, to, &s);
        return s;
    }
    corvus_sim_link_stats totals() const {
        corvus_sim_link_stats s;
        corvus_sim_totals(sim_, &s);
        return s;
    }
    bool drop_datagram(corvus_sim_host from, corvus_sim_host to, uint32_t nth) {
        return corvus_sim_drop_datagram(sim_, from, to, nth);
    }
    bool partition(corvus_sim_host a, corvus_sim_host b) {
        return corvus_sim_partition(sim_, a, b);
    }
    bool heal(corvus_sim_host a, corvus_sim_host b) { return corvus_sim_heal(sim_, a, b); }
    bool partition_one_way(corvus_sim_host from, corvus_sim_host to) {
        return corvus_sim_partition_one_way(sim_, from, to);
    }
    bool heal_one_way(corvus_sim_host from, corvus_sim_host to) {
        return corvus_sim_heal_one_way(sim_, from, to);
    }
    bool stop_reading(corvus_sim_host reader, corvus_sim_host writer) {
        return corvus_sim_stop_reading(sim_, reader, writer);
    }
    bool resume_reading(corvus_sim_host reader, corvus_sim_host writer) {
        return corvus_sim_resume_reading(sim_, reader, writer);
    }
    void set_stream_buffer(uint32_t bytes) { corvus_sim_set_stream_buffer(sim_, bytes); }
    bool reset_connections(corvus_sim_host a, corvus_sim_host b) {
        return corvus_sim_reset_connections(sim_, a, b);
    }
    void keep_log(bool on = true) { corvus_sim_keep_log(sim_, on ? 1 : 0); }
    const char *log() const { return corvus_sim_log(sim_); }
    int64_t elapsed_us() const { return corvus_sim_elapsed_us(sim_); }
    void run_for(int32_t milliseconds) { corvus_sim_run_for(sim_, milliseconds); }
    // Calls watcher with every packet as it is sent (corvus_sim_watch_packets); an empty
    // function stops watching. The watcher may replace or stop itself.
    using PacketWatcher = std::function<void(const corvus_sim_packet &)>;
    void watch_packets(PacketWatcher watcher) {
        watcher_ = watcher ? std::make_shared<PacketWatcher>(std::move(watcher)) : nullptr;
        corvus_sim_watch_packets(sim_, watcher_ ? &Simulation::pass_packet : nullptr, this);
    }

  private:
    static void pass_packet(const corvus_sim_packet *packet, void *self) {
        // Held here, so that a watcher which replaces itself lives on until it returns.
        std::shared_ptr<PacketWatcher> watcher = static_cast<Simulation *>(self)->watcher_;
        if (watcher)
            (*watcher)(*packet);
    }

    corvus_sim *sim_;
    char seed_text_[32] = {};
    std::shared_ptr<PacketWatcher> watcher_;
};

} // namespace corvus::testing
#endif

#endif
