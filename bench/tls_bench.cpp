// TLS handshakes per second: new connections to one server that offers TLS optionally,
// each with the RFC 9289 probe, the TLS 1.3 handshake (the server's certificate checked
// against the benchmark's CA), one null call inside the session and the closure alert;
// beside new clear TCP connections with one null call to the same server process, in
// windows taken in turn. Counters: calls/s (TLS connections per second) and
// bare_calls/s (clear ones). The round trips and the throughput with TLS are in
// roundtrip_bench.cpp and throughput_bench.cpp.
//
// Each window is bounded in time and in connections. The client's sockets are closed
// with a reset (SO_LINGER 0), so that thousands of short connections leave no ports
// waiting out TIME_WAIT behind them for the next rows.
#include "bench/bench.h"
#include "bench/net_support.h"

#include <algorithm>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace corvus::bench;

double window_seconds() {
    return smoke() ? 0.02 : 0.5;
}

long most_connections() {
    return smoke() ? 3 : 4000;
}

// Connections per second through one window, or -1 when one failed.
double connections_per_second(Transport transport, uint16_t port) {
    const int64_t start = Samples::now();
    const int64_t deadline = start + static_cast<int64_t>(window_seconds() * 1e9);
    long made = 0;
    while (made < most_connections() && Samples::now() < deadline) {
        int16_t socket = ANY_SOCKET;
        rpc_client *client = library_client(transport, port, &socket);
        rpc_status status = client ? library_call(client, nullptr) : rpc_status{RPC_FAILED};
        if (client)
            client->ops->destroy(client);
        if (socket >= 0) {
            linger reset{1, 0};
            ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(socket);
        }
        if (status != RPC_SUCCESS)
            return -1;
        ++made;
    }
    return static_cast<double>(made) * 1e9 / static_cast<double>(Samples::now() - start);
}

double median_of(std::vector<double> figures) {
    std::sort(figures.begin(), figures.end());
    return figures[figures.size() / 2];
}

void BM_TlsHandshakes(benchmark::State &state) {
    state.SetLabel(pinning());
    ClientPinned pinned;
    ServerProcess server = start_library_server(Transport::tls);
    const int rounds = smoke() ? 1 : 3;
    std::vector<double> with_tls, in_clear;
    bool failed = server.port == 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds && !failed; ++round)
            for (int turn = 0; turn < 2 && !failed; ++turn) {
                bool tls_turn = (round + turn) % 2 == 0;
                double figure =
                    connections_per_second(tls_turn ? Transport::tls : Transport::tcp, server.port);
                failed = figure < 0;
                (tls_turn ? with_tls : in_clear).push_back(figure);
            }
        state.SetIterationTime(2 * rounds * window_seconds());
    }
    stop(&server);
    if (failed) {
        state.SkipWithError("a connection failed");
        return;
    }
    state.counters["calls/s"] = median_of(with_tls);
    state.counters["bare_calls/s"] = median_of(in_clear);
}

void windows(benchmark::internal::Benchmark *b) {
    b->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

CORVUS_BENCH(BM_TlsHandshakes, Needs::network, windows);

} // namespace
