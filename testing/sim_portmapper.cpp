// A port mapper inside the simulated world: program 100000 version 2 on UDP and TCP
// port 111 of one host, answering at the moment a call arrives. Registering and
// withdrawing are for callers on the same host only; CALLIT forwards to the program's
// UDP port on the host and answers only when the program answered with success.
//
// Calls and answers go through the library's own records and filters on memory
// streams, so the port mapper reads and writes exactly what the library's clients and
// servers do. It runs inside the world's waits: nothing here waits or opens a socket,
// and nothing is decoded into memory the library would allocate.
#include "testing/sim_world.h"

#include "pmap/pmap_internal.h"
#include "rpc/rpc_internal.h"
#include "xdr/xdr_internal.h"
#include "xdr/xdr_rec.h"

namespace corvus::sim {
namespace {

constexpr uint32_t kUdp = IPPROTO_UDP;
// How long a forwarded call waits for the program's reply, as corvus-portmapper waits.
constexpr int64_t kForwardWaitUs = 2000000;
constexpr uint32_t kTcp = IPPROTO_TCP;
// The most arguments an indirect call forwards: what a UDP server of the library takes.
constexpr uint16_t kForwardedArgumentsMax = DEFAULT_MESSAGE_SIZE;

// A memory stream over received bytes. A memory stream describes at most XDRMEM_MAX_SIZE
// bytes; every call the port mapper answers and every reply header it reads fits in
// those, and what follows them is not read.
struct Input {
    xdr_stream stream;
    Input(const char *bytes, size_t length) {
        size_t size = length < XDRMEM_MAX_SIZE ? length : XDRMEM_MAX_SIZE;
        // Decoding only reads the buffer.
        xdrmem_create(&stream, const_cast<char *>(bytes), static_cast<uint16_t>(size),
                      XDR_DIR_DECODE);
    }
    ~Input() { xdr_destroy(&stream); }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
};

// A call's header, its credential and verifier read into areas of its own.
struct CallHeader {
    rpc_msg msg{};
    char credential[AUTH_BODY_MAX];
    char verifier[AUTH_BODY_MAX];
};

// The type and version are set to what no refused call leaves, so that a call refused
// for its RPC version can be told from one refused sooner.
bool decode_call(xdr_stream *in, CallHeader *call) {
    call->msg.cbody.cred.body = call->credential;
    call->msg.cbody.verf.body = call->verifier;
    call->msg.mtype = REPLY;
    call->msg.cbody.rpcvers = RPC_MSG_VERSION;
    return xdr_callmsg(in, &call->msg);
}

bool refused_for_its_version(const CallHeader &call) {
    return call.msg.mtype == CALL && call.msg.cbody.rpcvers != RPC_MSG_VERSION;
}

// Ends an encoding: the length of what it wrote, 0 when it failed.
uint16_t finish_encoding(xdr_stream *out, bool encoded) {
    uint16_t length = encoded ? xdr_get_position(out) : 0;
    xdr_destroy(out);
    return length;
}

uint16_t encode_message(char *area, uint16_t size, rpc_msg *reply) {
    xdr_stream out;
    xdrmem_create(&out, area, size, XDR_DIR_ENCODE);
    return finish_encoding(&out, xdr_replymsg(&out, reply));
}

// A call of another RPC version is denied with the one version served, as a server of
// the library answers it (RFC 1057 section 8).
uint16_t encode_rpc_mismatch(char *area, uint16_t size, uint32_t xid) {
    rpc_msg reply{};
    reply.xid = xid;
    reply.mtype = REPLY;
    reply.rbody.stat = MSG_DENIED;
    reply.rbody.rreply.stat = RPC_MISMATCH;
    reply.rbody.rreply.mismatch_info = {RPC_MSG_VERSION, RPC_MSG_VERSION};
    return encode_message(area, size, &reply);
}

// A call whose credential is refused is denied with the reason, as a server of the
// library denies it.
uint16_t encode_auth_error(char *area, uint16_t size, uint32_t xid, auth_stat why) {
    rpc_msg reply{};
    reply.xid = xid;
    reply.mtype = REPLY;
    reply.rbody.stat = MSG_DENIED;
    reply.rbody.rreply.stat = AUTH_ERROR;
    reply.rbody.rreply.why = why;
    return encode_message(area, size, &reply);
}

// The credential checked as the library's dispatcher checks it, before the program is
// looked at, so that a call is refused as corvus-portmapper refuses it.
auth_stat check_credential(CallHeader *call) {
    svc_transport transport{};
    char verifier_body[AUTH_BODY_MAX];
    transport.verifier.body = verifier_body;
    alignas(authunix_area) char decoded[sizeof(authunix_area)];
    svc_request request{};
    request.credential = call->msg.cbody.cred;
    request.decoded_credential = decoded;
    request.transport = &transport;
    return _authenticate(&request, &call->msg);
}

// An accepted reply with the null verifier: the results through the filter for SUCCESS,
// this version for PROG_MISMATCH, nothing more otherwise. Its length, 0 when it does not
// fit the area.
uint16_t encode_reply(char *area, uint16_t size, uint32_t xid, accept_stat stat, xdr_filter results,
                      void *object) {
    rpc_msg reply{};
    reply.xid = xid;
    reply.mtype = REPLY;
    reply.rbody.stat = MSG_ACCEPTED;
    reply.rbody.areply.verf = null_verifier;
    reply.rbody.areply.stat = stat;
    if (stat == PROG_MISMATCH) {
        reply.rbody.areply.mismatch_info = {PMAP_VERS, PMAP_VERS};
    } else {
        reply.rbody.areply.result_filter = results;
        reply.rbody.areply.result_object = object;
    }
    return encode_message(area, size, &reply);
}

// The program's results as they came, padded to a unit: the counted bytes of an
// indirect call's answer follow their length.
struct RelayedResults {
    const char *bytes;
    uint16_t length;
};

rpc_bool xdr_relayed_results(xdr_stream *s, RelayedResults *results) {
    return xdr_opaque(s, const_cast<char *>(results->bytes), results->length);
}

// Where the results of a reply start.
rpc_bool xdr_results_position(xdr_stream *s, uint16_t *position) {
    *position = xdr_get_position(s);
    return 1;
}

// What an indirect call asks for: the program, its version and procedure, and its
// arguments, already encoded, of at most kForwardedArgumentsMax bytes.
struct IndirectCall {
    uint32_t program = 0, version = 0, procedure = 0;
    char arguments[kForwardedArgumentsMax];
    uint16_t length = 0;
};

bool decode_indirect_call(xdr_stream *in, IndirectCall *call) {
    char *arguments = call->arguments;
    return xdr_u_long(in, &call->program) && xdr_u_long(in, &call->version) &&
           xdr_u_long(in, &call->procedure) &&
           xdr_bytes(in, &arguments, &call->length, kForwardedArgumentsMax);
}

// The call an indirect call forwards: the program's own call with null credentials and
// the arguments as they came.
uint16_t encode_forward(char *area, uint16_t size, uint32_t xid, const IndirectCall &call) {
    rpc_msg msg{};
    msg.xid = xid;
    msg.mtype = CALL;
    msg.cbody.rpcvers = RPC_MSG_VERSION;
    msg.cbody.prog = call.program;
    msg.cbody.vers = call.version;
    msg.cbody.proc = call.procedure;
    msg.cbody.cred = null_verifier;
    msg.cbody.verf = null_verifier;
    xdr_stream out;
    xdrmem_create(&out, area, size, XDR_DIR_ENCODE);
    return finish_encoding(&out, xdr_callmsg(&out, &msg) &&
                                     xdr_put_bytes(&out, call.arguments, call.length));
}

// The data of the record (RFC 1057 record marking) that starts at `at`, its fragments
// joined; the offset where it ends, 0 while it has not all arrived.
size_t take_record(const std::string &bytes, size_t at, std::string *data) {
    std::string joined;
    for (;;) {
        if (bytes.size() - at < 4)
            return 0;
        uint32_t header = load_unit(bytes.data() + at);
        size_t length = header & ~LAST_FRAGMENT_FLAG;
        if (bytes.size() - at - 4 < length)
            return 0;
        joined.append(bytes, at + 4, length);
        at += 4 + length;
        if (header & LAST_FRAGMENT_FLAG) {
            *data = std::move(joined);
            return at;
        }
    }
}

const char *procedure_name(uint32_t procedure) {
    switch (procedure) {
    case PMAPPROC_SET:
        return "SET";
    case PMAPPROC_UNSET:
        return "UNSET";
    default:
        return "GETPORT";
    }
}

} // namespace

Portmapper::Portmapper(World &world, int host)
    : world_(world), host_(host), next_xid_(0x50000000u + static_cast<uint32_t>(host)) {}

bool Portmapper::open() {
    int error = 0;
    Socket &udp = world_.make_socket(host_, kDatagram, false);
    Socket &tcp = world_.make_socket(host_, kStream, false);
    Socket &forwarder = world_.make_socket(host_, kDatagram, false);
    bool bound = world_.bind_socket(udp, 0, PMAP_PORT, &error) &&
                 world_.bind_socket(tcp, 0, PMAP_PORT, &error) && world_.ensure_bound(forwarder);
    if (!bound) {
        world_.close_socket(udp);
        world_.close_socket(tcp);
        world_.close_socket(forwarder);
        return false;
    }
    tcp.listening = true;
    udp.service = tcp.service = forwarder.service = this;
    udp_ = udp.serial;
    forwarder_ = forwarder.serial;
    mappings_.push_back({PMAP_PROG, PMAP_VERS, kUdp, PMAP_PORT});
    mappings_.push_back({PMAP_PROG, PMAP_VERS, kTcp, PMAP_PORT});
    return true;
}

void Portmapper::on_datagram(Socket &s, const Datagram &d) {
    if (s.serial == forwarder_) {
        relay_reply(d);
        return;
    }
    // Answers leave from the address called: the caller takes them from no other.
    uint32_t called = world_.answer_source(s, d);
    uint16_t length = answer(d.bytes, {d.from_address, d.from_port, d.from_host, called});
    if (length > 0)
        world_.send_datagram(s, answer_bytes(), length, d.from_address, d.from_port, called);
}

// Takes each whole record that has arrived on a connection and answers it, as one record
// of one fragment.
void Portmapper::on_stream_bytes(Socket &s) {
    std::string record;
    while (size_t end = take_record(s.unread, s.unread_offset, &record)) {
        s.unread_offset = end;
        uint16_t length = answer(record, {s.peer_address, s.peer_port, s.peer_host});
        if (length == 0)
            continue;
        uint8_t *framed = answer_bytes() - 4;
        store_unit(framed, LAST_FRAGMENT_FLAG | length);
        world_.stream_write(s, framed, length + 4u);
    }
    // The caller is done: its whole records are answered, and the connection ends, as
    // corvus-portmapper ends it. (Nothing uses the socket after this call.)
    if (s.fin_in)
        world_.close_socket(s);
}

uint8_t *Portmapper::answer_bytes() {
    return area_.data() + 4;
}

uint16_t Portmapper::encode_answer(uint32_t xid, accept_stat stat, xdr_filter results,
                                   void *object) {
    return encode_reply(reinterpret_cast<char *>(answer_bytes()), kAnswerSize, xid, stat, results,
                        object);
}

uint16_t Portmapper::answer(const std::string &bytes, const Caller &caller) {
    Input in(bytes.data(), bytes.size());
    CallHeader call;
    if (!decode_call(&in.stream, &call)) {
        if (!refused_for_its_version(call))
            return 0;
        world_.note("portmapper on %d: RPC version %u refused", host_, call.msg.cbody.rpcvers);
        return encode_rpc_mismatch(reinterpret_cast<char *>(answer_bytes()), kAnswerSize,
                                   call.msg.xid);
    }
    const call_body &body = call.msg.cbody;
    uint32_t xid = call.msg.xid;
    auth_stat why = check_credential(&call);
    if (why != AUTH_OK)
        return encode_auth_error(reinterpret_cast<char *>(answer_bytes()), kAnswerSize, xid, why);
    if (body.prog != PMAP_PROG)
        return encode_answer(xid, PROG_UNAVAIL);
    if (body.vers != PMAP_VERS)
        return encode_answer(xid, PROG_MISMATCH);
    switch (body.proc) {
    case PMAPPROC_NULL:
        return encode_answer(xid, SUCCESS, XDR_FILTER(xdr_void));
    case PMAPPROC_SET:
    case PMAPPROC_UNSET:
    case PMAPPROC_GETPORT:
        return answer_mapping(&in.stream, xid, body.proc, caller.host == host_);
    case PMAPPROC_DUMP:
        return answer_dump(xid);
    case PMAPPROC_CALLIT:
        forward_call(&in.stream, xid, caller);
        return 0;
    default:
        return encode_answer(xid, PROC_UNAVAIL);
    }
}

uint16_t Portmapper::answer_mapping(xdr_stream *in, uint32_t xid, uint32_t procedure, bool local) {
    pmap m{};
    if (!xdr_pmap(in, &m))
        return encode_answer(xid, GARBAGE_ARGS);
    uint32_t result = 0;
    if (procedure == PMAPPROC_GETPORT)
        result = port_of(m.prog, m.vers, m.prot);
    else if (procedure == PMAPPROC_SET && local && m.prog != PMAP_PROG)
        result = set(m);
    else if (procedure == PMAPPROC_UNSET && local && m.prog != PMAP_PROG)
        result = unset(m.prog, m.vers);
    world_.note("portmapper on %d: %s %u %u -> %u", host_, procedure_name(procedure), m.prog,
                m.vers, result);
    // A port and a boolean are both one unsigned unit.
    return encode_answer(xid, SUCCESS, XDR_FILTER(xdr_u_long), &result);
}

uint16_t Portmapper::answer_dump(uint32_t xid) {
    std::vector<pmaplist> listing(mappings_.size());
    for (size_t i = 0; i < listing.size(); ++i)
        listing[i] = {mappings_[i], i + 1 < listing.size() ? &listing[i + 1] : nullptr};
    pmaplist *head = listing.empty() ? nullptr : listing.data();
    return encode_answer(xid, SUCCESS, XDR_FILTER(xdr_pmaplist), &head);
}

uint32_t Portmapper::port_of(uint32_t program, uint32_t version, uint32_t protocol) const {
    for (const pmap &e : mappings_)
        if (e.prog == program && e.vers == version && e.prot == protocol)
            return e.port;
    return 0;
}

bool Portmapper::set(const pmap &m) {
    if (port_of(m.prog, m.vers, m.prot) != 0 || mappings_.size() >= kTableCapacity)
        return false;
    mappings_.push_back(m);
    return true;
}

bool Portmapper::unset(uint32_t program, uint32_t version) {
    return std::erase_if(mappings_,
                         [&](const pmap &e) { return e.prog == program && e.vers == version; }) > 0;
}

// The call goes to the program's UDP port on this host; its reply comes back to the
// forwarder. Nothing is answered now, nor for a call that cannot be forwarded.
void Portmapper::forward_call(xdr_stream *in, uint32_t xid, const Caller &caller) {
    IndirectCall call;
    if (!decode_indirect_call(in, &call))
        return;
    uint32_t port = port_of(call.program, call.version, kUdp);
    if (port == 0 || call.program == PMAP_PROG)
        return;
    uint32_t forward_xid = next_xid_++;
    char *area = reinterpret_cast<char *>(answer_bytes());
    uint16_t length = encode_forward(area, kAnswerSize, forward_xid, call);
    // Forwards given up are dropped here, so that programs that never answer leave
    // nothing behind.
    std::erase_if(forwards_,
                  [&](const auto &entry) { return entry.second.given_up_us <= world_.now_us; });
    forwards_[forward_xid] = {.caller_xid = xid,
                              .caller_address = caller.address,
                              .caller_port = caller.port,
                              .port = port,
                              .answer_from = caller.called,
                              .given_up_us = world_.now_us + kForwardWaitUs};
    if (Socket *f = world_.by_serial(forwarder_); f && length > 0)
        world_.send_datagram(*f, answer_bytes(), length, kLoopback, static_cast<uint16_t>(port));
}

// The forwarded program's reply goes back to the caller of CALLIT as its port and the
// result bytes, when the program accepted the call and succeeded. The first reply to a
// forwarded call settles it, whatever it holds; one later than the forward's wait is
// not relayed.
void Portmapper::relay_reply(const Datagram &d) {
    uint32_t xid = 0;
    {
        Input peek(d.bytes.data(), d.bytes.size());
        if (!xdr_u_long(&peek.stream, &xid))
            return;
    }
    auto found = forwards_.find(xid);
    if (found == forwards_.end())
        return;
    Forward f = found->second;
    forwards_.erase(found);
    if (f.given_up_us <= world_.now_us)
        return;
    Input in(d.bytes.data(), d.bytes.size());
    char verifier[AUTH_BODY_MAX];
    uint16_t results_at = 0;
    rpc_msg reply{};
    reply.rbody.areply.verf.body = verifier;
    reply.rbody.areply.result_filter = XDR_FILTER(xdr_results_position);
    reply.rbody.areply.result_object = &results_at;
    if (!xdr_replymsg(&in.stream, &reply) || reply.rbody.stat != MSG_ACCEPTED ||
        reply.rbody.areply.stat != SUCCESS)
        return;
    RelayedResults results = {d.bytes.data() + results_at,
                              static_cast<uint16_t>(d.bytes.size() - results_at)};
    call_result relayed = {&f.port, results.length, &results, XDR_FILTER(xdr_relayed_results)};
    uint16_t length = encode_answer(f.caller_xid, SUCCESS, XDR_FILTER(xdr_call_result), &relayed);
    if (Socket *udp = world_.by_serial(udp_); udp && length > 0)
        world_.send_datagram(*udp, answer_bytes(), length, f.caller_address, f.caller_port,
                             f.answer_from);
}

} // namespace corvus::sim
