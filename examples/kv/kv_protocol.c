/*
 * Builds one filter per record from the library's XDR filters, so a single walk over the fields
 * serves encoding, decoding and freeing.
 */
#include "kv_protocol.h"

rpc_bool xdr_kv_key(xdr_stream *stream, char **key) {
    return xdr_string(stream, key, KV_KEY_MAX);
}

static rpc_bool xdr_kv_tag(xdr_stream *stream, char **tag) {
    return xdr_string(stream, tag, KV_TAG_MAX);
}

rpc_bool xdr_kv_entry(xdr_stream *stream, kv_entry *entry) {
    /* This order is the wire order, so client and server must share it; the first failure skips
       the remaining fields. */
    return xdr_kv_key(stream, &entry->key) && xdr_string(stream, &entry->value, KV_VALUE_MAX) &&
           xdr_array(stream, (char **)&entry->tags, &entry->tag_count, KV_TAGS_MAX, sizeof(char *),
                     XDR_FILTER(xdr_kv_tag)) &&
           xdr_pointer(stream, (char **)&entry->expires, sizeof(int32_t), XDR_FILTER(xdr_long));
}

rpc_bool xdr_kv_optional_entry(xdr_stream *stream, kv_entry **entry) {
    return xdr_pointer(stream, (char **)entry, sizeof(kv_entry), XDR_FILTER(xdr_kv_entry));
}

rpc_bool xdr_kv_key_list(xdr_stream *stream, kv_key_list *list) {
    /* Each element is itself a char pointer, hence the element size; a list of 65 keys exceeds
       KV_KEYS_MAX and is refused. */
    return xdr_array(stream, (char **)&list->keys, &list->count, KV_KEYS_MAX, sizeof(char *),
                     XDR_FILTER(xdr_kv_key));
}
