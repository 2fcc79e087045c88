/*
 * Supplies both ends of a benchmarked call: forked servers that run either the library or a
 * minimal hand-written loop, matching clients, round-trip statistics and processor pinning. A
 * start function forks a child that limits its own life, pins itself, binds a port and writes the
 * port number to a pipe; the parent waits on that pipe, so a nonzero port means clients may
 * connect. Both servers echo the arguments, which lets library and bare results be compared. The
 * processor choice is made once and then reused, and the caller ends each child with stop.
 */
#include "bench/net_support.h"

#include "bench/bench.h"
#include "lib/platform/platform.h"
#include "lib/xdr/xdr_internal.h"
#include "tests/support/test_certificates.h"

#include <corvus/tls.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvus::bench {
namespace {

// ---- The counting heap ----

long requests = 0;
// The table has static storage because install_platform is handed its address.
platform_ops counting_ops;

// The count goes up before the request is passed on, so requests that fail are counted too. Each
// forked server has its own copy of the counter.
void *counting_allocate(uint16_t size) {
    ++requests;
    return posix_platform().allocate(size);
}

// ---- Plain socket helpers ----

// Repeats a transfer step until count bytes have moved; false when one moves none.
template <typename Step>
bool move_all(Step step, char *data, size_t count, long *calls) {
    // With a null calls pointer the count goes into this local, so the loop needs no test.
    long uncounted = 0;
    if (!calls)
        calls = &uncounted;
    while (count > 0) {
        // Every attempt counts, including one that a signal interrupts and that is then repeated.
        ++*calls;
        ssize_t n = step(data, count);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero from recv means that the peer has closed. Some of the data may already have moved
        // when this returns false.
        if (n <= 0)
            return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// A negative timeout waits without limit, and a signal starts the full timeout again. A hang-up or
// socket error also gives true; the receive that follows reports it.
bool wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    int n;
    do
        n = ::poll(&entry, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

// The result is in host byte order. Zero means failure, and travels through report_port to the
// parent as a server that did not start.
uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

int bound_socket(int type) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    // Port 0 lets the kernel pick a free one, which bound_port then reads back.
    sockaddr_in any = loopback_address(0);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Call this only once the socket can take traffic, since the parent may send as soon as it reads
// the port. The two bytes go in host order because both ends are the same program.
void report_port(int ready_fd, uint16_t port) {
    if (::write(ready_fd, &port, sizeof port) != sizeof port)
        _exit(1);
    ::close(ready_fd);
}

// ---- The library's server ----

char served_payload[kPayloadSize];

// The certificates of the TLS rows: made once, before any process is forked, in a
// temporary folder that goes when the benchmark program ends.
const test::TestCertificates &certificates() {
    return test::test_certificates();
}

// TLS, optional, on the TCP transport, with the server certificate of the benchmark's CA.
bool offer_tls(svc_transport *server) {
    // The settings hold bare pointers into these strings, so the certificates must stay alive
    // while the settings are in use.
    const test::TestCertificates &c = certificates();
    if (!c.error.empty())
        return false;
    corvus_tls_server_settings settings;
    corvus_tls_server_settings_init(&settings);
    settings.policy = CORVUS_TLS_SERVER_OPTIONAL;
    settings.certificate_file = c.server.certificate.c_str();
    settings.key_file = c.server.key.c_str();
    corvus_tls_outcome outcome;
    return corvus_tls_server_enable(server, &settings, &outcome) == RPC_SUCCESS;
}

[[noreturn]] void serve_library(Transport transport, int ready_fd) {
    // Counting starts before the server is created, so the library's set-up requests are in the
    // total as well.
    count_heap_requests();
    svc_transport *server =
        transport == Transport::udp ? svcudp_create(ANY_SOCKET) : svctcp_create(ANY_SOCKET, 0, 0);
    if (!server || (transport == Transport::tls && !offer_tls(server)) ||
        !svc_register(server, kProgram, kVersion, dispatch_benchmark_call, 0))
        _exit(1);
    report_port(ready_fd, server->port);
    svc_run();
    // svc_run is not expected to return. _exit skips the exit handlers and static destructors
    // copied from the parent, which still needs what they would clean up.
    _exit(1);
}

// ---- The bare server: the reply a server of the benchmark program sends ----

// An accepted reply with the call's xid and a null verifier, then the call's arguments
// as results. Returns the reply's size.
size_t bare_reply(const char *call, size_t call_size, char *reply) {
    std::memcpy(reply, call, 4);
    store_unit(reply + 4, REPLY);
    store_unit(reply + 8, MSG_ACCEPTED);
    store_unit(reply + 12, AUTH_NULL);
    store_unit(reply + 16, 0);
    store_unit(reply + 20, SUCCESS);
    // The subtraction is unsigned: a call shorter than kCallHeaderSize would wrap to a huge count,
    // so the caller must pass at least a whole header.
    size_t arguments = call_size - kCallHeaderSize;
    std::memcpy(reply + kReplyHeaderSize, call + kCallHeaderSize, arguments);
    return kReplyHeaderSize + arguments;
}

// This limits a message in either direction: recvfrom cuts a longer datagram, and a longer TCP
// record ends its connection.
constexpr size_t kMessageRoom = 9000;

[[noreturn]] void serve_bare_udp(int ready_fd) {
    int fd = bound_socket(SOCK_DGRAM);
    if (fd < 0)
        _exit(1);
    report_port(ready_fd, bound_port(fd));
    static char call[kMessageRoom], reply[kMessageRoom];
    for (;;) {
        if (!wait_readable(fd, -1))
            continue;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n =
            ::recvfrom(fd, call, sizeof call, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n < kCallHeaderSize)
            continue;
        size_t size = bare_reply(call, static_cast<size_t>(n), reply);
        ::sendto(fd, reply, size, 0, reinterpret_cast<sockaddr *>(&from), from_length);
    }
}

// One connection of the bare TCP server: what has arrived and not yet been answered.
struct Connection {
    int fd;
    // The buffer never grows; its first held bytes are valid and the rest is room for the next
    // recv.
    std::vector<char> input = std::vector<char>(kMessageRoom);
    size_t held = 0;
};

// The top bit of the record mark flags the last fragment and is masked off: 0x8000002C gives 44.
// Each record is taken to be a single fragment.
uint32_t record_length(const char *header) {
    return load_unit(header) & 0x7FFFFFFFu;
}

// Reads what is there and answers every whole record; false when the connection ends.
bool serve_connection(Connection *c) {
    ssize_t n = ::recv(c->fd, c->input.data() + c->held, c->input.size() - c->held, 0);
    if (n <= 0)
        return n < 0 && errno == EINTR;
    c->held += static_cast<size_t>(n);
    static char reply[kMessageRoom];
    size_t used = 0;
    while (c->held - used >= 4) {
        uint32_t length = record_length(c->input.data() + used);
        // Refusing records larger than the buffer also ensures that an unfinished record always
        // leaves room. Otherwise recv could be asked for zero bytes, and its 0 would look like a
        // closed connection.
        if (length < kCallHeaderSize || length + 4 > c->input.size())
            return false;
        if (c->held - used < length + 4)
            break;
        // The reply is built four bytes in, leaving space for the record mark, so that mark and
        // body leave in one send.
        size_t size = bare_reply(c->input.data() + used + 4, length, reply + 4);
        store_unit(reply, 0x80000000u | static_cast<uint32_t>(size));
        if (!send_all(c->fd, reply, size + 4))
            return false;
        used += length + 4;
    }
    // The unfinished tail moves to the front, and memmove allows the overlap. With 150 bytes held
    // and records of 48 bytes, three are answered, used is 144 and 6 bytes stay.
    std::memmove(c->input.data(), c->input.data() + used, c->held - used);
    c->held -= used;
    return true;
}

[[noreturn]] void serve_bare_tcp(int ready_fd) {
    int listener = bound_socket(SOCK_STREAM);
    if (listener < 0 || ::listen(listener, 2) != 0)
        _exit(1);
    // The port is reported after listen, so the parent's first connect is not refused.
    report_port(ready_fd, bound_port(listener));
    std::vector<Connection> connections;
    std::vector<pollfd> entries;
    for (;;) {
        // Entry 0 is the listener and entry i + 1 belongs to connection i; the list is rebuilt
        // each round to keep that pairing.
        entries.assign(1, pollfd{listener, POLLIN, 0});
        for (const Connection &c : connections)
            entries.push_back(pollfd{c.fd, POLLIN, 0});
        if (::poll(entries.data(), entries.size(), -1) <= 0)
            continue;
        // Going backwards keeps the pairing during removal: erasing connection 2 moves connection
        // 3 into its place, and that one has already been served.
        for (size_t i = connections.size(); i-- > 0;)
            if (entries[i + 1].revents && !serve_connection(&connections[i])) {
                ::close(connections[i].fd);
                connections.erase(connections.begin() + static_cast<long>(i));
            }
        // Accepting comes last because a new connection has no poll entry until the next round.
        if (entries[0].revents) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0)
                connections.push_back(Connection{fd});
        }
    }
}

// Everything but udp gets the plain TCP server; the bare side has no TLS.
[[noreturn]] void serve_bare(Transport transport, int ready_fd) {
    if (transport == Transport::udp)
        serve_bare_udp(ready_fd);
    serve_bare_tcp(ready_fd);
}

// The processors the program started with, and the two it pins clients and servers to
// (-1 when it pins nothing).
struct Processors {
    Processors() {
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return;
        // A value such as "2,5" puts clients on 2 and servers on 5. One that does not parse as two
        // numbers turns pinning off and does not fall back to the automatic choice.
        if (const char *chosen = std::getenv("CORVUS_BENCH_CPUS")) {
            if (std::sscanf(chosen, "%d,%d", &client, &server) != 2)
                client = server = -1;
            return;
        }
        // The scan runs from the highest processor down: with 0 to 7 allowed, the server gets 7
        // and the client 6.
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
            if (CPU_ISSET(cpu, &allowed)) {
                if (server < 0)
                    server = cpu;
                else if (client < 0)
                    client = cpu;
            }
        // With a single allowed processor there is nothing to separate, so neither side is pinned.
        if (client < 0)
            server = -1;
    }
    cpu_set_t allowed;
    int client = -1;
    int server = -1;
};

// The first call must come before this process narrows its own affinity, or the narrowed set would
// be recorded as the starting one. The pinning functions here call it before they change anything.
const Processors &processors() {
    static const Processors found;
    return found;
}

void pin_to(int cpu) {
    if (cpu < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
}

ServerProcess fork_server(void (*serve)(Transport, int), Transport transport) {
    int ready[2];
    if (::pipe(ready) != 0)
        return {};
    // Flushing first keeps the child from inheriting buffered output that could then be written
    // twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        bound_child_lifetime(kServerLifetimeSeconds);
        pin_server();
        serve(transport, ready[1]);
        _exit(1);
    }
    ::close(ready[1]);
    // The parent's write end is closed by now, so a child that dies before reporting makes the
    // read return 0 and not block. The pid is kept even when the port is 0, so stop can still reap
    // the child.
    ServerProcess server;
    server.pid = pid;
    if (pid < 0 || ::read(ready[0], &server.port, sizeof server.port) != sizeof server.port)
        server.port = 0;
    ::close(ready[0]);
    return server;
}

} // namespace

bool send_all(int fd, const char *data, size_t count, long *calls) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a fatal SIGPIPE.
    // The const_cast below is only there to share move_all with receiving; send does not write to
    // the data.
    auto step = [fd](char *from, size_t n) { return ::send(fd, from, n, MSG_NOSIGNAL); };
    return move_all(step, const_cast<char *>(data), count, calls);
}

