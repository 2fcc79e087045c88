// Calls from anywhere to the port mapper daemon's dispatcher, served on the platform test
// double the way the daemon's own loop serves them: a datagram through its UDP transport
// and svc_getreq, told the datagram's size first; or a byte stream whose whole records,
// found by the daemon's record scan, go one at a time to a connection transport. The
// caller is on loopback, at one of the machine's addresses, or elsewhere.
//
// Checked against a model of the table worked out from the calls alone: every call that
// is well formed gets the one answer the model gives (malformed ones get none); the
// table changes only through SET and UNSET from local callers and always holds the port
// mapper's own two mappings; a UDP answer to a caller elsewhere is at most
// kUdpAnswerFactor times the datagram it answers; an indirect call is forwarded only to
// a program mapped over UDP, on loopback, never to program 100000 nor to port 111, with
// the arguments it carried, and is answered only when the program's reply comes, as the
// daemon's loop relays it: replies from another address or port, or with another xid,
// settle nothing; a silent program's call is sent again after the retransmission wait
// and ends at its deadline with nothing answered. The record scan finds where the first
// record ends exactly as its fragment headers say. Once the transports are destroyed the
// heap of the double is as it was.
//
// Versions 3 and 4 (RFC 1833) are served over the same table; the model does not work
// out their answers, but holds them to the rules that matter: at most one answer, a UDP
// answer to a caller elsewhere within the bound, the table changed only by a local
// caller and never in the port mapper's own mappings, forwards only to a program mapped
// over UDP on loopback, never to program 100000 nor to port 111. The model takes the
// table version 2 sees after each such call, so the calls that follow are checked
// exactly. Another version gets PROG_MISMATCH 2..4.
//
// Input: a byte of options (bit 0 log every call, bit 1 indirect calls off); a byte n,
// then n % 8 + 1 requests, each: a byte saying how it comes (bits 0-1 the caller: 0 on
// loopback, 1 at a machine address, 2 and 3 elsewhere; bit 2 over TCP; bit 3 the bytes
// are the whole message, or over TCP the whole stream, otherwise a call header of
// program 100000 with AUTH_NULL is made here and the bytes are its arguments; bits 4-5
// how a forwarded call's program answers: 0 with its arguments, 1 with them four times, 2 not
// at all, 3 with an error), a byte for the procedure (bits 0-2) and version (2, or bits
// 4-6 when bit 7 is set) of a call made here, then a two-byte length and the bytes (the
// last request takes whatever is left).
#include "fuzz/fuzz_service.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "lib/platform/platform.h"
#include "lib/svc/svc_internal.h"
#include "tools/corvus-portmapper/service/caller_rules.h"
#include "tools/corvus-portmapper/service/owner_rules.h"
#include "tools/corvus-portmapper/record_scan.h"
#include "tools/corvus-portmapper/server.h"
#include "tools/corvus-portmapper/service.h"

#include <corvus/rpcb.h>

#include <cstdio>
#include <optional>
#include <vector>

