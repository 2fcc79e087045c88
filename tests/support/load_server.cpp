/*
 * Forks a process that serves the load program over one UDP and one TCP transport, and gives the
 * test the client calls that drive it. The child sends its two ports back through a pipe before it
 * enters svc_run, so start() returns true only once both transports exist. Each request enters
 * load_service, which answers directly or through serve_with. The counters live in the child's
 * memory, so the test can read them only by a kLoadStats call, as server_stats makes. The ports
 * are valid only after start() has succeeded, and stop() ends the child.
 */
#include "tests/support/load_server.h"

#include "tests/support/counting_platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/rpc_records.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <thread>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvus::test {
namespace {

// Counts every dispatch, those that end in a decode failure or an unknown procedure included,
// because load_service adds one before it looks at the request.
int32_t calls_served = 0;

// The server encodes and server_stats decodes with this one filter, so the order of the fields
// here is their order on the wire.
rpc_bool xdr_stats(xdr_stream *s, void *object, uint16_t) {
    auto *stats = static_cast<ServerStats *>(object);
    return xdr_long(s, &stats->live_allocations) && xdr_long(s, &stats->registered) &&
           xdr_long(s, &stats->largest_allocation) && xdr_long(s, &stats->calls) &&
           xdr_long(s, &stats->longest_connection_wait_ms) && xdr_long(s, &stats->connection_waits);
}

rpc_bool xdr_any_string(xdr_stream *s, void *object, uint16_t) {
    return xdr_string(s, static_cast<char **>(object), XDR_NO_LIMIT);
}

// The elements are a char pointer because xdr_array is given the address of one for any element
// type; load_service casts it back to int32_t.
struct long_array {
    char *elements;
    uint16_t count;
};

rpc_bool xdr_long_array(xdr_stream *s, void *object, uint16_t) {
    auto *array = static_cast<long_array *>(object);
    return xdr_array(s, &array->elements, &array->count, XDR_NO_LIMIT, sizeof(int32_t),
                     XDR_FILTER(xdr_long));
}

struct counted_bytes {
    char *data;
    uint16_t length;
};

rpc_bool xdr_counted_bytes(xdr_stream *s, void *object, uint16_t) {
    auto *bytes = static_cast<counted_bytes *>(object);
    return xdr_bytes(s, &bytes->data, &bytes->length, XDR_NO_LIMIT);
}

// Decodes the arguments, answers with what answer makes of them, and releases them;
// a decode failure is answered with GARBAGE_ARGS.
template <typename Args, typename Answer>
void serve_with(svc_transport *t, xdr_filter filter, Args args, Answer answer) {
    if (t->ops->get_args(t, filter, &args))
        answer(args);
    else
        svcerr_decode(t);
    // Done after a failed decode too, so that anything allocated before the failure is released.
    // The callers therefore pass args with null pointers and zero counts. answer has finished by
    // now and must not keep pointers into args.
    t->ops->free_args(t, filter, &args);
}

void answer_long(svc_transport *t, uint32_t value) {
    svc_sendreply(t, XDR_FILTER(xdr_u_long), &value);
}

void echo(svc_transport *t) {
    // Tag 1 with the bytes abc comes back as 0xFFFFFFFE with cba. out only points into reversed,
    // which must live until svc_sendreply has encoded it.
    serve_with(t, xdr_tagged_bytes, tagged_bytes{0, nullptr, 0}, [t](tagged_bytes &in) {
        std::vector<char> reversed(in.data, in.data + in.length);
        std::reverse(reversed.begin(), reversed.end());
        tagged_bytes out{echoed_tag(in.tag), reversed.data(), in.length};
        svc_sendreply(t, xdr_tagged_bytes, &out);
    });
}

void stats(svc_transport *t) {
    // The values stand in the field order of ServerStats. calls_served already includes the call
    // being answered. Taking the largest allocation starts a new measuring period, so two readers
    // of the statistics would shorten each other's.
    ServerStats now{static_cast<int32_t>(CountingPlatform::live_allocations()),
                    noregistered,
                    CountingPlatform::take_largest_allocation(),
                    calls_served,
                    static_cast<int32_t>(CountingPlatform::longest_bounded_wait_ms()),
                    static_cast<int32_t>(CountingPlatform::bounded_waits())};
    svc_sendreply(t, xdr_stats, &now);
}

} // namespace

