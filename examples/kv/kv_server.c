/*
 * The key-value service's server: a UDP and a TCP transport on IPv4 and on IPv6 (netids
 * udp, tcp, udp6, tcp6), registered with the port mapper, served by svc_run until
 * SIGTERM or SIGINT, after which it withdraws its mappings and exits 0. On a host
 * without IPv6 it says so and serves over IPv4 alone.
 *
 *   kv_server            serves until SIGTERM or SIGINT
 *   kv_server --tls-cert F --tls-key F [--tls-ca F] [--tls-required]
 *                        the same, offering TLS (RFC 9289) on its TCP transport
 *   kv_server --help     prints its usage; --version prints its version
 *
 * It does not start while another server answers for the program (status 1); a mapping
 * left by a server that was killed is replaced (kv_start_serving, written by corvus-idl).
 *
 * The signal handler asks svc_run to return with svc_stop. svc_stop_init made the
 * wake-up channel that svc_run waits on beside the transports, so a signal at any moment
 * ends the next wait; the server then stops outside the handler.
 *
 * With TLS, the certificate and key are the server's; --tls-ca makes it ask every TLS
 * client for a certificate of that CA (one without is refused at the handshake), and
 * each caller's line then carries the certificate's subject beside the UNIX credential,
 * which the caller writes itself and proves nothing. TLS is optional at first: callers
 * in clear are served as before. --tls-required refuses every call in clear with
 * AUTH_TOO_WEAK, over TCP before TLS and over UDP, which has no TLS. TLS is offered on
 * tcp6 as on tcp; IPv6 is not served when it cannot be.
 */
#define _POSIX_C_SOURCE 200809L
#include "kv.h" /* written by corvus-idl from kv.x */
#include "kv_service.h"

#include <corvus/rpcb.h>
#include <corvus/svc_control.h>
#ifdef KV_TLS
#include <corvus/tls.h>
#endif

#include <errno.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t stop_asked = 0;
static svc_transport *udp;
static svc_transport *tcp;
static svc_transport *udp6;
static svc_transport *tcp6;
/* What the port mapper mapped for udp6 and tcp6, withdrawn on the way out. */
static rpcb_registration ipv6_mapping;

static void request_stop(int signal_number) {
    (void)signal_number;
    stop_asked = 1;
    svc_stop();
}

/* The listening and UDP sockets are closed first: withdrawing the mapping is a call to
 * the port mapper, which takes a descriptor, and a server at its limit may have no other
 * free. */
