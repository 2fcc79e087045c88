/*
 * Turns the words of the command line into a checked command, or into an error message with the
 * usage line that fits it. parse_command() handles version and help requests first, then picks the
 * subcommand's usage, takes out its option, rejects unknown options and hands the remaining words
 * to that subcommand's parser. Those parsers check the number of words before they index them and
 * build their result through succeeded() or failed(). Nothing is printed or called over the
 * network here; the help texts are returned as strings, and their lookup also decides which help
 * topics exist.
 */
#include "arguments.h"

namespace info {

namespace {

const char kListUsage[] = "usage: corvus-info list [host]";
const char kPingUsage[] =
    "usage: corvus-info ping [--tls-probe] udp|tcp|udp6|tcp6 host program [version]";
const char kBroadcastUsage[] = "usage: corvus-info broadcast [udp] program version";
const char kStatUsage[] = "usage: corvus-info stat [host]";
const char kOverallUsage[] = "usage: corvus-info list|ping|broadcast|stat ... (corvus-info --help)";
// The limits given here are the ones parse_number() enforces, so the two must change together.
const char kNumberRange[] = "(0 to 4294967295, decimal or 0x hexadecimal)";

// The bare word counts as well as the two options, wherever parse_command() applies this test.
bool is_help(const std::string &arg) {
    return arg == "--help" || arg == "-h" || arg == "help";
}

// An option no subcommand has: a dash and then no digit ("-2" is a wrong number).
bool is_unknown_option(const std::string &arg) {
    // A single "-" is too short to be an option and is passed on as an ordinary argument. "-2" is
    // passed on too, so that parse_numbered() can name it as a wrong program or version number.
    return arg.size() > 1 && arg[0] == '-' && (arg[1] < '0' || arg[1] > '9');
}

// Letters get their hexadecimal value first and are then measured against the radix: 'a' is 10,
// which is accepted for radix 16 and gives -1 for radix 10. Other characters, signs included,
// become 99 and so fail for both.
int digit_value(char c, unsigned radix) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    return v < static_cast<int>(radix) ? v : -1;
}

// Sets only the message and the usage line, and leaves ok at the default of its type.
parse_result failed(std::string error, const char *usage) {
    parse_result r;
    r.error = std::move(error);
    r.usage = usage;
    return r;
}

parse_result succeeded(command cmd) {
    parse_result r;
    r.ok = true;
    r.cmd = std::move(cmd);
    return r;
}

// Fills failure only when it returns false, so the caller can return that object as it is. With
// what as "program", the text "abc" gives "'abc' is not a program number" followed by the range.
bool parse_numbered(const std::string &text, const char *what, uint32_t &value,
                    parse_result &failure, const char *usage) {
    if (parse_number(text, value))
        return true;
    failure = failed("'" + text + "' is not a " + what + " number " + kNumberRange, usage);
    return false;
}

bool is_netid(const std::string &text) {
    return text == "udp" || text == "tcp" || text == "udp6" || text == "tcp6";
}

// list and stat: an optional host, this machine by default.
parse_result parse_host_only(const std::vector<std::string> &rest, command_kind kind,
                             const char *usage) {
    if (rest.size() > 1)
        return failed("too many arguments", usage);
    command cmd;
    cmd.kind = kind;
    // The default is the numeric IPv4 loopback address, so no name has to be looked up for this
    // machine.
    cmd.host = rest.empty() ? "127.0.0.1" : rest[0];
    return succeeded(cmd);
}

parse_result parse_ping(const std::vector<std::string> &rest, bool tls_probe) {
    // The count is checked first because the lines below index rest[0] to rest[2] without looking
    // again. By now parse_command() has removed --tls-probe, so the option does not count as an
    // argument.
    if (rest.size() < 3 || rest.size() > 4)
        return failed(rest.size() < 3 ? "missing arguments" : "too many arguments", kPingUsage);
    command cmd;
    cmd.kind = command_kind::ping;
    cmd.tls_probe = tls_probe;
    if (!is_netid(rest[0]))
        return failed("'" + rest[0] + "' is not a netid (udp, tcp, udp6 or tcp6)", kPingUsage);
    cmd.netid = rest[0];
    cmd.tcp = rest[0] == "tcp" || rest[0] == "tcp6";
    // TLS is offered on a TCP connection only; a UDP transport answers the probe as a
    // server without TLS would, so probing over UDP could only ever say no.
    if (tls_probe && !cmd.tcp)
        return failed("--tls-probe needs tcp or tcp6: TLS is offered on TCP connections only",
                      kPingUsage);
    cmd.host = rest[1];
    parse_result failure;
    if (!parse_numbered(rest[2], "program", cmd.program, failure, kPingUsage))
        return failure;
    if (rest.size() == 4) {
        if (!parse_numbered(rest[3], "version", cmd.version, failure, kPingUsage))
            return failure;
        // Version 0 is a valid number, so this flag, not the value, tells a given version from an
        // absent one.
        cmd.has_version = true;
    }
    return succeeded(cmd);
}

// A broadcast needs a connectionless transport with a broadcast address: udp alone (IPv6
// has no broadcast, and a stream goes to one host).
parse_result parse_broadcast(const std::vector<std::string> &rest) {
    if (rest.size() < 2 || rest.size() > 3)
        return failed(rest.size() < 2 ? "missing arguments" : "too many arguments",
                      kBroadcastUsage);
    command cmd;
    cmd.kind = command_kind::broadcast;
    // The index of the program number: 0 for "100000 2" and 1 for "udp 100000 2". The count check
    // above must come first, since the subtraction is unsigned and would wrap for fewer than two
    // words.
    std::size_t first = rest.size() - 2;
    if (first == 1 && rest[0] != "udp") {
        // Separates a word that is no netid at all from a real netid that cannot broadcast, so
        // that the second kind gets the reason.
        if (!is_netid(rest[0]))
            return failed("'" + rest[0] + "' is not a netid (udp, tcp, udp6 or tcp6)",
                          kBroadcastUsage);
        return failed("no broadcast over " + rest[0] +
                          (rest[0] == "udp6" ? " (IPv6 has no broadcast address)"
                                             : " (a connection reaches one host)") +
                          ": a broadcast goes over udp",
                      kBroadcastUsage);
    }
    parse_result failure;
    // The version is parsed only if the program was accepted, so failure describes the first wrong
    // number.
    if (!parse_numbered(rest[first], "program", cmd.program, failure, kBroadcastUsage) ||
        !parse_numbered(rest[first + 1], "version", cmd.version, failure, kBroadcastUsage))
        return failure;
    cmd.has_version = true;
    return succeeded(cmd);
}

} // namespace

