// corvus-info: lists a port mapper's registrations, pings programs and broadcasts to
// them, through CORVUS's own client functions.
#include "arguments.h"
#include "listing.h"

#include <corvus/corvus.h>
#include <corvus/rpcb.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr timeval kPingRetry = {1, 0};
constexpr timeval kPingTotal = {5, 0};

// A host's socket address (port 0) of either family.
struct host_address {
    sockaddr_storage storage{};
    uint16_t length = 0;
    const sockaddr *any() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

bool look_up_family(const std::string &host, int family, host_address &address) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = static_cast<uint16_t>(found->ai_addrlen);
    ::freeaddrinfo(found);
    return true;
}

// The host's address of the family (AF_INET, AF_INET6; AF_UNSPEC: an address text of
// either family, or the name's IPv4 address, else its IPv6 one), or false with a message
// printed.
bool resolve(const std::string &host, int family, host_address &address) {
    bool found = family == AF_UNSPEC ? look_up_family(host, AF_INET, address) ||
                                           look_up_family(host, AF_INET6, address)
                                     : look_up_family(host, family, address);
    if (!found)
        std::fprintf(stderr, "corvus-info: unknown host '%s'\n", host.c_str());
    return found;
}

// How the netid is named in what the tool prints.
const char *path_name(const std::string &netid) {
    return netid == "udp"    ? "UDP"
           : netid == "tcp"  ? "TCP"
           : netid == "udp6" ? "UDP/IPv6"
                             : "TCP/IPv6";
}

// After the library's own words for a failed call to a port mapper, says in plain
// words that no port mapper answers there and why: the connection or datagram was
// refused, or nothing answered in the time the library waits. path: "TCP" for the
// listings, "UDP" for the look-ups.
void explain_silent_port_mapper(const std::string &host, const rpc_create_error &failure,
                                const char *path) {
    rpc_status why =
        failure.status == RPC_SYSTEM_ERROR ? rpc_status{RPC_SYSTEM_ERROR} : failure.error.status;
    std::string reason;
    if (why == RPC_TIMED_OUT)
        reason = "no answer in 60 s";
    else if (why == RPC_SYSTEM_ERROR || why == RPC_CANT_RECV || why == RPC_CANT_SEND)
        reason = failure.error.errno_value != 0 ? std::strerror(failure.error.errno_value)
                                                : "the call could not be made";
    else
        return;
    std::fprintf(stderr,
                 "corvus-info: no port mapper answers on %s (%s port %u: %s); is one running?\n",
                 host.c_str(), path, static_cast<unsigned>(PMAP_PORT), reason.c_str());
}

// Says which versions a port mapper that lacks the one asked for has.
void explain_mismatch(const std::string &host, const rpc_create_error &failure, const char *what) {
    if (failure.status != RPC_PMAP_FAILURE || failure.error.status != RPC_PROGRAM_MISMATCH)
        return;
    std::fprintf(stderr, "corvus-info: the port mapper on %s has versions %lu to %lu only: %s\n",
                 host.c_str(), static_cast<unsigned long>(failure.error.low),
                 static_cast<unsigned long>(failure.error.high), what);
}

// The table of the host's port mapper (RFC 1833 DUMP, down to version 2's), or null with
// the reason printed: a port mapper always lists itself, so an empty listing is a
// failure as much as a failed call is.
rpcblist *fetch_listing(const info::command &cmd, const host_address &address, uint32_t &version) {
    rpcblist *maps = rpcb_getmaps(address.any(), address.length, &version);
    if (maps)
        return maps;
    if (rpc_cerr.status != RPC_SUCCESS) {
        clnt_pcreateerror("corvus-info");
        explain_silent_port_mapper(cmd.host, rpc_cerr, "TCP");
        // Only an IPv6 host's port mapper is left at a mismatch: version 2 is asked at an
        // IPv4 address.
        explain_mismatch(cmd.host, rpc_cerr,
                         "version 2 lists IPv4 mappings, asked at an IPv4 address");
        return nullptr;
    }
    std::fprintf(stderr,
                 "corvus-info: the port mapper on %s listed nothing"
                 " (a port mapper always lists itself)\n",
                 cmd.host.c_str());
    return nullptr;
}

