/*
 * CORVUS: remote procedure calls (RPC version 2) with XDR encoding.
 *
 * The umbrella header. It declares the whole exported interface and compiles as
 * C11 and as C++. The interface keeps the widths of a 16-bit machine: integers and
 * enumerations are 16 bits, longs 32 bits, lengths and counts 16-bit unsigned.
 */
#ifndef CORVUS_CORVUS_H
#define CORVUS_CORVUS_H

/* The release of this header and its library. These three lines are where the version
 * is set: the build reads it from here (the shared library's version, the packages'
 * version and what the tools print for --version). */
#define CORVUS_VERSION_MAJOR 1
#define CORVUS_VERSION_MINOR 0
#define CORVUS_VERSION_PATCH 0

#include <stdint.h>
#include <stdio.h>
#include <netinet/in.h>
#include <sys/time.h>

/* Marks the anonymous structs of the message records: standard C11, an extension that
 * C++ compilers accept and that -Wpedantic reports unless it is marked as one. */
#if defined(__GNUC__) && defined(__cplusplus)
#define CORVUS_EXTENSION __extension__
#else
#define CORVUS_EXTENSION
#endif

#if defined(__GNUC__)
#define CORVUS_API __attribute__((visibility("default")))
#else
#define CORVUS_API
#endif

/* Threads. Distinct client handles may be used on distinct threads at once, each handle
 * by one thread at a time: client creation, calls and destroy, the authentication
 * handles, the port-mapper client (pmap_getport, pmap_getmaps, pmap_set, pmap_unset,
 * pmap_rmtcall, clnt_broadcast, get_myaddress), the filters and streams on streams of
 * their own, and the error texts. rpc_cerr is one per thread. The server side (the
 * transports, svc_register, svc_getreq, svc_run, registerrpc, svc_socks), callrpc and
 * the in-process pair (clntraw_create, svcraw_create) are for one thread at a time in
 * the whole process. */

/* Data that each thread has its own copy of, as it has its own errno. */
#ifdef __cplusplus
#define CORVUS_THREAD_LOCAL thread_local
#else
#define CORVUS_THREAD_LOCAL _Thread_local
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

/* Makes the caller's stream record a memory stream over size bytes of buffer, for
 * encoding, decoding or freeing. Allocates nothing; the caller owns the buffer and the
 * record. The stream's position starts at 0. */
CORVUS_API void xdrmem_create(xdr_stream *stream, char *buffer, uint16_t size,
                              xdr_direction direction);

/* Record-marking stream callbacks: read returns 1..count bytes, 0 to be called again,
 * -1 at the end of input or on error; write returns count on success. */
typedef int16_t (*xdrrec_read_fn)(void *handle, char *buffer, uint16_t count);
typedef int16_t (*xdrrec_write_fn)(void *handle, char *buffer, uint16_t count);

/* Makes the caller's stream record a record-marking stream (RFC 1057 record marking)
 * over the two callbacks, which get handle as their first argument. Sizes below 100 mean
 * 4000, above 8000 mean 8000. Set the stream's direction before each use and call
 * xdrrec_skiprecord before decoding each record. When its buffers cannot be allocated it
 * prints "xdrrec_create: out of memory" and leaves the record as it was. The stream's
 * destroy releases the buffers; the record stays the caller's. */
CORVUS_API void xdrrec_create(xdr_stream *stream, uint16_t send_size, uint16_t receive_size,
                              void *handle, xdrrec_read_fn read_callback,
                              xdrrec_write_fn write_callback);
/* Ends the record being encoded. send_now true writes it out at once; otherwise it may
 * wait in the send area for later records. 0 when a write-out failed. */
CORVUS_API rpc_bool xdrrec_endofrecord(xdr_stream *stream, rpc_bool send_now);
/* Discards the rest of the current input record and readies the next one. 0 when the
 * input ended or failed first. */
CORVUS_API rpc_bool xdrrec_skiprecord(xdr_stream *stream);
/* Skips the rest of the current record (reading it when needed), then 1 when no further
 * input is buffered (or the input failed), 0 when more is already there. */