// Writes value only on success. Accepts decimal, or hexadecimal after 0x; a leading 0 does not
// mean octal, so "010" is 10. A lone "0x" is too short for the prefix test, is read as decimal and
// fails at the 'x'.
bool parse_number(const std::string &text, uint32_t &value) {
    unsigned radix = 10;
    std::string digits = text;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        digits = text.substr(2);
    }
    // Ten digits are enough for 4294967295 and keep the sum far inside 64 bits, the largest being
    // ten hexadecimal digits, below 2^40. Leading zeros count, so a number written with eleven
    // digits is refused whatever its value.
    if (digits.empty() || digits.size() > 10)
        return false;
    uint64_t result = 0;
    for (char c : digits) {
        int d = digit_value(c, radix);
        if (d < 0)
            return false;
        result = result * radix + static_cast<uint64_t>(d);
    }
    // Ten digits can still be too much for 32 bits: 4294967296 is refused here instead of wrapping
    // to 0.
    if (result > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(result);
    return true;
}

parse_result parse_command(const std::vector<std::string> &args) {
    if (args.empty())
        return failed("no subcommand", kOverallUsage);
    const std::string &name = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (name == "--version" || name == "-V") {
        command cmd;
        cmd.kind = command_kind::version;
        return succeeded(cmd);
    }
    if (is_help(name)) {
        command cmd;
        // The kind is not set on the help paths, so the command keeps the default kind of its
        // type. Words after the topic are ignored.
        cmd.topic = rest.empty() ? "" : rest[0];
        if (!help_text(cmd.topic).empty())
            return succeeded(cmd);
        return failed("no subcommand '" + cmd.topic + "'", kOverallUsage);
    }
    if (name != "list" && name != "ping" && name != "broadcast" && name != "stat")
        return failed("unknown subcommand '" + name + "'", kOverallUsage);
    // Help wins over other mistakes in the arguments, so this comes before the option and count
    // checks. It also means that "list help" shows the help of list and does not ask a host of
    // that name.
    for (const std::string &arg : rest)
        if (is_help(arg)) {
            command cmd;
            cmd.topic = name;
            return succeeded(cmd);
        }
    const char *usage = name == "list"   ? kListUsage
                        : name == "ping" ? kPingUsage
                        : name == "stat" ? kStatUsage
                                         : kBroadcastUsage;
    // ping's one option, anywhere among its arguments.
    bool tls_probe = false;
    if (name == "ping") {
        for (auto at = rest.begin(); at != rest.end();) {
            if (*at == "--tls-probe") {
                tls_probe = true;
                // erase() returns the position after the removed word, so the iterator moves on
                // only in the other branch. Giving the option twice has the same effect as giving
                // it once.
                at = rest.erase(at);
            } else {
                ++at;
            }
        }
    }
    // Has to come after the loop above, or ping's own option would be rejected. For the other
    // subcommands --tls-probe is still in the list and is reported as unknown.
    for (const std::string &arg : rest)
        if (is_unknown_option(arg))
            return failed("unknown option '" + arg + "'", usage);
    if (name == "list")
        return parse_host_only(rest, command_kind::list, kListUsage);
    if (name == "stat")
        return parse_host_only(rest, command_kind::stat, kStatUsage);
    if (name == "ping")
        return parse_ping(rest, tls_probe);
    // Only broadcast is left, because other names were refused above. A new subcommand needs an
    // entry in that test, in the choice of usage and in this dispatch, or it would be parsed as a
    // broadcast.
    return parse_broadcast(rest);
}