// Versions 3 and 4 list netid, address and owner; a port mapper of version 2 only is
// listed in that version's columns, as it always was.
int list(const info::command &cmd) {
    host_address address;
    if (!resolve(cmd.host, AF_UNSPEC, address))
        return 1;
    uint32_t version = 0;
    rpcblist *maps = fetch_listing(cmd, address, version);
    if (!maps)
        return 1;
    std::string table =
        version == PMAP_VERS ? info::format_version2_bindings(maps) : info::format_bindings(maps);
    std::fputs(table.c_str(), stdout);
    xdr_free(XDR_FILTER(xdr_rpcblist), &maps);
    return 0;
}

int statistics(const info::command &cmd) {
    host_address address;
    if (!resolve(cmd.host, AF_UNSPEC, address))
        return 1;
    rpcb_stat_byvers stats;
    if (!rpcb_getstat(address.any(), address.length, stats)) {
        clnt_pcreateerror("corvus-info");
        explain_silent_port_mapper(cmd.host, rpc_cerr, "TCP");
        explain_mismatch(cmd.host, rpc_cerr, "statistics come with version 4");
        return 1;
    }
    std::fputs(info::format_stat(stats).c_str(), stdout);
    xdr_free(XDR_FILTER(xdr_rpcb_stat_byvers), stats);
    return 0;
}

// A stream socket connected to the address within the ping's time, or -1 with the
// reason printed: a host that drops the connection request would otherwise hold the
// ping for the system's whole connect (about two minutes).
int connect_within_ping_time(const info::command &cmd, const host_address &address, uint16_t port) {
    int fd = ::socket(address.storage.ss_family, SOCK_STREAM, 0);
    int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
    int error = 0;
    if (fd < 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = errno;
    } else if (::connect(fd, address.any(), address.length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd wait = {fd, POLLOUT, 0};
            int ready = ::poll(&wait, 1, static_cast<int>(kPingTotal.tv_sec * 1000));
            socklen_t length = sizeof error;
            if (ready == 0)
                error = ETIMEDOUT;
            else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
        }
    }
    if (error == 0 && ::fcntl(fd, F_SETFL, flags) == 0 && fd <= INT16_MAX)
        return fd;
    std::fprintf(stderr, "corvus-info: program %lu on %s: no TCP connection to port %u: %s\n",
                 static_cast<unsigned long>(cmd.program), cmd.host.c_str(),
                 static_cast<unsigned>(port), std::strerror(error != 0 ? error : EMFILE));
    if (fd >= 0)
        ::close(fd);
    return -1;
}

uint16_t port_of(const host_address &address) {
    if (address.storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&address.storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in *>(&address.storage)->sin_port);
}

// The client for one version, its port found through the host's port mapper (version 4,
// then 3, then version 2 for udp and tcp): over UDP made by the library; over TCP on a
// socket this tool connects itself, within the ping's time.
rpc_client *ping_client(const info::command &cmd, host_address address, uint32_t version,
                        int16_t &socket, bool &reported) {
    reported = false;
    if (!cmd.tcp)
        return clnt_netid_create(cmd.host.c_str(), cmd.program, version, cmd.netid.c_str(),
                                 kPingRetry, &socket);
    if (!rpcb_getaddr(cmd.program, version, cmd.netid.c_str(),
                      reinterpret_cast<sockaddr *>(&address.storage), address.length))
        return nullptr;
    int fd = connect_within_ping_time(cmd, address, port_of(address));
    if (fd < 0) {
        reported = true;
        return nullptr;
    }
    socket = static_cast<int16_t>(fd);
    if (address.storage.ss_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, &address.storage, sizeof in);
        return clnttcp_create(&in, cmd.program, version, &socket, 0, 0);
    }
    // The library's one IPv6 TCP constructor asks the port mapper itself; it takes the
    // socket connected already.
    return clnt_netid_create(cmd.host.c_str(), cmd.program, version, cmd.netid.c_str(), kPingRetry,
                             &socket);
}

