#include "mapping_table.h"

#include <algorithm>
#include <cstdio>

namespace portmapper {

bool mapping_table::valid(const pmap &mapping) {
    bool protocol = mapping.prot == kProtocolTcp || mapping.prot == kProtocolUdp;
    return protocol && mapping.port >= 1 && mapping.port <= 65535;
}

bool mapping_table::set(const pmap &mapping, uint32_t owner) {
    if (!valid(mapping))
        return false;
    if (find(mapping.prog, mapping.vers, mapping.prot))
        return false;
    if (entries_.size() >= capacity_)
        return false;
    entries_.push_back(mapping_entry{mapping, owner});
    return true;
}

bool mapping_table::unset(uint32_t program, uint32_t version) {
    auto removed = std::erase_if(entries_, [&](const mapping_entry &e) {
        return e.map.prog == program && e.map.vers == version;
    });
    return removed > 0;
}

bool mapping_table::remove(uint32_t program, uint32_t version, uint32_t protocol) {
    auto removed = std::erase_if(entries_, [&](const mapping_entry &e) {
        return e.map.prog == program && e.map.vers == version && e.map.prot == protocol;
    });
    return removed > 0;
}

const mapping_entry *mapping_table::find(uint32_t program, uint32_t version,
                                         uint32_t protocol) const {
    for (const mapping_entry &e : entries_)
        if (e.map.prog == program && e.map.vers == version && e.map.prot == protocol)
            return &e;
    return nullptr;
}

uint32_t mapping_table::port_of(uint32_t program, uint32_t version, uint32_t protocol) const {
    const mapping_entry *e = find(program, version, protocol);
    return e ? e->map.port : 0;
}

table_listing::table_listing(const mapping_table &table) : nodes_(table.entries().size()) {
    pmaplist **link = &head_;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        nodes_[i].map = table.entries()[i].map;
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
    std::snprintf(scratch, sizeof scratch, "%lu", static_cast<unsigned long>(protocol));
    return scratch;
}

} // namespace portmapper
