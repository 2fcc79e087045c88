// The port mapper's table of mappings: (program, version, protocol) to port, each with
// its owner, the uid of the local caller that set it.
#ifndef CORVUS_TOOLS_PORTMAPPER_MAPPING_TABLE_H
#define CORVUS_TOOLS_PORTMAPPER_MAPPING_TABLE_H

#include <corvus/corvus.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace portmapper {

inline constexpr uint32_t kProtocolTcp = IPPROTO_TCP;
inline constexpr uint32_t kProtocolUdp = IPPROTO_UDP;

// The most mappings the table holds. It keeps a listing (20 bytes a mapping) well inside
// what one answer carries, so a local caller cannot grow the daemon without end.
inline constexpr std::size_t kDefaultTableCapacity = 1024;

struct mapping_entry {
    pmap map;
    uint32_t owner; // uid
};

class mapping_table {
  public:
    explicit mapping_table(std::size_t capacity = kDefaultTableCapacity) : capacity_(capacity) {}

    // Whether a mapping can be entered at all: TCP or UDP, a port of 1..65535.
    static bool valid(const pmap &mapping);

    // Adds a mapping owned by owner. False when (program, version, protocol) is already
    // mapped, when the mapping is not valid, or when the table is full; the table is then
    // unchanged.
    bool set(const pmap &mapping, uint32_t owner);

    // Removes the mappings of (program, version) for every protocol. True when there was
    // at least one.
    bool unset(uint32_t program, uint32_t version);

    // Removes the mapping of (program, version, protocol). True when there was one.
    bool remove(uint32_t program, uint32_t version, uint32_t protocol);

    // The mapping of (program, version, protocol), null when there is none. Valid until
    // the table changes.
    const mapping_entry *find(uint32_t program, uint32_t version, uint32_t protocol) const;

    // The port of (program, version, protocol), 0 when it is not mapped.
    uint32_t port_of(uint32_t program, uint32_t version, uint32_t protocol) const;

    // The mappings in the order they were added.
    const std::vector<mapping_entry> &entries() const { return entries_; }

  private:
    std::size_t capacity_;
    std::vector<mapping_entry> entries_;
};

// The table as the linked list that xdr_pmaplist encodes. The nodes live in the
// listing, which must outlive the encoding.
class table_listing {
  public:
    explicit table_listing(const mapping_table &table);
    pmaplist **head() { return &head_; }

  private:
    std::vector<pmaplist> nodes_;
    pmaplist *head_ = nullptr;
};

// "udp", "tcp" or the protocol number.
const char *protocol_name(uint32_t protocol, char (&scratch)[12]);

} // namespace portmapper

#endif