// RFC 9289's probe, as the credential of the ping's call: flavor AUTH_TLS (7) with an
// empty body, and an empty AUTH_NONE verifier. A program that offers TLS accepts it with
// an AUTH_NONE verifier whose body is the 8 ASCII bytes STARTTLS, and then waits for a
// TLS handshake that this tool never starts: it closes the connection. The client checks
// the verifier of an accepted SUCCESS reply only, so an offer in another accepted reply
// is not seen; procedure 0 of a registered version answers SUCCESS.
constexpr auth_flavor kAuthTls = 7;

struct tls_probe {
    rpc_auth auth;
    bool offered = false;
};

void probe_next_verifier(rpc_auth *) {}

rpc_bool probe_marshal(rpc_auth *auth, xdr_stream *stream) {
    return xdr_opaque_auth(stream, &auth->cred) && xdr_opaque_auth(stream, &auth->verf);
}

rpc_bool probe_validate(rpc_auth *auth, opaque_auth *verifier) {
    static const char kStartTls[8] = {'S', 'T', 'A', 'R', 'T', 'T', 'L', 'S'};
    static_cast<tls_probe *>(auth->private_data)->offered =
        verifier->flavor == AUTH_NULL && verifier->length == sizeof kStartTls &&
        std::memcmp(verifier->body, kStartTls, sizeof kStartTls) == 0;
    return 1;
}

// Nothing to renew: a denied probe is not sent again.
rpc_bool probe_refresh(rpc_auth *) {
    return 0;
}

// The probe belongs to ping_version's frame.
void probe_destroy(rpc_auth *) {}

constexpr rpc_auth_ops kProbeOps = {probe_next_verifier, probe_marshal, probe_validate,
                                    probe_refresh, probe_destroy};

void make_probe(tls_probe &probe) {
    probe.auth = rpc_auth{};
    probe.auth.cred = opaque_auth{kAuthTls, nullptr, 0};
    probe.auth.verf = opaque_auth{AUTH_NULL, nullptr, 0};
    probe.auth.ops = &kProbeOps;
    probe.auth.private_data = &probe;
    probe.offered = false;
}

// What the answer to the probe says of TLS, after "answers over TCP (... ms)".
std::string tls_offer(const tls_probe &probe, rpc_status status, const rpc_error &error) {
    if (status == RPC_SUCCESS)
        return probe.offered ? " and offers TLS (STARTTLS)"
                             : " and offers no TLS (no STARTTLS in the answer to the probe)";
    // The library's names for them, as clnt_perror prints them.
    static const char *const kReasons[] = {"AUTH_OK",
                                           "AUTH_BOGUS_CREDENTIAL",
                                           "AUTH_REJECTED_CREDENTIAL",
                                           "AUTH_BOGUS_VERIFIER",
                                           "AUTH_REJECTED_VERIFIER",
                                           "AUTH_TOO_WEAK"};
    std::string reason = error.why >= 0 && error.why < 6
                             ? kReasons[error.why]
                             : "authentication error " + std::to_string(error.why);
    return " and offers no TLS (it denied the probe: " + reason + ")";
}

