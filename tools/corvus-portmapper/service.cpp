#include "service.h"

#include "caller_identity.h"
#include "caller_rules.h"
#include "owner_rules.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <random>

namespace portmapper {

namespace {

// The xids of forwards are drawn from a seed no caller can know.
uint64_t unpredictable_seed() {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
}

} // namespace

service_state &service() {
    static service_state state;
    return state;
}

void service_state::reset(const service_options &new_options) {
    table = mapping_table();
    options = new_options;
    current = request_context{};
    own_addresses = machine_addresses;
    reset_forwarder(forwards, unpredictable_seed());
    caller_uid = local_caller_uid;
    port_served = portmapper::port_served;
}

void log_line(const char *format, ...) {
    const service_options &options = service().options;
    if (!options.verbose || !options.log)
        return;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm parts{};
    ::gmtime_r(&now.tv_sec, &parts);
    std::fprintf(options.log, "%02d:%02d:%02d.%03ld ", parts.tm_hour, parts.tm_min, parts.tm_sec,
                 static_cast<long>(now.tv_usec / 1000));
    va_list args;
    va_start(args, format);
    std::vfprintf(options.log, format, args);
    va_end(args);
    std::fflush(options.log);
}

void log_refused_call(const sockaddr_in &caller, arrival path, const unsigned char *message,
                      std::size_t length) {
    auto unit = [&](std::size_t index) {
        const unsigned char *p = message + 4 * index;
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    };
    if (length < 12 || unit(1) != CALL)
        return;
    char why[80];
    if (unit(2) != RPC_MSG_VERSION)
        std::snprintf(why, sizeof why, "refused: RPC version %lu",
                      static_cast<unsigned long>(unit(2)));
    else if (length < 32)
        return;
    else if (unit(3) != PMAP_PROG)
        std::snprintf(why, sizeof why, "refused: program %lu not served",
                      static_cast<unsigned long>(unit(3)));
    else if (unit(4) != PMAP_VERS)
        std::snprintf(why, sizeof why, "refused: version %lu not served",
                      static_cast<unsigned long>(unit(4)));
    else
        std::snprintf(why, sizeof why, "refused: credential of flavor %lu",
                      static_cast<unsigned long>(unit(6)));
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &caller.sin_addr, address, sizeof address);
    log_line("%s:%u %s call %lu %s\n", address, static_cast<unsigned>(ntohs(caller.sin_port)),
             path == arrival::udp ? "udp" : "tcp", static_cast<unsigned long>(unit(0)), why);
}

// Owned by the daemon's own uid; the rules keep program 100000 from changing anyway.
void map_self(uint16_t udp_port, uint16_t tcp_port) {
    uint32_t self = static_cast<uint32_t>(::getuid());
    service().table.set(pmap{PMAP_PROG, PMAP_VERS, kProtocolUdp, udp_port}, self);
    service().table.set(pmap{PMAP_PROG, PMAP_VERS, kProtocolTcp, tcp_port}, self);
}

namespace {

const char *procedure_name(uint32_t procedure) {
    static const char *const names[] = {"NULL", "SET", "UNSET", "GETPORT", "DUMP", "CALLIT"};
    return procedure < 6 ? names[procedure] : "unknown procedure";
}

// The machine's addresses are asked for only when the caller is not on loopback.
bool caller_is_local(const svc_transport *transport) {
    const sockaddr_in &caller = transport->remote_address;
    if (caller.sin_family == AF_INET && is_loopback(caller.sin_addr.s_addr))
        return true;
    std::vector<uint32_t> own =
        service().own_addresses ? service().own_addresses() : std::vector<uint32_t>{};
    return is_local_caller(caller, own);
}

// One line per call under --verbose: caller, path, procedure, what was asked, outcome.
void log_call(const svc_request *request, const svc_transport *transport, const char *detail,
              const char *outcome) {
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &transport->remote_address.sin_addr, address, sizeof address);
    log_line("%s:%u %s %s%s%s -> %s\n", address,
             static_cast<unsigned>(ntohs(transport->remote_address.sin_port)),
             service().current.path == arrival::udp ? "udp" : "tcp",
             procedure_name(request->procedure), detail[0] ? " " : "", detail, outcome);
}

void describe_mapping(const pmap &m, char (&text)[64]) {
    char scratch[12];
    std::snprintf(text, sizeof text, "%lu/%lu/%s/%lu", static_cast<unsigned long>(m.prog),
                  static_cast<unsigned long>(m.vers), protocol_name(m.prot, scratch),
                  static_cast<unsigned long>(m.port));
}

