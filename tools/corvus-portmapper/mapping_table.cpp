/*
 * Keeps the mappings in a vector searched from front to back, and presents them as a linked list
 * for encoding. set relies on port_of to refuse duplicates.
 */
#include "mapping_table.h"

#include <algorithm>
#include <cstdio>

namespace portmapper {

namespace {

bool valid_protocol(uint32_t protocol) {
    return protocol == kProtocolTcp || protocol == kProtocolUdp;
}

bool valid_port(uint32_t port) {
    return port >= 1 && port <= 65535;
}

} // namespace

bool mapping_table::set(const pmap &mapping) {
    if (!valid_protocol(mapping.prot) || !valid_port(mapping.port))
        return false;
    // 0 can stand for "not mapped" because valid_port keeps port 0 out of the table.
    if (port_of(mapping.prog, mapping.vers, mapping.prot) != 0)
        return false;
    if (entries_.size() >= capacity_)
        return false;
    entries_.push_back(mapping);
    return true;
}

bool mapping_table::unset(uint32_t program, uint32_t version) {
    auto removed = std::erase_if(
        entries_, [&](const pmap &m) { return m.prog == program && m.vers == version; });
    return removed > 0;
}

uint32_t mapping_table::port_of(uint32_t program, uint32_t version, uint32_t protocol) const {
    for (const pmap &m : entries_)
        if (m.prog == program && m.vers == version && m.prot == protocol)
            return m.port;
    return 0;
}

// nodes_ gets its full size before linking and never grows, so the pointers into it stay valid.
table_listing::table_listing(const mapping_table &table) : nodes_(table.entries().size()) {
    // link is the pointer to fill next, first head_ and then each node's next; an empty table
    // leaves head_ null.
    pmaplist **link = &head_;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        nodes_[i].map = table.entries()[i];
        nodes_[i].next = nullptr;
        *link = &nodes_[i];
        link = &nodes_[i].next;
    }
}

const char *protocol_name(uint32_t protocol, char (&scratch)[12]) {
    if (protocol == kProtocolUdp)
        return "udp";
    if (protocol == kProtocolTcp)
        return "tcp";
    // Twelve bytes hold the longest value, 4294967295, and its terminator.
    std::snprintf(scratch, sizeof scratch, "%lu", static_cast<unsigned long>(protocol));
    return scratch;
}

} // namespace portmapper
