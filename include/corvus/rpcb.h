/*
 * CORVUS: port mapper versions 3 and 4 (RFC 1833) and IPv6.
 *
 * Added interface beside the umbrella header, which it includes; <corvus/corvus.h> does
 * not include this one. Every name here is exported under the version node
 * CORVUS_RPCB_1. The widths are the library's: lengths and counts 16-bit unsigned,
 * program, version and procedure numbers and the statistics' counters 32 bits.
 */
#ifndef CORVUS_RPCB_H
#define CORVUS_RPCB_H

#include <corvus/corvus.h>

#include <netinet/in.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Program, versions and procedures ----------------------------------- */

#define RPCB_PROG 100000u
#define RPCB_VERS 3u
#define RPCB_VERS4 4u
enum {
    RPCBPROC_NULL = 0,
    RPCBPROC_SET = 1,
    RPCBPROC_UNSET = 2,
    RPCBPROC_GETADDR = 3,
    RPCBPROC_DUMP = 4,
    RPCBPROC_CALLIT = 5, /* version 3 */
    RPCBPROC_BCAST = 5,  /* version 4: the same call, meant for broadcast */
    RPCBPROC_GETTIME = 6,
    RPCBPROC_UADDR2TADDR = 7,
    RPCBPROC_TADDR2UADDR = 8,
    RPCBPROC_GETVERSADDR = 9, /* version 4 from here on */
    RPCBPROC_INDIRECT = 10,
    RPCBPROC_GETADDRLIST = 11,
    RPCBPROC_GETSTAT = 12
};

/* The longest strings the filters take (RFC 1833 leaves them unbounded): a netid, and
 * an address entry's protocol family and protocol names; a universal address (an IPv6
 * one is at most 53 characters, a local transport's may be a path); an owner; and the
 * bytes of a transport address (a socket address of any family). A longer one is
 * refused, encoding and decoding. */
#define RPCB_NETID_MAX 64u
#define RPCB_UADDR_MAX 255u
#define RPCB_OWNER_MAX 255u
#define RPCB_TADDR_MAX 128u

/* ---- Records (RFC 1833 section 2.1) -------------------------------------- */

/* A binding: program and version on a transport (netid) at a universal address, and
 * who made it. Strings end with a zero byte; decoding allocates them. */
typedef struct rpcb {
    uint32_t r_prog;
    uint32_t r_vers;
    char *r_netid;
    char *r_addr;
    char *r_owner;
} rpcb;

/* One element of a list of bindings (the DUMP answer). */
typedef struct rpcblist {
    rpcb rpcb_map;
    struct rpcblist *rpcb_next;
} rpcblist;

/* The arguments of an indirect call (CALLIT, BCAST, INDIRECT): program, version and
 * procedure to call, then the arguments as counted opaque data. Encoding writes them
 * with argument_filter straight into the stream and sets args_len to their length;
 * decoding reads args_len and then runs argument_filter over the bytes that follow. */
typedef struct rpcb_rmtcallargs {
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    uint16_t args_len;
    void *argument_object;
    xdr_filter argument_filter;
} rpcb_rmtcallargs;

/* The answer of an indirect call: the universal address of the program called, then its
 * results as counted opaque data, written and read with result_filter as the
 * arguments are. */
typedef struct rpcb_rmtcallres {
    char *addr;
    uint16_t results_len;
    void *result_object;
    xdr_filter result_filter;
} rpcb_rmtcallres;

/* A transport address in the transport's own bytes (UADDR2TADDR, TADDR2UADDR): the
 * room the sender's buffer has, and the address (len bytes at buf). */
typedef struct rpcb_netbuf {
    uint16_t maxlen;
    uint16_t len;
    char *buf;
} rpcb_netbuf;

/* Transport semantics of an address entry. */
#define RPCB_NC_TPI_CLTS 1u     /* connectionless */
#define RPCB_NC_TPI_COTS 2u     /* connection-oriented */
#define RPCB_NC_TPI_COTS_ORD 3u /* connection-oriented with orderly release */

/* An address of a program on one transport (the GETADDRLIST answer). */
typedef struct rpcb_entry {
    char *r_maddr;
    char *r_nc_netid;
    uint32_t r_nc_semantics;
    char *r_nc_protofmly; /* "inet", "inet6" */
    char *r_nc_proto;     /* "udp", "tcp" */
} rpcb_entry;