void load_service(svc_request *request, svc_transport *t) {
    ++calls_served;
    switch (request->procedure) {
    case kLoadNull:
        svc_sendreply(t, XDR_FILTER(xdr_void), nullptr);
        return;
    case kLoadEcho:
        echo(t);
        return;
    case kLoadStats:
        stats(t);
        return;
    case kLoadString:
        serve_with(t, xdr_any_string, static_cast<char *>(nullptr),
                   [t](char *text) { answer_long(t, static_cast<uint32_t>(std::strlen(text))); });
        return;
    case kLoadArray:
        serve_with(t, xdr_long_array, long_array{nullptr, 0}, [t](long_array &a) {
            // Added as unsigned so that overflow wraps modulo 2^32 instead of being undefined: the
            // elements -1 and 2 give 0xFFFFFFFF + 2 = 1.
            uint32_t sum = 0;
            for (uint16_t i = 0; i < a.count; ++i)
                sum += static_cast<uint32_t>(reinterpret_cast<int32_t *>(a.elements)[i]);
            answer_long(t, sum);
        });
        return;
    case kLoadOpaque:
        serve_with(t, xdr_counted_bytes, counted_bytes{nullptr, 0},
                   [t](counted_bytes &b) { answer_long(t, b.length); });
        return;
    default:
        svcerr_noproc(t);
    }
}

namespace {

// Without an address the answer is ANY_SOCKET, which is passed on to the transport's create
// function. Failure is -2 and not -1, so that run_server can tell it from ANY_SOCKET and make no
// transport.
int16_t socket_bound_to(int type, const sockaddr_in *address) {
    if (!address)
        return ANY_SOCKET;
    int fd = ::socket(AF_INET, type, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(address), sizeof *address) != 0)
        return -2;
    return static_cast<int16_t>(fd);
}

// Runs in the forked child and must not return, or the child would go on executing the test. It
// leaves by _exit, which skips the exit handlers and the stdio buffers copied from the parent.
[[noreturn]] void run_server(int report_fd, const sockaddr_in *bind_to, int descriptor_limit) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    calls_served = 0; // not the calls a simulated server of the test process served
    // Set before any socket is made, so the server's own sockets count against the limit as well.
    // Soft and hard limit get the same value.
    if (descriptor_limit > 0) {
        rlimit limit{static_cast<rlim_t>(descriptor_limit), static_cast<rlim_t>(descriptor_limit)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Constructed before the transports and in scope throughout svc_run, so that the figures cover
    // both.
    CountingPlatform counting;
    int16_t udp_socket = socket_bound_to(SOCK_DGRAM, bind_to);
    int16_t tcp_socket = socket_bound_to(SOCK_STREAM, bind_to);
    svc_transport *udp = udp_socket == -2 ? nullptr : svcudp_create(udp_socket);
    svc_transport *tcp = tcp_socket == -2 ? nullptr : svctcp_create(tcp_socket, 0, 0);
    // The ports stay 0 unless both transports exist and the registration worked; start() takes a
    // zero UDP port as failure.
    uint16_t ports[2] = {0, 0};
    // Registered without the port mapper, which does not run in the namespace.
    if (udp && tcp && svc_register(udp, kLoadProgram, kLoadVersion, load_service, 0)) {
        ports[0] = udp->port;
        ports[1] = tcp->port;
    }
    (void)!::write(report_fd, ports, sizeof ports);
    ::close(report_fd);
    if (ports[0] != 0)
        svc_run();
    ::_exit(1);
}

} // namespace

rpc_bool xdr_tagged_bytes(xdr_stream *s, void *object, uint16_t) {
    auto *t = static_cast<tagged_bytes *>(object);
    return xdr_u_long(s, &t->tag) && xdr_bytes(s, &t->data, &t->length, XDR_NO_LIMIT);
}