// Sends a SUCCESS reply, unless it would be a UDP datagram to a caller elsewhere that
// is larger than the bound allows. True when sent.
bool answer(svc_transport *transport, xdr_filter filter, void *results) {
    const request_context &current = service().current;
    if (current.path == arrival::udp && !caller_is_local(transport)) {
        std::size_t size = success_reply_size(transport->verifier, filter, results);
        if (!udp_answer_allowed(current.datagram_size, size))
            return false;
    }
    return svc_sendreply(transport, filter, results);
}

bool decode_mapping(svc_transport *transport, pmap *mapping) {
    *mapping = pmap{};
    if (transport->ops->get_args(transport, XDR_FILTER(xdr_pmap), mapping))
        return true;
    svcerr_decode(transport);
    return false;
}

// why: after the answer in the log, in brackets; null or empty for nothing.
void answer_bool(svc_request *request, svc_transport *transport, rpc_bool result,
                 const char *detail, const char *why = nullptr) {
    bool sent = answer(transport, XDR_FILTER(xdr_bool), &result);
    const char *answered = !sent ? "not answered" : result ? "true" : "false";
    char outcome[96];
    if (why && why[0])
        std::snprintf(outcome, sizeof outcome, "%s (%s)", answered, why);
    else
        std::snprintf(outcome, sizeof outcome, "%s", answered);
    log_call(request, transport, detail, outcome);
}

void serve_null(svc_request *request, svc_transport *transport) {
    bool sent = answer(transport, XDR_FILTER(xdr_void), nullptr);
    log_call(request, transport, "", sent ? "answered" : "not answered");
}

port_state ask_kernel(const void *, uint32_t protocol, uint32_t port) {
    std::optional<bool> served = service().port_served(protocol, static_cast<uint16_t>(port));
    return !served ? port_state::unknown : *served ? port_state::served : port_state::free;
}

// SET and UNSET change the table only for local callers, under the owner rules
// (owner_rules.h), with the caller's uid as the kernel tells it.
void serve_change(svc_request *request, svc_transport *transport, bool is_set) {
    pmap mapping;
    if (!decode_mapping(transport, &mapping)) {
        log_call(request, transport, "", "undecodable arguments");
        return;
    }
    char detail[64];
    describe_mapping(mapping, detail);
    if (!is_set)
        std::snprintf(detail, sizeof detail, "%lu/%lu", static_cast<unsigned long>(mapping.prog),
                      static_cast<unsigned long>(mapping.vers));
    if (!caller_is_local(transport)) {
        answer_bool(request, transport, 0, detail, "not a caller on this machine");
        return;
    }
    uint32_t protocol = service().current.path == arrival::udp ? kProtocolUdp : kProtocolTcp;
    std::optional<uint32_t> uid =
        service().caller_uid(protocol, transport->remote_address, service().options.own_port);
    const port_probe probe{ask_kernel, nullptr};
    mapping_table &table = service().table;
    change_outcome outcome = is_set ? apply_set(table, uid, mapping, probe)
                                    : apply_unset(table, uid, mapping.prog, mapping.vers, probe);
    char why[80];
    answer_bool(request, transport, outcome.changed, detail, describe(outcome, why));
}

void serve_getport(svc_request *request, svc_transport *transport) {
    pmap mapping;
    if (!decode_mapping(transport, &mapping)) {
        log_call(request, transport, "", "undecodable arguments");
        return;
    }
    uint32_t port = service().table.port_of(mapping.prog, mapping.vers, mapping.prot);
    bool sent = answer(transport, XDR_FILTER(xdr_u_long), &port);
    char detail[64];
    char scratch[12];
    std::snprintf(detail, sizeof detail, "%lu/%lu/%s", static_cast<unsigned long>(mapping.prog),
                  static_cast<unsigned long>(mapping.vers), protocol_name(mapping.prot, scratch));
    char outcome[16];
    std::snprintf(outcome, sizeof outcome, "%lu", static_cast<unsigned long>(port));
    log_call(request, transport, detail, sent ? outcome : "not answered");
}

// The listing goes to everyone over TCP, over UDP only to local callers: it is the
// largest answer a small spoofed datagram could otherwise bring to someone else.
void serve_dump(svc_request *request, svc_transport *transport) {
    if (service().current.path == arrival::udp && !caller_is_local(transport)) {
        log_call(request, transport, "", "not answered (UDP listing only to local callers)");
        return;
    }
    table_listing listing(service().table);
    bool sent = answer(transport, XDR_FILTER(xdr_pmaplist), listing.head());
    char outcome[32];
    std::snprintf(outcome, sizeof outcome, "%zu mappings", service().table.entries().size());
    log_call(request, transport, "", sent ? outcome : "not answered");
}

// ---- CALLIT --------------------------------------------------------------------