typedef struct rpcb_entry_list {
    rpcb_entry rpcb_entry_map;
    struct rpcb_entry_list *rpcb_entry_next;
} rpcb_entry_list;

/* ---- Statistics (GETSTAT) ------------------------------------------------ */

/* Calls counted per procedure, 0 to 12, and the statistics of each version: index 0 is
 * version 2, 1 version 3, 2 version 4. */
#define RPCBSTAT_HIGHPROC 13
#define RPCBVERS_STAT 3
#define RPCBVERS_2_STAT 0
#define RPCBVERS_3_STAT 1
#define RPCBVERS_4_STAT 2

/* Address look-ups of one program, version and netid: how many found an address. */
typedef struct rpcbs_addrlist {
    uint32_t prog;
    uint32_t vers;
    int32_t success;
    int32_t failure;
    char *netid;
    struct rpcbs_addrlist *next;
} rpcbs_addrlist;

/* Indirect calls of one program, version, procedure and netid. */
typedef struct rpcbs_rmtcalllist {
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    int32_t success;
    int32_t failure;
    int32_t indirect; /* made with INDIRECT */
    char *netid;
    struct rpcbs_rmtcalllist *next;
} rpcbs_rmtcalllist;

typedef struct rpcb_stat {
    int32_t info[RPCBSTAT_HIGHPROC];
    int32_t setinfo;
    int32_t unsetinfo;
    rpcbs_addrlist *addrinfo;
    rpcbs_rmtcalllist *rmtinfo;
} rpcb_stat;

typedef rpcb_stat rpcb_stat_byvers[RPCBVERS_STAT];

/* ---- Filters -------------------------------------------------------------- */

/* Lists travel as chains of optionals (a TRUE unit before each element, a FALSE at the
 * end) and are walked in a loop, so a long list costs no stack. Decoding allocates each
 * element and string; release a record with the same filter through xdr_free, for
 * instance xdr_free(XDR_FILTER(xdr_rpcblist), &list). A decode that fails halfway leaves
 * what it decoded linked, for that release. */
CORVUS_API rpc_bool xdr_rpcb(xdr_stream *stream, rpcb *binding);
CORVUS_API rpc_bool xdr_rpcblist(xdr_stream *stream, rpcblist **list);
/* Encoding writes the argument length after the arguments, so it needs a stream that
 * can move back (a memory or standard-I/O stream); decoding works on any stream. In the
 * FREE direction only the argument (result) filter runs, and xdr_rpcb_rmtcallres
 * releases addr. */
CORVUS_API rpc_bool xdr_rpcb_rmtcallargs(xdr_stream *stream, rpcb_rmtcallargs *args);
CORVUS_API rpc_bool xdr_rpcb_rmtcallres(xdr_stream *stream, rpcb_rmtcallres *result);
CORVUS_API rpc_bool xdr_rpcb_netbuf(xdr_stream *stream, rpcb_netbuf *address);
CORVUS_API rpc_bool xdr_rpcb_entry(xdr_stream *stream, rpcb_entry *entry);
CORVUS_API rpc_bool xdr_rpcb_entry_list(xdr_stream *stream, rpcb_entry_list **list);
/* One version's statistics; its two lists as the lists above. */
CORVUS_API rpc_bool xdr_rpcb_stat(xdr_stream *stream, rpcb_stat *stat);
/* The three versions' statistics, one after the other (the GETSTAT answer). */
CORVUS_API rpc_bool xdr_rpcb_stat_byvers(xdr_stream *stream, rpcb_stat *stats);

/* ---- Universal addresses (RFC 1833 section 2, RFC 5665) -------------------- */

/* Room for the longest universal address of an IPv4 or IPv6 socket address, with its
 * terminating zero: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255.255.255" and one. */
#define RPCB_INET_UADDR_SIZE 54u

/* Writes the universal address of an IPv4 (struct sockaddr_in, length at least 16) or
 * IPv6 (struct sockaddr_in6, length at least 28) socket address into text, size bytes
 * with the terminating zero: IPv4 as "h1.h2.h3.h4.p1.p2", IPv6 as the address in the
 * text form of RFC 5952 (lower case, the longest run of two or more zero groups as "::",
 * an IPv4-mapped address as "::ffff:a.b.c.d") followed by ".p1.p2", the port's high and
 * low byte in decimal. A scope id is not written: it means something on this host only.
 * 0 (text untouched) for another family, a shorter length or too small a buffer. */
CORVUS_API rpc_bool rpcb_taddr2uaddr(const struct sockaddr *address, uint16_t length, char *text,
                                     uint16_t size);

