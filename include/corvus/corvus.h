/*
 * CORVUS: remote procedure calls (RPC version 2) with XDR encoding.
 *
 * The umbrella header. It declares the whole exported interface and compiles as
 * C11 and as C++. The interface keeps the widths of a 16-bit machine: integers and
 * enumerations are 16 bits, longs 32 bits, lengths and counts 16-bit unsigned.
 */
#ifndef CORVUS_CORVUS_H
#define CORVUS_CORVUS_H

#include <stdint.h>
#include <stdio.h>
#include <netinet/in.h>
#include <sys/time.h>

#if defined(__GNUC__)
#define CORVUS_API __attribute__((visibility("default")))
#else
#define CORVUS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared widths ------------------------------------------------------ */

/* 1 for true or success, 0 for false or failure. */
typedef int16_t rpc_bool;

/* ---- XDR streams -------------------------------------------------------- */

typedef int16_t xdr_direction;
enum { XDR_DIR_ENCODE = 0, XDR_DIR_DECODE = 1, XDR_DIR_FREE = 2 };

/* Third argument with which composite filters call their element filters. */
#define XDR_NO_LIMIT 65535u

typedef struct xdr_stream xdr_stream;

typedef struct xdr_stream_ops {
    rpc_bool (*get_long)(xdr_stream *stream, int32_t *value);
    rpc_bool (*put_long)(xdr_stream *stream, const int32_t *value);
    rpc_bool (*get_bytes)(xdr_stream *stream, void *dest, uint16_t count);
    rpc_bool (*put_bytes)(xdr_stream *stream, const void *src, uint16_t count);
    uint16_t (*get_position)(xdr_stream *stream);
    rpc_bool (*set_position)(xdr_stream *stream, uint16_t position);
    void *(*inline_window)(xdr_stream *stream, int16_t length);
    void (*destroy)(xdr_stream *stream);
} xdr_stream_ops;

struct xdr_stream {
    xdr_direction direction;
    const xdr_stream_ops *ops;
    void *user_data;
    void *private_data;
    char *base;
    int16_t remaining;
};

/* Filters take the stream, the object's address and, for some, a third argument.
 * Two-argument filters are cast to this type where one is expected. */
typedef rpc_bool (*xdr_filter)(xdr_stream *stream, void *object, uint16_t limit);

/* Converts any filter function to xdr_filter (through a generic function pointer, so
 * that compilers do not warn about the differing parameter lists). */
#define XDR_FILTER(f) ((xdr_filter)(void (*)(void))(f))

/* Largest buffer a memory stream can describe. xdrmem_create refuses a larger size:
 * the stream is then set up with no room at all (remaining 0), so its first get or
 * put fails instead of working on a silently shortened buffer. */
#define XDRMEM_MAX_SIZE 32767u

CORVUS_API void xdrmem_create(xdr_stream *stream, char *buffer, uint16_t size,
                              xdr_direction direction);

/* Record-marking stream callbacks: read returns 1..count bytes, 0 to be called again,
 * -1 at the end of input or on error; write returns count on success. */
typedef int16_t (*xdrrec_read_fn)(void *handle, char *buffer, uint16_t count);
typedef int16_t (*xdrrec_write_fn)(void *handle, char *buffer, uint16_t count);

CORVUS_API void xdrrec_create(xdr_stream *stream, uint16_t send_size, uint16_t receive_size,
                              void *handle, xdrrec_read_fn read_callback,
                              xdrrec_write_fn write_callback);
CORVUS_API rpc_bool xdrrec_endofrecord(xdr_stream *stream, rpc_bool send_now);
CORVUS_API rpc_bool xdrrec_skiprecord(xdr_stream *stream);
CORVUS_API rpc_bool xdrrec_eof(xdr_stream *stream);

CORVUS_API void xdrstdio_create(xdr_stream *stream, FILE *file, xdr_direction direction);

/* ---- Scalar filters ----------------------------------------------------- */

