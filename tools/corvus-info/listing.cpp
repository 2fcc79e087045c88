/*
 * Turns the linked lists and counters a port mapper returns into the text tables that corvus-info
 * prints. Each table starts as rows of strings with the header first, and one shared layout step
 * measures the columns before it writes a line. Version 2 bindings are first rebuilt as a
 * temporary port map list, so that they go through the same formatter as a real one. The lists
 * passed in are only read, and the caller still has to free them.
 */
#include "listing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <netinet/in.h>

namespace info {

namespace {

using row = std::vector<std::string>;

// A protocol other than these two stays visible as its decimal number.
std::string protocol_name(uint32_t protocol) {
    if (protocol == IPPROTO_UDP)
        return "udp";
    if (protocol == IPPROTO_TCP)
        return "tcp";
    return std::to_string(protocol);
}

// Building a std::string from a null pointer is undefined, so an absent text becomes an empty cell
// here.
std::string text_of(const char *text) {
    return text ? text : "";
}

// Aligns each cell in its column, to the right where right[i] says so and to the left
// otherwise; columns are two spaces apart, and no line ends in blanks.
std::string layout(const std::vector<row> &rows, const std::vector<bool> &right) {
    // The column count comes from right, so no row may have more cells than right has entries.
    std::vector<std::size_t> width(right.size());
    // Widths need a full pass of their own, since a later row may widen a column. This also keeps
    // the subtraction for pad from going below zero.
    for (const row &r : rows)
        for (std::size_t i = 0; i < r.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    std::string text;
    for (const row &r : rows) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (i > 0)
                line += "  ";
            std::size_t pad = width[i] - r[i].size();
            if (right[i])
                line.append(pad, ' ');
            line += r[i];
            if (!right[i])
                line.append(pad, ' ');
        }
        // For "ab  " the last non-blank is at 1, so the erase starts at 2. In a line of blanks
        // only, the search gives npos, and npos + 1 wraps to 0, which empties the line.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + '\n';
    }
    return text;
}

// The port of a universal address: its last two parts, high and low byte.
uint32_t port_of_uaddr(const char *uaddr) {
    sockaddr_in address{};
    uint16_t length = sizeof address;
    // A null or unreadable address gives port 0. An address ending in ".8.1" gives 8 * 256 + 1 =
    // 2049.
    if (!uaddr ||
        !rpcb_uaddr2taddr(uaddr, AF_INET, reinterpret_cast<sockaddr *>(&address), &length))
        return 0;
    return ntohs(address.sin_port);
}

// A netid the library does not know is read as a decimal number, so "132" becomes 132 and
// protocol_name prints it as "132" again. Text that does not start with a number gives 0, as null
// does.
uint32_t protocol_of_netid(const char *netid) {
    const rpcb_transport *t = netid ? rpcb_transport_of_netid(netid) : nullptr;
    if (t)
        return static_cast<uint32_t>(t->protocol);
    return netid ? static_cast<uint32_t>(std::strtoul(netid, nullptr, 10)) : 0;
}

// The names of the procedures of version 2, 3 and 4 (index 0, 1, 2).
std::string procedure_name(int version_index, int procedure) {
    static const char *const kVersion2[] = {"NULL", "SET", "UNSET", "GETPORT", "DUMP", "CALLIT"};
    static const char *const kVersion3[] = {"NULL",    "SET",         "UNSET",
                                            "GETADDR", "DUMP",        "CALLIT",
                                            "GETTIME", "UADDR2TADDR", "TADDR2UADDR"};
    static const char *const kVersion4[] = {
        "NULL",        "SET",         "UNSET",       "GETADDR",  "DUMP",        "BCAST",  "GETTIME",
        "UADDR2TADDR", "TADDR2UADDR", "GETVERSADDR", "INDIRECT", "GETADDRLIST", "GETSTAT"};
    // Each bound must not exceed the length of its table. A procedure past the end is shown as its
    // number: slot 6 of version 2 prints "6".
    if (version_index == RPCBVERS_2_STAT && procedure < 6)
        return kVersion2[procedure];
    if (version_index == RPCBVERS_3_STAT && procedure < 9)
        return kVersion3[procedure];
    if (version_index == RPCBVERS_4_STAT && procedure < RPCBSTAT_HIGHPROC)
        return kVersion4[procedure];
    return std::to_string(procedure);
}

std::string count_of(int32_t count) {
    return std::to_string(count);
}

} // namespace