bool receive_all(int fd, char *data, size_t count, long *calls) {
    auto step = [fd](char *into, size_t n) { return ::recv(fd, into, n, 0); };
    return move_all(step, data, count, calls);
}

rpc_bool xdr_payload(xdr_stream *stream, char *payload) {
    return xdr_opaque(stream, payload, kPayloadSize);
}

void dispatch_benchmark_call(svc_request *request, svc_transport *transport) {
    switch (request->procedure) {
    case kNullProcedure:
        svc_sendreply(transport, XDR_FILTER(xdr_void), nullptr);
        return;
    case kEchoProcedure:
        if (!transport->ops->get_args(transport, XDR_FILTER(xdr_payload), served_payload)) {
            svcerr_decode(transport);
            return;
        }
        svc_sendreply(transport, XDR_FILTER(xdr_payload), served_payload);
        transport->ops->free_args(transport, XDR_FILTER(xdr_payload), served_payload);
        return;
    // The reply carries a running total, so the cost of a stretch of calls is the difference
    // between two readings.
    case kHeapCountProcedure: {
        int32_t count = static_cast<int32_t>(heap_requests());
        svc_sendreply(transport, XDR_FILTER(xdr_long), &count);
        return;
    }
    default:
        svcerr_noproc(transport);
    }
}