CORVUS_API rpc_bool xdrrec_eof(xdr_stream *stream);

/* Makes the caller's stream record a stream over an open standard-I/O file, for the
 * given direction. Allocates nothing; the file stays the caller's, and the stream's
 * destroy flushes it without closing it. */
CORVUS_API void xdrstdio_create(xdr_stream *stream, FILE *file, xdr_direction direction);

/* ---- Scalar filters ----------------------------------------------------- */

/* The filter of no data: always 1. */
CORVUS_API rpc_bool xdr_void(void);
/* Integer filters. Each encodes, decodes or (doing nothing) frees one value as one
 * 4-byte XDR unit; 1 on success, 0 when the stream has no room or no more input.
 * Decoding into a 16-bit or 8-bit type keeps the unit's low bits. */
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
/* A float as the 4-byte IEEE single precision of RFC 1014; 1 on success, 0 otherwise. */
CORVUS_API rpc_bool xdr_float(xdr_stream *stream, float *value);
/* A double as the 8-byte IEEE double precision of RFC 1014; 1 on success, 0 otherwise. */
CORVUS_API rpc_bool xdr_double(xdr_stream *stream, double *value);
/* Releases what a filter allocated while decoding into object, by running the filter
 * in the FREE direction. The object itself stays the caller's. */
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

/* Exactly count bytes of fixed-length opaque data and the fill to a multiple of 4.
 * Allocates nothing; 1 on success, 0 otherwise. */
CORVUS_API rpc_bool xdr_opaque(xdr_stream *stream, char *data, uint16_t count);
/* Counted bytes of at most maximum. Decoding into a null *data allocates the bytes
 * (release with xdr_free or the FREE direction); 0 when the count exceeds maximum, the
 * stream fails, or memory runs out ("xdr_bytes: out of memory"). */
CORVUS_API rpc_bool xdr_bytes(xdr_stream *stream, char **data, uint16_t *length, uint16_t maximum);
/* A netobj_record as counted bytes of at most NETOBJ_MAX_BYTES, as xdr_bytes. */
CORVUS_API rpc_bool xdr_netobj(xdr_stream *stream, netobj_record *object);
/* A NUL-terminated string of at most maximum characters. Decoding into a null *string
 * allocates it (release with xdr_free); 0 when it is too long, the stream fails or memory
 * runs out ("xdr_string: out of memory"). */
CORVUS_API rpc_bool xdr_string(xdr_stream *stream, char **string, uint16_t maximum);
/* xdr_string with no limit below the 16-bit maximum, for use as an element filter. */
CORVUS_API rpc_bool xdr_wrapstring(xdr_stream *stream, char **string);
/* A discriminated union: the discriminant, then the body through the arm whose value
 * matches it, else through default_filter; 0 when no arm matches and there is no default,
 * or when a filter fails. */
CORVUS_API rpc_bool xdr_union(xdr_stream *stream, int16_t *discriminant, void *body,
                              const xdr_union_arm *arms, xdr_filter default_filter);

/* ---- Arrays, vectors, references, pointers -------------------------------- */

/* A counted array of at most maximum elements of element_size bytes, each through the
 * element filter. Decoding into a null *array allocates it zero-filled (release with
 * xdr_free); 0 when the count exceeds maximum, an element fails or memory runs out
 * ("xdr_array: out of memory"). */
CORVUS_API rpc_bool xdr_array(xdr_stream *stream, char **array, uint16_t *count, uint16_t maximum,
                              uint16_t element_size, xdr_filter element);
/* A fixed-length array of count elements of element_size bytes; allocates nothing. */
CORVUS_API rpc_bool xdr_vector(xdr_stream *stream, char *first, uint16_t count,
                               uint16_t element_size, xdr_filter element);
/* The object *object points to, through filter, without a presence flag. Decoding into a
 * null pointer allocates size bytes zero-filled; freeing releases it and clears the
 * pointer. 0 when the filter fails or memory runs out ("xdr_reference: out of memory"). */
CORVUS_API rpc_bool xdr_reference(xdr_stream *stream, char **object, uint16_t size,
                                  xdr_filter filter);