std::string format_listing(const pmaplist *list) {
    std::vector<row> rows{{"program", "version", "protocol", "port"}};
    for (const pmaplist *p = list; p; p = p->next)
        rows.push_back({std::to_string(p->map.prog), std::to_string(p->map.vers),
                        protocol_name(p->map.prot), std::to_string(p->map.port)});
    return layout(rows, {true, true, true, true});
}

std::string format_bindings(const rpcblist *list) {
    std::vector<row> rows{{"program", "version", "netid", "address", "owner"}};
    for (const rpcblist *p = list; p; p = p->rpcb_next)
        rows.push_back({std::to_string(p->rpcb_map.r_prog), std::to_string(p->rpcb_map.r_vers),
                        text_of(p->rpcb_map.r_netid), text_of(p->rpcb_map.r_addr),
                        text_of(p->rpcb_map.r_owner)});
    return layout(rows, {true, true, false, false, false});
}

// The temporary nodes live in a local vector, which is enough because format_listing returns
// finished text that holds no pointers to them.
std::string format_version2_bindings(const rpcblist *list) {
    std::vector<pmaplist> maps;
    for (const rpcblist *p = list; p; p = p->rpcb_next)
        maps.push_back(
            pmaplist{{p->rpcb_map.r_prog, p->rpcb_map.r_vers,
                      protocol_of_netid(p->rpcb_map.r_netid), port_of_uaddr(p->rpcb_map.r_addr)},
                     nullptr});
    // Linking waits until the vector is full, because push_back may move the elements and leave
    // earlier pointers dangling. Writing i + 1 < size() instead of i < size() - 1 avoids unsigned
    // wrap-around when the list is empty.
    for (std::size_t i = 0; i + 1 < maps.size(); ++i)
        maps[i].next = &maps[i + 1];
    return format_listing(maps.empty() ? nullptr : maps.data());
}

// Expects stats to point to RPCBVERS_STAT entries, with index 0 for version 2; kVersionNames needs
// a name for each of them.
std::string format_stat(const rpcb_stat *stats) {
    static const char *const kVersionNames[] = {"2", "3", "4"};
    std::vector<row> calls{{"version", "procedure", "calls"}};
    std::vector<row> changes{{"version", "set", "unset"}};
    std::vector<row> lookups{{"version", "program", "vers", "netid", "found", "not found"}};
    std::vector<row> remote{
        {"version", "program", "vers", "proc", "netid", "forwarded", "failed", "indirect"}};
    for (int v = 0; v < RPCBVERS_STAT; ++v) {
        const rpcb_stat &s = stats[v];
        for (int p = 0; p < RPCBSTAT_HIGHPROC; ++p)
            if (s.info[p] != 0)
                calls.push_back({kVersionNames[v], procedure_name(v, p), count_of(s.info[p])});
        // Added even when both counts are 0, so this table has a row per version and needs no
        // "none" text.
        changes.push_back({kVersionNames[v], count_of(s.setinfo), count_of(s.unsetinfo)});
        for (const rpcbs_addrlist *a = s.addrinfo; a; a = a->next)
            lookups.push_back({kVersionNames[v], std::to_string(a->prog), std::to_string(a->vers),
                               text_of(a->netid), count_of(a->success), count_of(a->failure)});
        for (const rpcbs_rmtcalllist *r = s.rmtinfo; r; r = r->next)
            remote.push_back({kVersionNames[v], std::to_string(r->prog), std::to_string(r->vers),
                              std::to_string(r->proc), text_of(r->netid), count_of(r->success),
                              count_of(r->failure), count_of(r->indirect)});
    }
    std::string text = "calls\n" + layout(calls, {true, false, true}) + "\nmappings\n" +
                       layout(changes, {true, true, true}) + "\nlook-ups\n";
    // The header is itself a row, so a size of 1 means that no look-ups were recorded.
    text += lookups.size() > 1 ? layout(lookups, {true, true, true, false, true, true})
                               : std::string("  none\n");
    text += "\nindirect calls\n";
    text += remote.size() > 1 ? layout(remote, {true, true, true, true, false, true, true, true})
                              : std::string("  none\n");
    return text;
}

} // namespace info
