// The port mapper's table of mappings, one for versions 2, 3 and 4: (program, version,
// netid) to a universal address (RFC 1833), each with its owner, the uid of the local
// caller that set it, and the owner string that caller sent (recorded, never trusted).
// Version 2 sees the mappings on "udp" and "tcp" as (protocol, port): a version-2 SET
// enters one on that netid at the wildcard address "0.0.0.0.p1.p2", a version-3 SET on
// "udp" or "tcp" is seen by version 2 as the port of its address.
#ifndef CORVUS_TOOLS_PORTMAPPER_MAPPING_TABLE_H
#define CORVUS_TOOLS_PORTMAPPER_MAPPING_TABLE_H

#include <corvus/corvus.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace portmapper {

inline constexpr uint32_t kProtocolTcp = IPPROTO_TCP;
inline constexpr uint32_t kProtocolUdp = IPPROTO_UDP;

// The most mappings the table holds. It keeps a listing (20 bytes a mapping) well inside
// what one answer carries, so a local caller cannot grow the daemon without end.
inline constexpr std::size_t kDefaultTableCapacity = 1024;

struct mapping_entry {
    pmap map;                  // prot: the netid's protocol; port: that of the address
    uint32_t owner;            // uid
    std::string netid;         // "udp", "tcp", "udp6", "tcp6"
    std::string address;       // universal address
    std::string claimed_owner; // the r_owner a version-3/4 SET sent; empty for version 2
    // The port mapper's own mappings of versions 3 and 4: listed by versions 3 and 4
    // only, so that version 2's answers stay what they were before those were served.
    bool only_versions_3_and_4 = false;

    // Whether version 2 sees it: on "udp" or "tcp".
    bool seen_by_version2() const;
};

// A mapping of a version-3/4 binding: valid when the netid is one of the four and the
// address a universal address of its family with a port of 1..65535; the owner left 0.
bool entry_of_binding(uint32_t prog, uint32_t vers, const char *netid, const char *address,
                      const char *claimed_owner, mapping_entry *entry);
// The mapping of a version-2 pmap, on "udp" or "tcp" at "0.0.0.0.p1.p2".
mapping_entry entry_of_pmap(const pmap &mapping, uint32_t owner);

class mapping_table {
  public:
    explicit mapping_table(std::size_t capacity = kDefaultTableCapacity) : capacity_(capacity) {}

    // Whether a mapping can be entered at all: TCP or UDP, a port of 1..65535.
    static bool valid(const pmap &mapping);

    // Adds a mapping owned by owner. False when (program, version, protocol) is already
    // mapped, when the mapping is not valid, or when the table is full; the table is then
    // unchanged.
    bool set(const pmap &mapping, uint32_t owner);
    // The same for a mapping of any netid (as made by entry_of_binding or entry_of_pmap).
    bool set(const mapping_entry &entry);

    // Removes the mappings of (program, version) for every protocol. True when there was
    // at least one.
    bool unset(uint32_t program, uint32_t version);

    // Removes the mapping of (program, version, protocol) seen by version 2. True when
    // there was one.
    bool remove(uint32_t program, uint32_t version, uint32_t protocol);
    // Removes the mapping of (program, version, netid). True when there was one.
    bool remove(uint32_t program, uint32_t version, const std::string &netid);

    // The mapping of (program, version, protocol) seen by version 2, null when there is
    // none. Valid until the table changes.
    const mapping_entry *find(uint32_t program, uint32_t version, uint32_t protocol) const;
    // The mapping of (program, version, netid), null when there is none.
    const mapping_entry *find(uint32_t program, uint32_t version, const char *netid) const;

    // The port of (program, version, protocol), 0 when it is not mapped.
    uint32_t port_of(uint32_t program, uint32_t version, uint32_t protocol) const;

    // The mappings in the order they were added.
    const std::vector<mapping_entry> &entries() const { return entries_; }

  private:
    std::size_t capacity_;
    std::vector<mapping_entry> entries_;
};

// The table as the linked list that xdr_pmaplist encodes: the mappings version 2 sees. The nodes
// live in the listing, which must outlive the encoding.
class table_listing {
  public:
    explicit table_listing(const mapping_table &table);
    pmaplist **head() { return &head_; }
    std::size_t size() const { return nodes_.size(); }

  private:
    std::vector<pmaplist> nodes_;
    pmaplist *head_ = nullptr;
};

// "udp", "tcp" or the protocol number.
const char *protocol_name(uint32_t protocol, char (&scratch)[12]);

} // namespace portmapper

#endif
