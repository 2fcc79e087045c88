// Round trips on loopback: the null call and the 1 KiB echo over the UDP client and
// server, over the TCP client and server (each server in a process of its own), over
// TCP with TLS, and through the in-process pair, each beside its baseline in the same
// benchmark: every
// iteration makes one library call and one baseline round trip, so that both see the
// same machine at the same moment. The baselines are the bare client and the bare
// server of net_support.h (same bytes, same wait) and, for the in-process pair, the
// call's words byte-swapped into one buffer and the reply's back, through a call by
// pointer; for TLS, the library's own clear TCP client to the same server process. Each
// run reports calls/s and the median and 99th-percentile round trip of
// both (the baseline's under bare_), and the heap requests per call of the library's
// client and dispatcher.
#include "bench/bench.h"
#include "bench/net_support.h"

#include "lib/xdr/xdr_internal.h"

#include <cstring>
#include <string>

#include <unistd.h>

namespace {

using namespace corvus::bench;

constexpr int64_t kCalls = 20000;

void fixed_calls(benchmark::internal::Benchmark *b) {
    b->Iterations(kCalls)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void count_per_call(benchmark::State &state, const char *name, long before, long after) {
    state.counters[name] =
        static_cast<double>(after - before) / static_cast<double>(state.iterations());
}

// Both servers and both clients of one row.
struct Pair {
    Pair(Transport transport, bool with_payload)
        : library_server(start_library_server(transport)),
          bare_server(start_bare_server(transport)),
          bare(transport, bare_server.port, with_payload) {
        if (library_server.port)
            library = library_client(transport, library_server.port, &socket);
    }
    ~Pair() {
        if (library)
            library->ops->destroy(library);
        if (socket >= 0)
            ::close(socket);
        stop(&library_server);
        stop(&bare_server);
    }
    ServerProcess library_server;
    ServerProcess bare_server;
    int16_t socket = ANY_SOCKET;
    rpc_client *library = nullptr;
    BareClient bare;
};

void network_round_trips(benchmark::State &state, Transport transport, bool with_payload,
                         const std::string &name) {
    count_heap_requests();
    state.SetLabel(pinning());
    ClientPinned pinned;
    Pair pair(transport, with_payload);
    static char payload[kPayloadSize];
    char *arguments = with_payload ? payload : nullptr;
    // The first calls open the way (connections, caches); they are not counted.
    if (!pair.library || !pair.bare.ok() || library_call(pair.library, arguments) != RPC_SUCCESS ||
        !pair.bare.call()) {
        state.SkipWithError("a server or a client is missing");
        return;
    }
    Samples library(state), bare(state);
    long dispatcher_before = dispatcher_heap_requests(pair.library);
    long client_before = heap_requests();
    for (auto _ : state) {
        library.start();
        rpc_status status = library_call(pair.library, arguments);
        library.stop();
        bare.start();
        bool ok = pair.bare.call();
        bare.stop();
        if (status != RPC_SUCCESS || !ok) {
            state.SkipWithError(ok ? "call failed" : "bare round trip failed");
            break;
        }
    }
    long client_after = heap_requests();
    long dispatcher_after = dispatcher_heap_requests(pair.library);
    library.report(state, name, "");
    bare.report(state, name + "_bare", "bare_");
    count_per_call(state, "client_allocs/call", client_before, client_after);
    count_per_call(state, "dispatcher_allocs/call", dispatcher_before, dispatcher_after);
}

// The in-process baseline: the call's header words byte-swapped into one buffer and its
// arguments copied, a server reached through a pointer that reads them and writes the
// reply over them the same way, and the client reading the reply.
struct InProcessBuffer {
    char bytes[kCallHeaderSize + kPayloadSize];
    uint32_t header[kCallHeaderSize / 4];
    char arguments[kPayloadSize];
    uint16_t argument_size;
};

void bare_serve(InProcessBuffer *b) {
    for (uint16_t i = 0; i < kCallHeaderSize / 4; ++i)
        b->header[i] = corvus::load_unit(b->bytes + 4 * i);
    std::memcpy(b->arguments, b->bytes + kCallHeaderSize, b->argument_size);
    for (uint16_t i = 0; i < kReplyHeaderSize / 4; ++i)
        corvus::store_unit(b->bytes + 4 * i, b->header[i]);
    std::memcpy(b->bytes + kReplyHeaderSize, b->arguments, b->argument_size);
}

struct BareInProcessClient {
    explicit BareInProcessClient(bool with_payload) {
        buffer.argument_size = with_payload ? kPayloadSize : 0;
    }
    void call() {
        ++header[0];
        for (uint16_t i = 0; i < kCallHeaderSize / 4; ++i)
            corvus::store_unit(buffer.bytes + 4 * i, header[i]);
        std::memcpy(buffer.bytes + kCallHeaderSize, arguments, buffer.argument_size);
        serve(&buffer);
        for (uint16_t i = 0; i < kReplyHeaderSize / 4; ++i)
            header[i] = corvus::load_unit(buffer.bytes + 4 * i);
        std::memcpy(results, buffer.bytes + kReplyHeaderSize, buffer.argument_size);
        benchmark::DoNotOptimize(results);
        benchmark::ClobberMemory();
    }
    InProcessBuffer buffer{};
    uint32_t header[kCallHeaderSize / 4] = {};
    char arguments[kPayloadSize] = {};
    char results[kPayloadSize] = {};
    void (*volatile serve)(InProcessBuffer *) = bare_serve;
};

void in_process_round_trips(benchmark::State &state, bool with_payload, const std::string &name) {
    count_heap_requests();
    svc_transport *server = svcraw_create();
    xprt_register(server);
    // The service stays registered for the rest of the process: withdrawing it would
    // ask the port mapper to forget it, which is traffic this benchmark does not need.
    rpc_client *client = nullptr;
    if (svc_register(server, kProgram, kVersion, dispatch_benchmark_call, 0))
        client = clntraw_create(kProgram, kVersion);
    static char payload[kPayloadSize];
    char *arguments = with_payload ? payload : nullptr;
    BareInProcessClient bare_client(with_payload);
    if (!client || library_call(client, arguments) != RPC_SUCCESS) {
        state.SkipWithError("in-process call failed");
    } else {
        Samples library(state), bare(state);
        long before = heap_requests();
        for (auto _ : state) {
            library.start();
            rpc_status status = library_call(client, arguments);
            library.stop();
            bare.start();
            bare_client.call();
            bare.stop();
            if (status != RPC_SUCCESS) {
                state.SkipWithError("call failed");
                break;
            }
        }
        long after = heap_requests();
        library.report(state, name, "");
        bare.report(state, name + "_bare", "bare_");
        count_per_call(state, "pair_allocs/call", before, after);
    }
    xprt_unregister(server);
}

void close_client(rpc_client *client, int16_t socket) {
    if (client)
        client->ops->destroy(client);
    if (socket >= 0)
        ::close(socket);
}

// TLS beside clear TCP: one server, offering TLS optionally, answers a client with TLS
// and a clear one; every iteration makes one call through each (the clear one's figures
// under bare_).
void tls_round_trips(benchmark::State &state, bool with_payload, const std::string &name) {
    state.SetLabel(pinning());
    ClientPinned pinned;
    ServerProcess server = start_library_server(Transport::tls);
    int16_t tls_socket = ANY_SOCKET, clear_socket = ANY_SOCKET;
    rpc_client *tls =
        server.port ? library_client(Transport::tls, server.port, &tls_socket) : nullptr;
    rpc_client *clear =
        server.port ? library_client(Transport::tcp, server.port, &clear_socket) : nullptr;
    static char payload[kPayloadSize];
    char *arguments = with_payload ? payload : nullptr;
    if (!tls || !clear || library_call(tls, arguments) != RPC_SUCCESS ||
        library_call(clear, arguments) != RPC_SUCCESS) {
        state.SkipWithError("the TLS server or a client is missing");
    } else {
        Samples with_tls(state), in_clear(state);
        for (auto _ : state) {
            with_tls.start();
            rpc_status status = library_call(tls, arguments);
            with_tls.stop();
            in_clear.start();
            rpc_status clear_status = library_call(clear, arguments);
            in_clear.stop();
            if (status != RPC_SUCCESS || clear_status != RPC_SUCCESS) {
                state.SkipWithError(status != RPC_SUCCESS ? "TLS call failed"
                                                          : "clear call failed");
                break;
            }
        }
        with_tls.report(state, name, "");
        in_clear.report(state, name + "_clear", "bare_");
    }
    close_client(tls, tls_socket);
    close_client(clear, clear_socket);
    stop(&server);
}

void BM_RoundTripUdpNull(benchmark::State &state) {
    network_round_trips(state, Transport::udp, false, "BM_RoundTripUdpNull");
}
void BM_RoundTripUdp1K(benchmark::State &state) {
    network_round_trips(state, Transport::udp, true, "BM_RoundTripUdp1K");
}
void BM_RoundTripTcpNull(benchmark::State &state) {
    network_round_trips(state, Transport::tcp, false, "BM_RoundTripTcpNull");
}
void BM_RoundTripTcp1K(benchmark::State &state) {
    network_round_trips(state, Transport::tcp, true, "BM_RoundTripTcp1K");
}
void BM_RoundTripTlsNull(benchmark::State &state) {
    tls_round_trips(state, false, "BM_RoundTripTlsNull");
}
void BM_RoundTripTls1K(benchmark::State &state) {
    tls_round_trips(state, true, "BM_RoundTripTls1K");
}
void BM_RoundTripRawNull(benchmark::State &state) {
    in_process_round_trips(state, false, "BM_RoundTripRawNull");
}
void BM_RoundTripRaw1K(benchmark::State &state) {
    in_process_round_trips(state, true, "BM_RoundTripRaw1K");
}

CORVUS_BENCH(BM_RoundTripUdpNull, Needs::network, fixed_calls);
CORVUS_BENCH(BM_RoundTripUdp1K, Needs::network, fixed_calls);
CORVUS_BENCH(BM_RoundTripTcpNull, Needs::network, fixed_calls);
CORVUS_BENCH(BM_RoundTripTcp1K, Needs::network, fixed_calls);
CORVUS_BENCH(BM_RoundTripTlsNull, Needs::network, fixed_calls);
CORVUS_BENCH(BM_RoundTripTls1K, Needs::network, fixed_calls);
CORVUS_BENCH(BM_RoundTripRawNull, Needs::nothing, fixed_calls);
CORVUS_BENCH(BM_RoundTripRaw1K, Needs::nothing, fixed_calls);

} // namespace
