// What the port-mapper client shares between its parts: the waits of its calls, the
// bounded listing filter, and the filters of the indirect call (PMAPPROC_CALLIT), which
// the library uses but does not export.
#ifndef CORVUS_PMAP_PMAP_INTERNAL_H
#define CORVUS_PMAP_PMAP_INTERNAL_H

#include <corvus/corvus.h>

namespace corvus {

// Every UDP query to a port mapper resends every 5 seconds and gives up after 60.
inline constexpr timeval kPmapRetryWait = {5, 0};
inline constexpr timeval kPmapTotalTimeout = {60, 0};

// The client of one query to the port mapper at the address (its port already 111):
// 400-byte buffers, resending every 5 seconds, on a socket of its own connected to the
// port mapper, so that only its answers are heard and a port mapper that is not there
// is known at once. *socket must be ANY_SOCKET; it receives the socket's number.
rpc_client *port_mapper_client(sockaddr_in *address, int16_t *socket);

// xdr_pmaplist with a limit on the number of mappings a decode takes: a list longer than
// max_entries is refused, with what was decoded released and *list left null. Encoding
// and freeing are those of xdr_pmaplist, whatever the limit.
rpc_bool xdr_pmaplist_bounded(xdr_stream *stream, pmaplist **list, uint32_t max_entries);
inline constexpr uint32_t kUnboundedList = UINT32_MAX;

// Encodes prog, vers, proc and then the caller's arguments as counted opaque data. The
// arguments are encoded once, straight into the stream, and their length is written
// afterwards over a placeholder, so the stream must be able to move back (a memory or
// standard-I/O stream). Fails, without writing past the arguments, when it cannot.
// In the FREE direction no stream operation runs; the argument filter releases what it
// owns in the argument object.
rpc_bool xdr_call_args(xdr_stream *stream, call_args *args);

// Decodes the remote program's port into *port_ptr (allocated when port_ptr is null),
// the results' length into results_len, and the results themselves with result_filter.
// In the FREE direction it releases *port_ptr like xdr_reference does, so a caller who
// pointed port_ptr at its own variable releases only the results, with result_filter.
rpc_bool xdr_call_result(xdr_stream *stream, call_result *result);

// Fills the table (room for MAX_BROADCAST_ADDRESSES) with the broadcast addresses, in
// network byte order, of the interfaces that are up, broadcast-capable and IPv4, in the
// order the configuration lists them; interfaces past the table's room are left out.
// buffer: BROADCAST_MESSAGE_SIZE bytes, aligned for ifreq_record, for the configuration
// request. Returns the number of entries stored.
uint16_t get_broadcast_addresses(uint32_t *table, int16_t socket, char *buffer);

} // namespace corvus

#endif
