/*
 * The key-value service's client: stores a few entries and reads them back, over UDP
 * or TCP on IPv4 or IPv6, with UNIX credentials that the server shows.
 *
 *   kv_client udp|tcp|udp6|tcp6 [host]   host defaults to 127.0.0.1, ::1 for udp6, tcp6
 *   kv_client tcp|tcp6 [host] --tls-ca F [--tls-cert F --tls-key F]
 *   kv_client --help | --version
 *
 * The client is made by netid: the library asks the host's port mapper for the
 * program's port (RFC 1833 version 4, then 3, then version 2 for udp and tcp). Over UDP
 * the server answers a GET or KEYS whose answer would be more than twice as long as the
 * call with KV_USE_TCP; the client then asks that call again over TCP of the same family.
 *
 * With --tls-ca the TCP client starts TLS (RFC 9289) before its first call, and nothing
 * goes in clear when it cannot: the server's certificate must chain to the CA file given
 * and name the host as it was written (a name or an address). --tls-cert and --tls-key
 * give the client's own certificate, for a server that asks for one. Built without
 * libcorvus-tls (KV_TLS not defined), the client has no such options.
 */
#include "kv.h" /* written by corvus-idl from kv.x */

#include <corvus/rpcb.h>
#ifdef KV_TLS
#include <corvus/tls.h>
#endif

#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const struct timeval retry_wait = {1, 0};
static const struct timeval total_wait = {10, 0};

static const char usage[] =
    "usage: kv_client udp|tcp|udp6|tcp6 [host]\n"
#ifdef KV_TLS
    "       kv_client tcp|tcp6 [host] --tls-ca F [--tls-cert F --tls-key F]\n"
#endif
    ;

/* --help and --version: printed, status 0. -1 for any other command line. */
static int help_or_version(int argc, char **argv) {
    if (argc != 2)
        return -1;
    if (strcmp(argv[1], "--help") == 0) {
        printf("%sStores two entries in the example key-value server on host and reads them\n"
               "back, over UDP or TCP on IPv4 (udp, tcp; host 127.0.0.1 when not given) or\n"
               "IPv6 (udp6, tcp6; host ::1 when not given), finding the server's port\n"
               "through the host's port mapper.\n"
#ifdef KV_TLS
               "  --tls-ca F    start TLS before the first call, trusting the CA certificates\n"
               "                of file F for the server's (which must name host); without\n"
               "                TLS no call is made\n"
               "  --tls-cert F  the client's own certificate (PEM), for a server that asks\n"
               "  --tls-key F   its private key (PEM)\n"
#endif
               "  --help     print this help and exit\n"
               "  --version  print the version and exit\n",
               usage);
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("kv_client %d.%d.%d\n", CORVUS_VERSION_MAJOR, CORVUS_VERSION_MINOR,
               CORVUS_VERSION_PATCH);
        return 0;
    }
    return -1;
}

/* The server's host and the netids of the call; and a TCP client to it, made when an
 * answer over UDP is too long for UDP. */
static const char *host;
static const char *stream_netid;
static rpc_client *tcp_client;
static int16_t tcp_socket = ANY_SOCKET;

/* The netid's name in what the client prints; null for no netid of the four. */
static const char *path_of(const char *netid) {
    if (strcmp(netid, "udp") == 0)
        return "UDP";
    if (strcmp(netid, "tcp") == 0)
        return "TCP";
    if (strcmp(netid, "udp6") == 0)
        return "UDP/IPv6";
    if (strcmp(netid, "tcp6") == 0)
        return "TCP/IPv6";
    return NULL;
}

/* The library's words for a client that could not be made, in plainer ones for a host
 * that is not known. */
static void report_creation_failure(void) {
    if (rpc_cerr.status == RPC_UNKNOWNHOST)
        fprintf(stderr, "kv_client: unknown host '%s'\n", host);
    else
        clnt_pcreateerror("kv_client");
}

/* The TLS options, taken out of the command line before the netid and host are read. */
static const char *tls_ca, *tls_cert, *tls_key;

/* Whether a stub's call succeeded; prints the library's words when it did not, and
 * plainer ones when the server refused the call for want of TLS or of a certificate. */