static void stop_serving(int status) {
    if (tcp6)
        tcp6->ops->destroy(tcp6);
    if (udp6)
        udp6->ops->destroy(udp6);
    if (tcp)
        tcp->ops->destroy(tcp);
    if (udp)
        udp->ops->destroy(udp);
    svc_unregister(KV_PROGRAM, KV_VERSION); /* also withdraws udp and tcp from the port mapper */
    rpcb_withdraw_service(&ipv6_mapping);   /* udp6 and tcp6 (RFC 1833 UNSET) */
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

/* The TLS options: the files, null when not given. */
static const char *tls_cert, *tls_key, *tls_ca;
static int tls_required;
#ifdef KV_TLS
static int offer_tls(svc_transport *listener);
#endif

static const char *result_text(rpcb_result result) {
    switch (result) {
    case RPCB_DONE:
        return "mapped";
    case RPCB_REFUSED:
        return "refused";
    case RPCB_UNREACHABLE:
        return "no port mapper answered";
    default:
        return "no port mapper version takes it";
    }
}

/* The IPv6 transports on "::", each beside its IPv4 one (IPv6 sockets take IPv6 alone),
 * served by the same dispatch routine and mapped with RFC 1833 SET. Called once
 * kv_start_serving has found that no other server answers for the program, so a mapping
 * of udp6 or tcp6 still there is one a killed server left, and goes first. A host without
 * IPv6 is served over IPv4 alone. */
static void serve_ipv6_too(void) {
    svc_transport *both[2];
    udp6 = svc_netid_create("udp6", NULL, 0, 0, 0);
    tcp6 = udp6 ? svc_netid_create("tcp6", NULL, 0, 0, 0) : NULL;
#ifdef KV_TLS
    /* TLS on tcp6 as on tcp: a required policy would mean nothing with a clear way in. */
    if (tcp6 && tls_cert && !offer_tls(tcp6)) {
        tcp6->ops->destroy(tcp6);
        tcp6 = NULL;
        errno = EINVAL;
    }
#endif
    if (!udp6 || !tcp6) {
        printf("kv_server: IPv6: not served on this host (%s); serving over IPv4 only\n",
               strerror(errno));
        if (udp6)
            udp6->ops->destroy(udp6);
        udp6 = NULL;
        fflush(stdout);
        return;
    }
    svc_register(udp6, KV_PROGRAM, KV_VERSION, kv_program_1_dispatch, 0);
    svc_register(tcp6, KV_PROGRAM, KV_VERSION, kv_program_1_dispatch, 0);
    rpcb_unset(KV_PROGRAM, KV_VERSION, "udp6");
    rpcb_unset(KV_PROGRAM, KV_VERSION, "tcp6");
    both[0] = udp6;
    both[1] = tcp6;
    rpcb_register_service(&ipv6_mapping, KV_PROGRAM, KV_VERSION, both, 2);
    printf("kv_server: IPv6: serving on UDP port %u and TCP port %u (udp6 %s, tcp6 %s)\n",
           (unsigned)udp6->port, (unsigned)tcp6->port, result_text(ipv6_mapping.entries[0].result),
           result_text(ipv6_mapping.entries[1].result));
    fflush(stdout);
}

#ifdef KV_TLS
static const char usage[] =
    "usage: kv_server [--tls-cert F --tls-key F [--tls-ca F] [--tls-required]] [--help] "
    "[--version]\n";
#else
static const char usage[] = "usage: kv_server [--help] [--version]\n";
#endif

/* Takes the value of the option at argv[*i] into *slot. 0, or 2 with the reason printed
 * when it has none or was given before. */
static int take_value(int argc, char **argv, int *i, const char **slot) {
    if (*i + 1 == argc || *slot) {
        fprintf(stderr, "kv_server: %s %s\n%s", argv[*i], *slot ? "given twice" : "needs a file",
                usage);
        return 2;
    }
    *slot = argv[++*i];
    return 0;
}

/* The TLS options go together: a certificate with its key, and the CA or the required
 * policy only with them. 0, or 2 with the reason printed. */
static int check_tls_options(void) {
    const char *wrong = NULL;
    if (!tls_cert != !tls_key)
        wrong = "--tls-cert and --tls-key go together";
    else if (!tls_cert && tls_ca)
        wrong = "--tls-ca needs --tls-cert and --tls-key";
    else if (!tls_cert && tls_required)
        wrong = "--tls-required needs --tls-cert and --tls-key";
#ifndef KV_TLS
    else if (tls_cert)
        wrong = "built without TLS (libcorvus-tls): no --tls-cert";
#endif
    if (!wrong)
        return 0;
    fprintf(stderr, "kv_server: %s\n%s", wrong, usage);
    return 2;
}

/* --help and --version print and end the program with status 0; any other argument but
 * the TLS options is a usage error (status 2). -1 when the program is to serve. */
static int read_arguments(int argc, char **argv) {
    int i, help = 0, version = 0, status = 0;
    for (i = 1; i < argc && status == 0; ++i) {
        if (strcmp(argv[i], "--help") == 0)
            help = 1;
        else if (strcmp(argv[i], "--version") == 0)
            version = 1;
        else if (strcmp(argv[i], "--tls-cert") == 0)
            status = take_value(argc, argv, &i, &tls_cert);
        else if (strcmp(argv[i], "--tls-key") == 0)
            status = take_value(argc, argv, &i, &tls_key);
        else if (strcmp(argv[i], "--tls-ca") == 0)
            status = take_value(argc, argv, &i, &tls_ca);
        else if (strcmp(argv[i], "--tls-required") == 0)
            tls_required = 1;
        else {
            fprintf(stderr, "kv_server: unknown argument '%s'\n%s", argv[i], usage);
            return 2;
        }
    }
    if (status != 0 || (status = check_tls_options()) != 0)
        return status;
    if (help)
        printf("%sServes the example key-value program %lu version %lu over UDP and TCP on\n"
               "IPv4 and IPv6 (udp, tcp, udp6, tcp6), mapped with the port mapper of this\n"
               "machine, until SIGTERM or SIGINT.\n"
#ifdef KV_TLS
               "  --tls-cert F    offer TLS on TCP with the certificate of file F (PEM)\n"
               "  --tls-key F     and its private key (PEM)\n"
               "  --tls-ca F      ask TLS clients for a certificate of the CAs of file F\n"
               "  --tls-required  refuse calls in clear (AUTH_TOO_WEAK), UDP ones too\n"
#endif
               "  --help          print this help and exit\n"
               "  --version       print the version and exit\n",
               usage, (unsigned long)KV_PROGRAM, (unsigned long)KV_VERSION);
    else if (version)
        printf("kv_server %d.%d.%d\n", CORVUS_VERSION_MAJOR, CORVUS_VERSION_MINOR,
               CORVUS_VERSION_PATCH);
    return help || version ? 0 : -1;
}

#ifdef KV_TLS
/* The peer's certificate, for the caller's line: its subject when it showed one, or that
 * the call came over TLS without one. Nothing for a call in clear. */
static void describe_peer(const svc_request *request, char *text, size_t size) {
    corvus_tls_peer peer;
    if (!corvus_tls_peer_of(request, &peer) || peer.state != CORVUS_TLS_ON)
        return;
    if (peer.verified)
        snprintf(text, size, "certificate \"%s\"", peer.subject);
    else
        snprintf(text, size, "over TLS without a client certificate");
}

/* Under --tls-required: a call that did not come over TLS is refused. */
static int refuses_clear_calls(svc_request *request) {
    corvus_tls_peer peer;
    if (corvus_tls_peer_of(request, &peer) && peer.state == CORVUS_TLS_ON)
        return 0;
    svcerr_weakauth(request->transport);
    return 1;
}

/* TLS on the TCP transport, as the options ask. False with the reason printed. */
static int offer_tls(svc_transport *listener) {
    corvus_tls_server_settings settings;
    corvus_tls_outcome outcome;
    corvus_tls_server_settings_init(&settings);
    settings.policy = tls_required ? CORVUS_TLS_SERVER_REQUIRED : CORVUS_TLS_SERVER_OPTIONAL;
    settings.certificate_file = tls_cert;
    settings.key_file = tls_key;
    settings.client_ca_file = tls_ca;
    if (corvus_tls_server_enable(listener, &settings, &outcome) != RPC_SUCCESS) {
        fprintf(stderr, "kv_server: cannot offer TLS: %s\n", outcome.reason);
        return 0;
    }
    kv_service_describe_peer = describe_peer;
    if (tls_required)
        kv_service_refuses = refuses_clear_calls;
    return 1;
}
#endif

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
#ifdef KV_TLS
    if (tls_cert && !offer_tls(tcp))
        return 1;
#endif
    /* Checks the port mapper's table first, registers, and prints the start line. */
    if (!kv_start_serving("kv_server", udp, tcp))
        return 1;
    serve_ipv6_too();

#ifdef KV_TLS
    if (tls_cert)
        printf("kv_server: TLS on TCP%s, %s%s%s\n", tcp6 ? " and TCP/IPv6" : "",
               tls_required ? "required: calls in clear are refused"
                            : "optional: callers in clear are served too",
               tls_ca ? "; client certificates of " : "", tls_ca ? tls_ca : "");
    fflush(stdout);
#endif
    svc_run(); /* returns when a stop is asked for, or when waiting fails (it says why) */
    stop_serving(stop_asked ? 0 : 1);
    return 1;
}
