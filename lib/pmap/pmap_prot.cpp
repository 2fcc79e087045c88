// The port mapper's records on the wire: mappings, the list of mappings, and the
// argument and result records of the indirect call.
#include "lib/pmap/pmap_internal.h"

#include "lib/xdr/xdr_internal.h"

using namespace corvus;

namespace {

// A list node's data: its mapping (the next pointer is the chain's).
rpc_bool pmaplist_fields(xdr_stream *s, pmaplist *node) {
    return xdr_pmap(s, &node->map);
}

// Goes back over the length placeholder, writes the real length and returns to the end
// of the arguments. A stream that cannot move back must not have the length written
// at the end instead, behind the arguments, so that failure is the caller's to see.
rpc_bool patch_length(xdr_stream *s, uint16_t length_position, uint16_t end_position,
                      uint32_t *length) {
    if (!xdr_set_position(s, length_position))
        return 0;
    if (!xdr_u_long(s, length))
        return 0;
    return xdr_set_position(s, end_position);
}

} // namespace

extern "C" {

rpc_bool xdr_pmap(xdr_stream *s, pmap *map) {
    return xdr_u_long(s, &map->prog) && xdr_u_long(s, &map->vers) && xdr_u_long(s, &map->prot) &&
           xdr_u_long(s, &map->port);
}

rpc_bool xdr_pmaplist(xdr_stream *s, pmaplist **list) {
    return xdr_pmaplist_bounded(s, list, kUnboundedList);
}

} // extern "C"

namespace corvus {

rpc_bool xdr_pmaplist_bounded(xdr_stream *s, pmaplist **list, uint32_t max_entries) {
    return xdr_chain<pmaplist, &pmaplist::next>(s, list, pmaplist_fields, max_entries);
}

rpc_bool xdr_call_args(xdr_stream *s, call_args *args) {
    if (!xdr_u_long(s, &args->prog) || !xdr_u_long(s, &args->vers) || !xdr_u_long(s, &args->proc))
        return 0;
    if (s->direction == XDR_DIR_FREE)
        return run_filter2(args->argument_filter, s, args->argument_object);
    uint16_t length_position = xdr_get_position(s);
    if (!xdr_u_long(s, &args->args_len))
        return 0;
    uint16_t arguments_position = xdr_get_position(s);
    if (!run_filter2(args->argument_filter, s, args->argument_object))
        return 0;
    uint16_t end_position = xdr_get_position(s);
    // Positions are 16-bit; the difference is taken in the same width so that a
    // position that wrapped still gives the length.
    args->args_len = static_cast<uint16_t>(end_position - arguments_position);
    return patch_length(s, length_position, end_position, &args->args_len);
}

// Never run this in the FREE direction over a result whose port_ptr points at a variable
// of the caller's (as both indirect calls do): xdr_reference would release that variable
// as if it were heap memory. Release only the results, with their own filter.
rpc_bool xdr_call_result(xdr_stream *s, call_result *result) {
    if (!xdr_reference(s, reinterpret_cast<char **>(&result->port_ptr), sizeof(uint32_t),
                       as_filter(&xdr_u_long)))
        return 0;
    if (!xdr_u_long(s, &result->results_len))
        return 0;
    // The length neither limits nor skips the results: they are decoded in place.
    return run_filter2(result->result_filter, s, result->result_object);
}

} // namespace corvus
