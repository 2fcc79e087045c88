/* The generated client stub calls the generated server skeleton through the in-process
 * client and transport, and prints the greeting. */
#include "greet.h"

#include "greet_procedures.c"

int main(void) {
    struct timeval timeout = {5, 0};
    svc_transport *transport = svcraw_create();
    rpc_client *client;
    who name = "world";
    greeting answer = NULL;
    xprt_register(transport);
    if (!svc_register(transport, GREET_PROG, GREET_V1, greet_prog_1_dispatch, 0))
        return 1;
    client = clntraw_create(GREET_PROG, GREET_V1);
    if (greet_1(client, &name, &answer, timeout) != RPC_SUCCESS)
        return 1;
    printf("%s\n", answer);
    xdr_free(XDR_FILTER(xdr_greeting), &answer);
    return 0;
}