// Calls procedure 0 of one version; prints the outcome. True when it answered.
bool ping_version(const info::command &cmd, const host_address &address, uint32_t version) {
    const char *path = path_name(cmd.netid);
    int16_t socket = ANY_SOCKET;
    bool reported;
    rpc_client *client = ping_client(cmd, address, version, socket, reported);
    if (!client && reported)
        return false;
    if (!client) {
        char prefix[96];
        std::snprintf(prefix, sizeof prefix, "corvus-info: program %lu version %lu",
                      static_cast<unsigned long>(cmd.program), static_cast<unsigned long>(version));
        clnt_pcreateerror(prefix);
        if (rpc_cerr.status == RPC_PMAP_FAILURE)
            explain_silent_port_mapper(cmd.host, rpc_cerr, "UDP");
        if (socket >= 0)
            ::close(socket);
        return false;
    }
    tls_probe probe;
    rpc_auth *own_auth = client->auth;
    if (cmd.tls_probe) {
        make_probe(probe);
        client->auth = &probe.auth;
    }
    auto start = std::chrono::steady_clock::now();
    rpc_status status = client->ops->call(client, 0, XDR_FILTER(xdr_void), nullptr,
                                          XDR_FILTER(xdr_void), nullptr, kPingTotal);
    auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    rpc_error error{};
    client->ops->get_error(client, &error);
    client->auth = own_auth;
    // A denial of the probe is an answer too: the program is there, without TLS.
    bool answered = status == RPC_SUCCESS || (cmd.tls_probe && status == RPC_AUTH_ERROR);
    if (answered) {
        std::printf("program %lu version %lu answers over %s (%.3f ms)%s\n",
                    static_cast<unsigned long>(cmd.program), static_cast<unsigned long>(version),
                    path, elapsed.count(),
                    cmd.tls_probe ? tls_offer(probe, status, error).c_str() : "");
    } else {
        char prefix[96];
        std::snprintf(prefix, sizeof prefix, "corvus-info: program %lu version %lu over %s",
                      static_cast<unsigned long>(cmd.program), static_cast<unsigned long>(version),
                      path);
        clnt_perror(client, prefix);
    }
    client->ops->destroy(client);
    if (socket >= 0)
        ::close(socket);
    return answered;
}

// The versions of the program that the host's port mapper lists for the netid; false
// (with the reason printed) when there is no listing to look in.
bool listed_versions(const info::command &cmd, const host_address &address,
                     std::vector<uint32_t> &versions) {
    uint32_t listed_by = 0;
    rpcblist *maps = fetch_listing(cmd, address, listed_by);
    if (!maps)
        return false;
    for (const rpcblist *p = maps; p; p = p->rpcb_next)
        if (p->rpcb_map.r_prog == cmd.program && p->rpcb_map.r_netid &&
            cmd.netid == p->rpcb_map.r_netid &&
            std::find(versions.begin(), versions.end(), p->rpcb_map.r_vers) == versions.end())
            versions.push_back(p->rpcb_map.r_vers);
    xdr_free(XDR_FILTER(xdr_rpcblist), &maps);
    return true;
}

int ping(const info::command &cmd) {
    host_address address;
    if (!resolve(cmd.host, cmd.netid.back() == '6' ? AF_INET6 : AF_INET, address))
        return 1;
    if (cmd.has_version)
        return ping_version(cmd, address, cmd.version) ? 0 : 1;
    std::vector<uint32_t> versions;
    if (!listed_versions(cmd, address, versions))
        return 1;
    if (versions.empty()) {
        std::fprintf(
            stderr, "corvus-info: the port mapper on %s lists program %lu for no %s version\n",
            cmd.host.c_str(), static_cast<unsigned long>(cmd.program), path_name(cmd.netid));
        return 1;
    }
    bool all = true;
    for (uint32_t version : versions)
        all = ping_version(cmd, address, version) && all;
    return all ? 0 : 1;
}

// The responders heard so far: the broadcast goes out again in every pass, and each
// host answers every time, but is printed once.
std::vector<std::pair<uint32_t, uint16_t>> responders;

// Prints the responder when it is new, with the program's port on that host. Always
// false: every network is heard out for the whole broadcast.
rpc_bool note_responder(void *, sockaddr_in *responder) {
    std::pair<uint32_t, uint16_t> heard{responder->sin_addr.s_addr, ntohs(responder->sin_port)};
    for (const auto &known : responders)
        if (known == heard)
            return 0;
    if (responders.empty())
        std::printf("%15s  %5s\n", "address", "port");
    responders.push_back(heard);
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &responder->sin_addr, text, sizeof text);
    std::printf("%15s  %5u\n", text, static_cast<unsigned>(heard.second));
    std::fflush(stdout);
    return 0;
}

