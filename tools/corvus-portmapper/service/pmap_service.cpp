#include "pmap_service.h"

#include "caller_rules.h"
#include "owner_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace portmapper {

namespace {

// The services dispatch may hand calls to, the last started first.
pmap_service *first_started = nullptr;

const char *procedure_name(uint32_t version, uint32_t procedure) {
    static const char *const version2[] = {"NULL", "SET", "UNSET", "GETPORT", "DUMP", "CALLIT"};
    static const char *const version4[] = {
        "NULL",        "SET",         "UNSET",       "GETADDR",  "DUMP",        "BCAST",  "GETTIME",
        "UADDR2TADDR", "TADDR2UADDR", "GETVERSADDR", "INDIRECT", "GETADDRLIST", "GETSTAT"};
    if (version == PMAP_VERS)
        return procedure < 6 ? version2[procedure] : "unknown procedure";
    if (version == RPCB_VERS && procedure == RPCBPROC_CALLIT)
        return "CALLIT";
    uint32_t last = version == RPCB_VERS ? RPCBPROC_TADDR2UADDR : RPCBPROC_GETSTAT;
    return procedure <= last ? version4[procedure] : "unknown procedure";
}

// The netid of a path in the caller's family.
const char *netid_name(arrival path, bool ipv6) {
    if (ipv6)
        return path == arrival::udp ? "udp6" : "tcp6";
    return path == arrival::udp ? "udp" : "tcp";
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
    for (version_stats &v : stats)
        v = version_stats{};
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

// Owned by its own uid; the rules keep program 100000 from changing anyway. Versions 2
// to 4 on both transports, at the wildcard address a version-2 SET gives; version 2
// lists only its own, as it did before versions 3 and 4 were served.
void pmap_service::map_self(uint16_t udp_port, uint16_t tcp_port) {
    for (uint32_t version : {PMAP_VERS, RPCB_VERS, RPCB_VERS4}) {
        for (const pmap &own : {pmap{PMAP_PROG, version, kProtocolUdp, udp_port},
                                pmap{PMAP_PROG, version, kProtocolTcp, tcp_port}}) {
            mapping_entry entry = entry_of_pmap(own, options.own_uid);
            entry.only_versions_3_and_4 = version != PMAP_VERS;
            table.set(entry);
        }
    }
}

void pmap_service::map_self_ipv6(uint16_t udp6_port, uint16_t tcp6_port) {
    for (uint32_t version : {PMAP_VERS, RPCB_VERS, RPCB_VERS4}) {
        for (auto [netid, port] : {std::pair{"udp6", udp6_port}, std::pair{"tcp6", tcp6_port}}) {
            char address[16];
            std::snprintf(address, sizeof address, "::.%u.%u", (port >> 8) & 0xFFu, port & 0xFFu);
            mapping_entry entry;
            if (!entry_of_binding(PMAP_PROG, version, netid, address, "", &entry))
                continue;
            entry.owner = options.own_uid;
            entry.only_versions_3_and_4 = true;
            table.set(entry);
        }
    }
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
    log_refused_call(endpoint_of(caller), path, message, length);
}

void pmap_service::log_refused_call(const net_endpoint &caller, arrival path,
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
    else if (unit[4] < PMAP_VERS || unit[4] > RPCB_VERS4)
        std::snprintf(why, sizeof why, "refused: version %lu not served",
                      static_cast<unsigned long>(unit[4]));
    else
        std::snprintf(why, sizeof why, "refused: credential of flavor %lu",
                      static_cast<unsigned long>(unit[6]));
    char from[64];
    describe_endpoint(caller, from);
    note("%s %s call %lu %s", from, netid_name(path, is_ipv6(caller)),
         static_cast<unsigned long>(unit[0]), why);
}

void pmap_service::log_forward_end(const forward_end &end) {
    char from[64];
    net_endpoint caller = source_of(end.caller);
    describe_endpoint(caller, from);
    note("%s %s CALLIT %lu/%lu/%lu -> %s", from, netid_name(end.caller.path, is_ipv6(caller)),
         static_cast<unsigned long>(end.target.prog), static_cast<unsigned long>(end.target.vers),
         static_cast<unsigned long>(end.target.proc), end.outcome);
}

net_endpoint pmap_service::caller_of(const svc_transport *transport) const {
    return is_known(current.caller) ? current.caller : endpoint_of(transport->remote_address);
}

net_endpoint pmap_service::called_of() const {
    if (is_known(current.called) || current.called_address == 0)
        return current.called;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = current.called_address;
    return endpoint_of(at);
}

const char *pmap_service::arrival_netid() const {
    return netid_name(current.path, is_ipv6(current.caller));
}

// The machine's addresses are asked for only when the caller is not on loopback: the
// IPv4 ones for an IPv4 caller, the IPv6 ones for an IPv6 caller.
bool pmap_service::caller_is_local(const svc_transport *transport) const {
    net_endpoint caller = caller_of(transport);
    if (is_ipv6(caller)) {
        if (IN6_IS_ADDR_LOOPBACK(&caller.in6.sin6_addr))
            return true;
        std::vector<sockaddr_in6> own = hooks.own_addresses6 ? hooks.own_addresses6(hooks.context)
                                                             : std::vector<sockaddr_in6>{};
        return is_local_caller6(caller.in6, own);
    }
    if (caller.any.sa_family != AF_INET)
        return false;
    if (is_loopback(caller.in.sin_addr.s_addr))
        return true;
    std::vector<uint32_t> own =
        hooks.own_addresses ? hooks.own_addresses(hooks.context) : std::vector<uint32_t>{};
    return is_local_caller(caller.in, own);
}

// One line per call under --verbose: caller, path, procedure, what was asked, outcome.
void pmap_service::log_call(const svc_request *request, const svc_transport *transport,
                            const char *detail, const char *outcome) {
    char from[64];
    describe_endpoint(caller_of(transport), from);
    char version[16] = "";
    if (request->version != PMAP_VERS)
        std::snprintf(version, sizeof version, "v%lu ",
                      static_cast<unsigned long>(request->version));
    note("%s %s %s%s%s%s -> %s", from, arrival_netid(), version,
         procedure_name(request->version, request->procedure), detail[0] ? " " : "", detail,
         outcome);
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
    std::optional<uint32_t> uid = caller_uid(transport);
    const probe_of self{this};
    const port_probe probe{ask_host, &self};
    change_outcome outcome = is_set ? apply_set(table, uid, mapping, probe)
                                    : apply_unset(table, uid, mapping.prog, mapping.vers, probe);
    if (outcome.changed)
        ++(is_set ? stats[RPCBVERS_2_STAT].setinfo : stats[RPCBVERS_2_STAT].unsetinfo);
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
    const mapping_entry as_netid = entry_of_pmap(mapping, 0);
    count_lookup(PMAP_VERS, mapping.prog, mapping.vers,
                 as_netid.netid.empty() ? "?" : as_netid.netid.c_str(), port != 0);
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
    std::snprintf(outcome, sizeof outcome, "%zu mappings", listing.size());
    log_call(request, transport, "", sent ? outcome : "not answered");
}

// Enters the forward; its answer, if any, is sent when the program's reply comes.
const char *pmap_service::start_forwarding(uint32_t prog, uint32_t vers, uint32_t proc,
                                           uint32_t port, const char *args, uint16_t length,
                                           const svc_transport *transport, uint32_t version,
                                           bool answer_failure) {
    forward_caller caller;
    caller.path = current.path;
    caller.address = transport->remote_address;
    caller.from = caller_of(transport);
    caller.called_address = current.called_address;
    caller.connection = current.connection;
    caller.xid = current.xid;
    caller.version = version;
    caller.answer_failure = answer_failure;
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
    const char *outcome = refused
                              ? refused
                              : start_forwarding(call.prog, call.vers, call.proc, port, call.args,
                                                 call.args_length, transport, PMAP_VERS, false);
    count_remote_call(PMAP_VERS, call.prog, call.vers, call.proc, outcome == forwarded_, false);
    log_call(request, transport, detail, outcome);
}

void pmap_service::serve(svc_request *request, svc_transport *transport) {
    dispatched = true;
    std::size_t index = request->version - PMAP_VERS;
    if (index < RPCBVERS_STAT && request->procedure < RPCBSTAT_HIGHPROC)
        ++stats[index].info[request->procedure];
    if (request->version != PMAP_VERS) {
        serve_rpcb(request, transport);
        return;
    }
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

// ---- Versions 3 and 4 (RFC 1833) ----

namespace {

// A binding as decoded: its strings are allocated by the filter and released with it.
struct decoded_binding {
    rpcb value{};
    ~decoded_binding() { xdr_free(XDR_FILTER(xdr_rpcb), &value); }
};

bool decode_binding(svc_transport *transport, decoded_binding *binding) {
    if (transport->ops->get_args(transport, XDR_FILTER(xdr_rpcb), &binding->value))
        return true;
    svcerr_decode(transport);
    return false;
}

const char *text_or_empty(const char *text) {
    return text ? text : "";
}

// The owner string a listing gives: the decimal uid the host told when the mapping was
// set, never the r_owner the caller claimed.
void owner_text(uint32_t uid, char (&text)[12]) {
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(uid));
}

// The table as the list xdr_rpcblist encodes, every netid; the strings live here.
class binding_listing {
  public:
    template <typename AddressOf>
    binding_listing(const mapping_table &table, AddressOf address_of) {
        for (const mapping_entry &e : table.entries()) {
            texts_.push_back(texts{e.netid, address_of(e), {}});
            owner_text(e.owner, texts_.back().owner);
        }
        nodes_.resize(texts_.size());
        rpcblist **link = &head_;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            const mapping_entry &e = table.entries()[i];
            nodes_[i].rpcb_map = rpcb{e.map.prog, e.map.vers, texts_[i].netid.data(),
                                      texts_[i].address.data(), texts_[i].owner};
            nodes_[i].rpcb_next = nullptr;
            *link = &nodes_[i];
            link = &nodes_[i].rpcb_next;
        }
    }
    rpcblist **head() { return &head_; }
    std::size_t size() const { return nodes_.size(); }

  private:
    struct texts {
        std::string netid, address;
        char owner[12];
    };
    std::vector<texts> texts_;
    std::vector<rpcblist> nodes_;
    rpcblist *head_ = nullptr;
};

} // namespace

std::optional<uint32_t> pmap_service::caller_uid(const svc_transport *transport) const {
    uint32_t protocol = current.path == arrival::udp ? kProtocolUdp : kProtocolTcp;
    net_endpoint caller = caller_of(transport);
    if (is_ipv6(caller))
        return hooks.caller_uid6
                   ? hooks.caller_uid6(hooks.context, protocol, caller.in6, options.own_port)
                   : std::nullopt;
    return hooks.caller_uid && caller.any.sa_family == AF_INET
               ? hooks.caller_uid(hooks.context, protocol, caller.in, options.own_port)
               : std::nullopt;
}

// A mapping entered at the wildcard address (every version-2 SET) is answered at the
// address the call came to (a datagram's destination, a connection's local end) when that
// is known, so that a caller elsewhere gets an address it can reach; otherwise as it is
// held.
//
// The wildcard of an IPv4 netid is "0.0.0.0", of an IPv6 one "::"; only a call that came
// in the netid's family has an address of it to give (an IPv6 caller asking about "udp"
// gets the mapping as held).
std::string pmap_service::answered_address(const mapping_entry &entry) const {
    const rpcb_transport *transport = rpcb_transport_of_netid(entry.netid.c_str());
    net_endpoint at = called_of();
    if (!transport || at.any.sa_family != transport->family)
        return entry.address;
    const char *wildcard = transport->family == AF_INET6 ? "::." : "0.0.0.0.";
    if (entry.address.rfind(wildcard, 0) != 0)
        return entry.address;
    uint16_t port = htons(static_cast<uint16_t>(entry.map.port));
    std::size_t length = sizeof at.in;
    if (is_ipv6(at)) {
        at.in6.sin6_port = port;
        at.in6.sin6_scope_id = 0; // a universal address carries no scope
        length = sizeof at.in6;
    } else {
        at.in.sin_port = port;
    }
    char text[RPCB_INET_UADDR_SIZE];
    if (!rpcb_taddr2uaddr(&at.any, static_cast<uint16_t>(length), text, sizeof text))
        return entry.address;
    return text;
}

void pmap_service::count_lookup(uint32_t version, uint32_t prog, uint32_t vers, const char *netid,
                                bool found) {
    std::vector<lookup_count> &list = stats[version - PMAP_VERS].lookups;
    auto same = std::find_if(list.begin(), list.end(), [&](const lookup_count &c) {
        return c.prog == prog && c.vers == vers && c.netid == netid;
    });
    if (same == list.end()) {
        if (list.size() >= kStatListMax)
            return;
        list.push_back(lookup_count{prog, vers, 0, 0, netid});
        same = list.end() - 1;
    }
    ++(found ? same->success : same->failure);
}

void pmap_service::count_remote_call(uint32_t version, uint32_t prog, uint32_t vers, uint32_t proc,
                                     bool forwarded, bool indirect) {
    std::vector<remote_count> &list = stats[version - PMAP_VERS].remote_calls;
    // Indirect calls are forwarded over UDP only.
    auto same = std::find_if(list.begin(), list.end(), [&](const remote_count &c) {
        return c.prog == prog && c.vers == vers && c.proc == proc;
    });
    if (same == list.end()) {
        if (list.size() >= kStatListMax)
            return;
        list.push_back(remote_count{prog, vers, proc, 0, 0, 0, "udp"});
        same = list.end() - 1;
    }
    ++(forwarded ? same->success : same->failure);
    if (indirect)
        ++same->indirect;
}

// SET and UNSET of a binding: the same rules as version 2's, on the binding's netid; an
// UNSET with an empty netid removes the pair on every netid. A SET of a netid that is not
// one of the four, or of an address that is not one of its family, is refused.
void pmap_service::serve_rpcb_change(svc_request *request, svc_transport *transport, bool is_set) {
    decoded_binding binding;
    if (!decode_binding(transport, &binding)) {
        log_call(request, transport, "", "undecodable arguments");
        return;
    }
    const rpcb &b = binding.value;
    const char *netid = text_or_empty(b.r_netid);
    char detail[160];
    std::snprintf(detail, sizeof detail, "%lu/%lu/%s/%s owner \"%.40s\"",
                  static_cast<unsigned long>(b.r_prog), static_cast<unsigned long>(b.r_vers),
                  netid[0] ? netid : "*", is_set ? text_or_empty(b.r_addr) : "-",
                  text_or_empty(b.r_owner));
    if (!caller_is_local(transport)) {
        answer_bool(request, transport, 0, detail, "not a caller on this machine");
        return;
    }
    std::optional<uint32_t> uid = caller_uid(transport);
    const probe_of self{this};
    const port_probe probe{ask_host, &self};
    change_outcome outcome{};
    if (is_set) {
        mapping_entry entry;
        if (b.r_prog == PMAP_PROG)
            outcome = change_outcome{false, change_reason::port_mapper_itself, 0, 0};
        else if (!entry_of_binding(b.r_prog, b.r_vers, netid, b.r_addr, b.r_owner, &entry))
            outcome = change_outcome{false, change_reason::invalid_mapping, 0, 0};
        else
            outcome = apply_set(table, uid, entry, probe);
    } else {
        unset_scope scope{netid[0] ? unset_scope::one_netid : unset_scope::every_netid, netid};
        outcome = apply_unset(table, uid, b.r_prog, b.r_vers, probe, scope);
    }
    if (outcome.changed) {
        version_stats &v = stats[request->version - PMAP_VERS];
        ++(is_set ? v.setinfo : v.unsetinfo);
    }
    char why[80];
    answer_bool(request, transport, outcome.changed, detail, describe(outcome, why));
}

// GETADDR and GETVERSADDR answer the address of exactly (program, version, netid), the
// empty string when there is none: GETADDR is not lenient about the version, so a
// client's "not registered" is as precise as version 2's GETPORT. An empty netid asks
// about the netid the call came on.
void pmap_service::serve_rpcb_getaddr(svc_request *request, svc_transport *transport) {
    decoded_binding binding;
    if (!decode_binding(transport, &binding)) {
        log_call(request, transport, "", "undecodable arguments");
        return;
    }
    const rpcb &b = binding.value;
    const char *netid = text_or_empty(b.r_netid);
    if (!netid[0])
        netid = arrival_netid();
    const mapping_entry *e = table.find(b.r_prog, b.r_vers, netid);
    std::string address = e ? answered_address(*e) : std::string();
    count_lookup(request->version, b.r_prog, b.r_vers, netid, e != nullptr);
    char *text = address.data();
    bool sent = answer(transport, XDR_FILTER(xdr_wrapstring), &text);
    char detail[96];
    std::snprintf(detail, sizeof detail, "%lu/%lu/%s", static_cast<unsigned long>(b.r_prog),
                  static_cast<unsigned long>(b.r_vers), netid);
    char outcome[80];
    std::snprintf(outcome, sizeof outcome, "\"%s\"", address.c_str());
    log_call(request, transport, detail, sent ? outcome : "not answered");
}

// Every mapping on every netid; over UDP only to local callers, as version 2's listing.
void pmap_service::serve_rpcb_dump(svc_request *request, svc_transport *transport) {
    if (current.path == arrival::udp && !caller_is_local(transport)) {
        log_call(request, transport, "", "not answered (UDP listing only to local callers)");
        return;
    }
    binding_listing listing(table, [this](const mapping_entry &e) { return answered_address(e); });
    bool sent = answer(transport, XDR_FILTER(xdr_rpcblist), listing.head());
    char outcome[32];
    std::snprintf(outcome, sizeof outcome, "%zu mappings", listing.size());
    log_call(request, transport, "", sent ? outcome : "not answered");
}

// CALLIT (version 3), BCAST and INDIRECT (version 4): forwarded as version 2's CALLIT, to
// the program's "udp" mapping, answered with its universal address. CALLIT and BCAST
// stay silent on any failure; INDIRECT answers one: PROG_UNAVAIL when the program is not
// mapped over UDP, SYSTEM_ERR when it is not forwarded or the forwarded call fails.
void pmap_service::serve_rpcb_indirect(svc_request *request, svc_transport *transport,
                                       bool indirect) {
    indirect_call call{};
    call.args = arguments_;
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_indirect_call), &call)) {
        if (indirect)
            svcerr_decode(transport);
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
    const char *outcome =
        refused ? refused
                : start_forwarding(call.prog, call.vers, call.proc, port, call.args,
                                   call.args_length, transport, request->version, indirect);
    bool forwarded = outcome == forwarded_;
    count_remote_call(request->version, call.prog, call.vers, call.proc, forwarded, indirect);
    if (indirect && !forwarded) {
        // An error answer is smaller than any call: the UDP bound always lets it go.
        if (port == 0 && options.indirect && call.prog != PMAP_PROG)
            svcerr_noprog(transport);
        else
            svcerr_systemerr(transport);
        char answered[128];
        std::snprintf(answered, sizeof answered, "%s, answered %s", outcome,
                      port == 0 && options.indirect && call.prog != PMAP_PROG ? "PROG_UNAVAIL"
                                                                              : "SYSTEM_ERR");
        log_call(request, transport, detail, answered);
        return;
    }
    log_call(request, transport, detail, outcome);
}

