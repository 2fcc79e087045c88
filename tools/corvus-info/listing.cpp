/*
 * Renders a linked list of port mapper registrations as a text table. format_listing turns each
 * node into a row of four strings below a header row, and layout measures all the rows before
 * padding any of them.
 */
#include "listing.h"

#include <algorithm>
#include <array>
#include <vector>

namespace info {

namespace {

using row = std::array<std::string, 4>;

std::string protocol_name(uint32_t protocol) {
    if (protocol == IPPROTO_UDP)
        return "udp";
    if (protocol == IPPROTO_TCP)
        return "tcp";
    return std::to_string(protocol);
}

// Right-aligns each cell in its column; columns are two spaces apart.
std::string layout(const std::vector<row> &rows) {
    std::array<std::size_t, 4> width{};
    for (const row &r : rows)
        for (std::size_t i = 0; i < r.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    std::string text;
    for (const row &r : rows) {
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (i > 0)
                text += "  ";
            // The first pass made each width at least as large as its longest cell, so this
            // unsigned subtraction cannot wrap.
            text.append(width[i] - r[i].size(), ' ');
            text += r[i];
        }
        text += '\n';
    }
    return text;
}

} // namespace

std::string format_listing(const pmaplist *list) {
    // The header is an ordinary row, so it takes part in the widths, and a null list yields the
    // header line alone.
    std::vector<row> rows{{"program", "version", "protocol", "port"}};
    for (const pmaplist *p = list; p; p = p->next)
        rows.push_back({std::to_string(p->map.prog), std::to_string(p->map.vers),
                        protocol_name(p->map.prot), std::to_string(p->map.port)});
    return layout(rows);
}

} // namespace info