/* Optional data: a boolean presence flag, then the object as xdr_reference does. A null
 * pointer travels as absent and decodes as null. */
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

/* The lowest and highest version a server offers, in the replies of a mismatch. */
typedef struct rpc_version_range {
    uint32_t low;
    uint32_t high;
} rpc_version_range;

/* The variants below keep their members' paths (reply.result_object, err.low) through
 * anonymous structs inside anonymous unions; clang reports those in C++ as a further
 * extension, which they are on purpose. */
#if defined(__clang__) && defined(__cplusplus)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wnested-anon-types"
#endif

typedef struct accepted_reply {
    opaque_auth verf;
    accept_stat stat;
    union {
        CORVUS_EXTENSION struct {
            void *result_object;
            xdr_filter result_filter;
        };
        rpc_version_range mismatch_info;
    };
} accepted_reply;

typedef struct rejected_reply {
    reject_stat stat;
    union {
        rpc_version_range mismatch_info;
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
        CORVUS_EXTENSION struct {
            uint32_t low;
            uint32_t high;
        };
        CORVUS_EXTENSION struct {
            int32_t s1;
            int32_t s2;
        };
    };
} rpc_error;

#if defined(__clang__) && defined(__cplusplus)
#pragma clang diagnostic pop
#endif

typedef struct rpc_create_error {
    rpc_status status;
    rpc_error error;
} rpc_create_error;

/* Reason for the last failed creation of a client handle in this thread (each thread
 * has its own, so that creations on several threads at once report each their own). */
CORVUS_API extern CORVUS_THREAD_LOCAL rpc_create_error rpc_cerr;

/* A credential or verifier: flavor and counted body of at most AUTH_BODY_MAX bytes.
 * Decoding into a null body allocates it (release with xdr_free). */
CORVUS_API rpc_bool xdr_opaque_auth(xdr_stream *stream, opaque_auth *auth);
/* The 8-byte key block as two XDR units. */
CORVUS_API rpc_bool xdr_deskey(xdr_stream *stream, auth_key_block *key);
/* The accepted part of a reply: verifier, status and, for SUCCESS, the results through
 * the record's result_filter into result_object, or the version bounds of PROG_MISMATCH. */
CORVUS_API rpc_bool xdr_accepted_reply(xdr_stream *stream, accepted_reply *reply);
/* The rejected part of a reply: RPC_MISMATCH with its version bounds, or AUTH_ERROR with
 * the reason. */
CORVUS_API rpc_bool xdr_rejected_reply(xdr_stream *stream, rejected_reply *reply);
/* A whole reply message (RFC 1057): xid, REPLY, and the accepted or rejected part.
 * 0 when the message is not a reply or a part fails. */
CORVUS_API rpc_bool xdr_replymsg(xdr_stream *stream, rpc_msg *msg);
/* Encodes the fixed 20 bytes that begin a call: xid, CALL, RPC version 2, program and
 * version (procedure and credentials follow separately). */
CORVUS_API rpc_bool xdr_callhdr(xdr_stream *stream, rpc_msg *msg);
/* Fills error with the outcome a decoded reply stands for (RPC_SUCCESS, the mapped
 * status and its detail). */
CORVUS_API void _seterr_reply(const rpc_msg *msg, rpc_error *error);
/* A whole call message header: xid, CALL, RPC version, program, version, procedure,
 * credential and verifier (bodies of at most AUTH_BODY_MAX bytes). The arguments follow.
 * 0 when the message is not a call (a type unit that is not a 16-bit value widened is
 * none) or does not fit. Decoding a credential or verifier whose flavor is not a 16-bit
 * value widened, or whose length is beyond 16 bits, gives 1 with the credential made an
 * empty AUTH_UNIX one, which _authenticate refuses (AUTH_BOGUS_CREDENTIAL); after such a
 * length nothing more was read, the verifier is empty and the arguments cannot follow. */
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

/* The null-flavor handle: one static per process, never null. Its destroy leaves it
 * usable. */