void pmap_service::serve_rpcb_gettime(svc_request *request, svc_transport *transport) {
    uint32_t seconds = hooks.seconds_since_1970 ? hooks.seconds_since_1970(hooks.context)
                                                : static_cast<uint32_t>(std::time(nullptr));
    bool sent = answer(transport, XDR_FILTER(xdr_u_long), &seconds);
    char outcome[16];
    std::snprintf(outcome, sizeof outcome, "%lu", static_cast<unsigned long>(seconds));
    log_call(request, transport, "", sent ? outcome : "not answered");
}

// A universal address of either family to the bytes of this host's socket address for
// it; an empty buffer for a text that is no universal address.
void pmap_service::serve_uaddr2taddr(svc_request *request, svc_transport *transport) {
    char *text = nullptr;
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_wrapstring), &text)) {
        xdr_free(XDR_FILTER(xdr_wrapstring), &text);
        svcerr_decode(transport);
        log_call(request, transport, "", "undecodable arguments");
        return;
    }
    sockaddr_storage address{};
    uint16_t length = sizeof address;
    bool read =
        text && rpcb_uaddr2taddr(text, AF_UNSPEC, reinterpret_cast<sockaddr *>(&address), &length);
    if (!read)
        length = 0;
    rpcb_netbuf buffer{length, length, reinterpret_cast<char *>(&address)};
    bool sent = answer(transport, XDR_FILTER(xdr_rpcb_netbuf), &buffer);
    char detail[96];
    std::snprintf(detail, sizeof detail, "\"%.80s\"", text_or_empty(text));
    xdr_free(XDR_FILTER(xdr_wrapstring), &text);
    log_call(request, transport, detail,
             !sent  ? "not answered"
             : read ? "answered"
                    : "answered empty (not an address)");
}

