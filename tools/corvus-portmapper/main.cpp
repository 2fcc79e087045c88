// corvus-portmapper: the port mapper (RFC 1057, program 100000 version 2) on UDP and
// TCP port 111, built on CORVUS's server side.
#include "server.h"
#include "service.h"

#include <corvus/corvus.h>
#include <corvus/svc_control.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A signal handler may only write an object of this kind without risk of a torn value; main hands
// its address to server.run. Nothing sets it back to 0.
volatile std::sig_atomic_t stop_requested = 0;

// svc_stop ends svc_run's wait through its wake-up channel, whenever the signal comes.
void request_stop(int) {
    // The flag goes up before the wake-up, so whoever is woken and looks at it finds it set.
    stop_requested = 1;
    svc_stop();
}

// Ends with its own newline, so the unknown-option message in main adds none.
const char kUsage[] = "usage: corvus-portmapper [--verbose] [--no-indirect] [--help] [--version]\n";

const char kHelp[] = "Serves the port mapper (program 100000: version 2 of RFC 1057, versions 3\n"
                     "and 4 of RFC 1833) on port 111 over udp, tcp, udp6 and tcp6 (IPv4 alone\n"
                     "on a host without IPv6), in the foreground, until SIGTERM or SIGINT.\n"
                     "\n"
                     "  --verbose      one line per call: caller, procedure, outcome, and per\n"
                     "                 connection opened or closed, each after the time of day\n"
                     "  --no-indirect  answer no indirect calls (CALLIT, BCAST, INDIRECT): a\n"
                     "                 forwarded call leaves from this machine, so services that\n"
                     "                 trust local callers would be reachable through it\n"
                     "  --help         this text\n"
                     "  --version      the version\n"
                     "\n"
                     "SET and UNSET are honoured only from this machine (the loopback addresses\n"
                     "127.0.0.0/8 and ::1, and the machine's own IPv4 and IPv6 addresses; never\n"
                     "an IPv4-mapped IPv6 address), and a mapping is changed\n"
                     "only by its owner (the uid that set it) or root, unless nothing serves its\n"
                     "port any more; ports below 1024 are mapped only by root. The listing (DUMP)\n"
                     "goes over UDP only to callers on this machine and over TCP to everyone.\n";

// The wake-up channel first, then the handlers that use it.
bool install_handlers() {
    // A signal arriving between the two steps would otherwise reach svc_stop before its channel
    // exists. main prints a failure with perror, so nothing that changes errno may come between a
    // failing call and the return.
    if (svc_stop_init() != 0)
        return false;
    struct sigaction action {};
    // No SA_RESTART is set, so a blocking call that the signal interrupts can return with EINTR
    // instead of resuming.
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    // Writing to a connection the peer has closed then fails with EPIPE, where the default action
    // would end the whole daemon.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0 &&
           sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

} // namespace

// Exits with 0 after a clean stop, --help or --version, 1 when starting or serving fails, and 2
// for an unknown option.
int main(int argc, char **argv) {
    portmapper::service_options options;
    // Options act in the order given: "--help --x" prints the help and returns 0, while "--x
    // --help" stops at the first with 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0) {
            options.verbose = true;
        } else if (std::strcmp(argv[i], "--no-indirect") == 0) {
            options.indirect = false;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("corvus-portmapper %d.%d.%d\n", CORVUS_VERSION_MAJOR, CORVUS_VERSION_MINOR,
                        CORVUS_VERSION_PATCH);
            return 0;
        } else {
            std::fprintf(stderr, "corvus-portmapper: unknown option '%s'\n%s", argv[i], kUsage);
            return 2;
        }
    }
    // With line buffering each line gets out at once even when stdout is a pipe or a file. It must
    // come before the daemon's first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Handlers are in place before the server starts, so a signal during start is recorded in the
    // flag that run receives.
    if (!install_handlers()) {
        std::perror("corvus-portmapper: cannot catch SIGTERM and SIGINT");
        return 1;
    }
    // The options are handed over before the server starts, so that no call is taken ahead of
    // them.
    portmapper::service().reset(options);
    portmapper::server server;
    portmapper::server_config config;
    std::string error;
    if (!server.start(config, error)) {
        std::fprintf(stderr, "corvus-portmapper: cannot start: %s\n", error.c_str());
        return 1;
    }
    std::printf("corvus-portmapper: serving program 100000 versions 2 to 4 on %s port %u"
                " (indirect calls %s)\n",
                server.serves_ipv6() ? "udp, tcp, udp6 and tcp6" : "udp and tcp",
                static_cast<unsigned>(config.port), options.indirect ? "on" : "off");
    if (!server.serves_ipv6())
        std::printf("corvus-portmapper: no IPv6 on this host (%s): IPv4 alone\n",
                    server.ipv6_absent().c_str());
    // svc_run says why, should waiting fail.
    bool served = server.run(&stop_requested);
    // Runs whether run succeeded or not; the result is kept in `served` for the exit status.
    server.stop();
    std::printf("corvus-portmapper: stopped\n");
    return served ? 0 : 1;
}