CORVUS_API rpc_bool xdr_void(void);
CORVUS_API rpc_bool xdr_int(xdr_stream *stream, int16_t *value);
CORVUS_API rpc_bool xdr_u_int(xdr_stream *stream, uint16_t *value);
CORVUS_API rpc_bool xdr_long(xdr_stream *stream, int32_t *value);
CORVUS_API rpc_bool xdr_u_long(xdr_stream *stream, uint32_t *value);
CORVUS_API rpc_bool xdr_short(xdr_stream *stream, int16_t *value);
CORVUS_API rpc_bool xdr_u_short(xdr_stream *stream, uint16_t *value);
CORVUS_API rpc_bool xdr_char(xdr_stream *stream, char *value);
CORVUS_API rpc_bool xdr_u_char(xdr_stream *stream, unsigned char *value);
CORVUS_API rpc_bool xdr_bool(xdr_stream *stream, rpc_bool *value);
CORVUS_API rpc_bool xdr_enum(xdr_stream *stream, int16_t *value);
CORVUS_API rpc_bool xdr_float(xdr_stream *stream, float *value);
CORVUS_API rpc_bool xdr_double(xdr_stream *stream, double *value);
CORVUS_API void xdr_free(xdr_filter filter, void *object);

/* ---- Opaque data, byte strings, strings, unions --------------------------- */

#define NETOBJ_MAX_BYTES 1024u

typedef struct netobj_record {
    uint16_t length;
    char *bytes;
} netobj_record;

typedef struct xdr_union_arm {
    int16_t value;
    xdr_filter filter; /* null ends the table */
} xdr_union_arm;

CORVUS_API rpc_bool xdr_opaque(xdr_stream *stream, char *data, uint16_t count);
CORVUS_API rpc_bool xdr_bytes(xdr_stream *stream, char **data, uint16_t *length, uint16_t maximum);
CORVUS_API rpc_bool xdr_netobj(xdr_stream *stream, netobj_record *object);
CORVUS_API rpc_bool xdr_string(xdr_stream *stream, char **string, uint16_t maximum);
CORVUS_API rpc_bool xdr_wrapstring(xdr_stream *stream, char **string);
CORVUS_API rpc_bool xdr_union(xdr_stream *stream, int16_t *discriminant, void *body,
                              const xdr_union_arm *arms, xdr_filter default_filter);

/* ---- Arrays, vectors, references, pointers -------------------------------- */

CORVUS_API rpc_bool xdr_array(xdr_stream *stream, char **array, uint16_t *count, uint16_t maximum,
                              uint16_t element_size, xdr_filter element);
CORVUS_API rpc_bool xdr_vector(xdr_stream *stream, char *first, uint16_t count,
                               uint16_t element_size, xdr_filter element);
CORVUS_API rpc_bool xdr_reference(xdr_stream *stream, char **object, uint16_t size,
                                  xdr_filter filter);
CORVUS_API rpc_bool xdr_pointer(xdr_stream *stream, char **object, uint16_t size,
                                xdr_filter filter);

/* ---- RPC messages ------------------------------------------------------- */

#define RPC_MSG_VERSION 2u
#define AUTH_BODY_MAX 400u

typedef int16_t msg_type;
enum { CALL = 0, REPLY = 1 };
typedef int16_t reply_stat;
enum { MSG_ACCEPTED = 0, MSG_DENIED = 1 };
typedef int16_t accept_stat;
enum {
    SUCCESS = 0,
    PROG_UNAVAIL = 1,
    PROG_MISMATCH = 2,
    PROC_UNAVAIL = 3,
    GARBAGE_ARGS = 4,
    SYSTEM_ERR = 5
};
typedef int16_t reject_stat;
enum { RPC_MISMATCH = 0, AUTH_ERROR = 1 };
typedef int16_t auth_flavor;
enum { AUTH_NULL = 0, AUTH_UNIX = 1, AUTH_SHORT = 2 };

typedef int16_t auth_stat;
enum {
    AUTH_OK = 0,
    AUTH_BOGUS_CREDENTIAL = 1,
    AUTH_REJECTED_CREDENTIAL = 2,
    AUTH_BOGUS_VERIFIER = 3,
    AUTH_REJECTED_VERIFIER = 4,
    AUTH_TOO_WEAK = 5,
    AUTH_INVALID_RESPONSE = 6
};

typedef int16_t rpc_status;
enum {
    RPC_SUCCESS = 0,
    RPC_CANT_ENCODE_ARGS = 1,
    RPC_CANT_DECODE_RESULTS = 2,
    RPC_CANT_SEND = 3,
    RPC_CANT_RECV = 4,
    RPC_TIMED_OUT = 5,
    RPC_VERSION_MISMATCH = 6,
    RPC_AUTH_ERROR = 7,
    RPC_REMOTE_PROGRAM_UNAVAILABLE = 8,
    RPC_PROGRAM_MISMATCH = 9,
    RPC_UNKNOWN_PROCEDURE = 10,
    RPC_CANT_DECODE_ARGS = 11,
    RPC_SYSTEM_ERROR = 12,
    RPC_UNKNOWNHOST = 13,
    RPC_PMAP_FAILURE = 14,
    RPC_PROG_NOT_REGISTERED = 15,
    RPC_FAILED = 16
};

