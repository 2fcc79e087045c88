/*
 * Ties the shared port mapper to one process-wide object. The hooks installed by reset recover
 * that object from their context and call its function pointers, so a query runs whichever
 * function is set at that moment. The free functions at the end pass their work to the same
 * object, and the service's own log lines come back out through log_line.
 */
#include "service.h"

#include "caller_identity.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <random>

namespace portmapper {

namespace {

// The xids of forwards are drawn from a seed no caller can know.
uint64_t unpredictable_seed() {
    std::random_device device;
    // Two draws fill the upper and lower halves of the 64-bit seed.
    return (uint64_t{device()} << 32) ^ device();
}

daemon_service &daemon_of(void *context) {
    return *static_cast<daemon_service *>(context);
}

// The loop sets the request context itself, and every transport is the daemon's.
bool request_set_by_the_loop(void *, const svc_transport *, request_context *) {
    return true;
}

std::optional<uint32_t> uid_from_kernel(void *context, uint32_t protocol, const sockaddr_in &caller,
                                        uint16_t service_port) {
    return daemon_of(context).caller_uid(protocol, caller, service_port);
}

std::optional<bool> served_by_kernel(void *context, uint32_t protocol, uint16_t port) {
    return daemon_of(context).port_served(protocol, port);
}

std::vector<uint32_t> addresses_from_kernel(void *context) {
    return daemon_of(context).own_addresses();
}

std::optional<uint32_t> uid6_from_kernel(void *context, uint32_t protocol,
                                         const sockaddr_in6 &caller, uint16_t service_port) {
    return daemon_of(context).caller_uid6(protocol, caller, service_port);
}

std::vector<sockaddr_in6> addresses6_from_kernel(void *context) {
    return daemon_of(context).own_addresses6();
}

void line_to_log(void *, const char *line) {
    // The line is passed as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    log_line("%s\n", line);
}

} // namespace

daemon_service &service() {
    static daemon_service state;
    return state;
}

void daemon_service::reset(const service_options &new_options) {
    // Works on a copy: whatever own_uid and xid_seed the caller passed are overwritten below.
    service_options options = new_options;
    options.own_uid = static_cast<uint32_t>(::getuid());
    options.xid_seed = unpredictable_seed();
    service_hooks hooks;
    hooks.context = this;
    hooks.request = request_set_by_the_loop;
    hooks.caller_uid = uid_from_kernel;
    hooks.port_served = served_by_kernel;
    hooks.own_addresses = addresses_from_kernel;
    hooks.caller_uid6 = uid6_from_kernel;
    hooks.own_addresses6 = addresses6_from_kernel;
    hooks.log = line_to_log;
    // Each reset puts the kernel's functions back, so a replacement has to be made after it; the
    // hooks then use it from their next call.
    own_addresses = machine_addresses;
    caller_uid = local_caller_uid;
    // Qualified because the member of the same name hides the free function here.
    port_served = portmapper::port_served;
    own_addresses6 = machine_addresses6;
    caller_uid6 = local_caller_uid6;
    start(options, hooks);
}

void log_line(const char *format, ...) {
    FILE *log = service().log;
    if (!service().options.verbose || !log)
        return;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm parts{};
    ::gmtime_r(&now.tv_sec, &parts);
    // Microseconds are cut to milliseconds, not rounded: 123999 prints as .123.
    std::fprintf(log, "%02d:%02d:%02d.%03ld ", parts.tm_hour, parts.tm_min, parts.tm_sec,
                 static_cast<long>(now.tv_usec / 1000));
    va_list args;
    va_start(args, format);
    std::vfprintf(log, format, args);
    va_end(args);
    // Flushed after each line, so the log can be followed while the daemon runs even when the
    // output is a file or pipe.
    std::fflush(log);
}

void map_self(uint16_t udp_port, uint16_t tcp_port, bool ipv6) {
    service().map_self(udp_port, tcp_port);
    if (ipv6)
        service().map_self_ipv6(udp_port, tcp_port);
}

void log_refused_call(const net_endpoint &caller, arrival path, const unsigned char *message,
                      std::size_t length) {
    service().log_refused_call(caller, path, message, length);
}

void log_forward_end(const forward_end &end) {
    service().log_forward_end(end);
}

} // namespace portmapper