/* Reads a universal address into a socket address of the family (AF_INET, AF_INET6, or
 * AF_UNSPEC for the family the text has: IPv6 when it holds a colon). *length gives the
 * room at address and receives the bytes written (16 or 28); the port and the address
 * are in network byte order, everything else zero. 0 (address untouched) for a text that
 * is not one: every part is decimal 0 to 255 without a sign or a leading zero, IPv4 has
 * exactly six parts, IPv6 is the RFC 4291 text form (hexadecimal digits in either case,
 * at most one "::", an embedded IPv4 address only at its end) and then two parts; no
 * blanks, no scope id ("fe80::1%eth0.8.1" is refused: a port mapper's scope names are
 * its own host's), nothing longer than the longest such address, and nothing of another
 * family than the one asked for. */
CORVUS_API rpc_bool rpcb_uaddr2taddr(const char *text, int16_t family, struct sockaddr *address,
                                     uint16_t *length);

/* ---- Netids (RFC 5665) -------------------------------------------------------- */

/* What a netid stands for: the socket it needs and the names an address entry
 * (GETADDRLIST) gives it. */
typedef struct rpcb_transport {
    const char *netid;     /* "udp", "tcp", "udp6", "tcp6" */
    int16_t family;        /* AF_INET, AF_INET6 */
    int16_t socket_type;   /* SOCK_DGRAM, SOCK_STREAM */
    int16_t protocol;      /* IPPROTO_UDP, IPPROTO_TCP */
    uint32_t semantics;    /* RPCB_NC_TPI_CLTS, RPCB_NC_TPI_COTS_ORD */
    const char *protofmly; /* "inet", "inet6" */
    const char *proto;     /* "udp", "tcp" */
} rpcb_transport;

/* The transport of a netid, exactly as written ("udp", "tcp", "udp6", "tcp6"); null for
 * any other. The record is the library's and lives as long as the process. */
CORVUS_API const rpcb_transport *rpcb_transport_of_netid(const char *netid);
/* The transport of a family and protocol (AF_INET6, IPPROTO_TCP: "tcp6"); null for any
 * other pair. */
CORVUS_API const rpcb_transport *rpcb_transport_of(int16_t family, int16_t protocol);

/* ---- Finding and calling a program by netid ------------------------------------ */

/* Asks the port mapper of the host at address (a socket address of the netid's family;
 * its port is not looked at, 111 is called over UDP) for the port of program/version on
 * netid. Version 4 GETADDR first; version 3 when version 4 answers PROG_MISMATCH with a
 * range that holds 3; for udp and tcp version 2 GETPORT when that too answers
 * PROG_MISMATCH. A port mapper that does not answer is not asked again: each query
 * resends every 5 seconds for 60. Only the port of the answer is taken (the address
 * stays the one asked, scope included). 1 with the port stored in address; 0 with
 * rpc_cerr saying why: RPC_PROG_NOT_REGISTERED (nothing mapped), RPC_PMAP_FAILURE with
 * the query's error (RPC_CANT_DECODE_RESULTS for an answer that is no universal
 * address of the family), RPC_SYSTEM_ERROR with EPROTONOSUPPORT for another netid or
 * EAFNOSUPPORT for an address not of the netid's family. */
CORVUS_API rpc_bool rpcb_getaddr(uint32_t program, uint32_t version, const char *netid,
                                 struct sockaddr *address, uint16_t length);

/* A client of program/version on host over netid ("udp", "tcp", "udp6", "tcp6"): host is
 * an address text of the netid's family (an IPv6 one may carry a scope,
 * "fe80::1%eth0") or a host name, whose first address of that family is taken. The port
 * comes from rpcb_getaddr; the client is the library's UDP client (retry_wait, 8800-byte
 * buffers, as clntudp_create) or TCP client (as clnttcp_create; retry_wait unused) with
 * all their call, retry, timeout and reply-matching behaviour: a UDP reply is taken only
 * from the address and port called, and for IPv6 only from the scope called. *socket as
 * for those constructors: ANY_SOCKET makes one, whose number is stored back (the
 * caller closes it). Null on failure, with rpc_cerr saying why: RPC_UNKNOWNHOST, or as
 * rpcb_getaddr and the constructors say. */
CORVUS_API rpc_client *clnt_netid_create(const char *host, uint32_t program, uint32_t version,
                                         const char *netid, struct timeval retry_wait,
                                         int16_t *socket);

