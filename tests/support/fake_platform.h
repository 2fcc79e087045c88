// FakePlatform: the platform test double, a layer over the simulation of the testing
// library.
//
// Make one on the stack (or as a fixture member). While it lives, the library runs on it
// instead of the host: time is a virtual clock, allocations can be made to fail,
// everything printed on standard error/output is captured, the environment, the shared
// segments, the interfaces and the host table are the double's own, and sockets follow
// a script. Destroying it restores the table that was installed before.
//
// One clock, one socket model. The double is a simulated world of its own
// (testing/sim_layer.h): its clock, its event queue, its sockets and its waits are the
// world's. The double's own sockets live in the world's outside (place 0 beside the
// hosts, testing/sim_puppet.cpp), and every peer they talk to is a puppet, a scripted
// end inside the world: what the script says arrives is queued on the world's event
// queue at its virtual moment (a datagram into the socket's queue, a piece of a stream
// from the puppet, the puppet's end of the stream, a connection for a listener), and
// what a socket sends goes to its puppet, which takes all of it while it reads. Above
// the world's table the double keeps a thin layer: the failures, send rules, connect
// delays and select outcomes a test scripts are consulted before the world's operation,
// and what the double's sockets send, the selects and the closes are recorded.
//
// A test may add simulated hosts to that world through simulation() and the corvus_sim_*
// calls; while one of them is entered (corvus_sim_enter) sockets are made on it, its
// server transports are served during the double's waits as in any simulation, and
// on(n).datagram(...) or .error(...) puts scripted datagrams or failures into such a
// socket's queue (a forged reply beside a simulated server's own). enter_scripted()
// makes the double's own sockets again.
//
//     corvus::test::FakePlatform fake;
//     fake.fail_allocation(1);                 // the next allocation fails
//     EXPECT_FALSE(xdr_bytes(&s, &p, &n, 100));
//     EXPECT_EQ(fake.stderr_text(), "xdr_bytes: out of memory\n");
//
// Sockets. socket() hands out the lowest free number from 3 up (next_socket() tells
// which; the world's hosts number theirs from 1000). Data for a socket is scripted with
// on(number), before or after the socket is made; an after_ms(...) in the chain makes
// what follows arrive that much later on the virtual clock (counted from the moment of
// scripting):
//
//     fake.on(fake.next_socket())               // the socket the client will make
//         .after_ms(7500).datagram(reply, ipv4("10.0.0.1", 2049));
//     // ... a UDP call retransmitting every 5 s: select(5000) times out once (the clock
//     // advances 5 s), the second select returns at 7.5 s with the reply ready.
//     EXPECT_EQ(fake.sent_on(3).size(), 2u);
//     EXPECT_EQ(fake.selects()[1].timeout_ms, 5000);
//
//     fake.on(s).bytes(first_half).after_ms(100).bytes(second_half).closed();
//     fake.on(s).send_accepts(10).send_fails(EPIPE);  // a short send, then a failure
//     fake.fail_next(FakePlatform::Call::connect, ECONNREFUSED);
//     fake.select_interrupted();                      // the next select: -1, EINTR
//     fake.on(s).on_send([&](const SentData &call) {  // a reply that echoes the xid
//         fake.on(s).after_ms(20).datagram(reply_to(call.bytes), *call.to);
//     });
//
// What arrives. What is scripted for a moment already come is there at once, even for a
// call that does not wait. Datagrams arrive in the order of their moments; the pieces
// of a stream, its failures and its end in the order they were scripted, each no sooner
// than its moment. A datagram longer than the buffer is cut to it (the rest is lost). One
// recv never joins two pieces of a stream: a piece longer than the buffer is read in
// parts, and a script that hands a record over one byte at a time is read one byte at a
// time. bytes(...) on a datagram socket is a datagram from its peer; datagram(...) on a
// stream a piece. A scripted error(...) fails the receive that reaches it (on a
// listener, the next accept); after closed() every recv returns 0.
//
// What an unscripted call does, as the world's operations do:
// - select: entries that are ready (data, a connection or an error to receive, the
//   peer's end; room to send, no connect in progress) keep their numbers, the others
//   become -1, exception entries are never ready; a number that is no socket fails
//   with EBADF. Otherwise the world runs (the clock moves) until an entry is ready or
//   the timeout passes (0, errno left alone). A wait without limit when nothing is left
//   to happen in the world fails with -1 and errno kScriptExhausted, so a server loop
//   returns instead of hanging the test; so does a blocking recv, accept or send that
//   nothing could end.
// - recv/recvfrom: what has arrived; -1 EWOULDBLOCK on a non-blocking socket or with
//   kMSG_DONTWAIT when nothing has. recvfrom fills the sender's address when its
//   length leaves room for one (a stream's sender is its peer).
// - send/sendto: a socket's puppet takes every byte (see sent()), unless send_accepts
//   or send_fails says otherwise for that call (a rule waits for a send that is not
//   refused at once for want of room). While the puppet of a stream has stopped
//   reading (peer_stops_reading), a send moves nothing: -1 EWOULDBLOCK on a
//   non-blocking socket or with kMSG_DONTWAIT; otherwise it waits until the puppet
//   reads again. A datagram longer than 32767 bytes fails with EMSGSIZE; send on a
//   datagram socket that is not connected with EDESTADDRREQ.
// - bind takes any address (the outside has them all) once per socket, and refuses a
//   port another socket of the outside holds (EADDRINUSE); port 0, and connect or sendto
//   on an unbound socket, take an ephemeral port from 40000 up, which getsockname
//   reports. connect reaches a puppet at once, whatever the address (unless
//   connect_takes says otherwise). listen takes an unconnected stream. accept hands out
//   the next connection scripted with incoming_connection(), waiting for it on a
//   blocking socket, and fills the peer's address when the length leaves room for one.
// - ioctl: FIONBIO switches blocking mode; the interface requests answer from the
//   table filled with add_interface (empty at first), through the same code that answers
//   for a simulated host (testing/interface_table.h); other requests fail with EINVAL.
//   setsockopt: SO_BROADCAST and IP_PKTINFO are remembered, other options fail with
//   ENOPROTOOPT; getsockopt answers SO_ERROR (see connect_takes), other options fail the
//   same way.
// - recvfrom_local: recvfrom that also reports the local address of a datagram scripted
//   with one (datagram(bytes, from, local)), once IP_PKTINFO is on; 0 otherwise.
//   sendto_from: sendto that records the local address asked for (SentData::source).
// - Socket calls on numbers that are not open fail with EBADF. soclose is recorded for
//   every number it is given, negative ones too.
// - The failures, send rules and select outcomes a test scripts apply to a simulated
//   host's sockets too; what is recorded (sent(), the trace) is of the double's own.
// - gethostbyname answers from add_host, then from the world's hosts, null for other
//   names. getpid answers 1234 unless set_pid says otherwise.
// - exit and abort are recorded and then throw ProcessExit / ProcessAbort (they must not
//   return into the library): EXPECT_THROW(get_myaddress(&a), corvus::test::ProcessExit).
//   The library's frames are unwound without running anything, so what it held at that
//   moment stays allocated: the test releases it, or checks live_allocations().
// - file_offset goes to the host.
// - IPv6: socket(AF_INET6, ...) makes an IPv6 socket of the double's own (open_socket
//   takes the family too), and the operations for addresses of any family (bind_any,
//   connect_any, accept_any, getsockname_any, sendto_any, recvfrom_any, and the receive
//   with the local address and the send from one) take sockaddr_in6 on it, as the
//   world's do (include/corvus/testing.h): an IPv6 socket is IPv6 only, a record shorter
//   than its family's is refused with EINVAL, an address of the other family or any
//   family but AF_INET and AF_INET6 with EAFNOSUPPORT, as the host refuses them. What an
//   IPv6 socket sends is recorded with SentData::to6 (and source6); datagrams, pieces and
//   connections are scripted with the sockaddr_in6 forms below. The failures scripted
//   with fail_next apply to both forms of an operation. lookup_host answers the IPv6
//   texts given to add_host, then the world's hosts (2001:db8::n) and address texts,
//   ENOENT for other names; IPv4 lookups go through gethostbyname as before.
#ifndef CORVUS_TESTS_SUPPORT_FAKE_PLATFORM_H
#define CORVUS_TESTS_SUPPORT_FAKE_PLATFORM_H

