/*
 * The key-value service's server: one UDP and one TCP transport, registered with the
 * port mapper, served by svc_run until SIGTERM or SIGINT, after which it withdraws its
 * mapping and exits 0.
 *
 *   kv_server            serves until SIGTERM or SIGINT
 *   kv_server --help     prints its usage; --version prints its version
 *
 * It does not start while another server answers for the program (status 1); a mapping
 * left by a server that was killed is replaced (kv_start_serving, written by corvus-idl).
 *
 * svc_run returns only when waiting fails, so the signal handler writes a byte into a
 * pipe whose read end svc_run waits on as one more transport: a signal at any moment
 * ends the next wait, and the transport's receive, run by svc_run outside the handler,
 * stops the server.
 */
#define _POSIX_C_SOURCE 200809L
#include "kv.h" /* written by corvus-idl from kv.x */
#include "kv_service.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int stop_pipe[2] = {-1, -1};
static svc_transport *udp;
static svc_transport *tcp;

static void request_stop(int signal_number) {
    int saved = errno;
    char byte = (char)signal_number;
    if (write(stop_pipe[1], &byte, 1) < 0) {
        /* The pipe is full: a stop is already waiting to be seen. */
    }
    errno = saved;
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

/* The stop pipe as a transport: readable once a signal has come. It yields no call. */
static rpc_bool stop_receive(svc_transport *transport, rpc_msg *msg) {
    (void)transport;
    (void)msg;
    stop_serving(0);
    return 0;
}

static svc_transport_state stop_status(svc_transport *transport) {
    (void)transport;
    return TRANSPORT_IDLE;
}

static rpc_bool stop_no_args(svc_transport *transport, xdr_filter filter, void *args) {
    (void)transport;
    (void)filter;
    (void)args;
    return 0;
}

static rpc_bool stop_no_reply(svc_transport *transport, rpc_msg *msg) {
    (void)transport;
    (void)msg;
    return 0;
}

static void stop_destroy(svc_transport *transport) {
    xprt_unregister(transport);
}

static const svc_transport_ops stop_ops = {
    stop_receive, stop_status, stop_no_args, stop_no_reply, stop_no_args, stop_destroy,
};
static svc_transport stop_transport;

/* The pipe (closed on exec, non-blocking at its write end) and the handlers. */
static int catch_stop_signals(void) {
    struct sigaction action;
    if (pipe(stop_pipe) != 0 || stop_pipe[0] >= SVC_TABLE_SIZE)
        return 0;
    (void)fcntl(stop_pipe[0], F_SETFD, FD_CLOEXEC);
    (void)fcntl(stop_pipe[1], F_SETFD, FD_CLOEXEC);
    (void)fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
    memset(&action, 0, sizeof action);
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGTERM, &action, NULL) == 0 && sigaction(SIGINT, &action, NULL) == 0;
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
    int status = read_arguments(argc, argv);
    if (status >= 0)
        return status;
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
    /* Checks the port mapper's table first, registers, and prints the start line. */
    if (!kv_start_serving("kv_server", udp, tcp))
        return 1;

    stop_transport.socket = (int16_t)stop_pipe[0];
    stop_transport.ops = &stop_ops;
    xprt_register(&stop_transport);
    svc_run(); /* returns only when waiting fails; it has said why */
    stop_serving(1);
    return 1;
}
