// One call to a port mapper of version 2, 3 or 4, and the walk down its versions: what
// the queries (rpcb_clnt.cpp) and the registration (rpcb_svc.cpp) share, so that every
// call to a port mapper is made in one way.
#ifndef CORVUS_RPCB_PORT_MAPPER_CALL_H
#define CORVUS_RPCB_PORT_MAPPER_CALL_H

#include <corvus/rpcb.h>

#include "lib/clnt/clnt_internal.h"
#include "lib/pmap/pmap_internal.h"
#include "lib/rpcb/rpcb_internal.h"

#include <cstdint>

namespace corvus {

// Room for a datagram query and its answer: the call header and a binding of the longest
// universal address, or the reply header and such an address.
inline constexpr uint16_t kRpcbMessageSize = 400;

// How a query travels: a datagram for the short answers, a connection for the lists.
enum class carrier { datagram, stream };

// One procedure of one version, its filters and objects, and for a datagram its waits.
struct port_mapper_call {
    uint32_t version;
    uint32_t procedure;
    xdr_filter encode;
    void *args;
    xdr_filter decode;
    void *results;
    carrier how = carrier::datagram;
    uint16_t datagram_size = kRpcbMessageSize;
    timeval retry_wait = kPmapRetryWait;
    timeval timeout = kPmapTotalTimeout;
};

// What came of one call: answered, PROG_MISMATCH (another version may be asked), or
// failed otherwise.
enum class answer { done, mismatch, failed };

// The one way the library calls a port mapper: at port 111 of host (an address of either
// family), over UDP on a socket connected to it or over TCP. On any outcome but done,
// rpc_cerr says why: the constructor's words when no client could be made, otherwise
// RPC_PMAP_FAILURE with the call's error (for PROG_MISMATCH the versions it has). The
// results are the caller's to release, whatever the outcome: a decode that failed
// halfway may have allocated some.
answer call_port_mapper(const server_endpoint &host, const port_mapper_call &c);

// Version 4 first; version 3 when version 4 answers PROG_MISMATCH with a range that holds
// 3; then, when the query has a version-2 form (ask_version_2), version 2 when the one
// before answered PROG_MISMATCH too. ask(version) makes the query of one version. The
// version that answered, 0 when none did (rpc_cerr says why).
template <typename Ask>
uint32_t down_the_versions(bool ask_version_2, Ask ask) {
    answer a = ask(RPCB_VERS4);
    if (a == answer::done)
        return RPCB_VERS4;
    if (a == answer::mismatch && mismatch_holds_version_3(rpc_cerr.error)) {
        a = ask(RPCB_VERS);
        if (a == answer::done)
            return RPCB_VERS;
    }
    if (a == answer::mismatch && ask_version_2 && ask(PMAP_VERS) == answer::done)
        return PMAP_VERS;
    return 0;
}

} // namespace corvus

#endif