#include "lib/platform/platform.h"
#include "tests/support/hex.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct corvus_sim;

namespace corvus::test {

// A socket address from dotted text and a port in host order.
sockaddr_in ipv4(const char *dotted, uint16_t port = 0);

// 127.0.0.1 with a port in host order.
sockaddr_in loopback(uint16_t port = 0);

// An IPv6 socket address from its text (no scope) and a port in host order.
sockaddr_in6 ipv6(const char *text, uint16_t port = 0);
// The text of an IPv6 address (RFC 5952), for expectations that read as addresses.
std::string ipv6_text(const in6_addr &address);

// Thrown by the double's exit: the process would have ended with this status.
struct ProcessExit {
    int16_t status;
};

// Thrown by the double's abort.
struct ProcessAbort {};

// One send or sendto: the bytes the call moved, and the destination of a sendto.
struct SentData {
    int16_t socket;
    Bytes bytes;
    std::optional<sockaddr_in> to;       // sendto only
    int64_t at_ms;                       // virtual time, ms since the double was made
    int16_t flags = 0;                   // as passed (kMSG_DONTWAIT, ...)
    uint32_t source = 0;                 // sendto_from: the local address asked for, network order
    std::optional<sockaddr_in6> to6;     // sendto_any to an IPv6 address
    std::optional<sockaddr_in6> source6; // sendto_from_any: the IPv6 address asked for
};

// One select call as it was made and how it ended.
struct SelectCall {
    std::vector<int16_t> sockets; // the array as passed
    int16_t read_count, write_count, except_count;
    int32_t timeout_ms;
    int64_t at_ms; // virtual time when it was called
    int16_t result;
};

// One entry of the interface table.
struct FakeInterface {
    std::string name;
    sockaddr_in address;                  // the family can be changed to test filtering
    int16_t flags;                        // kIFF_UP, kIFF_BROADCAST
    std::optional<sockaddr_in> broadcast; // SIOCGIFBRDADDR fails without one
    int flags_errno = 0;                  // non-zero: SIOCGIFFLAGS fails with it
};

// What a socket of the double is, as it stands (or as it stood when it was closed).
struct FakeSocket {
    bool open = false;
    int16_t type = 0; // SOCK_STREAM 1, SOCK_DGRAM 2
    int16_t protocol = 0;
    bool nonblocking = false;
    bool broadcast = false;
    bool reports_local_address = false; // IP_PKTINFO on
    std::optional<sockaddr_in> bound;   // an IPv4 socket's
    std::optional<sockaddr_in> peer;
    int16_t backlog = -1; // -1: not listening
    int16_t family = AF_INET;
    bool reports_local_address6 = false; // IPV6_RECVPKTINFO on
    std::optional<sockaddr_in6> bound6;  // an IPv6 socket's
    std::optional<sockaddr_in6> peer6;
};

class SocketScript;

class FakePlatform {
  public:
    FakePlatform();
    ~FakePlatform();
    FakePlatform(const FakePlatform &) = delete;
    FakePlatform &operator=(const FakePlatform &) = delete;