// The body repeats by hand the layout of xdr_tagged_bytes: tag, length, data, then zeros up to a
// multiple of 4. For 5 bytes the padding is (4 - 1) % 4 = 3; for 8 it is 4 % 4 = 0, which the
// outer remainder is there for.
Bytes echo_call(uint32_t xid, size_t data_size) {
    std::string data = patterned(data_size);
    Bytes padding((4 - data_size % 4) % 4, 0);
    return call_message(
        xid, kLoadProgram, kLoadVersion, kLoadEcho,
        cat({unit(xid), unit(static_cast<uint32_t>(data_size)), raw(data), padding}));
}

bool LoadServer::start(const sockaddr_in *bind_to) {
    int report[2];
    if (::pipe(report) != 0)
        return false;
    pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        run_server(report[1], bind_to, descriptor_limit);
    }
    ::close(report[1]);
    // The parent has closed its copy of the write end, so a child that dies before reporting gives
    // end of file here instead of a read that never ends.
    uint16_t ports[2] = {0, 0};
    bool reported = pid > 0 && ::read(report[0], ports, sizeof ports) == sizeof ports;
    ::close(report[0]);
    udp_port = ports[0];
    tcp_port = ports[1];
    // On false after a successful fork, pid stays set, so that stop() or the destructor still
    // reaps the child.
    return reported && udp_port != 0;
}

void LoadServer::stop() {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Makes a second stop(), such as the destructor's, do nothing instead of signalling a pid that
    // may since belong to another process.
    pid = -1;
}

bool LoadServer::alive() {
    return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0;
}

bool server_stats(uint16_t udp_port, ServerStats *stats, const char *address) {
    int16_t socket = ANY_SOCKET;
    rpc_client *client = load_client(false, ipv4(address, udp_port), &socket);
    if (!client)
        return false;
    // The whole call may take 5 s while load_client sets a retry wait of 1 s, so one lost datagram
    // does not make the server look dead.
    rpc_status status = client->ops->call(client, kLoadStats, XDR_FILTER(xdr_void), nullptr,
                                          xdr_stats, stats, {5, 0});
    client->ops->destroy(client);
    ::close(socket);
    return status == RPC_SUCCESS;
}

bool server_returns_to(uint16_t udp_port, const ServerStats &start, int within_ms,
                       ServerStats *now) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
    for (;;) {
        bool answered = server_stats(udp_port, now);
        // Only these two figures can be expected to return: calls, for one, grows with every
        // question asked here.
        if (answered && now->live_allocations == start.live_allocations &&
            now->registered == start.registered)
            return true;
        // Tested after the question, so the server is asked at least once even with a time of 0,
        // and a call under way can run past the deadline.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

rpc_client *load_client(bool tcp, const sockaddr_in &server, int16_t *socket) {
    // The create functions take a non-const address, so they get a copy and the caller's stays
    // untouched.
    sockaddr_in address = server;
    if (tcp)
        return clnttcp_create(&address, kLoadProgram, kLoadVersion, socket, 0, 0);
    return clntudp_create(&address, kLoadProgram, kLoadVersion, {1, 0}, socket);
}

std::vector<char> tagged_data(uint32_t tag, size_t size) {
    std::vector<char> bytes(size);
    for (size_t j = 0; j < size; ++j)
        bytes[j] = static_cast<char>((tag >> (j % 4 * 8)) + j * 31);
    return bytes;
}

bool echo_is_right(rpc_client *client, uint32_t tag, const std::vector<char> &data,
                   timeval timeout) {
    // The length field has 16 bits, so data may hold at most 65535 bytes.
    tagged_bytes in{tag, const_cast<char *>(data.data()), static_cast<uint16_t>(data.size())};
    tagged_bytes out{0, nullptr, 0};
    rpc_status status = client->ops->call(client, kLoadEcho, xdr_tagged_bytes, &in,
                                          xdr_tagged_bytes, &out, timeout);
    // The order matters: the lengths must agree before std::equal walks out.data, and empty data
    // skips the comparison because out.data may then be null.
    bool right = status == RPC_SUCCESS && out.tag == echoed_tag(tag) && out.length == data.size() &&
                 (data.empty() || std::equal(data.rbegin(), data.rend(), out.data));
    client->ops->free_results(client, xdr_tagged_bytes, &out);
    return right;
}

} // namespace corvus::test
