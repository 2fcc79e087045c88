// corvus-info's command line: subcommands, their help, and number checking.
#ifndef CORVUS_TOOLS_INFO_ARGUMENTS_H
#define CORVUS_TOOLS_INFO_ARGUMENTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace info {

enum class command_kind { help, version, list, ping, broadcast, stat };

struct command {
    command_kind kind = command_kind::help;
    std::string topic;        // help: "" for the overview, or a subcommand
    std::string host;         // list, ping, stat
    std::string netid;        // ping: "udp", "tcp", "udp6", "tcp6"
    bool tcp = false;         // ping: over tcp or tcp6
    uint32_t program = 0;     // ping, broadcast
    bool has_version = false; // ping: without one, every listed version
    uint32_t version = 0;     // ping, broadcast
    bool tls_probe = false;   // ping --tls-probe: the call is RFC 9289's probe (TCP only)
};

struct parse_result {
    bool ok = false;
    command cmd;
    std::string error; // what is wrong, for the line before the usage line
    std::string usage; // the usage line of the subcommand concerned
};

parse_result parse_command(const std::vector<std::string> &args);

// A program or version number, 0 to 4294967295: decimal digits, or 0x (or 0X) and
// hexadecimal digits; nothing else.
bool parse_number(const std::string &text, uint32_t &value);

// The overview, or the help of one subcommand ("" when there is no such subcommand).
std::string help_text(const std::string &topic);

} // namespace info

#endif
