// corvus-info's tables: registrations and a port mapper's statistics.
#ifndef CORVUS_TOOLS_INFO_LISTING_H
#define CORVUS_TOOLS_INFO_LISTING_H

#include <corvus/corvus.h>
#include <corvus/rpcb.h>

#include <string>

namespace info {

// The list as aligned columns under a header line: program, version, protocol, port.
std::string format_listing(const pmaplist *list);

// A listing of version 3 or 4: program, version, netid, universal address and owner; the
// numbers right-aligned, the texts left-aligned.
std::string format_bindings(const rpcblist *list);

// A version-2 listing that the library converted to bindings, in version 2's own columns
// (format_listing): the protocol from the netid ("udp" 17, "tcp" 6, a number as itself)
// and the port from the universal address.
std::string format_version2_bindings(const rpcblist *list);

// The statistics of GETSTAT: calls per version and procedure (those not 0), mappings
// made and removed per version, look-ups and indirect calls.
std::string format_stat(const rpcb_stat *stats);

} // namespace info

#endif