// On a terminal, every 10 s of a broadcast: that it is still listening, and how long for.
// The texts are made before the wait, since a signal handler may only write.
constexpr int kReminderSeconds = 10;
constexpr int kBroadcastSeconds = 54;
char reminders[kBroadcastSeconds / kReminderSeconds][64];
volatile std::sig_atomic_t reminders_given = 0;

void remind_still_listening(int) {
    int n = reminders_given;
    if (n >= kBroadcastSeconds / kReminderSeconds)
        return;
    reminders_given = n + 1;
    ssize_t written = ::write(STDERR_FILENO, reminders[n], std::strlen(reminders[n]));
    (void)written;
}

// A broadcast is heard out for its whole time: on a terminal, say so before the wait,
// and now and then while it goes on. The broadcast's waits go on after the signal.
void tell_the_terminal_while_listening(const info::command &cmd) {
    if (!::isatty(STDERR_FILENO))
        return;
    std::fprintf(stderr,
                 "corvus-info: broadcasting to program %lu version %lu; listening for"
                 " answers for %d s\n",
                 static_cast<unsigned long>(cmd.program), static_cast<unsigned long>(cmd.version),
                 kBroadcastSeconds);
    for (int i = 0; i < kBroadcastSeconds / kReminderSeconds; ++i)
        std::snprintf(reminders[i], sizeof reminders[i],
                      "corvus-info: still listening (%d s left)\n",
                      kBroadcastSeconds - (i + 1) * kReminderSeconds);
    struct sigaction action {};
    action.sa_handler = remind_still_listening;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    itimerval every{{kReminderSeconds, 0}, {kReminderSeconds, 0}};
    if (::sigaction(SIGALRM, &action, nullptr) == 0)
        ::setitimer(ITIMER_REAL, &every, nullptr);
}

void stop_reminders() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
}

int broadcast(const info::command &cmd) {
    tell_the_terminal_while_listening(cmd);
    rpc_status status = clnt_broadcast(cmd.program, cmd.version, 0, XDR_FILTER(xdr_void), nullptr,
                                       XDR_FILTER(xdr_void), nullptr, note_responder);
    stop_reminders();
    if (status != RPC_TIMED_OUT && status != RPC_SUCCESS) {
        std::fprintf(stderr, "corvus-info: broadcast: ");
        clnt_perrno(status);
        std::fprintf(stderr, "\n");
        return 1;
    }
    if (responders.empty()) {
        std::fprintf(stderr, "corvus-info: no answer to program %lu version %lu in 54 s\n",
                     static_cast<unsigned long>(cmd.program),
                     static_cast<unsigned long>(cmd.version));
        return 1;
    }
    std::size_t hosts = 0;
    for (std::size_t i = 0; i < responders.size(); ++i) {
        bool first = true;
        for (std::size_t j = 0; j < i; ++j)
            first = first && responders[j].first != responders[i].first;
        hosts += first ? 1 : 0;
    }
    std::fprintf(stderr, "corvus-info: %zu %s answered\n", hosts, hosts == 1 ? "host" : "hosts");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    info::parse_result parsed = info::parse_command(args);
    if (!parsed.ok) {
        std::fprintf(stderr, "corvus-info: %s\n%s\n", parsed.error.c_str(), parsed.usage.c_str());
        return 2;
    }
    const info::command &cmd = parsed.cmd;
    switch (cmd.kind) {
    case info::command_kind::help:
        std::fputs(info::help_text(cmd.topic).c_str(), stdout);
        return 0;
    case info::command_kind::version:
        std::printf("corvus-info %d.%d.%d\n", CORVUS_VERSION_MAJOR, CORVUS_VERSION_MINOR,
                    CORVUS_VERSION_PATCH);
        return 0;
    case info::command_kind::list:
        return list(cmd);
    case info::command_kind::ping:
        return ping(cmd);
    case info::command_kind::broadcast:
        return broadcast(cmd);
    case info::command_kind::stat:
        return statistics(cmd);
    }
    return 2;
}