/* A credential or verifier. */
typedef struct opaque_auth {
    auth_flavor flavor;
    char *body;
    uint16_t length;
} opaque_auth;

/* The 8-byte key block an authentication handle carries. */
typedef struct auth_key_block {
    uint32_t words[2];
} auth_key_block;

typedef struct call_body {
    uint32_t rpcvers;
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    opaque_auth cred;
    opaque_auth verf;
} call_body;

typedef struct accepted_reply {
    opaque_auth verf;
    accept_stat stat;
    union {
        struct {
            void *result_object;
            xdr_filter result_filter;
        };
        struct {
            uint32_t low;
            uint32_t high;
        } mismatch_info;
    };
} accepted_reply;

typedef struct rejected_reply {
    reject_stat stat;
    union {
        struct {
            uint32_t low;
            uint32_t high;
        } mismatch_info;
        auth_stat why;
    };
} rejected_reply;

typedef struct reply_body {
    reply_stat stat;
    union {
        accepted_reply areply;
        rejected_reply rreply;
    };
} reply_body;

typedef struct rpc_msg {
    uint32_t xid;
    msg_type mtype;
    union {
        call_body cbody;
        reply_body rbody;
    };
} rpc_msg;

/* The outcome of one call; the status says which variant member holds detail. */
typedef struct rpc_error {
    rpc_status status;
    union {
        int16_t errno_value;
        auth_stat why;
        struct {
            uint32_t low;
            uint32_t high;
        };
        struct {
            int32_t s1;
            int32_t s2;
        };
    };
} rpc_error;

typedef struct rpc_create_error {
    rpc_status status;
    rpc_error error;
} rpc_create_error;

/* Reason for the last failed creation of a client handle in this process. */
CORVUS_API extern rpc_create_error rpc_cerr;

CORVUS_API rpc_bool xdr_opaque_auth(xdr_stream *stream, opaque_auth *auth);
CORVUS_API rpc_bool xdr_deskey(xdr_stream *stream, auth_key_block *key);
CORVUS_API rpc_bool xdr_accepted_reply(xdr_stream *stream, accepted_reply *reply);
CORVUS_API rpc_bool xdr_rejected_reply(xdr_stream *stream, rejected_reply *reply);
CORVUS_API rpc_bool xdr_replymsg(xdr_stream *stream, rpc_msg *msg);
CORVUS_API rpc_bool xdr_callhdr(xdr_stream *stream, rpc_msg *msg);
CORVUS_API void _seterr_reply(const rpc_msg *msg, rpc_error *error);
CORVUS_API rpc_bool xdr_callmsg(xdr_stream *stream, rpc_msg *msg);

/* ---- Authentication ----------------------------------------------------- */

typedef struct rpc_auth rpc_auth;

typedef struct rpc_auth_ops {
    void (*next_verifier)(rpc_auth *auth);
    rpc_bool (*marshal)(rpc_auth *auth, xdr_stream *stream);
    rpc_bool (*validate)(rpc_auth *auth, opaque_auth *verifier);
    rpc_bool (*refresh)(rpc_auth *auth);
    void (*destroy)(rpc_auth *auth);
} rpc_auth_ops;

struct rpc_auth {
    opaque_auth cred;
    opaque_auth verf;
    auth_key_block key;
    const rpc_auth_ops *ops;
    void *private_data;
};

#define MACHINE_NAME_MAX 255u
#define UNIX_GROUPS_MAX 30u

typedef struct authunix_parms {
    uint32_t stamp;
    char *machinename;
    int16_t uid;
    int16_t gid;
    uint16_t gid_count;
    int16_t *gids;
} authunix_parms;

CORVUS_API rpc_auth *authnone_create(void);
CORVUS_API rpc_auth *authunix_create(const char *machine_name, int16_t uid, int16_t gid,
                                     int16_t group_count, const int16_t *gids);
CORVUS_API rpc_auth *authunix_create_default(void);
CORVUS_API rpc_bool xdr_authunix_parms(xdr_stream *stream, authunix_parms *parms);