CORVUS_API rpc_auth *authnone_create(void);
/* A UNIX-flavor handle with these credentials (name of at most MACHINE_NAME_MAX bytes, at
 * most UNIX_GROUPS_MAX groups). Null when they cannot be built or memory runs out. The
 * caller destroys it through its ops->destroy; a client's destroy leaves it alone. */
CORVUS_API rpc_auth *authunix_create(const char *machine_name, int16_t uid, int16_t gid,
                                     int16_t group_count, const int16_t *gids);
/* authunix_create with this machine's identity (corvus/identity.h); null on failure. */
CORVUS_API rpc_auth *authunix_create_default(void);
/* The body of a UNIX credential: stamp, machine name, uid, gid and groups. Decoding
 * allocates the name and groups when their pointers are null (release with xdr_free);
 * an id whose unit is not a 16-bit id widened decodes as -2 (nobody). */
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

/* A UDP client of program/version at address. Port 0 asks the port mapper there for the
 * port. *socket ANY_SOCKET makes a socket and stores its number there; the client never
 * closes it: close it after destroying the client. Sends again every retry_wait until the
 * call's total timeout; takes replies only from address and its port; 8800-byte buffers;
 * null credentials (replace client->auth). Null on failure, with the reason in rpc_cerr
 * (print it with clnt_pcreateerror). */
CORVUS_API rpc_client *clntudp_create(struct sockaddr_in *address, uint32_t program,
                                      uint32_t version, struct timeval retry_wait, int16_t *socket);
/* A TCP client of program/version at address, as clntudp_create for the port and the
 * socket (a new socket is connected; the client never closes it). Buffer sizes as
 * xdrrec_create takes them (0 for the defaults). Every wait of a call ends by its
 * timeout, seconds and microseconds. The connect of a new socket takes as long as the
 * system's does. Null on failure with rpc_cerr set; a failure after the port lookup
 * closes the socket in *socket, even one passed in, and sets *socket to ANY_SOCKET. */
CORVUS_API rpc_client *clnttcp_create(struct sockaddr_in *address, uint32_t program,
                                      uint32_t version, int16_t *socket, uint16_t send_size,
                                      uint16_t receive_size);
/* The in-process client bound to program/version: one per process, never null. It calls
 * the services registered on the in-process transport (svcraw_create). */
CORVUS_API rpc_client *clntraw_create(uint32_t program, uint32_t version);
/* One call by host name over UDP, with a client kept for the next call to the same host,
 * program and version. The status: RPC_SUCCESS when the results were decoded into
 * results, else why the call (or the client) failed. */
CORVUS_API int16_t callrpc(const char *host, uint32_t program, uint32_t version, uint32_t procedure,
                           xdr_filter encode_args, void *args, xdr_filter decode_results,
                           void *results);

/* Prints prefix and the outcome of the client's last call on the standard error stream. */
CORVUS_API void clnt_perror(rpc_client *client, const char *prefix);
/* Prints the text of a status on the standard error stream. */
CORVUS_API void clnt_perrno(rpc_status status);
/* Prints prefix and the reason in rpc_cerr for the last failed client creation. */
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

/* Checks a call's credential for the server side and fills the request's decoded
 * credential. AUTH_OK, or the reason to deny the call (the dispatcher answers it). */
CORVUS_API auth_stat _authenticate(svc_request *request, rpc_msg *msg);
/* The null flavor's check: always AUTH_OK. */
CORVUS_API auth_stat _svcauth_null(svc_request *request, rpc_msg *msg);
/* The UNIX flavor's check: decodes the credential into the request's authunix_area; an
 * id whose unit is not a 16-bit id widened is -2 (nobody), never its low 16 bits. */
CORVUS_API auth_stat _svcauth_unix(svc_request *request, rpc_msg *msg);
/* The short flavor's check: always AUTH_REJECTED_CREDENTIAL (the server keeps no
 * short credentials). */
CORVUS_API auth_stat _svcauth_short(svc_request *request, rpc_msg *msg);

#define SVC_TABLE_SIZE 2048

/* The sockets the server side waits on; the first noregistered entries are in use. */
CORVUS_API extern int16_t *svc_socks;
/* How many leading entries of svc_socks are in use. */
CORVUS_API extern int16_t noregistered;

