/*
 * The key-value service's server: one UDP and one TCP transport, registered with the
 * port mapper, served by a wait loop of its own so that SIGTERM and SIGINT end it
 * cleanly (svc_run would wait again after the signal).
 *
 *   kv_server            serves until SIGTERM or SIGINT
 */
#include "kv_protocol.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STORE_SIZE 64u

typedef struct stored_entry {
    char key[KV_KEY_MAX + 1];
    char value[KV_VALUE_MAX + 1];
    char tag_text[KV_TAGS_MAX][KV_TAG_MAX + 1];
    char *tags[KV_TAGS_MAX];
    uint16_t tag_count;
    int32_t expires;
    int has_expires;
} stored_entry;

static stored_entry store[STORE_SIZE];
static uint16_t stored;
static volatile sig_atomic_t stop_requested;

static void request_stop(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

/* Says who called: the UNIX credential the client sent, when it sent one. */
static void show_caller(const char *what, const char *key, const svc_request *request) {
    printf("kv_server: %s", what);
    if (key)
        printf(" \"%s\"", key);
    if (request->credential.flavor == AUTH_UNIX) {
        const authunix_parms *who = (const authunix_parms *)request->decoded_credential;
        printf(" from uid %d gid %d on \"%s\"\n", who->uid, who->gid, who->machinename);
    } else {
        printf(" from a caller without UNIX credentials\n");
    }
    fflush(stdout);
}

static stored_entry *find(const char *key) {
    uint16_t i;
    for (i = 0; i < stored; ++i)
        if (strcmp(store[i].key, key) == 0)
            return &store[i];
    return NULL;
}

static rpc_bool put(const kv_entry *entry) {
    stored_entry *slot = find(entry->key);
    uint16_t i;
    if (!slot) {
        if (stored == STORE_SIZE)
            return 0;
        slot = &store[stored++];
    }
    memset(slot, 0, sizeof *slot);
    strcpy(slot->key, entry->key); /* the filters bound every length */
    strcpy(slot->value, entry->value);
    for (i = 0; i < entry->tag_count; ++i) {
        strcpy(slot->tag_text[i], entry->tags[i]);
        slot->tags[i] = slot->tag_text[i];
    }
    slot->tag_count = entry->tag_count;
    slot->has_expires = entry->expires != NULL;
    slot->expires = entry->expires ? *entry->expires : 0;
    return 1;
}

static void serve_put(svc_request *request, svc_transport *transport) {
    kv_entry entry;
    rpc_bool result;
    memset(&entry, 0, sizeof entry);
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_kv_entry), &entry)) {
        svcerr_decode(transport);
    } else {
        show_caller("PUT", entry.key, request);
        result = put(&entry);
        svc_sendreply(transport, XDR_FILTER(xdr_bool), &result);
    }
    transport->ops->free_args(transport, XDR_FILTER(xdr_kv_entry), &entry);
}

static void serve_get(svc_request *request, svc_transport *transport) {
    char *key = NULL;
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_kv_key), &key)) {
        svcerr_decode(transport);
    } else {
        stored_entry *found = find(key);
        kv_entry answer;
        kv_entry *optional = NULL;
        show_caller("GET", key, request);
        if (found) {
            answer.key = found->key;
            answer.value = found->value;
            answer.tags = found->tags;
            answer.tag_count = found->tag_count;
            answer.expires = found->has_expires ? &found->expires : NULL;
            optional = &answer;
        }
        svc_sendreply(transport, XDR_FILTER(xdr_kv_optional_entry), &optional);
    }
    transport->ops->free_args(transport, XDR_FILTER(xdr_kv_key), &key);
}

static void serve_keys(svc_request *request, svc_transport *transport) {
    char *keys[STORE_SIZE];
    kv_key_list list;
    uint16_t i;
    for (i = 0; i < stored; ++i)
        keys[i] = store[i].key;
    list.keys = keys;
    list.count = stored;
    show_caller("KEYS", NULL, request);
    svc_sendreply(transport, XDR_FILTER(xdr_kv_key_list), &list);
}

static void dispatch(svc_request *request, svc_transport *transport) {
    switch (request->procedure) {
    case KV_NULL:
        svc_sendreply(transport, XDR_FILTER(xdr_void), NULL);
        return;
    case KV_PUT:
        serve_put(request, transport);
        return;
    case KV_GET:
        serve_get(request, transport);
        return;
    case KV_KEYS:
        serve_keys(request, transport);
        return;
    default:
        svcerr_noproc(transport);
    }
}

/* Waits on every registered socket and hands the ready ones to svc_getreq, as svc_run
 * does, but returns once a signal has asked it to. */
static int serve_until_stopped(void) {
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
        n = poll(fds, (nfds_t)count, -1);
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
    svc_transport *udp;
    svc_transport *tcp;
    int status;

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
    /* A mapping left by an earlier run would make registering fail. */
    pmap_unset(KV_PROGRAM, KV_VERSION);
    if (!svc_register(udp, KV_PROGRAM, KV_VERSION, dispatch, IPPROTO_UDP) ||
        !svc_register(tcp, KV_PROGRAM, KV_VERSION, dispatch, IPPROTO_TCP)) {
        fprintf(stderr, "kv_server: cannot register with the port mapper\n");
        return 1;
    }
    printf("kv_server: program %lu version %lu on UDP port %u and TCP port %u\n",
           (unsigned long)KV_PROGRAM, (unsigned long)KV_VERSION, udp->port, tcp->port);
    fflush(stdout);

    status = serve_until_stopped();

    svc_unregister(KV_PROGRAM, KV_VERSION); /* also withdraws it from the port mapper */
    udp->ops->destroy(udp);
    tcp->ops->destroy(tcp);
    printf("kv_server: stopped\n");
    return status;
}
