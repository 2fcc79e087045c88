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

#ifdef __cplusplus
}
#endif

#endif /* CORVUS_RPCB_H */
