#include "pmap_service.h"

#include "caller_rules.h"
#include "owner_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace portmapper {

namespace {

// The services dispatch may hand calls to, the last started first.
pmap_service *first_started = nullptr;

const char *procedure_name(uint32_t procedure) {
    static const char *const names[] = {"NULL", "SET", "UNSET", "GETPORT", "DUMP", "CALLIT"};
    return procedure < 6 ? names[procedure] : "unknown procedure";
}

const char *path_name(arrival path) {
    return path == arrival::udp ? "udp" : "tcp";
}

void describe_caller(const sockaddr_in &caller, char (&text)[32]) {
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &caller.sin_addr, address, sizeof address);
    std::snprintf(text, sizeof text, "%s:%u", address,
                  static_cast<unsigned>(ntohs(caller.sin_port)));
}

void describe_mapping(const pmap &m, char (&text)[64]) {
    char scratch[12];
    std::snprintf(text, sizeof text, "%lu/%lu/%s/%lu", static_cast<unsigned long>(m.prog),
                  static_cast<unsigned long>(m.vers), protocol_name(m.prot, scratch),
                  static_cast<unsigned long>(m.port));
}

// The arguments of an indirect call: the target and its already encoded arguments,
// decoded into an area the caller set (args), which the free direction leaves alone.
struct indirect_call {
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    char *args;
    uint16_t args_length;
};

rpc_bool xdr_indirect_call(xdr_stream *s, indirect_call *call) {
    if (s->direction == XDR_DIR_FREE)
        return 1;
    return xdr_u_long(s, &call->prog) && xdr_u_long(s, &call->vers) && xdr_u_long(s, &call->proc) &&
           xdr_bytes(s, &call->args, &call->args_length, kForwardedBytesMax);
}

bool decode_mapping(svc_transport *transport, pmap *mapping) {
    *mapping = pmap{};
    if (transport->ops->get_args(transport, XDR_FILTER(xdr_pmap), mapping))
        return true;
    svcerr_decode(transport);
    return false;
}

struct probe_of {
    const pmap_service *service;
};

port_state ask_host(const void *context, uint32_t protocol, uint32_t port) {
    const pmap_service &s = *static_cast<const probe_of *>(context)->service;
    std::optional<bool> served =
        s.hooks.port_served
            ? s.hooks.port_served(s.hooks.context, protocol, static_cast<uint16_t>(port))
            : std::nullopt;
    return !served ? port_state::unknown : *served ? port_state::served : port_state::free;
}

} // namespace

void pmap_service::start(const service_options &new_options, const service_hooks &new_hooks) {
    stop();
    table = mapping_table();
    options = new_options;
    hooks = new_hooks;
    current = request_context{};
    reset_forwarder(forwards, options.xid_seed);
    dispatched = false;
    next_started_ = first_started;
    first_started = this;
    started_ = true;
}

void pmap_service::stop() {
    if (!started_)
        return;
    for (pmap_service **link = &first_started; *link; link = &(*link)->next_started_)
        if (*link == this) {
            *link = next_started_;
            break;
        }
    next_started_ = nullptr;
    started_ = false;
}

// Owned by its own uid; the rules keep program 100000 from changing anyway.
void pmap_service::map_self(uint16_t udp_port, uint16_t tcp_port) {
    table.set(pmap{PMAP_PROG, PMAP_VERS, kProtocolUdp, udp_port}, options.own_uid);
    table.set(pmap{PMAP_PROG, PMAP_VERS, kProtocolTcp, tcp_port}, options.own_uid);
}

void pmap_service::note(const char *format, ...) {
    if (!options.verbose || !hooks.log)
        return;
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    hooks.log(hooks.context, line);
}