/* ---- Client handle ------------------------------------------------------ */

typedef struct rpc_client rpc_client;

typedef struct rpc_client_ops {
    rpc_status (*call)(rpc_client *client, uint32_t procedure, xdr_filter encode_args, void *args,
                       xdr_filter decode_results, void *results, struct timeval timeout);
    void (*abort)(rpc_client *client);
    void (*get_error)(rpc_client *client, rpc_error *error);
    rpc_bool (*free_results)(rpc_client *client, xdr_filter filter, void *results);
    void (*destroy)(rpc_client *client);
} rpc_client_ops;

struct rpc_client {
    rpc_auth *auth;
    const rpc_client_ops *ops;
    void *private_data;
};

/* Asks a constructor to make its own socket; also the socket variable's "none". */
#define ANY_SOCKET (-1)
/* Default UDP buffer size of clients and servers, and of the in-process buffer. */
#define DEFAULT_MESSAGE_SIZE 8800u

CORVUS_API rpc_client *clntudp_create(struct sockaddr_in *address, uint32_t program,
                                      uint32_t version, struct timeval retry_wait, int16_t *socket);
CORVUS_API rpc_client *clnttcp_create(struct sockaddr_in *address, uint32_t program,
                                      uint32_t version, int16_t *socket, uint16_t send_size,
                                      uint16_t receive_size);
CORVUS_API rpc_client *clntraw_create(uint32_t program, uint32_t version);
CORVUS_API int16_t callrpc(const char *host, uint32_t program, uint32_t version, uint32_t procedure,
                           xdr_filter encode_args, void *args, xdr_filter decode_results,
                           void *results);

CORVUS_API void clnt_perror(rpc_client *client, const char *prefix);
CORVUS_API void clnt_perrno(rpc_status status);
CORVUS_API void clnt_pcreateerror(const char *prefix);

/* ---- Server side -------------------------------------------------------- */

typedef struct svc_transport svc_transport;

typedef int16_t svc_transport_state;
enum { TRANSPORT_DIED = 0, TRANSPORT_MORE_REQUESTS = 1, TRANSPORT_IDLE = 2 };

typedef struct svc_transport_ops {
    rpc_bool (*receive)(svc_transport *transport, rpc_msg *msg);
    svc_transport_state (*status)(svc_transport *transport);
    rpc_bool (*get_args)(svc_transport *transport, xdr_filter filter, void *args);
    rpc_bool (*reply)(svc_transport *transport, rpc_msg *msg);
    rpc_bool (*free_args)(svc_transport *transport, xdr_filter filter, void *args);
    void (*destroy)(svc_transport *transport);
} svc_transport_ops;

struct svc_transport {
    int16_t socket;
    uint16_t port;
    const svc_transport_ops *ops;
    int16_t address_length;
    struct sockaddr_in remote_address;
    opaque_auth verifier;
    void *private1;
    void *private2;
};

typedef struct svc_request {
    uint32_t program;
    uint32_t version;
    uint32_t procedure;
    opaque_auth credential;
    void *decoded_credential;
    svc_transport *transport;
} svc_request;

typedef void (*svc_dispatch_fn)(svc_request *request, svc_transport *transport);

/* The area _svcauth_unix decodes a UNIX credential into. */
typedef struct authunix_area {
    authunix_parms parms;
    char machinename_buffer[MACHINE_NAME_MAX + 1];
    int16_t gids_buffer[UNIX_GROUPS_MAX];
} authunix_area;

CORVUS_API auth_stat _authenticate(svc_request *request, rpc_msg *msg);
CORVUS_API auth_stat _svcauth_null(svc_request *request, rpc_msg *msg);
CORVUS_API auth_stat _svcauth_unix(svc_request *request, rpc_msg *msg);
CORVUS_API auth_stat _svcauth_short(svc_request *request, rpc_msg *msg);

#define SVC_TABLE_SIZE 2048

/* The sockets the server side waits on; the first noregistered entries are in use. */
CORVUS_API extern int16_t *svc_socks;
CORVUS_API extern int16_t noregistered;

CORVUS_API void xprt_register(svc_transport *transport);
CORVUS_API void xprt_unregister(svc_transport *transport);
CORVUS_API rpc_bool svc_register(svc_transport *transport, uint32_t program, uint32_t version,
                                 svc_dispatch_fn dispatch, int16_t protocol);