    // The errno of a wait that nothing left to happen in the world could end: it could only
    // end if something more were scripted.
    static constexpr int kScriptExhausted = ENOMSG;

    // ---- Virtual clock: gettimeofday reads it; waits advance it. ----
    // Sets the time of day; the clock does not move (what is scripted keeps its distance
    // from now), and elapsed time counts from here.
    void set_time(int64_t seconds, int32_t microseconds = 0);
    void advance_ms(int64_t milliseconds);
    int64_t now_ms() const;
    // Milliseconds of virtual time since the double was made (or set_time was called).
    int64_t elapsed_ms() const;

    // ---- Heap: blocks come from the host heap and are counted. ----
    // The nth allocation from now (1 = the next one) fails; only one is pending.
    void fail_allocation(int nth);
    // Every allocation from the nth on fails, until allow_allocations().
    void fail_allocations_from(int nth);
    void allow_allocations();
    long allocation_count() const; // requests made since construction
    long live_allocations() const; // blocks allocated and not yet released
    uint16_t last_allocation_size() const;

    // ---- Captured standard error and standard output (perror included). ----
    std::string stderr_text() const;
    std::string stdout_text() const;
    void clear_output();

    // ---- Environment and named shared segments: the double's own, empty at first. ----
    void set_env(const std::string &name, const std::string &value);
    void unset_env(const std::string &name);
    // A segment by its exact name (such as "\\SHAREMEM\\uid\\00000000").
    void set_shared_segment(const std::string &name, uint16_t first_word);
    void remove_shared_segment(const std::string &name);

