/*
 * CORVUS server control: an interface added beside the one of <corvus/corvus.h>, whose
 * exports are versioned CORVUS_SVC_CONTROL_1. A server sets its TCP transports' limits,
 * makes svc_run return, learns how the call it serves arrived, answers a call later than
 * its dispatch routine returns, has svc_run wait on sockets of its own, and hears of
 * connections opening and closing and of calls refused. Everything here is for the
 * server's one thread, except svc_stop (any thread, or a signal handler).
 */
#ifndef CORVUS_SVC_CONTROL_H
#define CORVUS_SVC_CONTROL_H

#include <corvus/corvus.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Limits of the TCP transports --------------------------------------- */

/* How room is made when a new connection finds a bound reached (the order of eviction
 * is in corvus(3)): */
enum {
    /* from the source address holding the most connections, the first in the order */
    SVC_ROOM_BUSIEST_SOURCE = 0,
    /* the first in the order, whichever source it comes from */
    SVC_ROOM_ANY_SOURCE = 1,
    /* no connection gives way: the new one is closed at once */
    SVC_ROOM_REFUSE = 2
};

/* The limits a listening transport applies to the connections it accepts, and a
 * connection transport to itself. Times are milliseconds; a record's size counts its
 * data, not its fragment headers. The values of a fresh process are in comments. */
typedef struct svc_limits {
    uint32_t record_max;      /* 69632: the longest record taken; a longer one closes */
    uint32_t record_time_ms;  /* 35000: an incomplete record from its first byte */
    uint32_t queue_stall_ms;  /* 35000: queued replies without a byte taken */
    uint32_t idle_ms;         /* 0 (none): nothing gathered, queued or deferred */
    uint32_t grace_ms;        /* 3000: a new connection's time to make its first call */
    uint32_t accept_pause_ms; /* 100: a listener's pause when no descriptor is free */
    uint16_t queue_max;       /* 65532: reply bytes a connection holds for its caller */
    uint16_t connections_max; /* 0: only the bound the descriptor limit sets */
    uint16_t per_source_max;  /* 0: none; else connections from one source address */
    int16_t room;             /* SVC_ROOM_BUSIEST_SOURCE */
} svc_limits;

/* Results of the functions that set limits. */
enum {
    SVC_LIMITS_SET = 0,
    SVC_LIMITS_INVALID = -1, /* a value out of its range: nothing was changed */
    SVC_LIMITS_NOT_TCP = -2  /* the transport is no TCP transport of the library */
};

/* The limits transports made from now on start with; a fresh process has those in the
 * comments above. */
CORVUS_API void svc_get_limits(svc_limits *limits);
/* Sets them, for transports made from now on (those made before keep theirs). Ranges:
 * record_max 1 to 2147483647; record_time_ms, queue_stall_ms and accept_pause_ms 1 to
 * 2147483647; idle_ms and grace_ms 0 to 2147483647; queue_max at least 1; room one of
 * SVC_ROOM_*. SVC_LIMITS_SET, or SVC_LIMITS_INVALID with nothing changed. */
CORVUS_API int16_t svc_set_limits(const svc_limits *limits);
/* The limits of a listening or connection transport (svctcp_create, svcfd_create, or
 * accepted). SVC_LIMITS_SET, or SVC_LIMITS_NOT_TCP with *limits untouched. */
CORVUS_API int16_t xprt_get_limits(const svc_transport *transport, svc_limits *limits);
/* Sets them for that transport alone: a listener applies them to what it accepts from
 * now on (its connections open now keep theirs), a connection from now on. */
CORVUS_API int16_t xprt_set_limits(svc_transport *transport, const svc_limits *limits);

/* ---- Stopping svc_run ---------------------------------------------------- */

/* Makes the wake-up channel (a pipe, closed on exec) that svc_run waits on beside the
 * registered sockets, so that svc_stop ends its wait at once, whenever it comes. Call
 * it once, before the handlers that call svc_stop are installed. 0, or -1 when the
 * channel cannot be made (svc_stop then still works, seen at the next turn of the
 * loop or when a signal cuts its wait short). A second call does nothing. */
CORVUS_API int16_t svc_stop_init(void);
/* Makes svc_run return: the one running, once the turn it is in ends (at once when it
 * waits), or else the next one, at once. Safe in a signal handler and from any thread:
 * it sets a flag and writes a byte to the channel, nothing else. */
CORVUS_API void svc_stop(void);

/* ---- The call being served ----------------------------------------------- */

typedef struct svc_call_info {
    int16_t protocol;       /* IPPROTO_UDP (17) or IPPROTO_TCP (6) */
    uint16_t datagram_size; /* UDP: the bytes of the datagram; TCP: 0 */
    uint32_t xid;
    uint32_t local_address; /* network order: where the call arrived; 0 when unknown (and
                             * for an IPv6 call: svc_get_call_addresses, <corvus/rpcb.h>) */
    uint32_t connection;    /* TCP: the connection's number, never 0 nor reused; UDP: 0 */
} svc_call_info;

/* How the call being served on the transport arrived, for a dispatch routine. 1, or 0
 * for a transport of another kind than the UDP and TCP ones (info untouched). */
CORVUS_API rpc_bool svc_get_call_info(svc_transport *transport, svc_call_info *info);

/* ---- Answers given later --------------------------------------------------- */

/* A call whose answer was taken out of its dispatch routine. Copy it freely: it is
 * checked on use, so a spent one, or one whose transport or connection is gone, fails
 * cleanly. */
typedef struct svc_deferred {
    uint32_t slot;
    uint32_t generation;
} svc_deferred;

/* At most this many calls wait for an answer at once. */
#define SVC_DEFERRED_MAX 1024

