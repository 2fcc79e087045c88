/*
 * A broadcast across three simulated hosts. Each host runs its own port mapper and the
 * key-value server (one dispatch routine, registered on every host); a client on a
 * fourth host broadcasts the service's NULL procedure and hears every server answer
 * through its host's port mapper.
 *
 *   broadcast            CORVUS_SIM_SEED picks the run
 */
#include "kv.h" /* written by corvus-idl from kv.x */

#include <corvus/testing.h>

#include <arpa/inet.h>
#include <stdio.h>

#define SERVERS 3

static corvus_sim *sim;
static svc_transport *transports[SERVERS];
static uint32_t heard[SERVERS];
static int heard_count;

/* Each answer names its responder; the broadcast ends once every server has been heard. */
static rpc_bool each_answer(void *results, struct sockaddr_in *responder) {
    int i;
    (void)results;
    for (i = 0; i < heard_count; ++i)
        if (heard[i] == responder->sin_addr.s_addr)
            return 0;
    heard[heard_count++] = responder->sin_addr.s_addr;
    printf("  answer from %s after %.3f s\n", inet_ntoa(responder->sin_addr),
           (double)corvus_sim_elapsed_us(sim) / 1e6);
    return heard_count == SERVERS;
}

int main(void) {
    static const char *names[SERVERS] = {"server-1", "server-2", "server-3"};
    corvus_sim_faults wire = {0, 0, 0, 1, 2, 0}; /* 1-3 ms one way */
    corvus_sim_host hosts[SERVERS], client;
    rpc_status status;
    int i, j;

    sim = corvus_sim_create(corvus_sim_seed_from_env(3));
    for (i = 0; i < SERVERS; ++i)
        hosts[i] = corvus_sim_add_host(sim, names[i]);
    client = corvus_sim_add_host(sim, "client");
    for (i = 0; i < SERVERS; ++i) {
        corvus_sim_set_faults(sim, client, hosts[i], &wire);
        corvus_sim_set_faults(sim, hosts[i], client, &wire);
        for (j = 0; j < SERVERS; ++j)
            if (i != j)
                corvus_sim_set_faults(sim, hosts[i], hosts[j], &wire);
    }
    for (i = 0; i < SERVERS; ++i) {
        corvus_sim_add_portmapper(sim, hosts[i]);
        corvus_sim_enter(sim, hosts[i]);
        transports[i] = svcudp_create(ANY_SOCKET);
        if (!transports[i] || !svc_register(transports[i], KV_PROGRAM, KV_VERSION,
                                            kv_program_1_dispatch, IPPROTO_UDP)) {
            fprintf(stderr, "broadcast: cannot register on %s\n", names[i]);
            return 1;
        }
    }

    corvus_sim_enter(sim, client);
    printf("broadcast: seed %lu, KV_NULL to every host of 198.18.0.0/15\n",
           (unsigned long)corvus_sim_seed(sim));
    status = clnt_broadcast(KV_PROGRAM, KV_VERSION, KV_NULL, XDR_FILTER(xdr_void), NULL,
                            XDR_FILTER(xdr_void), NULL, each_answer);
    if (status != RPC_SUCCESS)
        clnt_perrno(status);
    printf("broadcast: %d of %d servers answered\n", heard_count, SERVERS);

    for (i = 0; i < SERVERS; ++i) {
        corvus_sim_enter(sim, hosts[i]);
        pmap_unset(KV_PROGRAM, KV_VERSION);
        transports[i]->ops->destroy(transports[i]);
    }
    svc_unregister(KV_PROGRAM, KV_VERSION);
    corvus_sim_destroy(sim);
    return status == RPC_SUCCESS && heard_count == SERVERS ? 0 : 1;
}