    // ---- Process: id, exit and abort. ----
    void set_pid(int16_t pid);
    // What descriptor_limit answers (1024 unless set). A select given more sockets than
    // the limit fails with EINVAL, as the host's poll does.
    void set_descriptor_limit(int32_t limit);
    // Descriptors the process holds besides its sockets (0 unless set): what
    // descriptors_in_use answers is the world's open sockets (the double's own among
    // them) and these. A negative count makes descriptors_in_use answer -1 (cannot be
    // told).
    void set_other_descriptors(int32_t count);
    const std::vector<int16_t> &exits() const; // statuses passed to exit
    int abort_count() const;

    // ---- Sockets ----
    enum class Call {
        socket,
        bind,
        connect,
        listen,
        accept,
        getsockname,
        ioctl,
        setsockopt,
        getsockopt
    };
    // The next call of that kind fails with -1 and the errno (queued: calls in turn), on a
    // socket that is open (a number that is none fails with EBADF first).
    FakePlatform &fail_next(Call call, int error);

    // The number the next socket() (or incoming_connection) will have.
    int16_t next_socket() const;
    // Opens a socket as if the test had called socket(); returns its number.
    int16_t open_socket(int16_t type = SOCK_DGRAM, int16_t protocol = 0, int16_t family = AF_INET);
    // Scripts what arrives on the socket number (open or about to be: what is scripted for
    // a number not open goes to the next socket made with it).
    SocketScript on(int16_t socket);
    // A connection from a puppet at the peer address that arrives on a listening socket
    // after the delay; returns the number accept will hand out for it, held for it until
    // then, which can be scripted with on() at once.
    int16_t incoming_connection(int16_t listener, sockaddr_in peer, int64_t after_ms = 0);
    int16_t incoming_connection(int16_t listener, sockaddr_in6 peer, int64_t after_ms = 0);
    // The same with the number accept will hand out (a number not otherwise in use).
    int16_t incoming_connection_numbered(int16_t listener, sockaddr_in peer, int16_t number);

    // Called after every successful send/sendto on any socket of the double's own, after
    // that socket's own
    // hooks, whatever sockets come and go: answers calls on sockets whose numbers are
    // reused (a library function that opens and closes one socket, then another).
    FakePlatform &on_every_send(std::function<void(const SentData &)> hook);

    // Scripted select outcomes, taken by the next select calls in turn before anything
    // else is looked at. after_ms: how long the wait lasted before it ended.
    FakePlatform &select_interrupted(int64_t after_ms = 0);
    FakePlatform &select_fails(int error, int64_t after_ms = 0);
    FakePlatform &select_times_out(); // the clock moves by the call's timeout
    // Returns result, keeping only the listed sockets' entries (others become -1).
    FakePlatform &select_returns(int16_t result, std::vector<int16_t> ready);

    const std::vector<SelectCall> &selects() const;
    const std::vector<SentData> &sent() const;
    std::vector<SentData> sent_on(int16_t socket) const; // a copy: keep it, not a reference
    Bytes stream_sent(int16_t socket) const;             // every byte sent on it, joined
    const std::vector<int16_t> &closed_sockets() const;
    const FakeSocket &socket_state(int16_t socket) const;

    // ---- Interfaces and hosts ----
    // Appends an interface (SIOCGIFCONF lists them in this order); the entry can be
    // changed through the reference while the double lives.
    FakeInterface &add_interface(const std::string &name, const char *address, int16_t flags,
                                 const char *broadcast = nullptr);
    // Addresses are IPv4 dotted texts (gethostbyname) or IPv6 texts (lookup_host).
    void add_host(const std::string &name, std::vector<const char *> addresses);
    // The record gethostbyname answers for a name given to add_host; a test may change
    // its family or address length.
    hostent &host_record(const std::string &name);
    const std::vector<std::string> &host_lookups() const;

