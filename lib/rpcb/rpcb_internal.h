// What the port-mapper version 3 and 4 code shares between its parts: bounded list
// decoders for callers that read lists from peers.
#ifndef CORVUS_RPCB_RPCB_INTERNAL_H
#define CORVUS_RPCB_RPCB_INTERNAL_H

#include <corvus/rpcb.h>

#include <cstdint>

namespace corvus {

// The list filters with a limit on the elements a decode takes: a longer list is
// refused, with what was decoded released and *list left null. Encoding and freeing are
// those of the exported filters, whatever the limit.
rpc_bool xdr_rpcblist_bounded(xdr_stream *stream, rpcblist **list, uint32_t max_entries);
rpc_bool xdr_rpcb_entry_list_bounded(xdr_stream *stream, rpcb_entry_list **list,
                                     uint32_t max_entries);
// The statistics with the same limit on each of their lists.
rpc_bool xdr_rpcb_stat_bounded(xdr_stream *stream, rpcb_stat *stat, uint32_t max_entries);
rpc_bool xdr_rpcb_stat_byvers_bounded(xdr_stream *stream, rpcb_stat *stats, uint32_t max_entries);

inline constexpr uint32_t kUnboundedChain = UINT32_MAX;

// Whether a PROG_MISMATCH's range of versions holds version 3, the one worth asking next
// after version 4.
inline bool mismatch_holds_version_3(const rpc_error &error) {
    return error.high >= RPCB_VERS && error.low <= RPCB_VERS;
}

} // namespace corvus

#endif