static int succeeded(rpc_client *client, rpc_status status) {
    rpc_error error;
    if (status == RPC_SUCCESS)
        return 1;
    clnt_perror(client, "kv_client");
    client->ops->get_error(client, &error);
    if (error.status == RPC_AUTH_ERROR && error.why == AUTH_TOO_WEAK && !tls_ca)
        fprintf(stderr, "kv_client: the server refuses calls in clear: it requires TLS"
#ifdef KV_TLS
                        " (kv_client tcp HOST --tls-ca F)"
#endif
                        "\n");
    else if (error.status == RPC_AUTH_ERROR && error.why == AUTH_REJECTED_CREDENTIAL && tls_ca)
        fprintf(stderr, "kv_client: the server refused this client's TLS: it asks for a client "
                        "certificate it trusts (--tls-cert, --tls-key)\n");
    return 0;
}

/* Tells the server who is calling; it prints the credential it receives. */
static void with_credentials(rpc_client *client) {
    client->auth->ops->destroy(client->auth);
    client->auth = authunix_create_default();
    if (!client->auth) {
        fprintf(stderr, "kv_client: cannot make UNIX credentials\n");
        client->auth = authnone_create();
    }
}

/* The client to ask again after a KV_USE_TCP answer; null (with the reason printed)
 * when there is none: the answer came over TCP already, or no connection could be made. */
static rpc_client *again_over_tcp(rpc_client *client, const char *what) {
    if (client == tcp_client) {
        fprintf(stderr, "kv_client: %s: the server asks for TCP, which this call used\n", what);
        return NULL;
    }
    printf("  (%s: the answer is too long for UDP, asked again over TCP)\n", what);
    if (!tcp_client) {
        tcp_client =
            clnt_netid_create(host, KV_PROGRAM, KV_VERSION, stream_netid, retry_wait, &tcp_socket);
        if (!tcp_client) {
            report_creation_failure();
            return NULL;
        }
        with_credentials(tcp_client);
    }
    return tcp_client;
}

static int put(rpc_client *client, const kv_entry *entry) {
    rpc_bool stored = 0;
    if (!succeeded(client, kv_put_1(client, entry, &stored, total_wait)))
        return 0;
    printf("  PUT %-8s -> %s\n", entry->key, stored ? "stored" : "store full");
    return 1;
}

static int get(rpc_client *client, kv_key key) {
    kv_get_result answer;
    kv_optional_entry found;
    uint16_t i;
    memset(&answer, 0, sizeof answer);
    if (!succeeded(client, kv_get_1(client, &key, &answer, total_wait)))
        return 0;
    if (answer.status == KV_USE_TCP) {
        client = again_over_tcp(client, "GET");
        if (!client || !succeeded(client, kv_get_1(client, &key, &answer, total_wait)))
            return 0;
    }
    if (answer.status != KV_OK) {
        fprintf(stderr, "kv_client: GET: the server answered status %d\n", answer.status);
        return 0;
    }
    found = answer.entry;
    if (!found) {
        printf("  GET %-8s -> absent\n", key);
        return 1;
    }
    printf("  GET %-8s -> \"%s\", tags:", key, found->value);
    for (i = 0; i < found->tags.count; ++i)
        printf(" %s", found->tags.elements[i]);
    if (found->expires)
        printf(", expires in %ld s", (long)*found->expires);
    printf("\n");
    /* What decoding allocated goes back through the same filter. */
    client->ops->free_results(client, XDR_FILTER(xdr_kv_get_result), &answer);
    return 1;
}

static int keys(rpc_client *client) {
    kv_keys_result answer;
    uint16_t i;
    memset(&answer, 0, sizeof answer);
    if (!succeeded(client, kv_keys_1(client, &answer, total_wait)))
        return 0;
    if (answer.status == KV_USE_TCP) {
        client = again_over_tcp(client, "KEYS");
        if (!client || !succeeded(client, kv_keys_1(client, &answer, total_wait)))
            return 0;
    }
    if (answer.status != KV_OK) {
        fprintf(stderr, "kv_client: KEYS: the server answered status %d\n", answer.status);
        return 0;
    }
    printf("  KEYS       ->");
    for (i = 0; i < answer.keys.count; ++i)
        printf(" %s", answer.keys.elements[i]);
    printf("\n");
    client->ops->free_results(client, XDR_FILTER(xdr_kv_keys_result), &answer);
    return 1;
}

/* Removes --tls-ca, --tls-cert and --tls-key with their values from argv (argc
 * updated). 0, or 2 with the reason printed when one lacks its value, is given twice or
 * the certificate comes without its key (or the other way round, or without a CA). */
