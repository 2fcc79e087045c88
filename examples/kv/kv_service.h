/* The key-value service's procedures (kv_service.c), served by kv_program_1_dispatch. */
#ifndef KV_SERVICE_H
#define KV_SERVICE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Whether each procedure prints one line naming its caller (on at first). */
extern int kv_service_show_callers;

/* Empties the store, releasing every entry. */
void kv_service_clear(void);

#ifdef __cplusplus
}
#endif

#endif