/* ---- Asking a port mapper (versions 3 and 4) ------------------------------------ */

/* The port mapper asked is at port 111 of address, an IPv4 (struct sockaddr_in, length at
 * least 16) or IPv6 (struct sockaddr_in6, length at least 28) socket address whose port
 * is not looked at. The lists travel over TCP, as version 2's listing does (the connect
 * and the answer within 60 s); a list of more than 65535 elements is refused. A decoded
 * list is the caller's, released with its filter through xdr_free. On failure rpc_cerr
 * says why: the constructor's words when no client could be made (RPC_SYSTEM_ERROR with
 * the errno of a refused connection, say), RPC_PMAP_FAILURE with the call's error
 * otherwise (RPC_PROGRAM_MISMATCH with the versions the port mapper has), RPC_SYSTEM_ERROR
 * with EAFNOSUPPORT for an address of another family. */

/* Every mapping of the port mapper (DUMP): version 4 first, version 3 when version 4
 * answers PROG_MISMATCH with a range that holds 3, and, for an IPv4 host, version 2's
 * PMAPPROC_DUMP when that too answers PROG_MISMATCH. A version-2 listing is converted:
 * netid "udp" or "tcp" for protocol 17 or 6 (any other protocol number as its decimal
 * text, so that nothing listed is lost), the universal address of the host asked at with
 * the mapping's port, and the empty owner (version 2 records none). *version (may be
 * null) receives the version that answered: 4, 3, 2, or 0 on failure. The list, or null:
 * with rpc_cerr.status RPC_SUCCESS for an empty table, otherwise as said above. Release
 * it with xdr_free(XDR_FILTER(xdr_rpcblist), &list). */
CORVUS_API rpcblist *rpcb_getmaps(const struct sockaddr *address, uint16_t length,
                                  uint32_t *version);

/* Every address of program/version on every netid (version 4's GETADDRLIST; the binding
 * sent names the netid the query travels on, "tcp" or "tcp6", with empty address and
 * owner). Version 4 only: versions 2 and 3 have no such procedure. The list, or null:
 * rpc_cerr.status RPC_PROG_NOT_REGISTERED when the answer is empty, otherwise as said
 * above. Release it with xdr_free(XDR_FILTER(xdr_rpcb_entry_list), &list). */
CORVUS_API rpcb_entry_list *rpcb_getaddrlist(uint32_t program, uint32_t version,
                                             const struct sockaddr *address, uint16_t length);

/* The port mapper's statistics (version 4's GETSTAT) into stats, which is cleared first:
 * stats[RPCBVERS_2_STAT] for the calls of version 2, [RPCBVERS_3_STAT] and
 * [RPCBVERS_4_STAT] for versions 3 and 4. 1 when they were read: release their lists
 * with xdr_free(XDR_FILTER(xdr_rpcb_stat_byvers), stats); 0 with rpc_cerr as said above
 * and stats left cleared. */
CORVUS_API rpc_bool rpcb_getstat(const struct sockaddr *address, uint16_t length,
                                 rpcb_stat_byvers stats);

/* Calls procedure of program/version on the port mapper's host through its INDIRECT
 * procedure (version 4), over UDP: the arguments encoded with encode_args go as counted
 * opaque data, the results are decoded with decode_results into results. Resends every
 * 3 seconds until the timeout, as pmap_rmtcall does. Unlike version 2's CALLIT,
 * INDIRECT answers a failure: the status returned is RPC_SUCCESS, or the call's:
 * RPC_REMOTE_PROGRAM_UNAVAILABLE when the program is not mapped over UDP there,
 * RPC_SYSTEM_ERROR when the port mapper did not forward the call or the call failed,
 * RPC_PROGRAM_MISMATCH from a port mapper without version 4 (no other version is asked:
 * versions 2 and 3 stay silent on a failure; pmap_rmtcall asks version 2),
 * RPC_TIMED_OUT; rpc_cerr says the same as RPC_PMAP_FAILURE with the call's error.
 * server_uaddr (null, or room for RPCB_UADDR_MAX + 1 bytes) receives the universal
 * address of the program called, the empty string unless RPC_SUCCESS. What the results
 * filter decoded is the caller's to release, whatever the outcome, as after
 * pmap_rmtcall. */
CORVUS_API rpc_status rpcb_rmtcall(const struct sockaddr *address, uint16_t length,
                                   uint32_t program, uint32_t version, uint32_t procedure,
                                   xdr_filter encode_args, void *args, xdr_filter decode_results,
                                   void *results, struct timeval timeout, char *server_uaddr);