// The bytes of an IPv4 or IPv6 socket address to its universal address; the empty string
// for anything else.
void pmap_service::serve_taddr2uaddr(svc_request *request, svc_transport *transport) {
    rpcb_netbuf buffer{};
    if (!transport->ops->get_args(transport, XDR_FILTER(xdr_rpcb_netbuf), &buffer)) {
        xdr_free(XDR_FILTER(xdr_rpcb_netbuf), &buffer);
        svcerr_decode(transport);
        log_call(request, transport, "", "undecodable arguments");
        return;
    }
    // Copied out to an aligned socket address before it is read.
    sockaddr_storage address{};
    uint16_t length = std::min<uint16_t>(buffer.len, sizeof address);
    if (buffer.buf)
        std::memcpy(&address, buffer.buf, length);
    xdr_free(XDR_FILTER(xdr_rpcb_netbuf), &buffer);
    char text[RPCB_INET_UADDR_SIZE] = "";
    if (!rpcb_taddr2uaddr(reinterpret_cast<const sockaddr *>(&address), length, text, sizeof text))
        text[0] = '\0';
    char *answer_text = text;
    bool sent = answer(transport, XDR_FILTER(xdr_wrapstring), &answer_text);
    char outcome[80];
    std::snprintf(outcome, sizeof outcome, "\"%s\"", text);
    log_call(request, transport, "", sent ? outcome : "not answered");
}

