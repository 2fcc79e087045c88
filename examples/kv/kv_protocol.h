/*
 * A small key-value service: the records both sides share and their XDR filters.
 *
 *   program KV_PROGRAM version KV_VERSION
 *     0 KV_NULL  void            -> void
 *     1 KV_PUT   kv_entry        -> bool (false when the store is full)
 *     2 KV_GET   string key      -> optional kv_entry (absent when the key is unknown)
 *     3 KV_KEYS  void            -> array of string keys
 *
 * A kv_entry carries a string, an array of strings and optional data, so the example
 * shows each kind of filter at work.
 */
#ifndef CORVUS_EXAMPLES_KV_PROTOCOL_H
#define CORVUS_EXAMPLES_KV_PROTOCOL_H

#include <corvus/corvus.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KV_PROGRAM 0x20000101u /* in the range RFC 1057 leaves to users */
#define KV_VERSION 1u
enum { KV_NULL = 0, KV_PUT = 1, KV_GET = 2, KV_KEYS = 3 };

#define KV_KEY_MAX 64u
#define KV_VALUE_MAX 256u
#define KV_TAG_MAX 32u
#define KV_TAGS_MAX 8u
#define KV_KEYS_MAX 64u

typedef struct kv_entry {
    char *key;   /* at most KV_KEY_MAX bytes */
    char *value; /* at most KV_VALUE_MAX bytes */
    char **tags; /* at most KV_TAGS_MAX strings of KV_TAG_MAX bytes */
    uint16_t tag_count;
    int32_t *expires; /* optional: seconds until the entry may be dropped */
} kv_entry;

typedef struct kv_key_list {
    char **keys;
    uint16_t count;
} kv_key_list;

rpc_bool xdr_kv_key(xdr_stream *stream, char **key);
rpc_bool xdr_kv_entry(xdr_stream *stream, kv_entry *entry);
/* An optional entry: a null pointer travels as "absent". */
rpc_bool xdr_kv_optional_entry(xdr_stream *stream, kv_entry **entry);
rpc_bool xdr_kv_key_list(xdr_stream *stream, kv_key_list *list);

#ifdef __cplusplus
}
#endif

#endif