/* In a dispatch routine: the call being served on the transport (UDP or TCP) is to be
 * answered later, through svc_deferred_reply, or never. The routine then does not
 * answer it itself. 1 with *deferred set; 0 for a transport of another kind, when
 * SVC_DEFERRED_MAX wait already, or when memory runs out. A connection with calls
 * waiting is not idle, and stays open after its caller has shut its sending side
 * until they are answered or forgotten. */
CORVUS_API rpc_bool svc_defer_reply(svc_transport *transport, svc_deferred *deferred);
/* Answers a deferred call with SUCCESS and the results through the filter, the way its
 * transport answers: over UDP in one datagram from the address the call reached, over
 * TCP as a record on its connection (queued there when the socket does not take it).
 * The deferred call is spent either way. 0 when it was spent already, its transport or
 * connection is gone, or the reply could not be encoded or sent. */
CORVUS_API rpc_bool svc_deferred_reply(svc_deferred deferred, xdr_filter encode_results,
                                       void *results);
/* Answers a deferred call with an accepted error: PROG_UNAVAIL, PROC_UNAVAIL,
 * GARBAGE_ARGS or SYSTEM_ERR, the way svc_deferred_reply answers. The deferred call is
 * spent either way; 0 as for svc_deferred_reply, and for another status. */
CORVUS_API rpc_bool svc_deferred_error(svc_deferred deferred, accept_stat stat);
/* Lets a deferred call go unanswered. Nothing happens for one already spent. */
CORVUS_API void svc_deferred_forget(svc_deferred deferred);

/* ---- Sockets of the program's own in svc_run's wait ----------------------- */

/* Called by svc_run for a watched socket: when it is readable (readable 1), and when
 * the time last asked for has come (readable 0). Returns the milliseconds after which
 * to be called again though nothing arrives, or -1 for only when readable. It may
 * watch and unwatch sockets, itself included. */
typedef int32_t (*svc_watch_fn)(int16_t socket, rpc_bool readable, void *context);

/* At most this many sockets are watched at once. */
#define SVC_WATCH_MAX 16

/* svc_run also waits on the socket, which is no registered transport, and calls fn as
 * above; after_ms is the first such time (-1: only when readable). 0 when the socket
 * is negative, watched or registered already, or SVC_WATCH_MAX are watched. */
CORVUS_API rpc_bool svc_watch(int16_t socket, svc_watch_fn fn, void *context, int32_t after_ms);
/* Sets when a watched socket's function is next called though nothing arrives: after
 * the milliseconds (0: in the turn that follows), or -1 for never. 0 when it is not
 * watched. */
CORVUS_API rpc_bool svc_watch_after(int16_t socket, int32_t after_ms);
/* Stops watching the socket (which stays open). */
CORVUS_API void svc_unwatch(int16_t socket);

/* ---- Connections opening and closing --------------------------------------- */

/* What a connection's observer hears. */
enum {
    SVC_CONNECTION_OPENED = 0,    /* accepted, with its remote address set */
    SVC_CLOSED_CALLER_DONE = 1,   /* the caller closed, with nothing left to answer */
    SVC_CLOSED_FAILED = 2,        /* a socket error, or memory ran out */
    SVC_CLOSED_RECORD_LONG = 3,   /* a record longer than record_max */
    SVC_CLOSED_RECORD_TIME = 4,   /* a record not whole within record_time_ms */
    SVC_CLOSED_QUEUE_STALLED = 5, /* queued replies untaken for queue_stall_ms */
    SVC_CLOSED_QUEUE_FULL = 6,    /* a reply would pass queue_max */
    SVC_CLOSED_IDLE = 7,          /* nothing pending for idle_ms */
    SVC_CLOSED_FOR_ROOM = 8,      /* gave way to a new connection, or to fewer descriptors */
    SVC_CLOSED_BY_PROGRAM = 9     /* destroyed through its operations table */
};

/* Called once when a connection is accepted and once just before a connection is
 * closed, with the event above; it must not destroy the transport. */
typedef void (*svc_connection_fn)(svc_transport *connection, int16_t event, void *context);

/* The one observer of the process's connections; null for none (the start). */
CORVUS_API void svc_observe_connections(svc_connection_fn observer, void *context);

/* ---- Calls refused before any service saw them ------------------------------ */

/* Why the dispatcher answered a call itself. */
enum {
    SVC_REFUSED_RPC_VERSION = 1, /* another RPC version: MSG_DENIED, RPC_MISMATCH */
    SVC_REFUSED_AUTH = 2,        /* its credential: MSG_DENIED, AUTH_ERROR with `why` */
    SVC_REFUSED_PROGRAM = 3,     /* no such program: PROG_UNAVAIL */
    SVC_REFUSED_VERSION = 4      /* not that version: PROG_MISMATCH */
};

/* The call as far as it was read: for SVC_REFUSED_RPC_VERSION only its xid and RPC
 * version (the rest 0). */
typedef struct svc_refusal {
    int16_t reason;
    auth_stat why; /* SVC_REFUSED_AUTH */
    uint32_t xid;
    uint32_t rpc_version;
    uint32_t program;
    uint32_t version;
    uint32_t procedure;
    auth_flavor credential_flavor;
} svc_refusal;

/* Called after the dispatcher has answered a refused call, with the transport it came
 * on (its remote address, svc_get_call_info); it must not destroy the transport. */
typedef void (*svc_refusal_fn)(svc_transport *transport, const svc_refusal *refusal, void *context);

/* The one observer of refused calls; null for none (the start). */
CORVUS_API void svc_observe_refusals(svc_refusal_fn observer, void *context);

#ifdef __cplusplus
}
#endif

#endif /* CORVUS_SVC_CONTROL_H */
