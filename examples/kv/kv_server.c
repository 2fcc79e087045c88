/*
 * The key-value service's server: one UDP and one TCP transport, registered with the
 * port mapper, served by a wait loop of its own so that SIGTERM and SIGINT end it
 * cleanly (svc_run would wait again after the signal).
 *
 *   kv_server            serves until SIGTERM or SIGINT
 *   kv_server --help     prints its usage; --version prints its version
 *
 * It does not start while another server answers for the program (status 1); a mapping
 * left by a server that was killed is replaced (kv_start_serving, written by corvus-idl).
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

static const char usage[] = "usage: kv_server [--help] [--version]\n";

/* --help and --version print and end the program with status 0; any other argument is a
 * usage error (status 2). -1 when there is none: the program serves. */
static int read_arguments(int argc, char **argv) {
    int i, help = 0;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0)
            help = 1;
        else if (strcmp(argv[i], "--version") != 0) {
            fprintf(stderr, "kv_server: unknown argument '%s'\n%s", argv[i], usage);
            return 2;
        }
    }
    if (argc < 2)
        return -1;
    if (help)
        printf("%sServes the example key-value program %lu version %lu over UDP and TCP,\n"
               "mapped with the port mapper of this machine, until SIGTERM or SIGINT.\n"
               "  --help     print this help and exit\n"
               "  --version  print the version and exit\n",
               usage, (unsigned long)KV_PROGRAM, (unsigned long)KV_VERSION);
    else
        printf("kv_server %d.%d.%d\n", CORVUS_VERSION_MAJOR, CORVUS_VERSION_MINOR,
               CORVUS_VERSION_PATCH);
    return 0;
}

int main(int argc, char **argv) {
    struct sigaction action;
    sigset_t stop_signals, while_waiting;
    svc_transport *udp;
    svc_transport *tcp;
    int status = read_arguments(argc, argv);

    if (status >= 0)
        return status;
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
    /* Checks the port mapper's table first, registers, and prints the start line. */
    if (!kv_start_serving("kv_server", udp, tcp))
        return 1;

    status = serve_until_stopped(&while_waiting);

    svc_unregister(KV_PROGRAM, KV_VERSION); /* also withdraws it from the port mapper */
    udp->ops->destroy(udp);
    tcp->ops->destroy(tcp);
    kv_service_clear();
    printf("kv_server: stopped\n");
    return status;
}
