/*
 * The key-value service's client: stores a few entries and reads them back, over UDP
 * or TCP, with UNIX credentials that the server shows.
 *
 *   kv_client udp|tcp [host]      host defaults to 127.0.0.1
 *   kv_client --help | --version
 *
 * The server's address is given with port 0, so the client asks the host's port
 * mapper for the program's port. Over UDP the server answers a GET or KEYS whose answer
 * would be more than twice as long as the call with KV_USE_TCP; the client then asks
 * that call again over TCP.
 */
#include "kv.h" /* written by corvus-idl from kv.x */

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const struct timeval retry_wait = {1, 0};
static const struct timeval total_wait = {10, 0};

static const char usage[] = "usage: kv_client udp|tcp [host]\n";

/* --help and --version: printed, status 0. -1 for any other command line. */
static int help_or_version(int argc, char **argv) {
    if (argc != 2)
        return -1;
    if (strcmp(argv[1], "--help") == 0) {
        printf("%sStores two entries in the example key-value server on host (127.0.0.1 when\n"
               "not given) and reads them back, over UDP or TCP, finding the server's port\n"
               "through the host's port mapper.\n"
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

/* The server, with port 0; and a TCP client to it, made when an answer over UDP is too
 * long for UDP. */
static struct sockaddr_in server;
static rpc_client *tcp_client;
static int16_t tcp_socket = ANY_SOCKET;

static int resolve(const char *host, struct sockaddr_in *address) {
    struct addrinfo hints, *found = NULL;
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = 0; /* ask the port mapper */
    if (inet_pton(AF_INET, host, &address->sin_addr) == 1)
        return 1;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    if (getaddrinfo(host, NULL, &hints, &found) != 0 || !found)
        return 0;
    address->sin_addr = ((struct sockaddr_in *)found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 1;
}

/* Whether a stub's call succeeded; prints the library's words when it did not. */
static int succeeded(rpc_client *client, rpc_status status) {
    if (status == RPC_SUCCESS)
        return 1;
    clnt_perror(client, "kv_client");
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
        struct sockaddr_in address = server;
        tcp_client = clnttcp_create(&address, KV_PROGRAM, KV_VERSION, &tcp_socket, 0, 0);
        if (!tcp_client) {
            clnt_pcreateerror("kv_client");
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

int main(int argc, char **argv) {
    int16_t socket = ANY_SOCKET;
    rpc_client *client;
    int tcp, ok;
    kv_tag colour_tags[] = {"demo", "paint"};
    int32_t ten_minutes = 600;
    kv_entry colour = {"colour", "ultramarine", {2, colour_tags}, &ten_minutes};
    kv_entry shape = {"shape", "dodecahedron", {0, NULL}, NULL};
    const char *host = argc == 3 ? argv[2] : "127.0.0.1";
    int printed = help_or_version(argc, argv);

    if (printed >= 0)
        return printed;
    if (argc < 2 || argc > 3 || (strcmp(argv[1], "udp") != 0 && strcmp(argv[1], "tcp") != 0)) {
        fputs(usage, stderr);
        return 2;
    }
    tcp = strcmp(argv[1], "tcp") == 0;
    if (!resolve(host, &server)) {
        fprintf(stderr, "kv_client: unknown host '%s'\n", host);
        return 1;
    }
    {
        struct sockaddr_in address = server; /* a constructor may fill in the port */
        client = tcp ? clnttcp_create(&address, KV_PROGRAM, KV_VERSION, &socket, 0, 0)
                     : clntudp_create(&address, KV_PROGRAM, KV_VERSION, retry_wait, &socket);
    }
    if (!client) {
        clnt_pcreateerror("kv_client");
        return 1;
    }
    with_credentials(client);
    if (tcp)
        tcp_client = client;

    printf("kv_client over %s:\n", tcp ? "TCP" : "UDP");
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
