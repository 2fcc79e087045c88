#include "mapping_table.h"

#include <corvus/rpcb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace portmapper {

namespace {

bool is_version2_netid(const std::string &netid) {
    return netid == "udp" || netid == "tcp";
}

} // namespace

bool mapping_entry::seen_by_version2() const {
    return is_version2_netid(netid) && !only_versions_3_and_4;
}

bool entry_of_binding(uint32_t prog, uint32_t vers, const char *netid, const char *address,
                      const char *claimed_owner, mapping_entry *entry) {
    const rpcb_transport *transport = netid ? rpcb_transport_of_netid(netid) : nullptr;
    if (!transport || !address)
        return false;
    sockaddr_storage socket_address{};
    uint16_t length = sizeof socket_address;
    if (!rpcb_uaddr2taddr(address, transport->family, reinterpret_cast<sockaddr *>(&socket_address),
                          &length))
        return false;
    // The port sits at the same place in both families' socket addresses.
    uint16_t port = ntohs(reinterpret_cast<const sockaddr_in &>(socket_address).sin_port);
    *entry = mapping_entry{};
    entry->map = pmap{prog, vers, static_cast<uint32_t>(transport->protocol), port};
    entry->netid = transport->netid;
    entry->address = address;
    entry->claimed_owner = claimed_owner ? claimed_owner : "";
    return true;
}

mapping_entry entry_of_pmap(const pmap &mapping, uint32_t owner) {
    mapping_entry entry;
    entry.map = mapping;
    entry.owner = owner;
    entry.netid = mapping.prot == kProtocolUdp ? "udp" : mapping.prot == kProtocolTcp ? "tcp" : "";
    char address[32];
    std::snprintf(address, sizeof address, "0.0.0.0.%lu.%lu",
                  static_cast<unsigned long>((mapping.port >> 8) & 0xFF),
                  static_cast<unsigned long>(mapping.port & 0xFF));
    entry.address = address;
    return entry;
}

bool mapping_table::valid(const pmap &mapping) {
    bool protocol = mapping.prot == kProtocolTcp || mapping.prot == kProtocolUdp;
    return protocol && mapping.port >= 1 && mapping.port <= 65535;
}

bool mapping_table::set(const pmap &mapping, uint32_t owner) {
    if (!valid(mapping))
        return false;
    return set(entry_of_pmap(mapping, owner));
}

bool mapping_table::set(const mapping_entry &entry) {
    if (!valid(entry.map) || !rpcb_transport_of_netid(entry.netid.c_str()))
        return false;
    if (find(entry.map.prog, entry.map.vers, entry.netid.c_str()))
        return false;
    // The port mapper's own mappings of versions 3 and 4 take no place of the capacity.
    auto counted = std::count_if(entries_.begin(), entries_.end(),
                                 [](const mapping_entry &e) { return !e.only_versions_3_and_4; });
    if (!entry.only_versions_3_and_4 && static_cast<std::size_t>(counted) >= capacity_)
        return false;
    entries_.push_back(entry);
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
        return e.seen_by_version2() && e.map.prog == program && e.map.vers == version &&
               e.map.prot == protocol;
    });
    return removed > 0;
}

bool mapping_table::remove(uint32_t program, uint32_t version, const std::string &netid) {
    auto removed = std::erase_if(entries_, [&](const mapping_entry &e) {
        return e.map.prog == program && e.map.vers == version && e.netid == netid;
    });
    return removed > 0;
}

const mapping_entry *mapping_table::find(uint32_t program, uint32_t version,
                                         uint32_t protocol) const {
    for (const mapping_entry &e : entries_)
        if (e.seen_by_version2() && e.map.prog == program && e.map.vers == version &&
            e.map.prot == protocol)
            return &e;
    return nullptr;
}

const mapping_entry *mapping_table::find(uint32_t program, uint32_t version,
                                         const char *netid) const {
    for (const mapping_entry &e : entries_)
        if (e.map.prog == program && e.map.vers == version && e.netid == netid)
            return &e;
    return nullptr;
}

uint32_t mapping_table::port_of(uint32_t program, uint32_t version, uint32_t protocol) const {
    const mapping_entry *e = find(program, version, protocol);
    return e ? e->map.port : 0;
}

table_listing::table_listing(const mapping_table &table) {
    for (const mapping_entry &e : table.entries())
        if (e.seen_by_version2())
            nodes_.push_back(pmaplist{e.map, nullptr});
    pmaplist **link = &head_;
    for (pmaplist &node : nodes_) {
        *link = &node;
        link = &node.next;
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