// The arguments of an indirect call: the target and its already encoded arguments.
struct indirect_call {
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    char *args;
    uint16_t args_length;
};

rpc_bool xdr_indirect_call(xdr_stream *s, indirect_call *call) {
    return xdr_u_long(s, &call->prog) && xdr_u_long(s, &call->vers) && xdr_u_long(s, &call->proc) &&
           xdr_bytes(s, &call->args, &call->args_length, kForwardedBytesMax);
}

// Why an indirect call is not forwarded, or null when it may be.
const char *refusal(const indirect_call &call, uint32_t port) {
    if (!service().options.indirect)
        return "indirect calls are off";
    if (call.prog == PMAP_PROG)
        return "never to the port mapper";
    if (port == 0)
        return "not mapped over UDP";
    if (port == service().options.own_port)
        return "never to the port mapper's port";
    return nullptr;
}

// Enters the forward, with the caller's answer taken out of the dispatch routine: it is
// sent, if at all, when the program's reply comes.
const char *start(const indirect_call &call, uint32_t port, svc_transport *transport) {
    const request_context &current = service().current;
    forward_caller caller;
    caller.path = current.path;
    caller.address = transport->remote_address;
    caller.called_address = current.called_address;
    caller.connection = current.connection;
    caller.xid = current.xid;
    if (current.path == arrival::udp && !caller_is_local(transport))
        caller.answer_limit = kUdpAnswerFactor * current.datagram_size;
    forward_target target{call.prog, call.vers,       call.proc, static_cast<uint16_t>(port),
                          call.args, call.args_length};
    static char forwarded[32];
    switch (start_forward(service().forwards, caller, target, current.now_us)) {
    case start_outcome::started:
        if (!svc_defer_reply(transport, &service().forwards.pending.back().caller.reply)) {
            service().forwards.pending.pop_back();
            return "not forwarded (no room to answer it later)";
        }
        std::snprintf(forwarded, sizeof forwarded, "forwarded to port %u",
                      static_cast<unsigned>(port));
        return forwarded;
    case start_outcome::table_full:
        return "not forwarded (the table of forwards is full)";
    case start_outcome::source_full:
        return "not forwarded (the caller's address has the most forwards pending)";
    case start_outcome::not_encoded:
        break;
    }
    return "not forwarded (the call does not fit a datagram)";
}

// Forwards to programs mapped over UDP only, never to the port mapper, and answers
// nothing when anything fails, so that a broadcast stays quiet. Nothing is answered
// here: the forwarder answers when the program's reply comes.
void serve_callit(svc_request *request, svc_transport *transport) {
    indirect_call call{};
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_indirect_call), &call)) {
        transport->ops->free_args(transport, XDR_FILTER(xdr_indirect_call), &call);
        log_call(request, transport, "", "not answered (undecodable arguments)");
        return;
    }
    char detail[64];
    std::snprintf(detail, sizeof detail, "%lu/%lu/%lu", static_cast<unsigned long>(call.prog),
                  static_cast<unsigned long>(call.vers), static_cast<unsigned long>(call.proc));
    uint32_t port = service().table.port_of(call.prog, call.vers, kProtocolUdp);
    const char *refused = refusal(call, port);
    const char *outcome = refused ? refused : start(call, port, transport);
    transport->ops->free_args(transport, XDR_FILTER(xdr_indirect_call), &call);
    log_call(request, transport, detail, outcome);
}

} // namespace

void log_forward_end(const forward_end &end) {
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &end.caller.address.sin_addr, address, sizeof address);
    log_line("%s:%u %s CALLIT %lu/%lu/%lu -> %s\n", address,
             static_cast<unsigned>(ntohs(end.caller.address.sin_port)),
             end.caller.path == arrival::udp ? "udp" : "tcp",
             static_cast<unsigned long>(end.target.prog),
             static_cast<unsigned long>(end.target.vers),
             static_cast<unsigned long>(end.target.proc), end.outcome);
}

void dispatch(svc_request *request, svc_transport *transport) {
    service().dispatched = true;
    switch (request->procedure) {
    case PMAPPROC_NULL:
        serve_null(request, transport);
        return;
    case PMAPPROC_SET:
        serve_change(request, transport, true);
        return;
    case PMAPPROC_UNSET:
        serve_change(request, transport, false);
        return;
    case PMAPPROC_GETPORT:
        serve_getport(request, transport);
        return;
    case PMAPPROC_DUMP:
        serve_dump(request, transport);
        return;
    case PMAPPROC_CALLIT:
        serve_callit(request, transport);
        return;
    default:
        svcerr_noproc(transport);
        log_call(request, transport, "", "no such procedure");
    }
}

} // namespace portmapper