// Every address of (program, version) on every netid, whatever netid is asked.
void pmap_service::serve_getaddrlist(svc_request *request, svc_transport *transport) {
    decoded_binding binding;
    if (!decode_binding(transport, &binding)) {
        log_call(request, transport, "", "undecodable arguments");
        return;
    }
    const rpcb &b = binding.value;
    std::vector<const mapping_entry *> found;
    for (const mapping_entry &e : table.entries())
        if (e.map.prog == b.r_prog && e.map.vers == b.r_vers)
            found.push_back(&e);
    std::vector<std::string> addresses;
    for (const mapping_entry *e : found)
        addresses.push_back(answered_address(*e));
    std::vector<rpcb_entry_list> nodes(found.size());
    rpcb_entry_list *head = nullptr;
    rpcb_entry_list **link = &head;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const rpcb_transport *t = rpcb_transport_of_netid(found[i]->netid.c_str());
        nodes[i].rpcb_entry_map =
            rpcb_entry{addresses[i].data(), const_cast<char *>(t->netid), t->semantics,
                       const_cast<char *>(t->protofmly), const_cast<char *>(t->proto)};
        nodes[i].rpcb_entry_next = nullptr;
        *link = &nodes[i];
        link = &nodes[i].rpcb_entry_next;
    }
    bool sent = answer(transport, XDR_FILTER(xdr_rpcb_entry_list), &head);
    char detail[64];
    std::snprintf(detail, sizeof detail, "%lu/%lu", static_cast<unsigned long>(b.r_prog),
                  static_cast<unsigned long>(b.r_vers));
    char outcome[32];
    std::snprintf(outcome, sizeof outcome, "%zu addresses", found.size());
    log_call(request, transport, detail, sent ? outcome : "not answered");
}

