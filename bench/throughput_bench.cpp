// Server throughput: 8 client processes, each with one library client, call one server
// as fast as they can for a fixed window (1 s; bounded in calls too), null calls or
// 1 KiB echoes, over UDP and over TCP. The server is the library's (svc_run) or, for
// the baseline, the bare single-threaded server of net_support.h, which waits with the
// same poll and answers the same clients with the same replies. The figure is the sum
// of the clients' calls per second: the median of three windows for each server, the
// windows taken in turn (counters calls/s and bare_calls/s). TLS is measured beside
// clear TCP instead: the library's server offering TLS with 8 TLS clients, turn about
// with the library's clear TCP server and 8 clear clients.
#include "bench/bench.h"
#include "bench/net_support.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace corvus::bench;

constexpr int kClients = 8;
constexpr unsigned kClientLifetimeSeconds = 120;

double window_seconds() {
    return smoke() ? 0.02 : 1.0;
}

long most_calls_per_client() {
    return smoke() ? 5 : 5000000;
}

// The pipes between the benchmark and its client processes.
struct Pipes {
    int ready[2];
    int go[2];
    int results[2];
    bool open() { return ::pipe(ready) == 0 && ::pipe(go) == 0 && ::pipe(results) == 0; }
    void close_all() {
        for (int *p : {ready, go, results})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0)
                    ::close(p[i]);
    }
};

struct ClientReport {
    int64_t calls;
    int64_t elapsed_ns;
};

[[noreturn]] void run_client(Transport transport, uint16_t port, bool with_payload,
                             const Pipes &pipes) {
    bound_child_lifetime(kClientLifetimeSeconds);
    pin_off_server();
    ::close(pipes.ready[0]);
    ::close(pipes.go[1]);
    ::close(pipes.results[0]);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = library_client(transport, port, &socket);
    static char payload[kPayloadSize];
    char *arguments = with_payload ? payload : nullptr;
    char ok = client && library_call(client, arguments) == RPC_SUCCESS;
    char go = 0;
    if (::write(pipes.ready[1], &ok, 1) != 1 || !ok || ::read(pipes.go[0], &go, 1) != 1)
        _exit(1);
    const int64_t start = Samples::now();
    const int64_t deadline = start + static_cast<int64_t>(window_seconds() * 1e9);
    ClientReport report{0, 0};
    while (report.calls < most_calls_per_client() && Samples::now() < deadline) {
        if (library_call(client, arguments) != RPC_SUCCESS)
            break;
        ++report.calls;
    }
    report.elapsed_ns = Samples::now() - start;
    if (::write(pipes.results[1], &report, sizeof report) != sizeof report)
        _exit(1);
    _exit(0);
}

// Starts the clients one after the other, each once it has made its first call, so that
// the listening socket's short backlog never drops a connection.
int start_clients(Transport transport, uint16_t port, bool with_payload, const Pipes &pipes,
                  pid_t *pids) {
    int started = 0;
    for (; started < kClients; ++started) {
        pid_t pid = ::fork();
        if (pid == 0)
            run_client(transport, port, with_payload, pipes);
        pids[started] = pid;
        char ok = 0;
        if (pid < 0 || ::read(pipes.ready[0], &ok, 1) != 1 || !ok)
            return started + (pid > 0);
    }
    return started;
}

// One window of 8 clients against a new server; the sum of their calls per second, or
// a negative figure with the reason in failure.
double one_window(bool library_server, Transport transport, bool with_payload,
                  const char **failure) {
    ServerProcess server =
        library_server ? start_library_server(transport) : start_bare_server(transport);
    Pipes pipes{{-1, -1}, {-1, -1}, {-1, -1}};
    pid_t pids[kClients];
    int clients = 0;
    double calls_per_second = -1;
    if (!server.port || !pipes.open()) {
        *failure = "no server";
    } else if ((clients = start_clients(transport, server.port, with_payload, pipes, pids)) !=
               kClients) {
        *failure = "a client could not call the server";
    } else {
        char go[kClients] = {};
        calls_per_second = ::write(pipes.go[1], go, sizeof go) == sizeof go ? 0 : -1;
        for (int i = 0; i < kClients && calls_per_second >= 0; ++i) {
            ClientReport report{};
            if (::read(pipes.results[0], &report, sizeof report) != sizeof report ||
                report.elapsed_ns <= 0)
                calls_per_second = -1;
            else
                calls_per_second += static_cast<double>(report.calls) * 1e9 /
                                    static_cast<double>(report.elapsed_ns);
        }
        if (calls_per_second < 0)
            *failure = "a client failed";
    }
    pipes.close_all();
    for (int i = 0; i < clients; ++i)
        ::waitpid(pids[i], nullptr, 0);
    stop(&server);
    return calls_per_second;
}

double median_of(std::vector<double> figures) {
    std::sort(figures.begin(), figures.end());
    return figures[figures.size() / 2];
}

// What the library's server is measured against: the bare server over the same
// transport, or (for TLS) the library's own clear TCP server.
enum class Baseline { bare, clear_tcp };

// Windows against the library's server and the baseline in turn (L B B L L B ...), so
// that both see the same machine; the median of each.
void throughput(benchmark::State &state, Transport transport, bool with_payload,
                Baseline baseline = Baseline::bare) {
    const int rounds = smoke() ? 1 : 3;
    std::vector<double> library, bare;
    const char *failure = nullptr;
    for (auto _ : state) {
        for (int round = 0; round < rounds && !failure; ++round)
            for (int turn = 0; turn < 2 && !failure; ++turn) {
                bool library_turn = (round + turn) % 2 == 0;
                double figure = library_turn || baseline == Baseline::bare
                                    ? one_window(library_turn, transport, with_payload, &failure)
                                    : one_window(true, Transport::tcp, with_payload, &failure);
                (library_turn ? library : bare).push_back(figure);
            }
        state.SetIterationTime(2 * rounds * window_seconds());
    }
    if (failure) {
        state.SkipWithError(failure);
        return;
    }
    state.SetLabel(pinning());
    state.counters["calls/s"] = median_of(library);
    state.counters["bare_calls/s"] = median_of(bare);
}

void windows(benchmark::internal::Benchmark *b) {
    b->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void BM_ServerUdpNull(benchmark::State &state) {
    throughput(state, Transport::udp, false);
}
void BM_ServerUdp1K(benchmark::State &state) {
    throughput(state, Transport::udp, true);
}
void BM_ServerTcpNull(benchmark::State &state) {
    throughput(state, Transport::tcp, false);
}
void BM_ServerTcp1K(benchmark::State &state) {
    throughput(state, Transport::tcp, true);
}

void BM_ServerTlsNull(benchmark::State &state) {
    throughput(state, Transport::tls, false, Baseline::clear_tcp);
}
void BM_ServerTls1K(benchmark::State &state) {
    throughput(state, Transport::tls, true, Baseline::clear_tcp);
}

CORVUS_BENCH(BM_ServerUdpNull, Needs::network, windows);
CORVUS_BENCH(BM_ServerUdp1K, Needs::network, windows);
CORVUS_BENCH(BM_ServerTcpNull, Needs::network, windows);
CORVUS_BENCH(BM_ServerTcp1K, Needs::network, windows);
CORVUS_BENCH(BM_ServerTlsNull, Needs::network, windows);
CORVUS_BENCH(BM_ServerTls1K, Needs::network, windows);

} // namespace
