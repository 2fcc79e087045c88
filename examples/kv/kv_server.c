/*
 * The key-value service's server: one UDP and one TCP transport, registered with the
 * port mapper, served by a wait loop of its own so that SIGTERM and SIGINT end it
 * cleanly (svc_run would wait again after the signal).
 *
 *   kv_server            serves until SIGTERM or SIGINT
 */
#define _GNU_SOURCE /* ppoll */
#include "kv.h"     /* written by corvus-idl from kv.x */
#include "kv_service.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t stop_requested;

static void request_stop(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

/* Waits on every registered socket and hands the ready ones to svc_getreq, as svc_run
 * does, but returns once a signal has asked it to. The signals stay blocked except
 * inside the wait, which they cut short: one that comes between the check of the flag
 * and the wait is taken when the wait begins, so it is never lost. */
static int serve_until_stopped(const sigset_t *while_waiting) {
    /* The wait ends at least once a second, so that replies queued for a slow reader go
     * on and stalled connections close even while no call arrives. */
    static const struct timespec kServeTick = {1, 0};
    while (!stop_requested) {
        static struct pollfd fds[SVC_TABLE_SIZE];
        static int16_t sockets[SVC_TABLE_SIZE];
        int16_t count = noregistered;
        int16_t i, ready = 0;
        int n;
        for (i = 0; i < count; ++i) {
            fds[i].fd = svc_socks[i];
            fds[i].events = POLLIN;
            fds[i].revents = 0;
        }
        n = ppoll(fds, (nfds_t)count, &kServeTick, while_waiting);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("kv_server: poll");
            return 1;
        }
        for (i = 0; i < SVC_TABLE_SIZE; ++i)
            sockets[i] = -1;
        for (i = 0; i < count; ++i) {
            sockets[i] = fds[i].revents ? (int16_t)fds[i].fd : -1;
            ready = (int16_t)(ready + (fds[i].revents != 0));
        }
        svc_getreq(sockets, ready);
    }
    return 0;
}

int main(void) {
    struct sigaction action;
    sigset_t stop_signals, while_waiting;
    svc_transport *udp;
    svc_transport *tcp;
    int status;

    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &while_waiting);
    sigdelset(&while_waiting, SIGTERM);
    sigdelset(&while_waiting, SIGINT);
    memset(&action, 0, sizeof action);
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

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

    status = serve_until_stopped(&while_waiting);

    svc_unregister(KV_PROGRAM, KV_VERSION); /* also withdraws it from the port mapper */
    udp->ops->destroy(udp);
    tcp->ops->destroy(tcp);
    kv_service_clear();
    printf("kv_server: stopped\n");
    return status;
}
