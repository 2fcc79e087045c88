/*
 * Decides whether a SET or UNSET may go ahead, carries it out on the mapping table and reports the
 * result as a change_outcome, which describe puts into words for the log. A version-2 SET is
 * turned into a table entry and then takes the same path as one on any netid. Both operations
 * weigh the caller's uid against the owner of each mapping concerned, and ask the probe only about
 * mappings the caller has no right to. The code keeps no state of its own: everything lives in the
 * table passed in, which a refusal by these rules leaves as it was.
 */
#include "owner_rules.h"

#include <cstdio>
#include <vector>

namespace portmapper {

namespace {

change_outcome refused(change_reason reason, uint32_t other_owner = 0) {
    return change_outcome{false, reason, other_owner, 0};
}

bool served_or_unknown(const port_probe &probe, const mapping_entry &entry) {
    return probe.ask(probe.context, entry.map.prot, entry.map.port) != port_state::free;
}

// What the caller may do to a mapping by right: its own, or any for root.
bool holds(std::optional<uint32_t> caller, const mapping_entry &entry) {
    // The presence test comes first because an unknown uid must not be dereferenced; such a caller
    // holds nothing.
    return caller && (*caller == kRootUid || *caller == entry.owner);
}

bool in_scope(const mapping_entry &e, const unset_scope &scope) {
    switch (scope.which) {
    case unset_scope::version2:
        return e.seen_by_version2();
    case unset_scope::every_netid:
        return true;
    case unset_scope::one_netid:
        // A null netid matches no mapping, so the UNSET ends as not_mapped.
        return scope.netid && e.netid == scope.netid;
    }
    return false;
}

} // namespace

change_outcome apply_set(mapping_table &table, std::optional<uint32_t> caller, const pmap &mapping,
                         const port_probe &probe) {
    // Both checks run before entry_of_pmap, which makes entries for "udp" and "tcp" only. The
    // owner 0 passed to it is a placeholder that the other overload replaces with the caller's
    // uid.
    if (mapping.prog == PMAP_PROG)
        return refused(change_reason::port_mapper_itself);
    if (!mapping_table::valid(mapping))
        return refused(change_reason::invalid_mapping);
    return apply_set(table, caller, entry_of_pmap(mapping, 0), probe);
}

change_outcome apply_set(mapping_table &table, std::optional<uint32_t> caller,
                         const mapping_entry &entry, const port_probe &probe) {
    const pmap &mapping = entry.map;
    // Checked again because bindings of versions 3 and 4 reach this overload directly.
    if (mapping.prog == PMAP_PROG)
        return refused(change_reason::port_mapper_itself);
    if (!mapping_table::valid(mapping))
        return refused(change_reason::invalid_mapping);
    // A mapping needs an owner; one that cannot be named cannot hold one.
    if (!caller)
        return refused(change_reason::uid_unknown);
    // For uid 1000, port 1023 is refused and port 1024 passes.
    if (mapping.port < kFirstUnprivilegedPort && *caller != kRootUid)
        return refused(change_reason::privileged_port);
    const mapping_entry *same = table.find(mapping.prog, mapping.vers, entry.netid.c_str());
    if (same && same->owner == *caller)
        return refused(change_reason::already_mapped);
    // Looks at the pair on every netid, not just the requested one: uid 1000 asking for "tcp" is
    // refused while uid 1001's "udp" mapping is served. Root has no exemption here and must UNSET
    // first. Another owner's unserved mapping on a different netid does not block the SET and
    // stays in the table.
    for (const mapping_entry &e : table.entries()) {
        if (e.map.prog != mapping.prog || e.map.vers != mapping.vers || e.owner == *caller)
            continue;
        if (served_or_unknown(probe, e))
            return refused(change_reason::owned_by_another, e.owner);
    }
    change_outcome outcome{true, change_reason::none, 0, 0};
    if (same) {
        // The old owner is copied out before the removal, since same points into the table and is
        // not valid once that changes.
        outcome = change_outcome{true, change_reason::replaced_unserved, same->owner, 0};
        table.remove(mapping.prog, mapping.vers, entry.netid);
    }
    mapping_entry owned = entry;
    owned.owner = *caller;
    if (!table.set(owned))
        return refused(change_reason::table_full);
    return outcome;
}

change_outcome apply_unset(mapping_table &table, std::optional<uint32_t> caller, uint32_t program,
                           uint32_t version, const port_probe &probe, const unset_scope &scope) {
    if (program == PMAP_PROG)
        return refused(change_reason::port_mapper_itself);
    // Works on copies, because removing from the table while walking its entries would invalidate
    // the loop.
    std::vector<mapping_entry> pair;
    for (const mapping_entry &e : table.entries())
        if (e.map.prog == program && e.map.vers == version && in_scope(e, scope))
            pair.push_back(e);
    if (pair.empty())
        return refused(change_reason::not_mapped);
    std::size_t removed = 0, kept = 0;
    bool unserved = false;
    uint32_t other_owner = 0;
    for (const mapping_entry &e : pair) {
        bool by_right = holds(caller, e);
        if (!by_right && served_or_unknown(probe, e)) {
            // The first kept mapping names the owner to report, overriding one noted from a
            // removed mapping. If uid 1001's unserved "udp" goes and uid 1002's served "tcp"
            // stays, the outcome is kept_for_owner with 1002 and kept 1.
            if (kept++ == 0)
                other_owner = e.owner;
            continue;
        }
        if (!by_right && !unserved) {
            unserved = true;
            if (kept == 0)
                other_owner = e.owner;
        }
        table.remove(program, version, e.netid);
        ++removed;
    }
    // The pair was not empty, so nothing removed means everything was kept and other_owner is set.
    if (removed == 0)
        return refused(caller ? change_reason::owned_by_another : change_reason::uid_unknown,
                       other_owner);
    // A partial removal still counts as changed, and this reason takes precedence over
    // removed_unserved.
    if (kept > 0)
        return change_outcome{true, change_reason::kept_for_owner, other_owner, kept};
    if (unserved)
        return change_outcome{true, change_reason::removed_unserved, other_owner, 0};
    return change_outcome{true, change_reason::none, 0, 0};
}

// Returns the caller's own buffer, so the result lasts only as long as that array.
const char *describe(const change_outcome &outcome, char (&text)[80]) {
    unsigned long other = outcome.other_owner;
    switch (outcome.reason) {
    case change_reason::none:
        text[0] = '\0';
        break;
    case change_reason::replaced_unserved:
        std::snprintf(text, sizeof text, "replaced uid %lu's, its port served by nothing", other);
        break;
    case change_reason::removed_unserved:
        std::snprintf(text, sizeof text, "uid %lu's, its port served by nothing", other);
        break;
    case change_reason::kept_for_owner:
        std::snprintf(text, sizeof text, "%zu kept, owned by uid %lu", outcome.kept, other);
        break;
    case change_reason::port_mapper_itself:
        std::snprintf(text, sizeof text, "the port mapper's own");
        break;
    case change_reason::invalid_mapping:
        std::snprintf(text, sizeof text, "not a TCP or UDP port");
        break;
    case change_reason::table_full:
        std::snprintf(text, sizeof text, "the table is full");
        break;
    case change_reason::already_mapped:
        std::snprintf(text, sizeof text, "already mapped");
        break;
    case change_reason::owned_by_another:
        std::snprintf(text, sizeof text, "owned by uid %lu", other);
        break;
    case change_reason::privileged_port:
        std::snprintf(text, sizeof text, "a port below 1024 needs root");
        break;
    case change_reason::uid_unknown:
        std::snprintf(text, sizeof text, "the caller's uid cannot be learnt");
        break;
    case change_reason::not_mapped:
        std::snprintf(text, sizeof text, "not mapped");
        break;
    }
    return text;
}

} // namespace portmapper