void count_heap_requests() {
    // The table starts as a copy of the POSIX one with only allocate replaced, so releases are not
    // counted. The counter is not reset.
    counting_ops = posix_platform();
    counting_ops.allocate = counting_allocate;
    install_platform(&counting_ops);
}

long heap_requests() {
    return requests;
}

ServerProcess start_library_server(Transport transport) {
    // Asking for the certificates here creates them in the parent, so the forked server inherits
    // the same set whose CA library_client trusts.
    if (transport == Transport::tls && !certificates().error.empty())
        return {};
    return fork_server(serve_library, transport);
}

ServerProcess start_bare_server(Transport transport) {
    return fork_server(serve_bare, transport);
}

void stop(ServerProcess *server) {
    // The test matters because kill with pid -1 would signal every process the user may signal.
    // Setting -1 afterwards makes a second stop harmless, and waitpid leaves no zombie.
    if (server->pid > 0) {
        ::kill(server->pid, SIGKILL);
        ::waitpid(server->pid, nullptr, 0);
    }
    server->pid = -1;
}

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// On success the caller owns both the client and the socket. If the TLS start fails, both are
// released here and the socket goes back to ANY_SOCKET.
rpc_client *library_client(Transport transport, uint16_t port, int16_t *socket) {
    sockaddr_in address = loopback_address(port);
    *socket = ANY_SOCKET;
    if (transport == Transport::udp)
        return clntudp_create(&address, kProgram, kVersion, timeval{1, 0}, socket);
    rpc_client *client = clnttcp_create(&address, kProgram, kVersion, socket, 0, 0);
    if (!client || transport != Transport::tls)
        return client;
    corvus_tls_client_settings settings;
    corvus_tls_client_settings_init(&settings);
    settings.ca_file = certificates().ca.c_str();
    if (corvus_tls_client_start(client, &settings, timeval{5, 0}, nullptr) == RPC_SUCCESS)
        return client;
    client->ops->destroy(client);
    ::close(*socket);
    *socket = ANY_SOCKET;
    return nullptr;
}

