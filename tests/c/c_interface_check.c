/* Compiles as strict C11 (-pedantic-errors) beside <unistd.h> with its POSIX
 * declarations and links against libcorvus.so: the umbrella header must not clash with
 * the host's declarations, and a freshly loaded library must show its documented
 * starting state. c_interface_plain.c includes the header with no feature macros. */
#define _POSIX_C_SOURCE 200809L
#include <unistd.h>
#include <sys/socket.h>

#include <corvus/corvus.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* The widths of the interface. */
_Static_assert(sizeof(rpc_bool) == 2, "rpc_bool is 16 bits");
_Static_assert(sizeof(xdr_direction) == 2, "directions are 16-bit enumerations");
_Static_assert(sizeof(rpc_status) == 2 && sizeof(auth_stat) == 2, "16-bit enumerations");
_Static_assert(sizeof(struct sockaddr_in) == 16, "the 16-byte IPv4 socket address");
_Static_assert(sizeof(((rpc_msg *)0)->xid) == 4, "transaction ids are 32 bits");
_Static_assert(sizeof(((opaque_auth *)0)->length) == 2, "lengths are 16-bit unsigned");
_Static_assert(XDR_NO_LIMIT == 65535u, "the limit composite filters pass on");
_Static_assert(XDR_DIR_ENCODE == 0 && XDR_DIR_DECODE == 1 && XDR_DIR_FREE == 2, "directions");
_Static_assert(RPC_SUCCESS == 0 && RPC_FAILED == 16, "call outcomes");
_Static_assert(offsetof(xdr_stream_ops, destroy) == 7 * sizeof(void (*)(void)),
               "destroy is the last of the eight stream operations");

/* The host's identity functions keep their own types: the umbrella header declares
 * none of CORVUS's identity functions, which share these names. */
static int (*const host_gethostname)(char *, size_t) = gethostname;
static uid_t (*const host_geteuid)(void) = geteuid;
static gid_t (*const host_getegid)(void) = getegid;
static int (*const host_getgroups)(int, gid_t *) = getgroups;

/* Filters of every shape convert to xdr_filter through the macro, without warnings. */
static const xdr_filter filters[] = {XDR_FILTER(xdr_void), XDR_FILTER(xdr_long),
                                     XDR_FILTER(xdr_u_char), XDR_FILTER(xdr_double)};

int plain_c11_memory_stream(void);

/* One long in, the long plus one out (plus_one.c). */
void plus_one(svc_request *request, svc_transport *transport);

/* The program and the library see the same exported server state: registering the
 * in-process transport shows in noregistered and in the array svc_socks points to.
 * The service is registered with protocol 0 and never withdrawn, so no port mapper is
 * involved. */
static int in_process_call(void) {
    svc_transport *transport;
    rpc_client *client;
    int32_t in = 41, out = 0;
    struct timeval timeout = {25, 0};

    if (noregistered != 0 || svc_socks == NULL)
        return 0;
    transport = svcraw_create();
    xprt_register(transport);
    if (noregistered != 1 || svc_socks[0] != 0)
        return 0;
    if (!svc_register(transport, 0x20000555u, 1, plus_one, 0))
        return 0;
    client = clntraw_create(0x20000555u, 1);
    if (client->ops->call(client, 1, XDR_FILTER(xdr_long), &in, XDR_FILTER(xdr_long), &out,
                          timeout) != RPC_SUCCESS)
        return 0;
    xprt_unregister(transport);
    return out == 42 && noregistered == 0;
}

static int fails(const char *what) {
    fprintf(stderr, "c_interface_check: %s\n", what);
    return 1;
}

int main(void) {
    char buffer[16];
    xdr_stream stream;
    int32_t value = 1, back = 0;
    rpc_msg msg;
    rpc_error error;
    rpc_create_error zero;

    if (!host_gethostname || !host_geteuid || !host_getegid || !host_getgroups || !filters[3])
        return fails("host declarations missing");

    memset(&msg, 0, sizeof msg);
    msg.rbody.areply.mismatch_info.low = 1; /* the dotted member paths exist */
    msg.rbody.rreply.why = AUTH_TOO_WEAK;
    msg.cbody.prog = 100000;
    memset(&error, 0, sizeof error);
    error.errno_value = 4;
    error.why = AUTH_BOGUS_CREDENTIAL;
    error.s1 = 1;
    error.low = 2;

    /* A process that has just loaded the library sees no failed creation. */
    memset(&zero, 0, sizeof zero);
    if (memcmp(&rpc_cerr, &zero, sizeof zero) != 0 || rpc_cerr.error.status != RPC_SUCCESS)
        return fails("rpc_cerr is not all zero at load");

    xdrmem_create(&stream, buffer, sizeof buffer, XDR_DIR_ENCODE);
    if (!xdr_long(&stream, &value))
        return fails("xdr_long encode");
    if (memcmp(buffer, "\0\0\0\1", 4) != 0)
        return fails("xdr_long bytes");
    xdrmem_create(&stream, buffer, 4, XDR_DIR_DECODE);
    if (!xdr_long(&stream, &back) || back != 1 || xdr_long(&stream, &back))
        return fails("xdr_long decode");
    if (stream.ops->destroy)
        stream.ops->destroy(&stream);
    if (!plain_c11_memory_stream())
        return fails("memory stream from plain C11");
    if (!in_process_call())
        return fails("in-process call, or the server state the program sees");
    puts("c interface ok");
    return 0;
}
