#include "arguments.h"

namespace info {

namespace {

const char kListUsage[] = "usage: corvus-info list [host]";
const char kPingUsage[] = "usage: corvus-info ping [--tls-probe] udp|tcp host program [version]";
const char kBroadcastUsage[] = "usage: corvus-info broadcast program version";
const char kOverallUsage[] = "usage: corvus-info list|ping|broadcast ... (corvus-info --help)";
const char kNumberRange[] = "(0 to 4294967295, decimal or 0x hexadecimal)";

bool is_help(const std::string &arg) {
    return arg == "--help" || arg == "-h" || arg == "help";
}

// An option no subcommand has: a dash and then no digit ("-2" is a wrong number).
bool is_unknown_option(const std::string &arg) {
    return arg.size() > 1 && arg[0] == '-' && (arg[1] < '0' || arg[1] > '9');
}

int digit_value(char c, unsigned radix) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    return v < static_cast<int>(radix) ? v : -1;
}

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

bool parse_numbered(const std::string &text, const char *what, uint32_t &value,
                    parse_result &failure, const char *usage) {
    if (parse_number(text, value))
        return true;
    failure = failed("'" + text + "' is not a " + what + " number " + kNumberRange, usage);
    return false;
}

parse_result parse_list(const std::vector<std::string> &rest) {
    if (rest.size() > 1)
        return failed("too many arguments", kListUsage);
    command cmd;
    cmd.kind = command_kind::list;
    cmd.host = rest.empty() ? "127.0.0.1" : rest[0];
    return succeeded(cmd);
}

parse_result parse_ping(const std::vector<std::string> &rest, bool tls_probe) {
    if (rest.size() < 3 || rest.size() > 4)
        return failed(rest.size() < 3 ? "missing arguments" : "too many arguments", kPingUsage);
    command cmd;
    cmd.kind = command_kind::ping;
    cmd.tls_probe = tls_probe;
    if (rest[0] == "tcp")
        cmd.tcp = true;
    else if (rest[0] != "udp")
        return failed("'" + rest[0] + "' is not udp or tcp", kPingUsage);
    // TLS is offered on a TCP connection only; a UDP transport answers the probe as a
    // server without TLS would, so probing over UDP could only ever say no.
    if (tls_probe && !cmd.tcp)
        return failed("--tls-probe needs tcp: TLS is offered on TCP connections only", kPingUsage);
    cmd.host = rest[1];
    parse_result failure;
    if (!parse_numbered(rest[2], "program", cmd.program, failure, kPingUsage))
        return failure;
    if (rest.size() == 4) {
        if (!parse_numbered(rest[3], "version", cmd.version, failure, kPingUsage))
            return failure;
        cmd.has_version = true;
    }
    return succeeded(cmd);
}

parse_result parse_broadcast(const std::vector<std::string> &rest) {
    if (rest.size() != 2)
        return failed(rest.size() < 2 ? "missing arguments" : "too many arguments",
                      kBroadcastUsage);
    command cmd;
    cmd.kind = command_kind::broadcast;
    parse_result failure;
    if (!parse_numbered(rest[0], "program", cmd.program, failure, kBroadcastUsage) ||
        !parse_numbered(rest[1], "version", cmd.version, failure, kBroadcastUsage))
        return failure;
    cmd.has_version = true;
    return succeeded(cmd);
}

} // namespace

bool parse_number(const std::string &text, uint32_t &value) {
    unsigned radix = 10;
    std::string digits = text;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        digits = text.substr(2);
    }
    if (digits.empty() || digits.size() > 10)
        return false;
    uint64_t result = 0;
    for (char c : digits) {
        int d = digit_value(c, radix);
        if (d < 0)
            return false;
        result = result * radix + static_cast<uint64_t>(d);
    }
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
        cmd.topic = rest.empty() ? "" : rest[0];
        if (!help_text(cmd.topic).empty())
            return succeeded(cmd);
        return failed("no subcommand '" + cmd.topic + "'", kOverallUsage);
    }
    if (name != "list" && name != "ping" && name != "broadcast")
        return failed("unknown subcommand '" + name + "'", kOverallUsage);
    for (const std::string &arg : rest)
        if (is_help(arg)) {
            command cmd;
            cmd.topic = name;
            return succeeded(cmd);
        }
    const char *usage = name == "list" ? kListUsage : name == "ping" ? kPingUsage : kBroadcastUsage;
    // ping's one option, anywhere among its arguments.
    bool tls_probe = false;
    if (name == "ping") {
        for (auto at = rest.begin(); at != rest.end();) {
            if (*at == "--tls-probe") {
                tls_probe = true;
                at = rest.erase(at);
            } else {
                ++at;
            }
        }
    }
    for (const std::string &arg : rest)
        if (is_unknown_option(arg))
            return failed("unknown option '" + arg + "'", usage);
    if (name == "list")
        return parse_list(rest);
    if (name == "ping")
        return parse_ping(rest, tls_probe);
    return parse_broadcast(rest);
}

std::string help_text(const std::string &topic) {
    if (topic.empty())
        return "usage: corvus-info list|ping|broadcast ... | --help | --version\n"
               "\n"
               "What a port mapper knows, and whether programs answer.\n"
               "\n"
               "  corvus-info list [host]\n"
               "      the registrations of host's port mapper (default: this machine)\n"
               "  corvus-info ping [--tls-probe] udp|tcp host program [version]\n"
               "      calls procedure 0 and prints the round-trip time\n"
               "  corvus-info broadcast program version\n"
               "      calls procedure 0 on every network and prints who answers\n"
               "\n"
               "Program and version numbers are decimal or 0x hexadecimal. Each\n"
               "subcommand takes --help; corvus-info --version prints the version.\n"
               "Exit status: 0 done, 1 the call failed, 2 the command line is wrong.\n";
    if (topic == "list")
        return std::string(kListUsage) +
               "\n\nLists every registration of the port mapper on host (default: this\n"
               "machine) through its TCP listing: program, version, protocol and port.\n";
    if (topic == "ping")
        return std::string(kPingUsage) +
               "\n\nCalls procedure 0 of the program over UDP or TCP, finding its port\n"
               "through host's port mapper, and prints the round-trip time. Without a\n"
               "version, every version the port mapper lists for that protocol.\n"
               "\n"
               "  --tls-probe  (tcp only) make the call RFC 9289's probe for TLS, a null\n"
               "               call with an AUTH_TLS credential, and say whether the\n"
               "               program offers TLS (STARTTLS); no handshake is made.\n";
    if (topic == "broadcast")
        return std::string(kBroadcastUsage) +
               "\n\nBroadcasts procedure 0 of the program through the port mappers of\n"
               "every network this machine is on and prints each responder's address\n"
               "and the program's port there as the answers arrive. It listens for 54 s\n"
               "in all; no answer at all is exit status 1.\n";
    return "";
}

} // namespace info