// The payload serves as both arguments and results, so the echo overwrites it in place. A null
// payload selects the null procedure.
rpc_status library_call(rpc_client *client, char *payload) {
    const timeval timeout{5, 0};
    if (payload)
        return client->ops->call(client, kEchoProcedure, XDR_FILTER(xdr_payload), payload,
                                 XDR_FILTER(xdr_payload), payload, timeout);
    return client->ops->call(client, kNullProcedure, XDR_FILTER(xdr_void), nullptr,
                             XDR_FILTER(xdr_void), nullptr, timeout);
}

long dispatcher_heap_requests(rpc_client *client) {
    int32_t count = -1;
    const timeval timeout{5, 0};
    if (client->ops->call(client, kHeapCountProcedure, XDR_FILTER(xdr_void), nullptr,
                          XDR_FILTER(xdr_long), &count, timeout) != RPC_SUCCESS)
        return -1;
    return count;
}

// ---- The bare client ----

BareClient::BareClient(Transport transport, uint16_t port, bool with_payload)
    : transport_(transport), server_(loopback_address(port)) {
    const size_t framing = transport == Transport::tcp ? 4 : 0;
    const size_t arguments = with_payload ? kPayloadSize : 0;
    // The 0x5A fill remains only in the payload; the header and the record mark are written over
    // it below.
    request_.assign(framing + kCallHeaderSize + arguments, 0x5A);
    reply_.assign(kMessageRoom, 0);
    // This is the exact size of a good reply, record mark included; call_udp and call_tcp accept
    // no other.
    reply_size_ = static_cast<uint16_t>(framing + kReplyHeaderSize + arguments);
    char *call = request_.data() + framing;
    // The first unit is the xid, which call() overwrites each time.
    const uint32_t header[10] = {
        0,         CALL,     RPC_MSG_VERSION,
        kProgram,  kVersion, with_payload ? kEchoProcedure : kNullProcedure,
        AUTH_NULL, 0,        AUTH_NULL,
        0};
    for (int i = 0; i < 10; ++i)
        store_unit(call + 4 * i, header[i]);
    if (framing)
        store_unit(request_.data(), 0x80000000u | static_cast<uint32_t>(request_.size() - 4));

    if (transport == Transport::udp) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // A datagram can be dropped between poll and recvfrom; without blocking, that gives EAGAIN
        // and call_udp goes back to waiting.
        if (fd_ >= 0)
            ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&server_), sizeof server_) != 0) {
        ::close(fd_);
        // The constructor reports nothing: with fd_ at -1 the first send fails and call() returns
        // false.
        fd_ = -1;
    }
}

BareClient::~BareClient() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool BareClient::call() {
    // A new xid for each call keeps a late reply to an earlier one from matching.
    ++xid_;
    store_unit(request_.data() + (transport_ == Transport::tcp ? 4 : 0), xid_);
    return transport_ == Transport::udp ? call_udp() : call_tcp();
}