namespace corvus::fuzz {
namespace {

constexpr uint16_t kOwnPort = PMAP_PORT;
constexpr const char *kMachineAddress = "10.1.1.1";

std::vector<uint32_t> machine_addresses() {
    return {test::ipv4(kMachineAddress).sin_addr.s_addr};
}

// Every local caller is root and every mapped port is served: the table then changes as
// it did before mappings had owners, which the model below keeps. The owner rules have
// tests of their own (tests/tools/portmapper_owner_rules_test.cpp).
std::optional<uint32_t> caller_is_root(uint32_t, const sockaddr_in &, uint16_t) {
    return portmapper::kRootUid;
}

std::optional<bool> port_is_served(uint32_t, uint16_t) {
    return true;
}

// Where --verbose writes: nowhere, but through every formatting step.
FILE *null_log() {
    static FILE *log = std::fopen("/dev/null", "w");
    return log;
}

enum class Caller { loopback, machine, elsewhere };
enum class Peer { echo, four_times, silent, error };

struct Request {
    Caller caller;
    bool tcp;
    bool raw;
    Peer peer;
    uint32_t procedure;
    uint32_t version;
    Bytes bytes;
};

std::vector<Request> requests_from(ControlBytes &control) {
    std::vector<Request> requests(control.byte() % 8 + 1);
    for (size_t i = 0; i < requests.size(); ++i) {
        uint8_t how = control.byte();
        uint8_t call = control.byte();
        Request &r = requests[i];
        r.caller = (how & 3) == 0   ? Caller::loopback
                   : (how & 3) == 1 ? Caller::machine
                                    : Caller::elsewhere;
        r.tcp = how & 4;
        r.raw = how & 8;
        r.peer = static_cast<Peer>((how >> 4) & 3);
        r.procedure = call & 7;
        r.version = call & 0x80 ? (call >> 4) & 7 : PMAP_VERS;
        size_t length = i + 1 < requests.size() ? control.word() : control.rest_size();
        r.bytes = control.bytes(length);
    }
    return requests;
}

sockaddr_in caller_address(Caller caller, size_t index) {
    const uint16_t port = static_cast<uint16_t>(700 + index);
    switch (caller) {
    case Caller::loopback:
        return test::ipv4("127.3.2.1", port);
    case Caller::machine:
        return test::ipv4(kMachineAddress, port);
    default:
        return test::ipv4(index % 2 ? "192.0.2.7" : "10.9.9.9", port);
    }
}

// A call of program 100000 with null credentials, and the arguments as they stand.
Bytes pmap_call(uint32_t xid, const Request &r) {
    rpc_msg msg{};
    msg.xid = xid;
    msg.mtype = CALL;
    msg.cbody = {RPC_MSG_VERSION,        PMAP_PROG, r.version, r.procedure, {AUTH_NULL, nullptr, 0},
                 {AUTH_NULL, nullptr, 0}};
    bool ok = false;
    Bytes header = encode_on_memory([&](xdr_stream *s) { return xdr_callmsg(s, &msg); }, 64, &ok);
    FUZZ_CHECK(ok);
    header.insert(header.end(), r.bytes.begin(), r.bytes.end());
    return header;
}

Bytes one_record(const Bytes &message) {
    const uint32_t header = 0x80000000u | static_cast<uint32_t>(message.size());
    Bytes record = {static_cast<uint8_t>(header >> 24), static_cast<uint8_t>(header >> 16),
                    static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
    record.insert(record.end(), message.begin(), message.end());
    return record;
}

void put_unit(Bytes &out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t first_unit(const Bytes &bytes) {
    if (bytes.size() < 4)
        return 0;
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// The address the daemon's loop reports each datagram was sent to.
sockaddr_in kCalledAddress() {
    return test::ipv4(kMachineAddress, kOwnPort);
}

// ---- The model: the table as the calls alone make it ----

struct Model {
    std::vector<pmap> entries = {{PMAP_PROG, PMAP_VERS, IPPROTO_UDP, kOwnPort},
                                 {PMAP_PROG, PMAP_VERS, IPPROTO_TCP, kOwnPort}};

    uint32_t port_of(uint32_t prog, uint32_t vers, uint32_t prot) const {
        for (const pmap &m : entries)
            if (m.prog == prog && m.vers == vers && m.prot == prot)
                return m.port;
        return 0;
    }
    bool set(const pmap &m) {
        if ((m.prot != IPPROTO_TCP && m.prot != IPPROTO_UDP) || m.port == 0 || m.port > 65535 ||
            port_of(m.prog, m.vers, m.prot) != 0 ||
            entries.size() >= portmapper::kDefaultTableCapacity)
            return false;
        entries.push_back(m);
        return true;
    }
    bool unset(uint32_t prog, uint32_t vers) {
        return std::erase_if(entries,
                             [&](const pmap &m) { return m.prog == prog && m.vers == vers; }) > 0;
    }
};

std::vector<pmap> mappings_of(const portmapper::mapping_table &table) {
    std::vector<pmap> mappings;
    for (const portmapper::mapping_entry &e : table.entries())
        if (e.seen_by_version2())
            mappings.push_back(e.map);
    return mappings;
}

bool same_table(const std::vector<pmap> &a, const std::vector<pmap> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const pmap &x, const pmap &y) {
        return x.prog == y.prog && x.vers == y.vers && x.prot == y.prot && x.port == y.port;
    });
}

// ---- The forwarded call's program, and the daemon's loop around the forwarder ----

// What the forwarded call's program answers with: its arguments, once or four times (so
// that a small call can bring a large answer).
Bytes peer_results(const Bytes &arguments, Peer peer) {
    Bytes results;
    for (int i = 0; i < (peer == Peer::four_times ? 4 : 1); ++i)
        results.insert(results.end(), arguments.begin(), arguments.end());
    return results;
}

// A reply to the forwarded call: its results, or an error.
Bytes forwarded_reply(const Bytes &call, Peer peer) {
    WireWalk w(call.data(), call.size());
    CallFields fields;
    if (!walk_call(w, &fields) || !w.accepted())
        return {};
    Bytes results = peer_results(
        Bytes(call.begin() + static_cast<std::ptrdiff_t>(w.consumed()), call.end()), peer);
    Bytes reply;
    put_unit(reply, fields.xid);
    put_unit(reply, REPLY);
    put_unit(reply, MSG_ACCEPTED);
    put_unit(reply, AUTH_NULL);
    put_unit(reply, 0);
    put_unit(reply, peer == Peer::error ? PROC_UNAVAIL : SUCCESS);
    if (peer != Peer::error)
        reply.insert(reply.end(), results.begin(), results.end());
    return reply;
}

struct ForwardedCall {
    sockaddr_in to;
    Bytes bytes;
};

// The loop's clock, on which the forwards' deadlines are set.
struct Clock {
    int64_t now_us = 1000000;
};

// The datagrams the daemon's loop sends now.
std::vector<ForwardedCall> due_sends(int64_t now_us) {
    std::vector<ForwardedCall> calls;
    while (const portmapper::pending_forward *p =
               portmapper::next_send_due(portmapper::service().forwards, now_us))
        calls.push_back({p->to, Bytes(p->datagram.begin(), p->datagram.end())});
    return calls;
}

bool settles(const Bytes &reply, const sockaddr_in &from, int64_t now_us,
             portmapper::forward_end *end) {
    return portmapper::settle_forward(portmapper::service().forwards, reply.data(), reply.size(),
                                      from, now_us, end);
}

// Runs the forwards of one request as the daemon's loop does, the program answering as
// the request says: the calls it sent, and the answers relayed to the caller.
std::vector<ForwardedCall> run_forwards(Peer peer, const sockaddr_in &from, bool tcp, Clock &clock,
                                        const std::string &text, std::vector<Bytes> &answers) {
    portmapper::forwarder &forwards = portmapper::service().forwards;
    std::vector<ForwardedCall> calls = due_sends(clock.now_us);
    FUZZ_CHECK_DETAIL(calls.size() == forwards.pending.size(), text);
    FUZZ_CHECK_DETAIL(portmapper::next_forward_event(forwards) ==
                          (calls.empty() ? INT64_MAX : clock.now_us + 1000000),
                      text);
    if (peer == Peer::silent) {
        // Sent again after the retransmission wait, then given up at the deadline.
        clock.now_us += 999999;
        FUZZ_CHECK_DETAIL(due_sends(clock.now_us).empty(), text);
        clock.now_us += 1;
        std::vector<ForwardedCall> again = due_sends(clock.now_us);
        FUZZ_CHECK_DETAIL(again.size() == calls.size(), text);
        for (size_t i = 0; i < again.size(); ++i)
            FUZZ_CHECK_DETAIL(again[i].bytes == calls[i].bytes, text);
        clock.now_us += 1000000;
        FUZZ_CHECK_DETAIL(due_sends(clock.now_us).empty(), text);
        // Nothing answered, but an INDIRECT's SYSTEM_ERR.
        for (const portmapper::forward_end &end :
             portmapper::expire_forwards(forwards, clock.now_us))
            FUZZ_CHECK_DETAIL(end.answer.empty() == !end.caller.answer_failure &&
                                  (end.answer.empty() || end.stat == SYSTEM_ERR),
                              text);
        FUZZ_CHECK_DETAIL(forwards.pending.empty(), text);
        return calls;
    }
    clock.now_us += 1000;
    for (const ForwardedCall &call : calls) {
        Bytes reply = forwarded_reply(call.bytes, peer);
        FUZZ_CHECK_DETAIL(!reply.empty(), text);
        // Forged: another port, another address, another xid.
        portmapper::forward_end end;
        sockaddr_in other_port = call.to;
        other_port.sin_port = htons(static_cast<uint16_t>(ntohs(call.to.sin_port) + 1));
        sockaddr_in other_address = test::ipv4("127.0.0.2", ntohs(call.to.sin_port));
        Bytes other_xid = reply;
        other_xid[3] ^= 1;
        FUZZ_CHECK_DETAIL(!settles(reply, other_port, clock.now_us, &end), text);
        FUZZ_CHECK_DETAIL(!settles(reply, other_address, clock.now_us, &end), text);
        FUZZ_CHECK_DETAIL(!settles(other_xid, call.to, clock.now_us, &end), text);
        FUZZ_CHECK_DETAIL(settles(reply, call.to, clock.now_us, &end), text);
        // The first reply settles it: the same again is someone else's.
        FUZZ_CHECK_DETAIL(!settles(reply, call.to, clock.now_us, &end), text);
        FUZZ_CHECK_DETAIL(end.caller.address.sin_addr.s_addr == from.sin_addr.s_addr &&
                              end.caller.address.sin_port == from.sin_port,
                          text);
        FUZZ_CHECK_DETAIL(
            end.caller.path == (tcp ? portmapper::arrival::tcp : portmapper::arrival::udp), text);
        if (end.answer.empty())
            continue;
        if (!tcp) {
            FUZZ_CHECK_DETAIL(end.caller.called_address == kCalledAddress().sin_addr.s_addr, text);
            answers.emplace_back(end.answer.begin(), end.answer.end());
            continue;
        }
        // One whole record, as the connection transport frames its replies.
        std::vector<RecordPiece> records = records_in(end.answer.data(), end.answer.size());
        FUZZ_CHECK_DETAIL(records.size() == 1 && records[0].complete, text);
        answers.push_back(records[0].data);
    }
    FUZZ_CHECK_DETAIL(forwards.pending.empty(), text);
    return calls;
}

// ---- What the daemon must answer ----

struct Expectation {
    std::optional<ExpectedReply> reply;
    bool changes_table = false; // a SET or UNSET from a local caller
    // An indirect call to forward: its target and the arguments it must carry.
    bool forwards = false;
    uint32_t prog = 0, vers = 0, proc = 0, port = 0;
    Bytes arguments; // padded to whole units
    // A call of version 3 or 4: held to the rules, its answer not worked out.
    bool rpcb = false;
};

struct Served {
    bool tcp;
    bool local;
    size_t datagram_size; // UDP only
    bool indirect;
    Peer peer;
};

// The answer of a dispatched call, and the model after it.
void expect_dispatched(const CallFields &call, WireWalk &w, const Served &how, Model &model,
                       Expectation &e) {
    ExpectedReply &reply = *e.reply;
    reply.fields = accepted(SUCCESS);
    switch (call.procedure) {
    case PMAPPROC_NULL:
        break;
    case PMAPPROC_SET:
    case PMAPPROC_UNSET:
    case PMAPPROC_GETPORT: {
        pmap m{};
        if (!w.unit(&m.prog) || !w.unit(&m.vers) || !w.unit(&m.prot) || !w.unit(&m.port)) {
            reply.fields = accepted(GARBAGE_ARGS);
            break;
        }
        uint32_t result = 0;
        if (call.procedure == PMAPPROC_GETPORT) {
            result = model.port_of(m.prog, m.vers, m.prot);
        } else if (how.local && m.prog != PMAP_PROG) {
            e.changes_table = true;
            result = call.procedure == PMAPPROC_SET ? model.set(m) : model.unset(m.prog, m.vers);
        }
        put_unit(reply.results, result);
        break;
    }
    case PMAPPROC_DUMP:
        if (!how.tcp && !how.local) {
            e.reply.reset();
            return;
        }
        for (const pmap &m : model.entries) {
            put_unit(reply.results, 1);
            for (uint32_t field : {m.prog, m.vers, m.prot, m.port})
                put_unit(reply.results, field);
        }
        put_unit(reply.results, 0);
        break;
    case PMAPPROC_CALLIT: {
        if (!w.unit(&e.prog) || !w.unit(&e.vers) || !w.unit(&e.proc) ||
            !walk_counted_bytes(w, portmapper::kForwardedBytesMax) || !w.accepted()) {
            e.reply.reset();
            return;
        }
        e.port = model.port_of(e.prog, e.vers, IPPROTO_UDP);
        e.forwards = how.indirect && e.prog != PMAP_PROG && e.port != 0 && e.port != kOwnPort;
        if (!e.forwards) {
            e.reply.reset();
            return;
        }
        e.arguments.assign(w.last_bytes(), w.last_bytes() + w.last_length());
        e.arguments.resize((e.arguments.size() + 3) & ~size_t{3}, 0);
        Bytes results = peer_results(e.arguments, how.peer);
        if (how.peer == Peer::silent || how.peer == Peer::error ||
            results.size() > portmapper::kForwardedBytesMax) {
            e.reply.reset();
            return;
        }
        put_unit(reply.results, e.port);
        put_unit(reply.results, static_cast<uint32_t>(results.size()));
        reply.results.insert(reply.results.end(), results.begin(), results.end());
        break;
    }
    default:
        reply.fields = accepted(PROC_UNAVAIL);
        reply.results.clear();
        return;
    }
    // A SUCCESS reply with a null verifier: six units before the results.
    const size_t reply_size = 24 + reply.results.size();
    if (!how.tcp && !how.local && !portmapper::udp_answer_allowed(how.datagram_size, reply_size))
        e.reply.reset();
}

Expectation expect(const uint8_t *message, size_t size, const Served &how, Model &model) {
    Expectation e;
    WireWalk w(message, size);
    CallFields call;
    ExpectedReply reply;
    switch (call_fate(w, {PMAP_PROG, PMAP_VERS, RPCB_VERS4, true}, call, reply)) {
    case CallFate::unanswered:
        return e;
    case CallFate::refused:
        e.reply = reply;
        return e;
    case CallFate::dispatched:
        e.reply = reply;
        if (call.version != PMAP_VERS) {
            e.rpcb = true;
            e.changes_table = how.local;
            return e;
        }
        expect_dispatched(call, w, how, model, e);
        return e;
    }
    return e;
}

// Every call the daemon forwarded while serving one request.
void check_forwarded(const std::vector<ForwardedCall> &calls, const Expectation &e,
                     const std::string &text) {
    if (e.rpcb) {
        FUZZ_CHECK_DETAIL(calls.size() <= 1, text);
        for (const ForwardedCall &call : calls) {
            FUZZ_CHECK_DETAIL(portmapper::is_loopback(call.to.sin_addr.s_addr), text);
            const uint16_t port = ntohs(call.to.sin_port);
            WireWalk w(call.bytes.data(), call.bytes.size());
            CallFields fields;
            FUZZ_CHECK_DETAIL(walk_call(w, &fields) && w.accepted(), text);
            FUZZ_CHECK_DETAIL(fields.program != PMAP_PROG && port != kOwnPort, text);
            FUZZ_CHECK_DETAIL(portmapper::service().table.port_of(fields.program, fields.version,
                                                                  IPPROTO_UDP) == port,
                              text);
        }
        return;
    }
    if (!e.forwards) {
        FUZZ_CHECK_DETAIL(calls.empty(), text);
        return;
    }
    FUZZ_CHECK_DETAIL(calls.size() == 1, text);
    for (const ForwardedCall &call : calls) {
        FUZZ_CHECK_DETAIL(portmapper::is_loopback(call.to.sin_addr.s_addr), text);
        const uint16_t port = ntohs(call.to.sin_port);
        FUZZ_CHECK_DETAIL(port == e.port && port != kOwnPort, text);
        WireWalk w(call.bytes.data(), call.bytes.size());
        CallFields fields;
        FUZZ_CHECK_DETAIL(walk_call(w, &fields) && w.accepted(), text);
        FUZZ_CHECK_DETAIL(fields.program != PMAP_PROG && fields.program == e.prog, text);
        FUZZ_CHECK_DETAIL(fields.version == e.vers && fields.procedure == e.proc, text);
        FUZZ_CHECK_DETAIL(fields.flavor == AUTH_NULL, text);
        FUZZ_CHECK_DETAIL(Bytes(call.bytes.begin() + static_cast<std::ptrdiff_t>(w.consumed()),
                                call.bytes.end()) == e.arguments,
                          text);
    }
}

// The table after a request: as the model says, with the port mapper's own mappings,
// and changed only by a SET or UNSET from a local caller.
void check_table(const std::vector<pmap> &before, const Expectation &e, const Model &model,
                 const std::string &text) {
    const std::vector<pmap> now = mappings_of(portmapper::service().table);
    if (!e.rpcb)
        FUZZ_CHECK_DETAIL(same_table(now, model.entries), text);
    if (!e.changes_table)
        FUZZ_CHECK_DETAIL(same_table(now, before), text);
    const portmapper::mapping_table &table = portmapper::service().table;
    FUZZ_CHECK_DETAIL(table.port_of(PMAP_PROG, PMAP_VERS, IPPROTO_UDP) == kOwnPort, text);
    FUZZ_CHECK_DETAIL(table.port_of(PMAP_PROG, PMAP_VERS, IPPROTO_TCP) == kOwnPort, text);
}

// The answers sent for one message: none, or the one expected.
void check_answers(const std::vector<Bytes> &answers, const Expectation &e,
                   const std::string &text) {
    if (e.rpcb) {
        FUZZ_CHECK_DETAIL(answers.size() <= 1, text);
        return;
    }
    if (!e.reply) {
        FUZZ_CHECK_DETAIL(answers.empty(), text);
        return;
    }
    FUZZ_CHECK_DETAIL(answers.size() == 1, text);
    check_reply(answers[0], *e.reply, text);
}

class Daemon {
  public:
    Daemon(FakePlatform &fake, const portmapper::service_options &options) : fake_(fake) {
        portmapper::service().reset(options);
        portmapper::service().log = null_log();
        portmapper::service().own_addresses = machine_addresses;
        portmapper::service().caller_uid = caller_is_root;
        portmapper::service().port_served = port_is_served;
        // Inputs run the same way each time.
        portmapper::reset_forwarder(portmapper::service().forwards, 20261225);
        udp_ = svcudp_create(ANY_SOCKET);
        FUZZ_CHECK(udp_ != nullptr);
        open_connection_transport();
        for (uint32_t version : {PMAP_VERS, RPCB_VERS, RPCB_VERS4})
            FUZZ_CHECK(svc_register(udp_, PMAP_PROG, version, portmapper::dispatch, 0));
        // The daemon's sockets are bound to port 111 before its transports are made.
        portmapper::map_self(kOwnPort, kOwnPort, false);
    }

    ~Daemon() {
        for (uint32_t version : {PMAP_VERS, RPCB_VERS, RPCB_VERS4})
            svc_unregister(PMAP_PROG, version);
        if (registered_transport(tcp_socket_))
            tcp_->ops->destroy(tcp_);
        udp_->ops->destroy(udp_);
    }

    int16_t udp_socket() const { return udp_->socket; }
    int16_t tcp_socket() const { return tcp_socket_; }

    // One datagram, served as the daemon's loop serves it: the answers it sent.
    std::vector<Bytes> serve_datagram(const Bytes &datagram, const sockaddr_in &from,
                                      const Clock &clock) {
        size_t before = fake_.sent_on(udp_->socket).size();
        fake_.on(udp_->socket).datagram(datagram, from);
        portmapper::request_context &current = portmapper::service().current;
        current = {portmapper::arrival::udp, datagram.size()};
        current.called_address = kCalledAddress().sin_addr.s_addr;
        current.xid = first_unit(datagram);
        current.now_us = clock.now_us;
        serve(udp_->socket);
        std::vector<test::SentData> sent = fake_.sent_on(udp_->socket);
        std::vector<Bytes> answers;
        for (size_t i = before; i < sent.size(); ++i) {
            FUZZ_CHECK(sent[i].to && sent[i].to->sin_addr.s_addr == from.sin_addr.s_addr &&
                       sent[i].to->sin_port == from.sin_port);
            answers.push_back(sent[i].bytes);
        }
        return answers;
    }

    // One whole record, handed to the connection transport as the daemon hands it: the
    // records it answered with. False when the transport ended (the daemon then closes
    // the connection).
    bool serve_record(const Bytes &record, const sockaddr_in &from, const Clock &clock,
                      std::vector<Bytes> &answers) {
        size_t before = fake_.stream_sent(tcp_socket_).size();
        fake_.on(tcp_socket_).bytes(record);
        tcp_->remote_address = from;
        tcp_->address_length = sizeof from;
        portmapper::request_context &current = portmapper::service().current;
        current = {portmapper::arrival::tcp, 0};
        current.connection = ++connections_;
        current.xid = portmapper::record_xid(record.data(), record.size());
        current.now_us = clock.now_us;
        serve(tcp_socket_);
        Bytes sent = fake_.stream_sent(tcp_socket_);
        for (const RecordPiece &piece : records_in(sent.data() + before, sent.size() - before)) {
            FUZZ_CHECK(piece.complete);
            answers.push_back(piece.data);
        }
        if (registered_transport(tcp_socket_))
            return true;
        open_connection_transport();
        return false;
    }

  private:
    void serve(int16_t socket) {
        int16_t sockets[1] = {socket};
        svc_getreq(sockets, 1);
    }

    void open_connection_transport() {
        tcp_socket_ = fake_.open_socket(SOCK_STREAM);
        tcp_ = svcfd_create(tcp_socket_, 0, 0);
        FUZZ_CHECK(tcp_ != nullptr);
    }

    FakePlatform &fake_;
    svc_transport *udp_ = nullptr;
    svc_transport *tcp_ = nullptr;
    int16_t tcp_socket_ = -1;
    uint64_t connections_ = 0;
};

// Where the first record of the stream ends by its fragment headers: the bytes it
// spans (headers included, and the next header when the stream stops before it), and
// whether its last fragment header was seen with all its bytes.
struct RecordExtent {
    size_t length = 0;
    bool whole = false;
};

RecordExtent first_record(const uint8_t *data, size_t size) {
    RecordExtent extent;
    for (;;) {
        if (size - std::min(size, extent.length) < 4) {
            extent.length += 4;
            return extent;
        }
        const uint8_t *p = data + extent.length;
        uint32_t header = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        extent.length += 4 + (header & 0x7FFFFFFFu);
        if (extent.length > size)
            return extent;
        if (header & 0x80000000u) {
            extent.whole = true;
            return extent;
        }
    }
}

void serve_stream(Daemon &daemon, const Bytes &stream, const sockaddr_in &from, const Served &how,
                  Model &model, Clock &clock, const std::string &text) {
    for (size_t at = 0; at < stream.size();) {
        const uint8_t *rest = stream.data() + at;
        const size_t available = stream.size() - at;
        portmapper::record_scan scan =
            portmapper::scan_record(rest, available, portmapper::kRecordMax);
        RecordExtent extent = first_record(rest, available);
        if (extent.length > portmapper::kRecordMax) {
            FUZZ_CHECK_DETAIL(scan.state == portmapper::record_state::too_large, text);
            return;
        }
        if (!extent.whole) {
            FUZZ_CHECK_DETAIL(scan.state == portmapper::record_state::incomplete, text);
            return;
        }
        FUZZ_CHECK_DETAIL(
            scan.state == portmapper::record_state::complete && scan.length == extent.length, text);
        const Bytes record(rest, rest + scan.length);
        const Bytes message = records_in(record.data(), record.size()).front().data;
        const std::vector<pmap> before = mappings_of(portmapper::service().table);
        Expectation e = expect(message.data(), message.size(), how, model);
        std::vector<Bytes> answers;
        const bool alive = daemon.serve_record(record, from, clock, answers);
        std::vector<ForwardedCall> calls = run_forwards(how.peer, from, true, clock, text, answers);
        check_answers(answers, e, text);
        check_forwarded(calls, e, text);
        check_table(before, e, model, text);
        if (e.rpcb)
            model.entries = mappings_of(portmapper::service().table);
        if (!alive)
            return;
        at += scan.length;
    }
}

} // namespace

int fuzz_pmap_daemon(const uint8_t *data, size_t size) {
    ControlBytes control(data, size);
    const uint8_t options_byte = control.byte();
    std::vector<Request> requests = requests_from(control);
    const std::string text = input_text(data, size);

    portmapper::service_options options;
    options.verbose = options_byte & 1;
    options.indirect = !(options_byte & 2);
    options.own_port = kOwnPort;

    FakePlatform fake;
    FUZZ_CHECK(noregistered == 0 && registered_service_count() == 0);
    Model model;
    Clock clock;
    {
        Daemon daemon(fake, options);
        FUZZ_CHECK(same_table(mappings_of(portmapper::service().table), model.entries));

        for (size_t i = 0; i < requests.size(); ++i) {
            const Request &r = requests[i];
            const sockaddr_in from = caller_address(r.caller, i);
            const Bytes message = r.raw ? r.bytes : pmap_call(static_cast<uint32_t>(0x1000 + i), r);
            Served how{r.tcp, r.caller != Caller::elsewhere, message.size(), options.indirect,
                       r.peer};
            clock.now_us += 10000;
            if (r.tcp) {
                serve_stream(daemon, r.raw ? message : one_record(message), from, how, model, clock,
                             text);
                continue;
            }
            const size_t received = std::min<size_t>(message.size(), DEFAULT_MESSAGE_SIZE);
            const std::vector<pmap> before = mappings_of(portmapper::service().table);
            // The UDP transport drops datagrams shorter than any call header.
            Expectation e =
                received < 16 ? Expectation{} : expect(message.data(), received, how, model);
            std::vector<Bytes> answers = daemon.serve_datagram(message, from, clock);
            std::vector<ForwardedCall> calls =
                run_forwards(r.peer, from, false, clock, text, answers);
            for (const Bytes &answer : answers)
                FUZZ_CHECK_DETAIL(how.local || answer.size() <=
                                                   portmapper::kUdpAnswerFactor * message.size(),
                                  text);
            check_answers(answers, e, text);
            check_forwarded(calls, e, text);
            check_table(before, e, model, text);
            if (e.rpcb)
                model.entries = mappings_of(portmapper::service().table);
        }
    }
    FUZZ_CHECK(noregistered == 0 && registered_service_count() == 0);
    check_heap_clear(fake, "after the daemon's transports were destroyed");
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_pmap_daemon)
