/*
 * The key-value server and client over IPv6 on the simulated network: the server serves
 * udp6 and tcp6 on host "server" (2001:db8::1) and records both with the host's port
 * mapper; the client on host "client" (2001:db8::2) finds each by name and netid through
 * version 4 of the port mapper, stores an entry and reads it back, over a link that loses
 * 10% of the datagrams each way.
 *
 *   kv_ipv6                 CORVUS_SIM_SEED picks the run
 *   kv_ipv6 --help | --version
 */
#include "kv.h" /* written by corvus-idl from kv.x */
#include "kv_service.h"

#include <corvus/rpcb.h>
#include <corvus/testing.h>

#include <stdio.h>
#include <string.h>

static const struct timeval retry_wait = {1, 0};
static const struct timeval total_wait = {30, 0};
static const char *const netids[] = {"udp6", "tcp6"};

/* A PUT of an entry and a GET that must give its value back, over netid. */
static int put_and_get(const char *netid) {
    char value[32];
    kv_entry entry;
    kv_key key = "greeting";
    kv_get_result found;
    rpc_bool stored = 0;
    int16_t socket = ANY_SOCKET;
    int same;
    rpc_client *client =
        clnt_netid_create("server", KV_PROGRAM, KV_VERSION, netid, retry_wait, &socket);
    if (!client) {
        clnt_pcreateerror("kv_ipv6");
        return 0;
    }
    snprintf(value, sizeof value, "hello over %s", netid);
    memset(&entry, 0, sizeof entry);
    entry.key = key;
    entry.value = value;
    memset(&found, 0, sizeof found);
    same = kv_put_1(client, &entry, &stored, total_wait) == RPC_SUCCESS && stored &&
           kv_get_1(client, &key, &found, total_wait) == RPC_SUCCESS && found.status == KV_OK &&
           found.entry && strcmp(found.entry->value, value) == 0;
    if (same)
        printf("  %s: \"%s\" stored and read back\n", netid, found.entry->value);
    else
        clnt_perror(client, "kv_ipv6");
    client->ops->free_results(client, XDR_FILTER(xdr_kv_get_result), &found);
    client->ops->destroy(client); /* its socket goes with the world */
    return same;
}

int main(int argc, char **argv) {
    corvus_sim *sim;
    corvus_sim_host server, client;
    corvus_sim_faults lossy = {100, 0, 0, 2, 3, 0}; /* 10% loss, 2-5 ms one way */
    svc_transport *transports[2];
    rpcb_registration record;
    int answered = 0, i;

    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("usage: kv_ipv6\nCalls the example key-value server over udp6 and tcp6 between "
               "two simulated\nhosts; CORVUS_SIM_SEED picks the run.\n");
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("kv_ipv6 %d.%d.%d\n", CORVUS_VERSION_MAJOR, CORVUS_VERSION_MINOR,
               CORVUS_VERSION_PATCH);
        return 0;
    }
    if (argc != 1) {
        fputs("usage: kv_ipv6\n", stderr);
        return 2;
    }
    sim = corvus_sim_create(corvus_sim_seed_from_env(6));
    server = corvus_sim_add_host(sim, "server");
    client = corvus_sim_add_host(sim, "client");
    corvus_sim_set_faults(sim, client, server, &lossy);
    corvus_sim_set_faults(sim, server, client, &lossy);
    corvus_sim_add_portmapper(sim, server);
    kv_service_show_callers = 0;

    /* On ::, any port; each netid recorded with version 4 SET through 127.0.0.1. */
    corvus_sim_enter(sim, server);
    for (i = 0; i < 2; ++i) {
        transports[i] = svc_netid_create(netids[i], NULL, 0, 0, 0);
        if (!transports[i] ||
            !svc_register(transports[i], KV_PROGRAM, KV_VERSION, kv_program_1_dispatch, 0)) {
            fprintf(stderr, "kv_ipv6: cannot serve %s\n", netids[i]);
            return 1;
        }
    }
    if (!rpcb_register_service(&record, KV_PROGRAM, KV_VERSION, transports, 2)) {
        fprintf(stderr, "kv_ipv6: cannot record the service with the port mapper\n");
        return 1;
    }

    corvus_sim_enter(sim, client);
    printf("kv_ipv6: seed %lu\n", (unsigned long)corvus_sim_seed(sim));
    for (i = 0; i < 2; ++i)
        answered += put_and_get(netids[i]);
    printf("kv_ipv6: %d of 2 netids answered in %.3f s of virtual time\n", answered,
           (double)corvus_sim_elapsed_us(sim) / 1e6);
    kv_service_clear();
    corvus_sim_destroy(sim); /* the transports and the registration go with the world */
    return answered == 2 ? 0 : 1;
}