void pmap_service::log_refused_call(const sockaddr_in &caller, arrival path,
                                    const unsigned char *message, std::size_t length) {
    if (!options.verbose)
        return;
    // xid, type, RPC version, program, version, procedure, credential flavor and length.
    uint32_t unit[8];
    std::size_t units = 0;
    xdr_stream in;
    xdrmem_create(&in, const_cast<char *>(reinterpret_cast<const char *>(message)),
                  static_cast<uint16_t>(std::min<std::size_t>(length, sizeof unit)),
                  XDR_DIR_DECODE);
    while (units < 8 && xdr_u_long(&in, &unit[units]))
        ++units;
    if (in.ops->destroy)
        in.ops->destroy(&in);
    if (units < 3 || unit[1] != CALL)
        return;
    char why[80];
    if (unit[2] != RPC_MSG_VERSION)
        std::snprintf(why, sizeof why, "refused: RPC version %lu",
                      static_cast<unsigned long>(unit[2]));
    else if (units < 8)
        return;
    else if (unit[3] != PMAP_PROG)
        std::snprintf(why, sizeof why, "refused: program %lu not served",
                      static_cast<unsigned long>(unit[3]));
    else if (unit[4] != PMAP_VERS)
        std::snprintf(why, sizeof why, "refused: version %lu not served",
                      static_cast<unsigned long>(unit[4]));
    else
        std::snprintf(why, sizeof why, "refused: credential of flavor %lu",
                      static_cast<unsigned long>(unit[6]));
    char from[32];
    describe_caller(caller, from);
    note("%s %s call %lu %s", from, path_name(path), static_cast<unsigned long>(unit[0]), why);
}

void pmap_service::log_forward_end(const forward_end &end) {
    char from[32];
    describe_caller(end.caller.address, from);
    note("%s %s CALLIT %lu/%lu/%lu -> %s", from, path_name(end.caller.path),
         static_cast<unsigned long>(end.target.prog), static_cast<unsigned long>(end.target.vers),
         static_cast<unsigned long>(end.target.proc), end.outcome);
}

// The machine's addresses are asked for only when the caller is not on loopback.
bool pmap_service::caller_is_local(const svc_transport *transport) const {
    const sockaddr_in &caller = transport->remote_address;
    if (caller.sin_family == AF_INET && is_loopback(caller.sin_addr.s_addr))
        return true;
    std::vector<uint32_t> own =
        hooks.own_addresses ? hooks.own_addresses(hooks.context) : std::vector<uint32_t>{};
    return is_local_caller(caller, own);
}

// One line per call under --verbose: caller, path, procedure, what was asked, outcome.
void pmap_service::log_call(const svc_request *request, const svc_transport *transport,
                            const char *detail, const char *outcome) {
    char from[32];
    describe_caller(transport->remote_address, from);
    note("%s %s %s%s%s -> %s", from, path_name(current.path), procedure_name(request->procedure),
         detail[0] ? " " : "", detail, outcome);
}

// Sends a SUCCESS reply, unless it would be a UDP datagram to a caller elsewhere that
// is larger than the bound allows. True when sent.
bool pmap_service::answer(svc_transport *transport, xdr_filter filter, void *results) {
    if (current.path == arrival::udp && !caller_is_local(transport)) {
        std::size_t size = success_reply_size(transport->verifier, filter, results);
        if (!udp_answer_allowed(current.datagram_size, size))
            return false;
    }
    return svc_sendreply(transport, filter, results);
}

// why: after the answer in the log, in brackets; null or empty for nothing.
void pmap_service::answer_bool(svc_request *request, svc_transport *transport, rpc_bool result,
                               const char *detail, const char *why) {
    bool sent = answer(transport, XDR_FILTER(xdr_bool), &result);
    const char *answered = !sent ? "not answered" : result ? "true" : "false";
    char outcome[96];
    if (why && why[0])
        std::snprintf(outcome, sizeof outcome, "%s (%s)", answered, why);
    else
        std::snprintf(outcome, sizeof outcome, "%s", answered);
    log_call(request, transport, detail, outcome);
}

void pmap_service::serve_null(svc_request *request, svc_transport *transport) {
    bool sent = answer(transport, XDR_FILTER(xdr_void), nullptr);
    log_call(request, transport, "", sent ? "answered" : "not answered");
}

// SET and UNSET change the table only for local callers, under the owner rules
// (owner_rules.h), with the caller's uid as the host tells it.
void pmap_service::serve_change(svc_request *request, svc_transport *transport, bool is_set) {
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
    uint32_t protocol = current.path == arrival::udp ? kProtocolUdp : kProtocolTcp;
    std::optional<uint32_t> uid =
        hooks.caller_uid
            ? hooks.caller_uid(hooks.context, protocol, transport->remote_address, options.own_port)
            : std::nullopt;
    const probe_of self{this};
    const port_probe probe{ask_host, &self};
    change_outcome outcome = is_set ? apply_set(table, uid, mapping, probe)
                                    : apply_unset(table, uid, mapping.prog, mapping.vers, probe);
    char why[80];
    answer_bool(request, transport, outcome.changed, detail, describe(outcome, why));
}