/* Enters a transport in the table the server side waits on (socket numbers 0 to 2047). */
CORVUS_API void xprt_register(svc_transport *transport);
/* Removes the transport registered under its socket number, if it is this one. */
CORVUS_API void xprt_unregister(svc_transport *transport);
/* Registers the dispatch routine for program/version on every registered transport and,
 * unless protocol is 0, maps it with the local port mapper (pmap_set) to the transport's
 * port. 0 when the pair is held by another routine, memory runs out or the port mapper
 * refuses (the registration stays then). */
CORVUS_API rpc_bool svc_register(svc_transport *transport, uint32_t program, uint32_t version,
                                 svc_dispatch_fn dispatch, int16_t protocol);
/* Withdraws program/version and its mappings with the local port mapper (pmap_unset).
 * Nothing happens for a pair that is not registered. */
CORVUS_API void svc_unregister(uint32_t program, uint32_t version);
/* Serves the ready sockets of an array of svc_socks' form (entries not ready hold -1):
 * receives, authenticates and dispatches each call; then sends on the replies that
 * connections hold queued and closes connections stalled past their limit. For programs
 * with a wait loop of their own, which should also call it (with ready_count 0) when a
 * timed wait ends with nothing ready, at least once a second. */
CORVUS_API void svc_getreq(int16_t *sockets, int16_t ready_count);
/* Waits on every registered socket and serves calls. Returns when svc_stop asks it to
 * (<corvus/svc_control.h>), or when waiting fails (printing "svc: - Select failed"); an
 * interrupted wait is retried. */
CORVUS_API void svc_run(void);
/* Answers the call being served with SUCCESS and the results through the filter. 0 when
 * the reply could not be encoded or sent. */
CORVUS_API rpc_bool svc_sendreply(svc_transport *transport, xdr_filter encode_results,
                                  void *results);
/* Error replies to the call being served: PROC_UNAVAIL, GARBAGE_ARGS, SYSTEM_ERR, an
 * authentication error with its reason, AUTH_TOO_WEAK, PROG_UNAVAIL, PROG_MISMATCH
 * with the lowest and highest versions served. Failures to send are not reported. */
CORVUS_API void svcerr_noproc(svc_transport *transport);
CORVUS_API void svcerr_decode(svc_transport *transport);
CORVUS_API void svcerr_systemerr(svc_transport *transport);
CORVUS_API void svcerr_auth(svc_transport *transport, auth_stat why);
CORVUS_API void svcerr_weakauth(svc_transport *transport);
CORVUS_API void svcerr_noprog(svc_transport *transport);
CORVUS_API void svcerr_progvers(svc_transport *transport, uint32_t low, uint32_t high);

/* The in-process transport: one per process, never null, not registered until
 * xprt_register (it takes socket number 0). Its destroy leaves it usable. */
CORVUS_API svc_transport *svcraw_create(void);
/* A UDP transport on socket (ANY_SOCKET makes one), bound to a free port when it is not
 * bound yet, with 8800-byte buffers, registered at once; port holds its port. Each reply
 * leaves from the local address its call reached. Null on failure, with a message on the
 * standard error stream. Its destroy closes the socket and releases everything. */
CORVUS_API svc_transport *svcudp_create(int16_t socket);
/* svcudp_create with a buffer of the larger size, rounded up to a multiple of 4. */
CORVUS_API svc_transport *svcudp_bufcreate(int16_t socket, uint16_t send_size,
                                           uint16_t receive_size);
/* A listening TCP transport on socket (ANY_SOCKET makes one), bound to a free port when
 * not bound yet; each accepted connection becomes a registered connection transport with
 * these buffer sizes. Null on failure. No connection holds up the others: records are
 * gathered without waiting and replies the socket cannot take are queued; a record or
 * queue that makes no progress for 35 s closes its connection (the limits of a fresh
 * process: <corvus/svc_control.h> sets them). */
CORVUS_API svc_transport *svctcp_create(int16_t socket, uint16_t send_size, uint16_t receive_size);
/* A connection transport on an already connected socket; null when memory runs out. Its
 * destroy closes the socket. */
