/*
 * The key-value service's server: one UDP and one TCP transport, registered with the
 * port mapper, served by svc_run until SIGTERM or SIGINT, after which it withdraws its
 * mapping and exits 0.
 *
 *   kv_server            serves until SIGTERM or SIGINT
 *
 * The signal handler asks svc_run to return with svc_stop. svc_stop_init made the
 * wake-up channel that svc_run waits on beside the transports, so a signal at any moment
 * ends the next wait; the server then stops outside the handler.
 */
#define _POSIX_C_SOURCE 200809L
#include "kv.h" /* written by corvus-idl from kv.x */
#include "kv_service.h"

#include <corvus/svc_control.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t stop_asked = 0;
static svc_transport *udp;
static svc_transport *tcp;

static void request_stop(int signal_number) {
    (void)signal_number;
    stop_asked = 1;
    svc_stop();
}

/* The listening and UDP sockets are closed first: withdrawing the mapping is a call to
 * the port mapper, which takes a descriptor, and a server at its limit may have no other
 * free. */
static void stop_serving(int status) {
    if (tcp)
        tcp->ops->destroy(tcp);
    if (udp)
        udp->ops->destroy(udp);
    svc_unregister(KV_PROGRAM, KV_VERSION); /* also withdraws it from the port mapper */
    kv_service_clear();
    printf("kv_server: stopped\n");
    exit(status);
}

/* svc_stop's wake-up channel first, then the handlers. */
static int catch_stop_signals(void) {
    struct sigaction action;
    if (svc_stop_init() != 0)
        return 0;
    memset(&action, 0, sizeof action);
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGTERM, &action, NULL) == 0 && sigaction(SIGINT, &action, NULL) == 0;
}

int main(void) {
    if (!catch_stop_signals()) {
        perror("kv_server: cannot catch SIGTERM and SIGINT");
        return 1;
    }
    udp = svcudp_create(ANY_SOCKET);
    tcp = svctcp_create(ANY_SOCKET, 0, 0);
    if (!udp || !tcp) {
        fprintf(stderr, "kv_server: cannot make the transports\n");
        return 1;
    }
    /* Over UDP no answer may be more than twice as long as its call (kv_service.c). */
    kv_service_bound_answers_on(udp);
    /* A mapping left by an earlier run would make registering fail. */
    pmap_unset(KV_PROGRAM, KV_VERSION);
    if (!svc_register(udp, KV_PROGRAM, KV_VERSION, kv_program_1_dispatch, IPPROTO_UDP) ||
        !svc_register(tcp, KV_PROGRAM, KV_VERSION, kv_program_1_dispatch, IPPROTO_TCP)) {
        fprintf(stderr, "kv_server: cannot register with the port mapper\n");
        return 1;
    }
    printf("kv_server: program %lu version %lu on UDP port %u and TCP port %u\n",
           (unsigned long)KV_PROGRAM, (unsigned long)KV_VERSION, udp->port, tcp->port);
    fflush(stdout);

    svc_run(); /* returns when a stop is asked for, or when waiting fails (it says why) */
    stop_serving(stop_asked ? 0 : 1);
    return 1;
}
