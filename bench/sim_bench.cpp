// Calls through the simulated network of corvus/testing.h, in real time: the key-value
// example's client and server (examples/testing/kv_lossy.c) on a link that loses 30% of
// the datagrams both ways, and the same on a clean link. Each iteration is one call (a
// PUT or a GET, in turn); the counter calls/s is simulated calls per real second. The
// retransmissions cost virtual seconds, not real ones.
#include "bench/bench.h"

#include "kv.h"
#include "kv_service.h"

#include <corvus/testing.h>

#include <chrono>
#include <cstdio>

namespace {

void simulated_kv_calls(benchmark::State &state, uint16_t loss_permille) {
    corvus_sim *sim = corvus_sim_create(20);
    corvus_sim_host server = corvus_sim_add_host(sim, "kv-server");
    corvus_sim_host client_host = corvus_sim_add_host(sim, "kv-client");
    corvus_sim_faults link = {loss_permille, 0, 0, 2, 3, 0};
    corvus_sim_set_faults(sim, client_host, server, &link);
    corvus_sim_set_faults(sim, server, client_host, &link);
    corvus_sim_add_portmapper(sim, server);
    kv_service_show_callers = 0;
    corvus_sim_enter(sim, server);
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    kv_service_bound_answers_on(udp);
    svc_register(udp, KV_PROGRAM, KV_VERSION, kv_program_1_dispatch, IPPROTO_UDP);
    corvus_sim_enter(sim, client_host);
    sockaddr_in address;
    corvus_sim_address(sim, server, 0, &address);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clntudp_create(&address, KV_PROGRAM, KV_VERSION, timeval{1, 0}, &socket);
    if (!client) {
        state.SkipWithError("no client");
        corvus_sim_destroy(sim);
        return;
    }
    char key[] = "key", value[] = "value";
    kv_entry entry = {key, value, {0, nullptr}, nullptr};
    kv_key wanted = key;
    long calls = 0, failed = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        rpc_status status;
        if (calls++ % 2 == 0) {
            rpc_bool stored = 0;
            status = kv_put_1(client, &entry, &stored, timeval{30, 0});
        } else {
            kv_get_result found{};
            status = kv_get_1(client, &wanted, &found, timeval{30, 0});
            client->ops->free_results(client, XDR_FILTER(xdr_kv_get_result), &found);
        }
        failed += status != RPC_SUCCESS;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    corvus_sim_link_stats sent;
    corvus_sim_link(sim, client_host, server, &sent);
    state.counters["calls/s"] = seconds > 0 ? static_cast<double>(calls) / seconds : 0;
    state.counters["retransmissions/call"] =
        calls > 0 ? static_cast<double>(sent.retransmissions) / static_cast<double>(calls) : 0;
    state.counters["virtual_s/call"] = calls > 0 ? static_cast<double>(corvus_sim_elapsed_us(sim)) /
                                                       1e6 / static_cast<double>(calls)
                                                 : 0;
    if (failed > 0)
        state.SkipWithError("a simulated call failed");
    client->ops->destroy(client);
    corvus_sim_enter(sim, server);
    svc_unregister(KV_PROGRAM, KV_VERSION);
    udp->ops->destroy(udp);
    kv_service_clear();
    corvus_sim_destroy(sim);
}

void BM_SimulatedKvLossy(benchmark::State &state) {
    simulated_kv_calls(state, 300);
}
CORVUS_BENCH(BM_SimulatedKvLossy, corvus::bench::Needs::nothing, nullptr);

void BM_SimulatedKvClean(benchmark::State &state) {
    simulated_kv_calls(state, 0);
}
CORVUS_BENCH(BM_SimulatedKvClean, corvus::bench::Needs::nothing, nullptr);

} // namespace
