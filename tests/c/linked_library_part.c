/* The part of a program that asks for CORVUS's identity queries through
 * <corvus/identity.h>, and that refers to every name the library exports (the test
 * writes every_export.h from the export table), so that a static link pulls in all of
 * the library (the names of the TCP I/O hooks come from the source tree's
 * clnt/clnt_tcp_io.h and svc/svc_tcp_io.h); then an in-process call. */
#include <corvus/corvus.h>
#include <corvus/identity.h>
#include <corvus/rpcb.h>
#include "lib/clnt/clnt_tcp_io.h"
#include "lib/svc/svc_tcp_io.h"
#include <corvus/svc_control.h>

#include <stdio.h>

#include "every_export.h"

int library_part(void);

#define AS_FUNCTION(name) (void (*)(void)) name,
#define AS_DATUM(name) (const void *)&name,
void (*const every_exported_function[])(void) = {CORVUS_EVERY_FUNCTION(AS_FUNCTION)};
/* From a function: rpc_cerr is one per thread, and a thread's copy has no address that
 * is fixed before the thread runs. */
const void *exported_datum(int index) {
    const void *const every_exported_datum[] = {CORVUS_EVERY_DATUM(AS_DATUM)};
    return every_exported_datum[index];
}

/* One long in, the long plus one out (plus_one.c). */
void plus_one(svc_request *request, svc_transport *transport);

static int32_t in_process_call(void) {
    struct timeval timeout = {25, 0};
    svc_transport *transport = svcraw_create();
    rpc_client *client;
    int32_t in = 41, out = 0;
    xprt_register(transport);
    if (!svc_register(transport, 0x20000555u, 1, plus_one, 0))
        return 0;
    client = clntraw_create(0x20000555u, 1);
    if (client->ops->call(client, 1, XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long), &out,
                          timeout) != RPC_SUCCESS)
        return 0;
    return out;
}

/* The host name shows which queries this part reaches: CORVUS's answers from HOSTNAME,
 * which the C library's never read. */
int library_part(void) {
    char name[256];
    if (gethostname(name, 255) != 0)
        return 1;
    printf("CORVUS: host %s\n", name);
    printf("call: %ld\n", (long)in_process_call());
    return 0;
}
