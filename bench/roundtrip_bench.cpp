// Round trips on loopback, one call per iteration: the null call and the 1 KiB echo
// over the UDP client and server, over the TCP client and server (the server in a
// process of its own), and through the in-process pair. The baselines are the bare
// client and the bare server of net_support.h with the same bytes and the same wait,
// and, for the in-process pair, the same words byte-swapped into one buffer and back
// through a call by pointer. Each run reports calls/s and the median and 99th
// percentile round trip, and the library runs count the heap requests per call on the
// client and in the dispatcher.
#include "bench/bench.h"
#include "bench/net_support.h"

#include "xdr/xdr_internal.h"

#include <unistd.h>

namespace {

using namespace corvus::bench;

constexpr int64_t kCalls = 20000;

void fixed_calls(benchmark::internal::Benchmark *b) {
    b->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void count_per_call(benchmark::State &state, const char *name, long before, long after) {
    state.counters[name] =
        static_cast<double>(after - before) / static_cast<double>(state.iterations());
}

void library_round_trip(benchmark::State &state, Transport transport, bool with_payload,
                        const char *name) {
    ServerProcess server = start_library_server(transport);
    int16_t socket = ANY_SOCKET;
    count_heap_requests();
    rpc_client *client = server.port ? library_client(transport, server.port, &socket) : nullptr;
    if (!client) {
        state.SkipWithError("no server or no client");
        stop(&server);
        return;
    }
    static char payload[kPayloadSize];
    Samples samples(state);
    // The first call opens the way (connection, caches); it is not counted.
    library_call(client, with_payload ? payload : nullptr);
    long dispatcher_before = dispatcher_heap_requests(client);
    long client_before = heap_requests();
    for (auto _ : state) {
        samples.start();
        rpc_status status = library_call(client, with_payload ? payload : nullptr);
        samples.stop();
        if (status != RPC_SUCCESS) {
            state.SkipWithError("call failed");
            break;
        }
    }
    long client_after = heap_requests();
    long dispatcher_after = dispatcher_heap_requests(client);
    samples.report(state, name);
    count_per_call(state, "client_allocs/call", client_before, client_after);
    count_per_call(state, "dispatcher_allocs/call", dispatcher_before, dispatcher_after);
    client->ops->destroy(client);
    ::close(socket);
    stop(&server);
}

void bare_ping_pong(benchmark::State &state, Transport transport, bool with_payload,
                    const char *name) {
    ServerProcess server = start_bare_server(transport);
    if (!server.port) {
        state.SkipWithError("no server");
        stop(&server);
        return;
    }
    {
        BareClient client(transport, server.port, with_payload);
        if (!client.ok() || !client.call()) {
            state.SkipWithError("no client");
        } else {
            Samples samples(state);
            for (auto _ : state) {
                samples.start();
                bool ok = client.call();
                samples.stop();
                if (!ok) {
                    state.SkipWithError("round trip failed");
                    break;
                }
            }
            samples.report(state, name);
        }
    }
    stop(&server);
}

// The in-process pair: the in-process client calls the dispatcher in this process.
void in_process_round_trip(benchmark::State &state, bool with_payload, const char *name) {
    count_heap_requests();
    svc_transport *server = svcraw_create();
    xprt_register(server);
    // The service stays registered for the rest of the process: withdrawing it would
    // ask the port mapper to forget it, which is traffic this benchmark does not need.
    rpc_client *client = nullptr;
    if (svc_register(server, kProgram, kVersion, dispatch_benchmark_call, 0))
        client = clntraw_create(kProgram, kVersion);
    static char payload[kPayloadSize];
    if (!client || library_call(client, with_payload ? payload : nullptr) != RPC_SUCCESS) {
        state.SkipWithError("in-process call failed");
    } else {
        Samples samples(state);
        long before = heap_requests();
        for (auto _ : state) {
            samples.start();
            rpc_status status = library_call(client, with_payload ? payload : nullptr);
            samples.stop();
            if (status != RPC_SUCCESS) {
                state.SkipWithError("call failed");
                break;
            }
        }
        long after = heap_requests();
        samples.report(state, name);
        count_per_call(state, "pair_allocs/call", before, after);
    }
    xprt_unregister(server);
}

// The in-process baseline: the call's words byte-swapped into one buffer, a server
// reached through a pointer that reads them and writes the reply's words over them,
// and the client reading the reply.
struct InProcessBuffer {
    char bytes[kCallHeaderSize + kPayloadSize];
    uint32_t words[(kCallHeaderSize + kPayloadSize) / 4];
    uint16_t argument_words;
};

void bare_serve(InProcessBuffer *b) {
    const uint16_t call_words = kCallHeaderSize / 4 + b->argument_words;
    for (uint16_t i = 0; i < call_words; ++i)
        b->words[i] = corvus::load_unit(b->bytes + 4 * i);
    const uint16_t reply_words = kReplyHeaderSize / 4 + b->argument_words;
    for (uint16_t i = 0; i < reply_words; ++i)
        corvus::store_unit(b->bytes + 4 * i, b->words[i]);
}

void bare_in_process(benchmark::State &state, bool with_payload, const char *name) {
    static InProcessBuffer buffer;
    static uint32_t call[(kCallHeaderSize + kPayloadSize) / 4];
    buffer.argument_words = with_payload ? kPayloadSize / 4 : 0;
    void (*volatile serve)(InProcessBuffer *) = bare_serve;
    const uint16_t call_words = kCallHeaderSize / 4 + buffer.argument_words;
    const uint16_t reply_words = kReplyHeaderSize / 4 + buffer.argument_words;
    Samples samples(state);
    for (auto _ : state) {
        samples.start();
        ++call[0];
        for (uint16_t i = 0; i < call_words; ++i)
            corvus::store_unit(buffer.bytes + 4 * i, call[i]);
        serve(&buffer);
        for (uint16_t i = 0; i < reply_words; ++i)
            call[i] = corvus::load_unit(buffer.bytes + 4 * i);
        samples.stop();
        benchmark::DoNotOptimize(call);
        benchmark::ClobberMemory();
    }
    samples.report(state, name);
}

void BM_RoundTripUdpNull(benchmark::State &state) {
    library_round_trip(state, Transport::udp, false, "BM_RoundTripUdpNull");
}
void BM_RoundTripUdp1K(benchmark::State &state) {
    library_round_trip(state, Transport::udp, true, "BM_RoundTripUdp1K");
}
void BM_RoundTripTcpNull(benchmark::State &state) {
    library_round_trip(state, Transport::tcp, false, "BM_RoundTripTcpNull");
}
void BM_RoundTripTcp1K(benchmark::State &state) {
    library_round_trip(state, Transport::tcp, true, "BM_RoundTripTcp1K");
}
void BM_PingPongUdpNull(benchmark::State &state) {
    bare_ping_pong(state, Transport::udp, false, "BM_PingPongUdpNull");
}
void BM_PingPongUdp1K(benchmark::State &state) {
    bare_ping_pong(state, Transport::udp, true, "BM_PingPongUdp1K");
}
void BM_PingPongTcpNull(benchmark::State &state) {
    bare_ping_pong(state, Transport::tcp, false, "BM_PingPongTcpNull");
}
void BM_PingPongTcp1K(benchmark::State &state) {
    bare_ping_pong(state, Transport::tcp, true, "BM_PingPongTcp1K");
}
void BM_RoundTripRawNull(benchmark::State &state) {
    in_process_round_trip(state, false, "BM_RoundTripRawNull");
}
void BM_RoundTripRaw1K(benchmark::State &state) {
    in_process_round_trip(state, true, "BM_RoundTripRaw1K");
}
void BM_InProcessNull_Bare(benchmark::State &state) {
    bare_in_process(state, false, "BM_InProcessNull_Bare");
}
void BM_InProcess1K_Bare(benchmark::State &state) {
    bare_in_process(state, true, "BM_InProcess1K_Bare");
}

CORVUS_BENCH(BM_RoundTripUdpNull, Needs::network, fixed_calls);
CORVUS_BENCH(BM_PingPongUdpNull, Needs::network, fixed_calls);
CORVUS_BENCH(BM_RoundTripUdp1K, Needs::network, fixed_calls);
CORVUS_BENCH(BM_PingPongUdp1K, Needs::network, fixed_calls);
CORVUS_BENCH(BM_RoundTripTcpNull, Needs::network, fixed_calls);
CORVUS_BENCH(BM_PingPongTcpNull, Needs::network, fixed_calls);
CORVUS_BENCH(BM_RoundTripTcp1K, Needs::network, fixed_calls);
CORVUS_BENCH(BM_PingPongTcp1K, Needs::network, fixed_calls);
CORVUS_BENCH(BM_RoundTripRawNull, Needs::nothing, fixed_calls);
CORVUS_BENCH(BM_InProcessNull_Bare, Needs::nothing, fixed_calls);
CORVUS_BENCH(BM_RoundTripRaw1K, Needs::nothing, fixed_calls);
CORVUS_BENCH(BM_InProcess1K_Bare, Needs::nothing, fixed_calls);

} // namespace