/* Broadcasts procedure of program/version through version 4's BCAST to the port mapper
 * of every network this machine is on, as clnt_broadcast does with version 2's CALLIT:
 * the same networks, the same passes (4, 6, 8, 10, 12 and 14 seconds, the message sent
 * again at the start of each, 54 s in all), the same UNIX credential. Each successful
 * answer goes to each_result with its results (decoded into results with
 * decode_results, released after the routine returns), the responder's socket address
 * (a struct sockaddr_in, port 111) and the universal address the answer names for the
 * program; the routine's 1 ends the broadcast with RPC_SUCCESS. A port mapper without
 * version 4 does not answer a BCAST (broadcast to it with clnt_broadcast). netid must be
 * "udp": IPv6 has no broadcast address and a connection reaches one host, so any other
 * is RPC_SYSTEM_ERROR (rpc_cerr's errno EPROTONOSUPPORT) with nothing sent. Otherwise
 * the status as clnt_broadcast's: RPC_TIMED_OUT when no routine asked to stop. */
typedef rpc_bool (*rpcb_broadcast_fn)(void *results, const struct sockaddr *responder,
                                      uint16_t length, const char *uaddr);
CORVUS_API rpc_status rpcb_broadcast(const char *netid, uint32_t program, uint32_t version,
                                     uint32_t procedure, xdr_filter encode_args, void *args,
                                     xdr_filter decode_results, void *results,
                                     rpcb_broadcast_fn each_result);

/* ---- Serving on a netid (either family) ---------------------------------------- */

/* A server transport for netid ("udp", "tcp", "udp6", "tcp6") bound to address, a socket
 * address of the netid's family (struct sockaddr_in, or struct sockaddr_in6 with its
 * scope id for a link-local address) whose port may be 0 for any; a null address is the
 * family's wildcard ("0.0.0.0" or "::") with any port. It is the library's own UDP
 * transport (send_size and receive_size as svcudp_bufcreate, 0 for 8800) or TCP listener
 * (as svctcp_create, 0 for the default), registered for svc_run and served exactly as
 * those are: limits (xprt_set_limits), eviction, deferred replies, observers; a UDP
 * transport answers each call from the local address it reached (IPv6 through
 * IPV6_PKTINFO, with the scope of a link-local address). IPv6 sockets take IPv6 alone
 * (IPV6_V6ONLY), so that "udp" and "udp6" (or "tcp" and "tcp6") can be bound to the same
 * port. transport->port is the port bound. For an IPv6 caller the transport's
 * remote_address (an IPv4 record) holds only the family AF_INET6 and the port, with
 * address_length 0: svc_get_call_addresses gives the whole address. Nothing is printed
 * but the out-of-memory line every constructor prints; null with errno: EPROTONOSUPPORT
 * for another netid, EAFNOSUPPORT for an address of another family or a host without
 * that family, EINVAL for a length shorter than the family's record, EADDRINUSE, EACCES,
 * ENOMEM, ... */
CORVUS_API svc_transport *svc_netid_create(const char *netid, const struct sockaddr *address,
                                           uint16_t length, uint16_t send_size,
                                           uint16_t receive_size);

/* The netid of a UDP transport or TCP listener or connection of the library (made by any
 * of its constructors: svcudp_create's are "udp", svctcp_create's "tcp"); null for a
 * transport of another kind. */
CORVUS_API const rpcb_transport *svc_transport_netid(const svc_transport *transport);

/* The universal address of such a transport's socket: "h1.h2.h3.h4.p1.p2" or the IPv6
 * form; a wildcard-bound one as "0.0.0.0.p1.p2" or "::.p1.p2" (a port mapper answers a
 * caller with the address that caller reached). 0 for a transport of another kind, when
 * the host does not say, or when size (with the zero byte) is too small. */
CORVUS_API rpc_bool svc_transport_uaddr(const svc_transport *transport, char *text, uint16_t size);

/* How the call being served reached the server, for either family: the caller's socket
 * address and the local address the call arrived at (the UDP destination, the
 * connection's own end). Lengths 16 for IPv4, 28 for IPv6; local_length 0 when the local
 * address is not known. The IPv4-only svc_get_call_info of <corvus/svc_control.h> gives
 * local_address 0 for an IPv6 call. */
