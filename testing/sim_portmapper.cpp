// A port mapper inside the simulated world: program 100000 version 2 on UDP and TCP
// port 111 of one host, answering at the moment a call arrives. Registering and
// withdrawing are for callers on the same host only; CALLIT forwards to the program's
// UDP port on the host and answers only when the program answered with success.
#include "testing/sim_world.h"

#include <cstring>

namespace corvus::sim {
namespace {

constexpr uint16_t kPort = 111;
constexpr uint32_t kProgram = 100000;
constexpr uint32_t kVersion = 2;
constexpr uint32_t kUdp = 17;
enum : uint32_t { kNull = 0, kSet, kUnset, kGetport, kDump, kCallit };

// XDR units out of a byte string, failing softly at the end.
struct Reader {
    const std::string &bytes;
    size_t at = 0;
    bool ok = true;
    uint32_t unit() {
        if (at + 4 > bytes.size()) {
            ok = false;
            return 0;
        }
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
        at += 4;
        return read_unit(p);
    }
    std::string opaque(uint32_t limit) {
        uint32_t length = unit();
        size_t padded = (size_t{length} + 3) & ~size_t{3};
        if (!ok || length > limit || at + padded > bytes.size()) {
            ok = false;
            return {};
        }
        std::string body = bytes.substr(at, length);
        at += padded;
        return body;
    }
};

void put_unit(std::string &out, uint32_t value) {
    char b[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                 static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(b, 4);
}

void put_opaque(std::string &out, const std::string &body) {
    put_unit(out, static_cast<uint32_t>(body.size()));
    out += body;
    out.append((4 - body.size() % 4) % 4, '\0');
}

// An accepted reply's head: xid, REPLY, MSG_ACCEPTED, a null verifier, the status.
std::string accepted_reply(uint32_t xid, uint32_t status) {
    std::string out;
    put_unit(out, xid);
    put_unit(out, 1);
    put_unit(out, 0);
    put_unit(out, 0);
    put_unit(out, 0);
    put_unit(out, status);
    return out;
}

} // namespace

Portmapper::Portmapper(World &world, int host)
    : world_(world), host_(host), next_xid_(0x50000000u + static_cast<uint32_t>(host)) {}

bool Portmapper::open() {
    int error = 0;
    Socket &udp = world_.make_socket(host_, kDatagram, false);
    Socket &tcp = world_.make_socket(host_, kStream, false);
    Socket &forwarder = world_.make_socket(host_, kDatagram, false);
    bool bound = world_.bind_socket(udp, 0, kPort, &error) &&
                 world_.bind_socket(tcp, 0, kPort, &error) && world_.ensure_bound(forwarder);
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
    mappings_.push_back({kProgram, kVersion, kUdp, kPort});
    mappings_.push_back({kProgram, kVersion, 6, kPort});
    return true;
}

void Portmapper::on_datagram(Socket &s, const Datagram &d) {
    if (s.serial == forwarder_) {
        relay_reply(d);
        return;
    }
    bool forwarded = false;
    std::string reply = answer(d.bytes, d.from_address, d.from_port, d.from_host, &forwarded);
    if (!reply.empty())
        world_.send_datagram(s, reinterpret_cast<const uint8_t *>(reply.data()),
                             static_cast<uint16_t>(reply.size()), d.from_address, d.from_port);
}

// Takes each whole record that has arrived on a connection and answers it.
void Portmapper::on_stream_bytes(Socket &s) {
    for (;;) {
        std::string record;
        size_t at = s.unread_offset;
        bool whole = false;
        while (at + 4 <= s.unread.size()) {
            uint32_t header = read_unit(reinterpret_cast<const uint8_t *>(s.unread.data() + at));
            uint32_t length = header & 0x7FFFFFFFu;
            if (at + 4 + length > s.unread.size())
                break;
            record.append(s.unread, at + 4, length);
            at += 4 + length;
            if (header & 0x80000000u) {
                whole = true;
                break;
            }
        }
        if (!whole)
            return;
        s.unread_offset = at;
        bool forwarded = false;
        std::string reply = answer(record, s.peer_address, s.peer_port, s.peer_host, &forwarded);
        if (reply.empty())
            continue;
        std::string framed;
        put_unit(framed, 0x80000000u | static_cast<uint32_t>(reply.size()));
        framed += reply;
        world_.stream_write(s, reinterpret_cast<const uint8_t *>(framed.data()),
                            static_cast<uint32_t>(framed.size()));
    }
}

std::string Portmapper::answer(const std::string &call, uint32_t caller_address,
                               uint16_t caller_port, int caller_host, bool *forwarded) {
    Reader in{call};
    uint32_t xid = in.unit();
    uint32_t type = in.unit();
    uint32_t rpc_version = in.unit();
    uint32_t program = in.unit();
    uint32_t version = in.unit();
    uint32_t procedure = in.unit();
    in.unit();
    in.opaque(400); // credential
    in.unit();
    in.opaque(400); // verifier
    if (!in.ok || type != 0 || rpc_version != 2)
        return {};
    if (program != kProgram)
        return accepted_reply(xid, 1); // PROG_UNAVAIL
    if (version != kVersion) {
        std::string out = accepted_reply(xid, 2); // PROG_MISMATCH
        put_unit(out, kVersion);
        put_unit(out, kVersion);
        return out;
    }
    std::string out = accepted_reply(xid, 0);
    bool local = caller_host == host_;
    switch (procedure) {
    case kNull:
        return out;
    case kSet:
    case kUnset:
    case kGetport: {
        Mapping m{in.unit(), in.unit(), in.unit(), in.unit()};
        if (!in.ok)
            return accepted_reply(xid, 4); // GARBAGE_ARGS
        uint32_t result = 0;
        if (procedure == kGetport) {
            for (const Mapping &e : mappings_)
                if (e.program == m.program && e.version == m.version && e.protocol == m.protocol) {
                    result = e.port;
                    break;
                }
        } else if (procedure == kSet && local) {
            bool taken = false;
            for (const Mapping &e : mappings_)
                taken = taken || (e.program == m.program && e.version == m.version &&
                                  e.protocol == m.protocol);
            if (!taken)
                mappings_.push_back(m);
            result = !taken;
        } else if (procedure == kUnset && local) {
            for (auto e = mappings_.begin(); e != mappings_.end();)
                if (e->program == m.program && e->version == m.version) {
                    e = mappings_.erase(e);
                    result = 1;
                } else {
                    ++e;
                }
        }
        put_unit(out, result);
        world_.note("portmapper on %d: %s %u %u -> %u", host_,
                    procedure == kSet     ? "SET"
                    : procedure == kUnset ? "UNSET"
                                          : "GETPORT",
                    m.program, m.version, result);
        return out;
    }
    case kDump:
        for (const Mapping &e : mappings_) {
            put_unit(out, 1);
            put_unit(out, e.program);
            put_unit(out, e.version);
            put_unit(out, e.protocol);
            put_unit(out, e.port);
        }
        put_unit(out, 0);
        return out;
    case kCallit: {
        uint32_t target_program = in.unit();
        uint32_t target_version = in.unit();
        uint32_t target_procedure = in.unit();
        std::string args = in.opaque(8800);
        if (!in.ok)
            return {};
        uint32_t port = 0;
        for (const Mapping &e : mappings_)
            if (e.program == target_program && e.version == target_version && e.protocol == kUdp)
                port = e.port;
        if (port == 0 || target_program == kProgram)
            return {};
        std::string forward;
        uint32_t forward_xid = next_xid_++;
        put_unit(forward, forward_xid);
        put_unit(forward, 0);
        put_unit(forward, 2);
        put_unit(forward, target_program);
        put_unit(forward, target_version);
        put_unit(forward, target_procedure);
        put_unit(forward, 0); // AUTH_NULL credential and verifier
        put_unit(forward, 0);
        put_unit(forward, 0);
        put_unit(forward, 0);
        forward += args;
        forwards_[forward_xid] = {xid, caller_address, caller_port, port};
        if (Socket *f = world_.by_serial(forwarder_))
            world_.send_datagram(*f, reinterpret_cast<const uint8_t *>(forward.data()),
                                 static_cast<uint16_t>(forward.size()), kLoopback,
                                 static_cast<uint16_t>(port));
        *forwarded = true;
        return {};
    }
    default:
        return accepted_reply(xid, 3); // PROC_UNAVAIL
    }
}

// The forwarded program's reply goes back to the caller of CALLIT as its port and the
// result bytes, when the program accepted the call and succeeded.
void Portmapper::relay_reply(const Datagram &d) {
    Reader in{d.bytes};
    uint32_t xid = in.unit();
    auto found = forwards_.find(xid);
    if (found == forwards_.end())
        return;
    Forward f = found->second;
    forwards_.erase(found);
    uint32_t type = in.unit();
    uint32_t stat = in.unit();
    in.unit();
    in.opaque(400);
    uint32_t accept = in.unit();
    if (!in.ok || type != 1 || stat != 0 || accept != 0)
        return;
    std::string out = accepted_reply(f.caller_xid, 0);
    put_unit(out, f.port);
    put_opaque(out, d.bytes.substr(in.at));
    if (Socket *udp = world_.by_serial(udp_))
        world_.send_datagram(*udp, reinterpret_cast<const uint8_t *>(out.data()),
                             static_cast<uint16_t>(out.size()), f.caller_address, f.caller_port);
}

} // namespace corvus::sim