CORVUS_API svc_transport *svcfd_create(int16_t socket, uint16_t send_size, uint16_t receive_size);

/* A procedure served through registerrpc: decoded arguments in, results out. */
typedef char *(*registered_routine)(char *arguments);
/* Serves one procedure (not 0) of program/version over one shared UDP transport: the
 * routine gets the decoded arguments and returns the results (null: no reply). 0 on
 * success, -1 with a message on the standard error stream. Serve with svc_run. */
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

/* A mapping: program, version, protocol, port as four XDR units. */
CORVUS_API rpc_bool xdr_pmap(xdr_stream *stream, pmap *map);
/* A list of mappings as RFC 1057 optional data. Decoding allocates each element; release
 * the list with xdr_free(XDR_FILTER(xdr_pmaplist), &list). */
CORVUS_API rpc_bool xdr_pmaplist(xdr_stream *stream, pmaplist **list);

/* Buffer size of the port-mapper client's UDP calls. */
#define PMAP_MESSAGE_SIZE 400u
#define MAX_BROADCAST_ADDRESSES 20
#define BROADCAST_MESSAGE_SIZE 1400u

/* Called with each successful broadcast reply; true ends the broadcast. */
typedef rpc_bool (*broadcast_result_fn)(void *results, struct sockaddr_in *responder);

/* This machine's address: the first interface that is up with an IPv4 address, port 111.
 * Ends the process (status 1) when the interfaces cannot be read. */
CORVUS_API void get_myaddress(struct sockaddr_in *address);
/* Maps program/version/protocol to port with the local port mapper. Its answer (0 when
 * the triple is already mapped), or 0 when it cannot be asked (printing "Cannot register
 * service" and the reason). */
CORVUS_API rpc_bool pmap_set(uint32_t program, uint32_t version, uint32_t protocol, uint16_t port);
/* Withdraws every protocol's mapping of program/version from the local port mapper. Its
 * answer, or 0 when it cannot be asked. */
CORVUS_API rpc_bool pmap_unset(uint32_t program, uint32_t version);
/* Asks the port mapper at address (its port is set to 111 and back to 0) for the port of
 * program/version/protocol. 0 when there is none, with the reason in rpc_cerr:
 * RPC_PROG_NOT_REGISTERED, or RPC_PMAP_FAILURE with the call's error (RPC_CANT_RECV with
 * errno ECONNREFUSED at once when no port mapper is there). pmap_set and pmap_unset ask
 * the same way. */
CORVUS_API uint16_t pmap_getport(struct sockaddr_in *address, uint32_t program, uint32_t version,
                                 uint16_t protocol);
/* The whole table of the port mapper at address, over TCP. The list belongs to the
 * caller (release with xdr_free(XDR_FILTER(xdr_pmaplist), &list)); null when it is empty
 * or the call failed (a failed call prints "pmap_getmaps rpc problem" and the reason). */
CORVUS_API pmaplist *pmap_getmaps(struct sockaddr_in *address);
/* Calls program/version/procedure on the host at address through its port mapper's
 * indirect call, over UDP; the program's port goes to *port. The call's status. */
CORVUS_API rpc_status pmap_rmtcall(struct sockaddr_in *address, uint32_t program, uint32_t version,
                                   uint32_t procedure, xdr_filter encode_args, void *args,
                                   xdr_filter decode_results, void *results, struct timeval timeout,
                                   uint32_t *port);
/* Broadcasts the call through the port mappers of every network this machine is on, with
 * UNIX credentials; each successful reply goes to each_result until it returns true.
 * RPC_SUCCESS then, RPC_TIMED_OUT after 54 s without that, or why sending failed. */
CORVUS_API rpc_status clnt_broadcast(uint32_t program, uint32_t version, uint32_t procedure,
                                     xdr_filter encode_args, void *args, xdr_filter decode_results,
                                     void *results, broadcast_result_fn each_result);

#ifdef __cplusplus
}
#endif

#endif /* CORVUS_CORVUS_H */
