/* The key-value service's procedures (kv_service.c), served by kv_program_1_dispatch. */
#ifndef KV_SERVICE_H
#define KV_SERVICE_H

#include <corvus/corvus.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether each procedure prints one line naming its caller (on at first). */
extern int kv_service_show_callers;

/* Holds the answers over the kind of transport given (the server's UDP one) to at most
 * twice the length of their call: a GET or KEYS whose answer would be longer is
 * answered KV_USE_TCP. Null bounds nothing. */
void kv_service_bound_answers_on(const svc_transport *datagram_transport);

/* Empties the store, releasing every entry. */
void kv_service_clear(void);

#ifdef __cplusplus
}
#endif

#endif