    // ---- Platform calls in order, one line each, for failure messages. ----
    std::string trace() const;

    // ---- The simulated world the double runs in ----
    // Hosts added to it (corvus_sim_add_host) are not entered: sockets stay the double's
    // own until corvus_sim_enter names one of them. Not to be destroyed by the test.
    corvus_sim *simulation() const;
    // The sockets made from now on are the double's own again (the world's outside).
    void enter_scripted();

    // The table this double installs (for doubles that change single slots).
    const platform_ops &ops() const;
    // Puts the host's socket operations back (real sockets inside the test's namespace)
    // while keeping the clock, heap and output of the double.
    void use_host_sockets();

    struct State;

  private:
    friend class SocketScript;
    int16_t schedule_connection(int16_t listener, const sockaddr *peer, int64_t after_ms,
                                int16_t accepted);
    State *state_;
    const platform_ops *previous_;
};

// A chain of scripted events on one socket: what arrives, and how sends fare.
class SocketScript {
  public:
    // What follows arrives this much later than the moment the chain was begun.
    SocketScript &after_ms(int64_t milliseconds);
    SocketScript &after_us(int64_t microseconds);
    // A datagram from the sender (recvfrom reports it).
    SocketScript &datagram(const Bytes &bytes, sockaddr_in from);
    SocketScript &datagram(const Bytes &bytes); // from 127.0.0.1 (::1) port 0
    // A datagram from the sender that reached the local address (recvfrom_local reports
    // it; the port is not looked at).
    SocketScript &datagram(const Bytes &bytes, sockaddr_in from, sockaddr_in local);
    // The same on an IPv6 socket (a local address of :: is the socket's own). A datagram
    // from an address of the other family than its socket's is refused (logic_error).
    SocketScript &datagram(const Bytes &bytes, sockaddr_in6 from);
    SocketScript &datagram(const Bytes &bytes, sockaddr_in6 from, sockaddr_in6 local);
    // A piece of a byte stream, from the socket's puppet; one recv never joins two.
    SocketScript &bytes(const Bytes &chunk);
    // The recv/recvfrom (on a listener, the accept) that reaches it fails with the errno.
    SocketScript &error(int error);
    SocketScript &interrupted() { return error(EINTR); }
    // The puppet ends its stream: every recv after what came before returns 0. It still
    // takes what the socket sends.
    SocketScript &closed();
    // The next send/sendto on the socket that is not refused for want of room moves at
    // most this many bytes.
    SocketScript &send_accepts(uint16_t count);
    // The next send/sendto on the socket that is not refused for want of room fails with
    // the errno.
    SocketScript &send_fails(int error);
    // The next connect on the socket ends after this long with the errno (0: connected),
    // as a handshake that takes its time, or a host that drops the connection request
    // (connect_takes(127000, ETIMEDOUT): the kernel's 6 requests sent again). On a
    // non-blocking socket connect returns -1 EINPROGRESS, the socket turns writable when
    // the connect ends, and getsockopt(SO_ERROR) then reads the errno; a blocking one
    // waits (the clock moves) and returns the outcome. A failed one leaves its errno
    // pending, as the world's connects do: the socket reads as ready too.
    SocketScript &connect_takes(int64_t milliseconds, int error = 0);
    // The puppet of a stream stops reading: the socket's send buffer is full. After for_ms
    // (counted from now; -1: never) it reads again and the socket is writable once more.
    SocketScript &peer_stops_reading(int64_t for_ms = -1);
    // Called after every successful send/sendto on the socket, with what was sent;
    // answers the call from there (fake.on(s).datagram(...)) when the reply depends on it.
    SocketScript &on_send(std::function<void(const SentData &)> hook);

  private:
    friend class FakePlatform;
    SocketScript(FakePlatform::State *state, int16_t socket);
    FakePlatform::State *state_;
    int16_t socket_;
    int64_t due_us_;
};

} // namespace corvus::test

#endif
