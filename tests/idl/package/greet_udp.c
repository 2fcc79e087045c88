/* The generated client stub calls the generated server skeleton over UDP on the loopback
 * interface: the server serves in a child process, which the client stops once it has
 * its greeting. */
#define _POSIX_C_SOURCE 200809L
#include "greet.h"

#include "greet_procedures.c"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* At most 20 s of serving: the client stops the server sooner. */
static void serve(svc_transport *transport) {
    int round;
    for (round = 0; round < 200; ++round) {
        struct pollfd ready;
        ready.fd = transport->socket;
        ready.events = POLLIN;
        ready.revents = 0;
        if (poll(&ready, 1, 100) == 1) {
            int16_t sockets[1];
            sockets[0] = transport->socket;
            svc_getreq(sockets, 1);
        }
    }
}

static int call(uint16_t port) {
    struct timeval retry = {1, 0}, timeout = {10, 0};
    struct sockaddr_in server;
    int16_t socket = ANY_SOCKET;
    rpc_client *client;
    who name = "udp";
    greeting answer = NULL;
    int status = 1;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    client = clntudp_create(&server, GREET_PROG, GREET_V1, retry, &socket);
    if (client == NULL) {
        clnt_pcreateerror("greet_udp");
        return 1;
    }
    if (greet_1(client, &name, &answer, timeout) == RPC_SUCCESS) {
        printf("%s\n", answer);
        status = 0;
    } else {
        clnt_perror(client, "greet_udp");
    }
    client->ops->free_results(client, XDR_FILTER(xdr_greeting), &answer);
    client->ops->destroy(client);
    close(socket);
    return status;
}

int main(void) {
    svc_transport *transport = svcudp_create(ANY_SOCKET);
    pid_t server;
    int status;
    /* Protocol 0: the service is not announced to a port mapper. */
    if (transport == NULL ||
        !svc_register(transport, GREET_PROG, GREET_V1, greet_prog_1_dispatch, 0))
        return 1;
    fflush(stdout);
    server = fork();
    if (server < 0)
        return 1;
    if (server == 0) {
        serve(transport);
        _exit(0);
    }
    status = call(transport->port);
    kill(server, SIGTERM);
    waitpid(server, NULL, 0);
    return status;
}
