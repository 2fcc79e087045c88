// corvus-info's table of registrations.
#ifndef CORVUS_TOOLS_INFO_LISTING_H
#define CORVUS_TOOLS_INFO_LISTING_H

#include <corvus/corvus.h>

#include <string>

namespace info {

// The list as aligned columns under a header line: program, version, protocol, port.
std::string format_listing(const pmaplist *list);

} // namespace info

#endif
