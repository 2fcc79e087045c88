/*
 * The key-value service's server: one UDP and one TCP transport, registered with the
 * port mapper, served by a wait loop of its own so that SIGTERM and SIGINT end it
 * cleanly (svc_run would wait again after the signal).
 *
 *   kv_server            serves until SIGTERM or SIGINT
 */
#define _GNU_SOURCE /* ppoll */
#include "kv.h"     /* written by corvus-idl from kv.x */

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STORE_SIZE 64u

/* Each entry as the filters decoded it from a PUT: the store owns it from then on. */
static kv_entry store[STORE_SIZE];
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

static kv_entry *find(const char *key) {
    uint16_t i;
    for (i = 0; i < stored; ++i)
        if (strcmp(store[i].key, key) == 0)
            return &store[i];
    return NULL;
}

/* A copy on the heap, which is what a result must be: the dispatch routine releases it
 * with the result's filter after the reply. Null when memory runs out. */
static char *copy_text(const char *text) {
    char *copy = malloc(strlen(text) + 1);
    if (copy)
        strcpy(copy, text);
    return copy;
}

static kv_entry *copy_entry(const kv_entry *entry) {
    kv_entry *copy = calloc(1, sizeof *copy);
    int ok = copy != NULL;
    uint16_t i;
    if (ok) {
        copy->key = copy_text(entry->key);
        copy->value = copy_text(entry->value);
        copy->tags.elements = calloc(entry->tags.count + 1u, sizeof(kv_tag));
        ok = copy->key && copy->value && copy->tags.elements;
    }
    if (ok)
        copy->tags.count = entry->tags.count;
    for (i = 0; ok && i < entry->tags.count; ++i)
        ok = (copy->tags.elements[i] = copy_text(entry->tags.elements[i])) != NULL;
    if (ok && entry->expires) {
        copy->expires = malloc(sizeof *copy->expires);
        ok = copy->expires != NULL;
        if (ok)
            *copy->expires = *entry->expires;
    }
    if (!ok) /* releases what was copied and clears the pointer */
        xdr_free(XDR_FILTER(xdr_kv_optional_entry), &copy);
    return copy;
}

/* The procedures the generated dispatch routine calls: true sends *result. */

rpc_bool kv_null_1_svc(svc_request *request) {
    (void)request;
    return 1;
}

rpc_bool kv_put_1_svc(kv_entry *args, rpc_bool *result, svc_request *request) {
    kv_entry *slot = find(args->key);
    show_caller("PUT", args->key, request);
    if (slot) {
        xdr_free(XDR_FILTER(xdr_kv_entry), slot);
    } else if (stored == STORE_SIZE) {
        *result = 0;
        return 1;
    } else {
        slot = &store[stored++];
    }
    /* Keep what the filters decoded; the emptied arguments leave nothing for the
     * dispatch routine to release. */
    *slot = *args;
    memset(args, 0, sizeof *args);
    *result = 1;
    return 1;
}

rpc_bool kv_get_1_svc(kv_key *args, kv_optional_entry *result, svc_request *request) {
    const kv_entry *found = find(*args);
    show_caller("GET", *args, request);
    *result = found ? copy_entry(found) : NULL;
    if (found && !*result) {
        svcerr_systemerr(request->transport);
        return 0;
    }
    return 1;
}

rpc_bool kv_keys_1_svc(kv_key_list *result, svc_request *request) {
    int ok;
    uint16_t i;
    show_caller("KEYS", NULL, request);
    result->elements = calloc(stored + 1u, sizeof(kv_key));
    ok = result->elements != NULL;
    if (ok)
        result->count = stored;
    for (i = 0; ok && i < stored; ++i)
        ok = (result->elements[i] = copy_text(store[i].key)) != NULL;
    if (!ok) {
        xdr_free(XDR_FILTER(xdr_kv_key_list), result);
        svcerr_systemerr(request->transport);
    }
    return ok;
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
    while (stored > 0)
        xdr_free(XDR_FILTER(xdr_kv_entry), &store[--stored]);
    printf("kv_server: stopped\n");
    return status;
}