// Sends, waits, and takes the first reply with the call's xid, as the library's UDP
// client does; a lost datagram is sent again after a second.
bool BareClient::call_udp() {
    // Each attempt repeats the same xid, so a reply to any of the sends will do. A datagram of the
    // wrong size or xid is ignored, and the one-second wait then starts again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (::sendto(fd_, request_.data(), request_.size(), 0,
                     reinterpret_cast<sockaddr *>(&server_),
                     sizeof server_) != static_cast<ssize_t>(request_.size()))
            return false;
        while (wait_readable(fd_, 1000)) {
            ssize_t n = ::recvfrom(fd_, reply_.data(), reply_.size(), 0, nullptr, nullptr);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n == reply_size_ && load_unit(reply_.data()) == xid_)
                return true;
            if (n < 0)
                return false;
        }
    }
    return false;
}

// Sends the record in one write, then reads until the whole reply record is there.
bool BareClient::call_tcp() {
    if (!send_all(fd_, request_.data(), request_.size()))
        return false;
    size_t held = 0;
    // The first test keeps record_length from reading the mark before its four bytes have arrived.
    while (held < 4 || held < 4 + record_length(reply_.data())) {
        if (!wait_readable(fd_, 5000))
            return false;
        ssize_t n = ::recv(fd_, reply_.data() + held, reply_.size() - held, 0);
        if (n <= 0)
            return false;
        held += static_cast<size_t>(n);
    }
    return held == reply_size_ && load_unit(reply_.data() + 4) == xid_;
}

// ---- Samples ----

int64_t Samples::now() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Samples::Samples(benchmark::State &state) {
    // Reserving up front keeps the vector from reallocating while calls are being timed.
    times_.reserve(static_cast<size_t>(state.max_iterations));
}

void Samples::report(benchmark::State &state, const std::string &file_name,
                     const std::string &prefix) {
    // Without samples the code below would divide by zero and index an empty vector.
    if (times_.empty())
        return;
    int64_t total = 0;
    for (int64_t t : times_)
        total += t;
    std::sort(times_.begin(), times_.end());
    // This needs the sort above. With 1000 samples, 0.5 picks index 500; the min keeps q = 1
    // inside the vector, and the division turns nanoseconds into microseconds.
    auto quantile = [&](double q) {
        size_t i = std::min(times_.size() - 1, static_cast<size_t>(q * times_.size()));
        return static_cast<double>(times_[i]) / 1000.0;
    };
    // The rate uses the summed round trips, not wall time: 1000 samples adding up to 20 ms give
    // 50000 calls/s.
    state.counters[prefix + "calls/s"] =
        static_cast<double>(times_.size()) * 1e9 / static_cast<double>(total);
    state.counters[prefix + "median_us"] = quantile(0.5);
    state.counters[prefix + "p99_us"] = quantile(0.99);
    if (samples_folder().empty())
        return;
    std::string path = samples_folder() + "/" + file_name + ".dat";
    if (FILE *file = std::fopen(path.c_str(), "w")) {
        std::fprintf(file, "# round trip (us), fraction of calls at or below it\n");
        // The rows stop at 399/400 = 0.9975, and one more at 0.999 extends the tail.
        for (int k = 1; k < 400; ++k)
            std::fprintf(file, "%.3f %.4f\n", quantile(k / 400.0), k / 400.0);
        std::fprintf(file, "%.3f 0.9990\n", quantile(0.999));
        std::fclose(file);
    }
}

// The pin lasts as long as the object; the destructor restores the set of processors the program
// started with.
ClientPinned::ClientPinned() {
    pin_to(processors().client);
}

ClientPinned::~ClientPinned() {
    const Processors &p = processors();
    ::sched_setaffinity(0, sizeof p.allowed, &p.allowed);
}

std::string pinning() {
    const Processors &p = processors();
    if (p.client < 0 || p.server < 0)
        return "not pinned";
    return "client on cpu " + std::to_string(p.client) + ", server on cpu " +
           std::to_string(p.server);
}

void pin_server() {
    pin_to(processors().server);
}

void pin_off_server() {
    const Processors &p = processors();
    cpu_set_t others = p.allowed;
    // The last processor is never removed, because the kernel rejects an empty set.
    if (p.server >= 0 && CPU_COUNT(&others) > 1)
        CPU_CLR(p.server, &others);
    ::sched_setaffinity(0, sizeof others, &others);
}

void bound_child_lifetime(unsigned seconds) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal will come, but the child then usually
    // has process 1 as its parent. The alarm set after this ends the child even while the parent
    // lives on.
    if (::getppid() == 1)
        _exit(1);
    ::alarm(seconds);
}

} // namespace corvus::bench