// An empty topic gives the general help. The texts of the subcommands start with the same usage
// constants that the errors use, so the two show the same syntax.
std::string help_text(const std::string &topic) {
    if (topic.empty())
        return "usage: corvus-info list|ping|broadcast|stat ... | --help | --version\n"
               "\n"
               "What a port mapper knows, and whether programs answer.\n"
               "\n"
               "  corvus-info list [host]\n"
               "      the registrations of host's port mapper (default: this machine)\n"
               "  corvus-info ping [--tls-probe] udp|tcp|udp6|tcp6 host program [version]\n"
               "      calls procedure 0 and prints the round-trip time\n"
               "  corvus-info broadcast [udp] program version\n"
               "      calls procedure 0 on every network and prints who answers\n"
               "  corvus-info stat [host]\n"
               "      the calls host's port mapper has counted since it started\n"
               "\n"
               "Program and version numbers are decimal or 0x hexadecimal. A host is a\n"
               "name, an IPv4 address or an IPv6 address. Each subcommand takes --help;\n"
               "corvus-info --version prints the version.\n"
               "Exit status: 0 done, 1 the call failed, 2 the command line is wrong.\n";
    if (topic == "list")
        return std::string(kListUsage) +
               "\n\nLists every registration of the port mapper on host (default: this\n"
               "machine) through its TCP listing: program, version, netid, universal\n"
               "address and owner (RFC 1833 version 4, or 3). A port mapper of version 2\n"
               "only is listed in that version's columns: program, version, protocol and\n"
               "port.\n";
    if (topic == "ping")
        return std::string(kPingUsage) +
               "\n\nCalls procedure 0 of the program on the netid (udp, tcp over IPv4;\n"
               "udp6, tcp6 over IPv6), finding its port through host's port mapper\n"
               "(version 4, then 3, then version 2 for udp and tcp), and prints the\n"
               "round-trip time. Without a version, every version the port mapper lists\n"
               "for that netid.\n"
               "\n"
               "  --tls-probe  (tcp, tcp6) make the call RFC 9289's probe for TLS, a null\n"
               "               call with an AUTH_TLS credential, and say whether the\n"
               "               program offers TLS (STARTTLS); no handshake is made.\n";
    if (topic == "broadcast")
        return std::string(kBroadcastUsage) +
               "\n\nBroadcasts procedure 0 of the program through the port mappers of\n"
               "every network this machine is on (over udp, the one netid with a\n"
               "broadcast address) and prints each responder's address and the\n"
               "program's port there as the answers arrive. It listens for 54 s in all;\n"
               "no answer at all is exit status 1.\n";
    if (topic == "stat")
        return std::string(kStatUsage) +
               "\n\nPrints what the port mapper on host (default: this machine) has counted\n"
               "since it started (RFC 1833 version 4's GETSTAT): the calls of each\n"
               "procedure of each version, the mappings made and removed, the look-ups\n"
               "by program and netid, and the indirect calls.\n";
    // The empty string marks an unknown topic, and parse_command() relies on it to refuse "help"
    // with a word that is no subcommand. A subcommand without a text here would be refused in the
    // same way.
    return "";
}

} // namespace info