typedef struct svc_call_addresses {
    struct sockaddr_storage remote;
    uint16_t remote_length;
    struct sockaddr_storage local;
    uint16_t local_length;
} svc_call_addresses;

/* 1 with *addresses set, for a UDP transport or TCP connection of the library; 0 for a
 * listener or a transport of another kind (addresses untouched). */
CORVUS_API rpc_bool svc_get_call_addresses(svc_transport *transport, svc_call_addresses *addresses);

/* ---- Registering with the local port mapper (RFC 1833 SET/UNSET) ---------------- */

/* What one SET or UNSET came to. */
typedef int16_t rpcb_result;
enum {
    RPCB_DONE = 0,        /* the port mapper answered TRUE */
    RPCB_REFUSED = 1,     /* it answered FALSE: SET of a triple mapped already (or not
                           * allowed), UNSET of nothing mapped (or not allowed) */
    RPCB_UNREACHABLE = 2, /* no answer, or the call failed: rpc_cerr says how */
    RPCB_NOT_SERVED = 3   /* no version of the port mapper takes it: a netid it does not
                           * know, udp6/tcp6 before one that has version 2 only, a
                           * universal address that is none, a transport not the library's */
};

/* Maps program/version on netid to the universal address at the port mapper of this
 * machine (127.0.0.1, port 111, over UDP): version 4 SET first, then version 3 when
 * version 4 answers PROG_MISMATCH with a range that holds 3, and for "udp" and "tcp"
 * version 2 SET (the port of uaddr, protocol 17 or 6) when that too answers
 * PROG_MISMATCH. The owner sent is the decimal effective user id (a port mapper records
 * the one the kernel tells it). A silent port mapper is asked once (every 5 s for 60). */
CORVUS_API rpcb_result rpcb_set(uint32_t program, uint32_t version, const char *netid,
                                const char *uaddr);
/* Withdraws the mapping of program/version on netid ("" for every netid), with the same
 * versions in the same order (version 2 UNSET withdraws udp and tcp both). */
CORVUS_API rpcb_result rpcb_unset(uint32_t program, uint32_t version, const char *netid);

/* A registration the program keeps: what rpcb_register_service recorded, so that
 * rpcb_withdraw_service withdraws exactly that, after the transports are gone too. The
 * program owns the record (static or on its stack); nothing is allocated. */
#define RPCB_REGISTRATION_MAX 8
typedef struct rpcb_registration_entry {
    char netid[8];
    char uaddr[RPCB_INET_UADDR_SIZE];
    rpcb_result result;    /* of the SET: withdrawn only when RPCB_DONE */
    uint32_t rpcb_version; /* of the port mapper that took it: 4, 3 or 2 */
} rpcb_registration_entry;
typedef struct rpcb_registration {
    uint32_t program;
    uint32_t version;
    uint16_t count;
    rpcb_registration_entry entries[RPCB_REGISTRATION_MAX];
} rpcb_registration;

/* Records program/version at the local port mapper for each of the count transports
 * (at most RPCB_REGISTRATION_MAX): rpcb_set with the transport's netid and universal
 * address (svc_transport_uaddr; a wildcard-bound transport as "0.0.0.0.p1.p2" or
 * "::.p1.p2", which the port mapper answers with the address a caller reached). Each
 * entry's result is kept in *record; once the port mapper has not answered, the entries
 * after are RPCB_UNREACHABLE without a call (a silent one costs a minute, not one each).
 * 1 when every transport was mapped; 0 otherwise (see the entries), and for count 0 or
 * beyond RPCB_REGISTRATION_MAX or null arguments (nothing done then, record->count 0).
 * Services are still registered with svc_register for their dispatch routine (its port
 * mapper argument 0: this call maps them). */
CORVUS_API rpc_bool rpcb_register_service(rpcb_registration *record, uint32_t program,
                                          uint32_t version, svc_transport *const *transports,
                                          uint16_t count);
/* Withdraws what the record mapped (the entries that were RPCB_DONE) with UNSET of the
 * version that mapped each (one version-2 UNSET for udp and tcp both; a silent port
 * mapper asked once, as registering does), and empties the record. The program calls
 * it on its stop path, once svc_run has returned after svc_stop (or before exit). 1
 * when every withdrawal was done; a second call does nothing and answers 1. */
CORVUS_API rpc_bool rpcb_withdraw_service(rpcb_registration *record);

#ifdef __cplusplus
}
#endif

#endif /* CORVUS_RPCB_H */
