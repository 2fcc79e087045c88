/*
 * The key-value client against the key-value server on a simulated link that loses 30%
 * of the datagrams in each direction. The server is the production one (its dispatch
 * routine and procedures, registered with svc_register through the simulated port
 * mapper); the client makes ordinary calls through a UDP client handle. Every call
 * completes; the retransmissions it took and the virtual time are printed.
 *
 *   kv_lossy [calls]        200 calls unless given; CORVUS_SIM_SEED picks the run
 *   kv_lossy --help | --version
 */
#include "kv.h" /* written by corvus-idl from kv.x */
#include "kv_service.h"

#include <corvus/testing.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const struct timeval retry_wait = {1, 0};
static const struct timeval total_wait = {30, 0};

static svc_transport *udp;

static int serve_kv(corvus_sim *sim, corvus_sim_host server) {
    corvus_sim_enter(sim, server);
    udp = svcudp_create(ANY_SOCKET);
    kv_service_bound_answers_on(udp);
    return udp && svc_register(udp, KV_PROGRAM, KV_VERSION, kv_program_1_dispatch, IPPROTO_UDP);
}

/* One PUT of key, then a GET that must give the value back. */
static int put_and_get(rpc_client *client, int n) {
    char key[16], value[32];
    kv_entry entry;
    kv_key wanted = key;
    kv_get_result found;
    rpc_bool stored = 0;
    int same;
    snprintf(key, sizeof key, "key-%d", n % 32);
    snprintf(value, sizeof value, "value-%d", n);
    memset(&entry, 0, sizeof entry);
    entry.key = key;
    entry.value = value;
    if (kv_put_1(client, &entry, &stored, total_wait) != RPC_SUCCESS || !stored) {
        clnt_perror(client, "kv_lossy: PUT");
        return 0;
    }
    memset(&found, 0, sizeof found);
    if (kv_get_1(client, &wanted, &found, total_wait) != RPC_SUCCESS) {
        clnt_perror(client, "kv_lossy: GET");
        return 0;
    }
    same = found.status == KV_OK && found.entry && strcmp(found.entry->value, value) == 0;
    client->ops->free_results(client, XDR_FILTER(xdr_kv_get_result), &found);
    return same;
}

static const char usage[] = "usage: kv_lossy [calls]\n";

/* The number of calls the command line asks for: 200 unless given, at most 100000.
 * 0 after --help or --version (printed), -1 after a usage error (printed). */
static long calls_asked(int argc, char **argv) {
    char *end = NULL;
    long calls = 0;
    if (argc == 1)
        return 200;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("%sStores and reads back an entry of the example key-value server calls times\n"
               "(200 unless given, at most 100000) over a simulated link that loses 30%% of\n"
               "the datagrams each way, and prints what the link carried; CORVUS_SIM_SEED\n"
               "picks the run.\n"
               "  --help     print this help and exit\n"
               "  --version  print the version and exit\n",
               usage);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("kv_lossy %d.%d.%d\n", CORVUS_VERSION_MAJOR, CORVUS_VERSION_MINOR,
               CORVUS_VERSION_PATCH);
        return 0;
    }
    if (argc == 2)
        calls = strtol(argv[1], &end, 10);
    if (argc == 2 && end != argv[1] && *end == '\0' && calls >= 1 && calls <= 100000)
        return calls;
    if (argc == 2)
        fprintf(stderr, "kv_lossy: '%s' is not a number of calls from 1 to 100000\n", argv[1]);
    fputs(usage, stderr);
    return -1;
}

int main(int argc, char **argv) {
    long asked = calls_asked(argc, argv);
    int calls = (int)asked;
    corvus_sim *sim;
    corvus_sim_host server, client_host;
    corvus_sim_faults lossy = {300, 0, 0, 2, 3, 0}; /* 30% loss, 2-5 ms one way */
    corvus_sim_link_stats there, back;
    struct sockaddr_in address;
    int16_t socket = ANY_SOCKET;
    rpc_client *client;
    int completed = 0, i;

    if (asked <= 0)
        return asked == 0 ? 0 : 2;
    sim = corvus_sim_create(corvus_sim_seed_from_env(20));
    server = corvus_sim_add_host(sim, "kv-server");
    client_host = corvus_sim_add_host(sim, "kv-client");

    kv_service_show_callers = 0;
    corvus_sim_set_faults(sim, client_host, server, &lossy);
    corvus_sim_set_faults(sim, server, client_host, &lossy);
    corvus_sim_add_portmapper(sim, server);
    if (!serve_kv(sim, server)) {
        fprintf(stderr, "kv_lossy: cannot register the server\n");
        return 1;
    }

    /* Port 0: the client asks the server's port mapper, over the lossy link too. */
    corvus_sim_enter(sim, client_host);
    corvus_sim_address(sim, server, 0, &address);
    client = clntudp_create(&address, KV_PROGRAM, KV_VERSION, retry_wait, &socket);
    if (!client) {
        clnt_pcreateerror("kv_lossy");
        return 1;
    }
    for (i = 0; i < calls; ++i)
        completed += put_and_get(client, i);
    client->ops->destroy(client);

    corvus_sim_link(sim, client_host, server, &there);
    corvus_sim_link(sim, server, client_host, &back);
    printf("kv_lossy: seed %lu, %d of %d calls completed\n", (unsigned long)corvus_sim_seed(sim),
           2 * completed, 2 * calls);
    printf("  client -> server: %lu datagrams, %lu lost, %lu calls, %lu retransmissions\n",
           (unsigned long)there.datagrams, (unsigned long)there.lost, (unsigned long)there.calls,
           (unsigned long)there.retransmissions);
    printf("  server -> client: %lu datagrams, %lu lost, %lu replies\n",
           (unsigned long)back.datagrams, (unsigned long)back.lost, (unsigned long)back.replies);
    printf("  virtual time: %.3f s\n", (double)corvus_sim_elapsed_us(sim) / 1e6);
    corvus_sim_enter(sim, server);
    svc_unregister(KV_PROGRAM, KV_VERSION);
    udp->ops->destroy(udp);
    kv_service_clear();
    corvus_sim_destroy(sim);
    return completed == calls ? 0 : 1;
}
