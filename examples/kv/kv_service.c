/*
 * The key-value service's procedures: a store of up to 64 entries, and the routines the
 * generated dispatch routine calls. The server program (kv_server.c) and the simulated
 * network's example (examples/testing) both serve them.
 *
 * Over UDP an answer is at most twice as long as its call. A datagram's source address
 * can be forged, so a server whose answers outgrow their calls lets anyone aim many
 * times their own traffic at someone else: with 64 keys of 64 characters stored, a
 * 40-byte KEYS call brought 4,380 bytes (109 times as much). A GET or KEYS whose answer would be
 * longer is answered KV_USE_TCP, 28 bytes, and the caller asks again over TCP, whose handshake
 * proves the caller's address.
 */
#include "kv.h" /* written by corvus-idl from kv.x */
#include "kv_service.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STORE_SIZE 64u

/* Each entry as the filters decoded it from a PUT: the store owns it from then on. */
static kv_entry store[STORE_SIZE];
static uint16_t stored;

int kv_service_show_callers = 1;
void (*kv_service_describe_peer)(const svc_request *request, char *text, size_t size);
int (*kv_service_refuses)(svc_request *request);

/* The operations of the transports whose answers are bounded (those of UDP). */
static const svc_transport_ops *datagram_ops;

void kv_service_bound_answers_on(const svc_transport *datagram_transport) {
    datagram_ops = datagram_transport ? datagram_transport->ops : NULL;
}

/* Bytes of a call before its arguments, not counting the credential and verifier bodies:
 * xid, type, RPC version, program, version, procedure, and the flavor and length of the
 * credential and of the verifier. */
#define CALL_HEAD_SIZE 40u
/* Bytes of an accepted reply before its results, not counting the verifier body: xid,
 * type, reply status, the verifier's flavor and length, accept status. */
#define REPLY_HEAD_SIZE 24u

static unsigned long padded(unsigned long length) {
    return (length + 3u) & ~3ul;
}

/* Bytes the filter writes for the object; more than any datagram holds when it does not
 * fit one. */
static unsigned long encoded_size(xdr_filter filter, void *object) {
    static char scratch[DEFAULT_MESSAGE_SIZE];
    xdr_stream stream;
    unsigned long size = DEFAULT_MESSAGE_SIZE + 1ul;
    xdrmem_create(&stream, scratch, sizeof scratch, XDR_DIR_ENCODE);
    if (filter(&stream, object, XDR_NO_LIMIT))
        size = stream.ops->get_position(&stream);
    if (stream.ops->destroy)
        stream.ops->destroy(&stream);
    return size;
}

/* Whether results of result_size bytes may answer the call. Over UDP the reply may be at
 * most twice the call, counted as little as it can be: its head, its credential and its
 * arguments (a verifier body or bytes after the arguments only make it longer). */
static int answer_fits(const svc_request *request, unsigned long argument_size,
                       unsigned long result_size) {
    const svc_transport *transport = request->transport;
    unsigned long call_size, reply_size;
    if (!datagram_ops || transport->ops != datagram_ops)
        return 1;
    call_size = CALL_HEAD_SIZE + padded(request->credential.length) + argument_size;
    reply_size = REPLY_HEAD_SIZE + padded(transport->verifier.length) + result_size;
    return reply_size <= 2 * call_size;
}

/* Says who called: the UNIX credential the client sent, when it sent one, and what the
 * server knows of the peer beyond it (its certificate). */
static void show_caller(const char *what, const char *key, const svc_request *request) {
    char peer[600] = "";
    if (!kv_service_show_callers)
        return;
    if (kv_service_describe_peer)
        kv_service_describe_peer(request, peer, sizeof peer);
    printf("kv_server: %s", what);
    if (key)
        printf(" \"%s\"", key);
    if (request->credential.flavor == AUTH_UNIX) {
        const authunix_parms *who = (const authunix_parms *)request->decoded_credential;
        printf(" from uid %d gid %d on \"%s\"", who->uid, who->gid, who->machinename);
    } else {
        printf(" from a caller without UNIX credentials");
    }
    printf("%s%s\n", peer[0] ? ", " : "", peer);
    fflush(stdout);
}

/* Whether the call is refused before anything is done for it. */
static int refused(svc_request *request) {
    return kv_service_refuses && kv_service_refuses(request);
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
    kv_entry *slot;
    if (refused(request))
        return 0;
    slot = find(args->key);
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

/* The answer is measured on the stored entry before anything is copied. */
rpc_bool kv_get_1_svc(kv_key *args, kv_get_result *result, svc_request *request) {
    kv_entry *found;
    if (refused(request))
        return 0;
    found = find(*args);
    show_caller("GET", *args, request);
    result->status = KV_OK;
    result->entry = found;
    if (!answer_fits(request, encoded_size(XDR_FILTER(xdr_kv_key), args),
                     encoded_size(XDR_FILTER(xdr_kv_get_result), result))) {
        result->entry = NULL;
        result->status = KV_USE_TCP;
        return 1;
    }
    result->entry = found ? copy_entry(found) : NULL;
    if (found && !result->entry) {
        svcerr_systemerr(request->transport);
        return 0;
    }
    return 1;
}

rpc_bool kv_keys_1_svc(kv_keys_result *result, svc_request *request) {
    static kv_key stored_keys[STORE_SIZE];
    kv_key_list *list = &result->keys;
    int ok;
    uint16_t i;
    if (refused(request))
        return 0;
    show_caller("KEYS", NULL, request);
    for (i = 0; i < stored; ++i)
        stored_keys[i] = store[i].key;
    result->status = KV_OK;
    list->count = stored;
    list->elements = stored_keys;
    if (!answer_fits(request, 0, encoded_size(XDR_FILTER(xdr_kv_keys_result), result))) {
        list->count = 0;
        list->elements = NULL;
        result->status = KV_USE_TCP;
        return 1;
    }
    list->count = 0;
    list->elements = calloc(stored + 1u, sizeof(kv_key));
    ok = list->elements != NULL;
    if (ok)
        list->count = stored;
    for (i = 0; ok && i < stored; ++i)
        ok = (list->elements[i] = copy_text(store[i].key)) != NULL;
    if (!ok) {
        xdr_free(XDR_FILTER(xdr_kv_keys_result), result);
        svcerr_systemerr(request->transport);
    }
    return ok;
}

void kv_service_clear(void) {
    while (stored > 0)
        xdr_free(XDR_FILTER(xdr_kv_entry), &store[--stored]);
}