void pmap_service::serve_getport(svc_request *request, svc_transport *transport) {
    pmap mapping;
    if (!decode_mapping(transport, &mapping)) {
        log_call(request, transport, "", "undecodable arguments");
        return;
    }
    uint32_t port = table.port_of(mapping.prog, mapping.vers, mapping.prot);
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
void pmap_service::serve_dump(svc_request *request, svc_transport *transport) {
    if (current.path == arrival::udp && !caller_is_local(transport)) {
        log_call(request, transport, "", "not answered (UDP listing only to local callers)");
        return;
    }
    table_listing listing(table);
    bool sent = answer(transport, XDR_FILTER(xdr_pmaplist), listing.head());
    char outcome[32];
    std::snprintf(outcome, sizeof outcome, "%zu mappings", table.entries().size());
    log_call(request, transport, "", sent ? outcome : "not answered");
}

// Enters the forward; its answer, if any, is sent when the program's reply comes.
const char *pmap_service::start_forwarding(uint32_t prog, uint32_t vers, uint32_t proc,
                                           uint32_t port, const char *args, uint16_t length,
                                           const svc_transport *transport) {
    forward_caller caller;
    caller.path = current.path;
    caller.address = transport->remote_address;
    caller.called_address = current.called_address;
    caller.connection = current.connection;
    caller.xid = current.xid;
    if (current.path == arrival::udp && !caller_is_local(transport))
        caller.answer_limit = kUdpAnswerFactor * current.datagram_size;
    forward_target target{prog, vers, proc, static_cast<uint16_t>(port), args, length};
    switch (start_forward(forwards, caller, target, current.now_us)) {
    case start_outcome::started:
        std::snprintf(forwarded_, sizeof forwarded_, "forwarded to port %u",
                      static_cast<unsigned>(port));
        return forwarded_;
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
void pmap_service::serve_callit(svc_request *request, svc_transport *transport) {
    indirect_call call{};
    call.args = arguments_;
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_indirect_call), &call)) {
        log_call(request, transport, "", "not answered (undecodable arguments)");
        return;
    }
    char detail[64];
    std::snprintf(detail, sizeof detail, "%lu/%lu/%lu", static_cast<unsigned long>(call.prog),
                  static_cast<unsigned long>(call.vers), static_cast<unsigned long>(call.proc));
    uint32_t port = table.port_of(call.prog, call.vers, kProtocolUdp);
    const char *refused = !options.indirect          ? "indirect calls are off"
                          : call.prog == PMAP_PROG   ? "never to the port mapper"
                          : port == 0                ? "not mapped over UDP"
                          : port == options.own_port ? "never to the port mapper's port"
                                                     : nullptr;
    const char *outcome = refused ? refused
                                  : start_forwarding(call.prog, call.vers, call.proc, port,
                                                     call.args, call.args_length, transport);
    log_call(request, transport, detail, outcome);
}

void pmap_service::serve(svc_request *request, svc_transport *transport) {
    dispatched = true;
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

int64_t pmap_service::run_forwards(int64_t now_us) {
    for (const forward_end &end : expire_forwards(forwards, now_us))
        log_forward_end(end);
    if (hooks.send_forward)
        while (const pending_forward *p = next_send_due(forwards, now_us))
            hooks.send_forward(hooks.context, p->datagram.data(), p->datagram.size(), p->to);
    return next_forward_event(forwards);
}

bool pmap_service::take_forward_reply(const unsigned char *bytes, std::size_t length,
                                      const sockaddr_in &from, int64_t now_us, forward_end *end) {
    return settle_forward(forwards, bytes, length, from, now_us, end);
}

void dispatch(svc_request *request, svc_transport *transport) {
    for (pmap_service *s = first_started; s; s = s->next_started_) {
        if (s->hooks.request && s->hooks.request(s->hooks.context, transport, &s->current)) {
            s->serve(request, transport);
            return;
        }
    }
    svcerr_noprog(transport);
}

} // namespace portmapper
