/*
 * The key-value service's procedures: a store of up to 64 entries, and the routines the
 * generated dispatch routine calls. The server program (kv_server.c) and the simulated
 * network's example (examples/testing) both serve them.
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
/* Says who called: the UNIX credential the client sent, when it sent one. */
static void show_caller(const char *what, const char *key, const svc_request *request) {
    if (!kv_service_show_callers)
        return;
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

void kv_service_clear(void) {
    while (stored > 0)
        xdr_free(XDR_FILTER(xdr_kv_entry), &store[--stored]);
}