void pmap_service::serve_getstat(svc_request *request, svc_transport *transport) {
    // Counted before it is answered: the GETSTAT itself is in the answer.
    rpcb_stat out[RPCBVERS_STAT]{};
    std::vector<rpcbs_addrlist> lookups[RPCBVERS_STAT];
    std::vector<rpcbs_rmtcalllist> remote_calls[RPCBVERS_STAT];
    for (std::size_t v = 0; v < RPCBVERS_STAT; ++v) {
        std::copy(std::begin(stats[v].info), std::end(stats[v].info), out[v].info);
        out[v].setinfo = stats[v].setinfo;
        out[v].unsetinfo = stats[v].unsetinfo;
        for (lookup_count &c : stats[v].lookups)
            lookups[v].push_back(
                rpcbs_addrlist{c.prog, c.vers, c.success, c.failure, c.netid.data(), nullptr});
        for (std::size_t i = 0; i + 1 < lookups[v].size(); ++i)
            lookups[v][i].next = &lookups[v][i + 1];
        out[v].addrinfo = lookups[v].empty() ? nullptr : lookups[v].data();
        for (remote_count &c : stats[v].remote_calls)
            remote_calls[v].push_back(rpcbs_rmtcalllist{
                c.prog, c.vers, c.proc, c.success, c.failure, c.indirect, c.netid.data(), nullptr});
        for (std::size_t i = 0; i + 1 < remote_calls[v].size(); ++i)
            remote_calls[v][i].next = &remote_calls[v][i + 1];
        out[v].rmtinfo = remote_calls[v].empty() ? nullptr : remote_calls[v].data();
    }
    bool sent = answer(transport, XDR_FILTER(xdr_rpcb_stat_byvers), out);
    log_call(request, transport, "", sent ? "answered" : "not answered");
}