static int take_tls_options(int *argc, char **argv) {
    int i, kept = 1;
    for (i = 1; i < *argc; ++i) {
        const char **slot = strcmp(argv[i], "--tls-ca") == 0     ? &tls_ca
                            : strcmp(argv[i], "--tls-cert") == 0 ? &tls_cert
                            : strcmp(argv[i], "--tls-key") == 0  ? &tls_key
                                                                 : NULL;
        if (!slot) {
            argv[kept++] = argv[i];
            continue;
        }
        if (i + 1 == *argc || *slot) {
            fprintf(stderr, "kv_client: %s %s\n%s", argv[i], *slot ? "given twice" : "needs a file",
                    usage);
            return 2;
        }
        *slot = argv[++i];
    }
    *argc = kept;
    argv[kept] = NULL;
    if (!tls_cert != !tls_key || (tls_cert && !tls_ca)) {
        fprintf(stderr, "kv_client: %s\n%s",
                !tls_cert != !tls_key ? "--tls-cert and --tls-key go together"
                                      : "--tls-cert needs --tls-ca (the client's certificate "
                                        "is only sent over TLS)",
                usage);
        return 2;
    }
#ifndef KV_TLS
    if (tls_ca) {
        fprintf(stderr, "kv_client: built without TLS (libcorvus-tls): no --tls-ca\n%s", usage);
        return 2;
    }
#endif
    return 0;
}

#ifdef KV_TLS
/* Starts TLS on the TCP client, policy required: the server must offer it and prove it
 * is host. 1 when TLS is on; 0 with the reason printed (the client then makes no call). */
static int start_tls(rpc_client *client) {
    corvus_tls_client_settings settings;
    corvus_tls_outcome outcome;
    corvus_tls_client_settings_init(&settings);
    settings.policy = CORVUS_TLS_REQUIRED;
    settings.server_name = host;
    settings.ca_file = tls_ca;
    settings.certificate_file = tls_cert;
    settings.key_file = tls_key;
    if (corvus_tls_client_start(client, &settings, total_wait, &outcome) == RPC_SUCCESS) {
        printf("kv_client: with %s, %s\n", host, outcome.reason);
        return 1;
    }
    fprintf(stderr, "kv_client: TLS with %s failed: %s\n", host, outcome.reason);
    clnt_perror(client, "kv_client");
    return 0;
}
#endif

int main(int argc, char **argv) {
    int16_t socket = ANY_SOCKET;
    rpc_client *client;
    int tcp, ipv6, ok;
    kv_tag colour_tags[] = {"demo", "paint"};
    int32_t ten_minutes = 600;
    kv_entry colour = {"colour", "ultramarine", {2, colour_tags}, &ten_minutes};
    kv_entry shape = {"shape", "dodecahedron", {0, NULL}, NULL};
    const char *netid = argc >= 2 ? argv[1] : "";
    int printed = help_or_version(argc, argv);

    if (printed >= 0)
        return printed;
    if ((printed = take_tls_options(&argc, argv)) != 0)
        return printed;
    netid = argc >= 2 ? argv[1] : "";
    if (argc < 2 || argc > 3 || !path_of(netid)) {
        fputs(usage, stderr);
        return 2;
    }
    if (tls_ca && netid[0] != 't') {
        fprintf(stderr, "kv_client: --tls-ca needs tcp or tcp6: TLS runs on TCP only\n%s", usage);
        return 2;
    }
    tcp = netid[0] == 't';
    ipv6 = netid[3] == '6';
    host = argc == 3 ? argv[2] : ipv6 ? "::1" : "127.0.0.1";
    stream_netid = ipv6 ? "tcp6" : "tcp";
    /* The library asks the host's port mapper for the port of the program on the netid. */
    client = clnt_netid_create(host, KV_PROGRAM, KV_VERSION, netid, retry_wait, &socket);
    if (!client) {
        report_creation_failure();
        return 1;
    }
    with_credentials(client);
    if (tcp)
        tcp_client = client;
#ifdef KV_TLS
    if (tls_ca && !start_tls(client)) {
        client->auth->ops->destroy(client->auth);
        client->ops->destroy(client);
        close(socket);
        return 1;
    }
#endif

    printf("kv_client over %s%s:\n", path_of(netid), tls_ca ? " with TLS" : "");
    ok = put(client, &colour) && put(client, &shape) && get(client, "colour") &&
         get(client, "shape") && get(client, "missing") && keys(client);

    if (tcp_client && tcp_client != client) {
        tcp_client->auth->ops->destroy(tcp_client->auth);
        tcp_client->ops->destroy(tcp_client);
        close(tcp_socket);
    }
    client->auth->ops->destroy(client->auth);
    client->ops->destroy(client);
    close(socket); /* a client never closes its socket itself */
    return ok ? 0 : 1;
}