CORVUS_API void svc_unregister(uint32_t program, uint32_t version);
CORVUS_API void svc_getreq(int16_t *sockets, int16_t ready_count);
CORVUS_API void svc_run(void);
CORVUS_API rpc_bool svc_sendreply(svc_transport *transport, xdr_filter encode_results,
                                  void *results);
CORVUS_API void svcerr_noproc(svc_transport *transport);
CORVUS_API void svcerr_decode(svc_transport *transport);
CORVUS_API void svcerr_systemerr(svc_transport *transport);
CORVUS_API void svcerr_auth(svc_transport *transport, auth_stat why);
CORVUS_API void svcerr_weakauth(svc_transport *transport);
CORVUS_API void svcerr_noprog(svc_transport *transport);
CORVUS_API void svcerr_progvers(svc_transport *transport, uint32_t low, uint32_t high);

CORVUS_API svc_transport *svcraw_create(void);
CORVUS_API svc_transport *svcudp_create(int16_t socket);
CORVUS_API svc_transport *svcudp_bufcreate(int16_t socket, uint16_t send_size,
                                           uint16_t receive_size);
CORVUS_API svc_transport *svctcp_create(int16_t socket, uint16_t send_size, uint16_t receive_size);
CORVUS_API svc_transport *svcfd_create(int16_t socket, uint16_t send_size, uint16_t receive_size);

/* A procedure served through registerrpc: decoded arguments in, results out. */
typedef char *(*registered_routine)(char *arguments);
CORVUS_API int16_t registerrpc(uint32_t program, uint32_t version, uint32_t procedure,
                               registered_routine routine, xdr_filter decode_args,
                               xdr_filter encode_results);

/* ---- Port mapper -------------------------------------------------------- */

#define PMAP_PROG 100000u
#define PMAP_VERS 2u
#define PMAP_PORT 111u
enum {
    PMAPPROC_NULL = 0,
    PMAPPROC_SET = 1,
    PMAPPROC_UNSET = 2,
    PMAPPROC_GETPORT = 3,
    PMAPPROC_DUMP = 4,
    PMAPPROC_CALLIT = 5
};

typedef struct pmap {
    uint32_t prog;
    uint32_t vers;
    uint32_t prot;
    uint32_t port;
} pmap;

typedef struct pmaplist {
    pmap map;
    struct pmaplist *next;
} pmaplist;

typedef struct call_args {
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    uint32_t args_len;
    void *argument_object;
    xdr_filter argument_filter;
} call_args;

typedef struct call_result {
    uint32_t *port_ptr;
    uint32_t results_len;
    void *result_object;
    xdr_filter result_filter;
} call_result;

CORVUS_API rpc_bool xdr_pmap(xdr_stream *stream, pmap *map);
CORVUS_API rpc_bool xdr_pmaplist(xdr_stream *stream, pmaplist **list);

/* Buffer size of the port-mapper client's UDP calls. */
#define PMAP_MESSAGE_SIZE 400u
#define MAX_BROADCAST_ADDRESSES 20
#define BROADCAST_MESSAGE_SIZE 1400u

/* Called with each successful broadcast reply; true ends the broadcast. */
typedef rpc_bool (*broadcast_result_fn)(void *results, struct sockaddr_in *responder);

CORVUS_API void get_myaddress(struct sockaddr_in *address);
CORVUS_API rpc_bool pmap_set(uint32_t program, uint32_t version, uint32_t protocol, uint16_t port);
CORVUS_API rpc_bool pmap_unset(uint32_t program, uint32_t version);
CORVUS_API uint16_t pmap_getport(struct sockaddr_in *address, uint32_t program, uint32_t version,
                                 uint16_t protocol);
CORVUS_API pmaplist *pmap_getmaps(struct sockaddr_in *address);
CORVUS_API rpc_status pmap_rmtcall(struct sockaddr_in *address, uint32_t program, uint32_t version,
                                   uint32_t procedure, xdr_filter encode_args, void *args,
                                   xdr_filter decode_results, void *results, struct timeval timeout,
                                   uint32_t *port);
CORVUS_API rpc_status clnt_broadcast(uint32_t program, uint32_t version, uint32_t procedure,
                                     xdr_filter encode_args, void *args, xdr_filter decode_results,
                                     void *results, broadcast_result_fn each_result);

#ifdef __cplusplus
}
#endif

#endif /* CORVUS_CORVUS_H */