void pmap_service::serve_rpcb(svc_request *request, svc_transport *transport) {
    bool version4 = request->version == RPCB_VERS4;
    switch (request->procedure) {
    case RPCBPROC_NULL:
        serve_null(request, transport);
        return;
    case RPCBPROC_SET:
        serve_rpcb_change(request, transport, true);
        return;
    case RPCBPROC_UNSET:
        serve_rpcb_change(request, transport, false);
        return;
    case RPCBPROC_GETADDR:
        serve_rpcb_getaddr(request, transport);
        return;
    case RPCBPROC_DUMP:
        serve_rpcb_dump(request, transport);
        return;
    case RPCBPROC_CALLIT:
        serve_rpcb_indirect(request, transport, false);
        return;
    case RPCBPROC_GETTIME:
        serve_rpcb_gettime(request, transport);
        return;
    case RPCBPROC_UADDR2TADDR:
        serve_uaddr2taddr(request, transport);
        return;
    case RPCBPROC_TADDR2UADDR:
        serve_taddr2uaddr(request, transport);
        return;
    default:
        break;
    }
    if (version4) {
        switch (request->procedure) {
        case RPCBPROC_GETVERSADDR:
            serve_rpcb_getaddr(request, transport);
            return;
        case RPCBPROC_INDIRECT:
            serve_rpcb_indirect(request, transport, true);
            return;
        case RPCBPROC_GETADDRLIST:
            serve_getaddrlist(request, transport);
            return;
        case RPCBPROC_GETSTAT:
            serve_getstat(request, transport);
            return;
        default:
            break;
        }
    }
    svcerr_noproc(transport);
    log_call(request, transport, "", "no such procedure");
}

int64_t pmap_service::run_forwards(int64_t now_us, std::vector<forward_end> *expired) {
    *expired = expire_forwards(forwards, now_us);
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
