// The records of port-mapper versions 3 and 4 on the wire (RFC 1833): bindings and their
// list, the indirect call's arguments and answer, transport addresses, address entries
// and their list, and the statistics.
#include "lib/rpcb/rpcb_internal.h"

#include "lib/xdr/xdr_internal.h"

using namespace corvus;

namespace {

// ---- Counted opaque data written by a filter ----

// The length goes before the data, yet is known only after the filter has written them:
// a placeholder is written, then overwritten once the data are there. A stream that
// cannot move back fails rather than have the length land behind the data.
rpc_bool encode_counted(xdr_stream *s, uint16_t *length, xdr_filter filter, void *object) {
    uint16_t length_position = xdr_get_position(s);
    *length = 0;
    if (!xdr_length(s, length))
        return 0;
    uint16_t data_position = xdr_get_position(s);
    if (!run_filter2(filter, s, object))
        return 0;
    uint16_t end_position = xdr_get_position(s);
    // Positions are 16-bit; the difference is taken in the same width so that a position
    // that wrapped still gives the length.
    *length = static_cast<uint16_t>(end_position - data_position);
    return xdr_set_position(s, length_position) && xdr_length(s, length) &&
           xdr_set_position(s, end_position);
}

// Counted opaque data whose bytes a caller's filter reads and writes. A record without a
// filter has nothing to move: it is refused, and has nothing to release.
rpc_bool filter_counted(xdr_stream *s, uint16_t *length, xdr_filter filter, void *object) {
    if (filter == nullptr)
        return s->direction == XDR_DIR_FREE;
    switch (s->direction) {
    case XDR_DIR_ENCODE:
        return encode_counted(s, length, filter, object);
    case XDR_DIR_DECODE:
        return xdr_length(s, length) && run_filter2(filter, s, object);
    case XDR_DIR_FREE:
        return run_filter2(filter, s, object);
    default:
        return 0;
    }
}

// ---- Element data ----

rpc_bool rpcblist_fields(xdr_stream *s, rpcblist *element) {
    return xdr_rpcb(s, &element->rpcb_map);
}

rpc_bool entry_list_fields(xdr_stream *s, rpcb_entry_list *element) {
    return xdr_rpcb_entry(s, &element->rpcb_entry_map);
}

rpc_bool addrlist_fields(xdr_stream *s, rpcbs_addrlist *e) {
    return xdr_u_long(s, &e->prog) && xdr_u_long(s, &e->vers) && xdr_long(s, &e->success) &&
           xdr_long(s, &e->failure) && xdr_string(s, &e->netid, RPCB_NETID_MAX);
}

rpc_bool rmtcalllist_fields(xdr_stream *s, rpcbs_rmtcalllist *e) {
    return xdr_u_long(s, &e->prog) && xdr_u_long(s, &e->vers) && xdr_u_long(s, &e->proc) &&
           xdr_long(s, &e->success) && xdr_long(s, &e->failure) && xdr_long(s, &e->indirect) &&
           xdr_string(s, &e->netid, RPCB_NETID_MAX);
}

} // namespace

namespace corvus {

rpc_bool xdr_rpcblist_bounded(xdr_stream *s, rpcblist **list, uint32_t max_entries) {
    return xdr_chain<rpcblist, &rpcblist::rpcb_next>(s, list, rpcblist_fields, max_entries);
}

rpc_bool xdr_rpcb_entry_list_bounded(xdr_stream *s, rpcb_entry_list **list, uint32_t max_entries) {
    return xdr_chain<rpcb_entry_list, &rpcb_entry_list::rpcb_entry_next>(s, list, entry_list_fields,
                                                                         max_entries);
}

rpc_bool xdr_rpcb_stat_bounded(xdr_stream *s, rpcb_stat *stat, uint32_t max_entries) {
    for (int32_t &calls : stat->info)
        if (!xdr_long(s, &calls))
            return 0;
    return xdr_long(s, &stat->setinfo) && xdr_long(s, &stat->unsetinfo) &&
           xdr_chain<rpcbs_addrlist, &rpcbs_addrlist::next>(s, &stat->addrinfo, addrlist_fields,
                                                            max_entries) &&
           xdr_chain<rpcbs_rmtcalllist, &rpcbs_rmtcalllist::next>(s, &stat->rmtinfo,
                                                                  rmtcalllist_fields, max_entries);
}

// In the FREE direction every version is released even when an earlier one fails.
rpc_bool xdr_rpcb_stat_byvers_bounded(xdr_stream *s, rpcb_stat *stats, uint32_t max_entries) {
    rpc_bool all = 1;
    for (int i = 0; i < RPCBVERS_STAT; ++i) {
        if (!xdr_rpcb_stat_bounded(s, &stats[i], max_entries)) {
            all = 0;
            if (s->direction != XDR_DIR_FREE)
                return 0;
        }
    }
    return all;
}

} // namespace corvus

extern "C" {

rpc_bool xdr_rpcb(xdr_stream *s, rpcb *binding) {
    return xdr_u_long(s, &binding->r_prog) && xdr_u_long(s, &binding->r_vers) &&
           xdr_string(s, &binding->r_netid, RPCB_NETID_MAX) &&
           xdr_string(s, &binding->r_addr, RPCB_UADDR_MAX) &&
           xdr_string(s, &binding->r_owner, RPCB_OWNER_MAX);
}

rpc_bool xdr_rpcblist(xdr_stream *s, rpcblist **list) {
    return xdr_rpcblist_bounded(s, list, kUnboundedChain);
}

rpc_bool xdr_rpcb_rmtcallargs(xdr_stream *s, rpcb_rmtcallargs *args) {
    return xdr_u_long(s, &args->prog) && xdr_u_long(s, &args->vers) && xdr_u_long(s, &args->proc) &&
           filter_counted(s, &args->args_len, args->argument_filter, args->argument_object);
}

rpc_bool xdr_rpcb_rmtcallres(xdr_stream *s, rpcb_rmtcallres *result) {
    return xdr_string(s, &result->addr, RPCB_UADDR_MAX) &&
           filter_counted(s, &result->results_len, result->result_filter, result->result_object);
}

rpc_bool xdr_rpcb_netbuf(xdr_stream *s, rpcb_netbuf *address) {
    return xdr_length(s, &address->maxlen) &&
           xdr_bytes(s, &address->buf, &address->len, RPCB_TADDR_MAX);
}

rpc_bool xdr_rpcb_entry(xdr_stream *s, rpcb_entry *entry) {
    return xdr_string(s, &entry->r_maddr, RPCB_UADDR_MAX) &&
           xdr_string(s, &entry->r_nc_netid, RPCB_NETID_MAX) &&
           xdr_u_long(s, &entry->r_nc_semantics) &&
           xdr_string(s, &entry->r_nc_protofmly, RPCB_NETID_MAX) &&
           xdr_string(s, &entry->r_nc_proto, RPCB_NETID_MAX);
}

rpc_bool xdr_rpcb_entry_list(xdr_stream *s, rpcb_entry_list **list) {
    return xdr_rpcb_entry_list_bounded(s, list, kUnboundedChain);
}

rpc_bool xdr_rpcb_stat(xdr_stream *s, rpcb_stat *stat) {
    return xdr_rpcb_stat_bounded(s, stat, kUnboundedChain);
}

rpc_bool xdr_rpcb_stat_byvers(xdr_stream *s, rpcb_stat *stats) {
    return xdr_rpcb_stat_byvers_bounded(s, stats, kUnboundedChain);
}

} // extern "C"
