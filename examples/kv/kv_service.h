/* The key-value service's procedures (kv_service.c), served by kv_program_1_dispatch. */
#ifndef KV_SERVICE_H
#define KV_SERVICE_H

#include <corvus/corvus.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether each procedure prints one line naming its caller (on at first). */
extern int kv_service_show_callers;

/* Null, or what a caller's line says of it beyond its UNIX credential: the server with
 * TLS writes the peer's certificate subject there (at most size bytes with the ending
 * zero; an empty text adds nothing). */
extern void (*kv_service_describe_peer)(const svc_request *request, char *text, size_t size);

/* Null, or asked before every procedure but KV_NULL: true when the call is not to be
 * served, the check having answered it with an error already (the server that requires
 * TLS refuses a call in clear, over UDP too, with AUTH_TOO_WEAK). */
extern int (*kv_service_refuses)(svc_request *request);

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
