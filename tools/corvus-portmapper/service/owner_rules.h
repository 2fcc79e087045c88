// Who may change which mapping. Every mapping has an owner, the uid of the local caller
// that set it:
//
// - a (program, version) belongs to whoever holds its mappings: a SET is refused while a
//   mapping of the pair on any protocol is held by another owner and its port is still
//   served, so no one can slip a protocol of someone else's service to a port of their
//   own; a SET of a triple the caller already holds is refused as before (UNSET first);
// - UNSET removes the pair's mappings held by the caller, or every one for root;
// - only root maps a port below 1024, as only root can bind one;
// - a mapping whose port nothing on this host serves any more (no TCP listener, no bound
//   UDP socket) may be replaced or removed by anyone, so that a server that died does
//   not keep its successor out;
// - a caller whose uid could not be learnt is no one: it may only remove mappings whose
//   port is served by nothing;
// - the port mapper's own program is never changed.
//
// They hold the same for every version: a version-3/4 binding is a mapping on its netid,
// the r_owner it carries is recorded but the owner is the uid the host tells.
//
// The rules are plain functions of the table, the caller's uid, the request and the
// answer to "is this port still served?", which is asked only where it decides.
#ifndef CORVUS_TOOLS_PORTMAPPER_OWNER_RULES_H
#define CORVUS_TOOLS_PORTMAPPER_OWNER_RULES_H

#include "mapping_table.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace portmapper {

inline constexpr uint32_t kRootUid = 0;
// Ports below this are mapped only by root.
inline constexpr uint32_t kFirstUnprivilegedPort = 1024;

// Whether something on this host still serves a mapping's port. What cannot be told
// counts as served: an owner is never dispossessed on a guess.
enum class port_state { served, free, unknown };

struct port_probe {
    port_state (*ask)(const void *context, uint32_t protocol, uint32_t port);
    const void *context;
};

enum class change_reason {
    none,
    replaced_unserved,  // SET: took the triple from an owner whose port is served by nothing
    removed_unserved,   // UNSET: removed another owner's mappings whose port is served by nothing
    kept_for_owner,     // UNSET: removed some; others of the pair stay with their owner
    port_mapper_itself, // program 100000
    invalid_mapping,    // neither TCP nor UDP, or a port outside 1..65535
    table_full,
    already_mapped,   // SET: the caller holds the triple already
    owned_by_another, // refused: held by other_owner, its port served
    privileged_port,  // SET below 1024 by someone other than root
    uid_unknown,      // refused: the caller's uid could not be learnt
    not_mapped,       // UNSET: nothing of the pair
};

struct change_outcome {
    bool changed; // the answer to the caller: the table was changed
    change_reason reason;
    uint32_t
        other_owner;  // for replaced_unserved, removed_unserved, kept_for_owner, owned_by_another
    std::size_t kept; // UNSET: mappings of the pair left in place
};

change_outcome apply_set(mapping_table &table, std::optional<uint32_t> caller, const pmap &mapping,
                         const port_probe &probe);

// A SET of a mapping on any netid (entry as made by entry_of_binding); the owner is the
// caller's.
change_outcome apply_set(mapping_table &table, std::optional<uint32_t> caller,
                         const mapping_entry &entry, const port_probe &probe);

// Which mappings of (program, version) an UNSET is about: those version 2 sees (its own
// UNSET), every netid (version 3/4 with an empty netid), or one netid.
struct unset_scope {
    enum kind { version2, every_netid, one_netid } which = version2;
    const char *netid = nullptr; // one_netid
};

change_outcome apply_unset(mapping_table &table, std::optional<uint32_t> caller, uint32_t program,
                           uint32_t version, const port_probe &probe,
                           const unset_scope &scope = unset_scope{});

// What the log says after the answer, "owned by uid 0" for instance; empty when the
// change needs no words.
const char *describe(const change_outcome &outcome, char (&text)[80]);

} // namespace portmapper

#endif
