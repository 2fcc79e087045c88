#include "forwarder.h"

#include <corvus/rpcb.h>

#include <cstdio>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <limits>

namespace portmapper {

namespace {

constexpr int64_t microseconds_of(const timeval &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

constexpr int64_t kForwardWaitUs = microseconds_of(kForwardTotalWait);
constexpr int64_t kForwardRetryUs = microseconds_of(kForwardRetryWait);

// A call header with null credentials: xid, type, RPC version, program, version,
// procedure, and two empty authentication records.
constexpr std::size_t kCallHeaderSize = 10 * 4;

// The reply buffer of a UDP client and of the server side's UDP transport: a forwarded
// reply is read, and a UDP answer encoded, within this many bytes, as the library's own
// client and transport did when the forward was one of its calls.
constexpr uint16_t kDatagramSize = DEFAULT_MESSAGE_SIZE;

constexpr opaque_auth kNullAuth = {AUTH_NULL, nullptr, 0};

// A splitmix64 step: the xids of forwards follow no pattern a forger could use.
uint32_t draw(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(z ^ (z >> 31));
}

bool xid_pending(const forwarder &f, uint32_t xid) {
    return std::any_of(f.pending.begin(), f.pending.end(),
                       [&](const pending_forward &p) { return p.xid == xid; });
}

uint32_t fresh_xid(forwarder &f) {
    uint32_t xid = draw(f.xid_state);
    while (xid_pending(f, xid))
        xid = draw(f.xid_state);
    return xid;
}

std::size_t pending_from(const forwarder &f, const net_endpoint &source) {
    return static_cast<std::size_t>(
        std::count_if(f.pending.begin(), f.pending.end(), [&](const pending_forward &p) {
            return same_host(source_of(p.caller), source);
        }));
}

// The program's call with null credentials (the port mapper vouches for no caller) and
// the arguments as they came.
bool encode_call(const forward_target &target, uint32_t xid, std::vector<unsigned char> &out) {
    out.resize(kCallHeaderSize + ((target.args_length + 3u) & ~3u));
    rpc_msg msg{};
    msg.xid = xid;
    msg.mtype = CALL;
    msg.cbody.rpcvers = RPC_MSG_VERSION;
    msg.cbody.prog = target.prog;
    msg.cbody.vers = target.vers;
    msg.cbody.proc = target.proc;
    msg.cbody.cred = kNullAuth;
    msg.cbody.verf = kNullAuth;
    xdr_stream s;
    xdrmem_create(&s, reinterpret_cast<char *>(out.data()), static_cast<uint16_t>(out.size()),
                  XDR_DIR_ENCODE);
    bool encoded = xdr_callmsg(&s, &msg) &&
                   xdr_opaque(&s, const_cast<char *>(target.args), target.args_length);
    out.resize(encoded ? s.ops->get_position(&s) : 0);
    if (s.ops->destroy)
        s.ops->destroy(&s);
    return encoded;
}

// The results of a reply, passed through as they came: every byte behind the accept
// status, up to `end`, the length of the reply.
struct raw_block {
    char bytes[kForwardedBytesMax];
    uint16_t length;
    uint16_t end;
};

// Takes what is left of the reply as the results, whole units or not. Fails when they do
// not fit.
rpc_bool xdr_raw_results(xdr_stream *s, raw_block *block) {
    if (s->direction != XDR_DIR_DECODE)
        return 1;
    uint16_t at = s->ops->get_position(s);
    block->length = static_cast<uint16_t>(block->end > at ? block->end - at : 0);
    if (block->length > sizeof block->bytes)
        return 0;
    return block->length == 0 || s->ops->get_bytes(s, block->bytes, block->length);
}

struct indirect_answer {
    uint32_t port;
    char *results;
    uint16_t results_length;
    char *address; // versions 3 and 4: the program's universal address instead of its port
};

// Version 2's answer (port, results) or the RFC 1833 remote call result (address,
// results): the results go as the counted bytes the program returned.
rpc_bool xdr_indirect_answer(xdr_stream *s, indirect_answer *a) {
    bool head = a->address ? xdr_string(s, &a->address, RPCB_UADDR_MAX) : xdr_u_long(s, &a->port);
    return head && xdr_bytes(s, &a->results, &a->results_length, kForwardedBytesMax);
}

rpc_msg success_reply(uint32_t xid, indirect_answer *answer) {
    rpc_msg reply{};
    reply.xid = xid;
    reply.mtype = REPLY;
    reply.rbody.stat = MSG_ACCEPTED;
    reply.rbody.areply.verf = kNullAuth;
    reply.rbody.areply.stat = SUCCESS;
    reply.rbody.areply.result_object = answer;
    reply.rbody.areply.result_filter = XDR_FILTER(xdr_indirect_answer);
    return reply;
}

// As the UDP transport sends a reply: encoded over its buffer, in one datagram.
std::vector<unsigned char> answer_datagram(rpc_msg &reply) {
    std::vector<unsigned char> out(kDatagramSize);
    xdr_stream s;
    xdrmem_create(&s, reinterpret_cast<char *>(out.data()), kDatagramSize, XDR_DIR_ENCODE);
    bool encoded = xdr_replymsg(&s, &reply);
    out.resize(encoded ? s.ops->get_position(&s) : 0);
    if (s.ops->destroy)
        s.ops->destroy(&s);
    return out;
}

int16_t append_to(void *handle, char *bytes, uint16_t count) {
    auto *out = static_cast<std::vector<unsigned char> *>(handle);
    out->insert(out->end(), bytes, bytes + count);
    return static_cast<int16_t>(count);
}

int16_t no_input(void *, char *, uint16_t) {
    return -1;
}

// As a connection transport made with the default sizes sends a reply: one record,
// in fragments of its send buffer.
std::vector<unsigned char> answer_record(rpc_msg &reply) {
    std::vector<unsigned char> out;
    xdr_stream s{};
    s.ops = nullptr;
    xdrrec_create(&s, 0, 0, &out, no_input, append_to);
    if (!s.ops)
        return {};
    s.direction = XDR_DIR_ENCODE;
    bool encoded = xdr_replymsg(&s, &reply) && xdrrec_endofrecord(&s, 1);
    s.ops->destroy(&s);
    if (!encoded)
        out.clear();
    return out;
}

forward_end ended(pending_forward &p, const char *outcome) {
    forward_end end;
    end.caller = p.caller;
    end.target = p.target;
    end.outcome = outcome;
    return end;
}

// Decodes the program's reply as the library's UDP client does (within its buffer) and,
// when it is accepted with SUCCESS and its results fit, makes the caller's answer.
void answer_from_reply(const pending_forward &p, const unsigned char *bytes, std::size_t length,
                       forward_end *end) {
    static raw_block results;
    results.end = static_cast<uint16_t>(std::min<std::size_t>(length, kDatagramSize));
    char verifier[AUTH_BODY_MAX];
    rpc_msg reply{};
    reply.rbody.areply.verf = {AUTH_NULL, verifier, 0};
    reply.rbody.areply.result_object = &results;
    reply.rbody.areply.result_filter = XDR_FILTER(xdr_raw_results);
    xdr_stream in;
    xdrmem_create(&in, const_cast<char *>(reinterpret_cast<const char *>(bytes)), results.end,
                  XDR_DIR_DECODE);
    bool decoded = xdr_replymsg(&in, &reply);
    if (in.ops->destroy)
        in.ops->destroy(&in);
    if (!decoded || reply.rbody.stat != MSG_ACCEPTED || reply.rbody.areply.stat != SUCCESS) {
        if (p.caller.answer_failure) {
            end->answer = encode_forward_failure(p.caller);
            end->stat = SYSTEM_ERR;
            end->outcome = "answered SYSTEM_ERR (the forwarded call failed)";
            return;
        }
        end->outcome = "not answered (the forwarded call failed)";
        return;
    }
    end->answer = encode_forward_answer(p.caller, p.target.port, results.bytes, results.length);
    if (end->answer.empty()) {
        end->outcome = "not answered";
    } else if (p.caller.answer_limit != 0 && end->answer.size() > p.caller.answer_limit) {
        end->answer.clear();
        end->outcome = "not answered (larger than a UDP answer to a caller elsewhere may be)";
    } else {
        end->outcome = "answered";
        end->results.assign(results.bytes, results.bytes + results.length);
    }
}

// The first unit of a message (an xid), read by its filter.
bool first_unit(const unsigned char *bytes, std::size_t length, uint32_t *unit) {
    xdr_stream in;
    xdrmem_create(&in, const_cast<char *>(reinterpret_cast<const char *>(bytes)),
                  static_cast<uint16_t>(std::min<std::size_t>(length, 4)), XDR_DIR_DECODE);
    bool read = xdr_u_long(&in, unit);
    if (in.ops->destroy)
        in.ops->destroy(&in);
    return read;
}

bool same_address(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_family == b.sin_family && a.sin_addr.s_addr == b.sin_addr.s_addr &&
           a.sin_port == b.sin_port;
}

} // namespace

net_endpoint source_of(const forward_caller &caller) {
    return is_known(caller.from) ? caller.from : endpoint_of(caller.address);
}

void reset_forwarder(forwarder &f, uint64_t seed) {
    f.pending.clear();
    f.xid_state = seed;
}

start_outcome start_forward(forwarder &f, const forward_caller &caller,
                            const forward_target &target, int64_t now_us) {
    if (f.pending.size() >= f.capacity)
        return start_outcome::table_full;
    if (pending_from(f, source_of(caller)) >= f.per_source)
        return start_outcome::source_full;
    pending_forward p;
    p.caller = caller;
    p.target = target;
    p.target.args = nullptr;
    p.to.sin_family = AF_INET;
    p.to.sin_port = htons(target.port);
    p.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.xid = fresh_xid(f);
    p.deadline_us = now_us + kForwardWaitUs;
    p.next_send_us = now_us;
    if (!encode_call(target, p.xid, p.datagram))
        return start_outcome::not_encoded;
    f.pending.push_back(std::move(p));
    return start_outcome::started;
}

const pending_forward *next_send_due(forwarder &f, int64_t now_us) {
    for (pending_forward &p : f.pending) {
        if (p.next_send_us > now_us || p.deadline_us <= now_us)
            continue;
        p.next_send_us = now_us + kForwardRetryUs;
        return &p;
    }
    return nullptr;
}

int64_t next_forward_event(const forwarder &f) {
    int64_t next = std::numeric_limits<int64_t>::max();
    for (const pending_forward &p : f.pending)
        next = std::min({next, p.deadline_us, p.next_send_us});
    return next;
}

bool settle_forward(forwarder &f, const unsigned char *bytes, std::size_t length,
                    const sockaddr_in &from, int64_t now_us, forward_end *end) {
    uint32_t xid = 0;
    if (!first_unit(bytes, length, &xid))
        return false;
    auto found = std::find_if(f.pending.begin(), f.pending.end(), [&](const pending_forward &p) {
        return p.xid == xid && same_address(p.to, from) && p.deadline_us > now_us;
    });
    if (found == f.pending.end())
        return false;
    pending_forward p = std::move(*found);
    f.pending.erase(found);
    *end = ended(p, "");
    answer_from_reply(p, bytes, length, end);
    return true;
}

std::vector<forward_end> expire_forwards(forwarder &f, int64_t now_us) {
    std::vector<forward_end> ends;
    std::erase_if(f.pending, [&](pending_forward &p) {
        if (p.deadline_us > now_us)
            return false;
        if (!p.caller.answer_failure) {
            ends.push_back(ended(p, "not answered (no answer in time)"));
            return true;
        }
        forward_end end = ended(p, "answered SYSTEM_ERR (no answer in time)");
        end.answer = encode_forward_failure(p.caller);
        end.stat = SYSTEM_ERR;
        ends.push_back(std::move(end));
        return true;
    });
    return ends;
}

std::vector<forward_end> drop_connection_forwards(forwarder &f, uint64_t connection) {
    std::vector<forward_end> ends;
    std::erase_if(f.pending, [&](pending_forward &p) {
        if (p.caller.path != arrival::tcp || p.caller.connection != connection)
            return false;
        ends.push_back(ended(p, "not answered (the connection closed)"));
        return true;
    });
    return ends;
}

std::size_t connection_forwards(const forwarder &f, uint64_t connection) {
    return static_cast<std::size_t>(
        std::count_if(f.pending.begin(), f.pending.end(), [&](const pending_forward &p) {
            return p.caller.path == arrival::tcp && p.caller.connection == connection;
        }));
}

namespace {

// The answer's results for the caller's version: the program's port, or its universal
// address on 127.0.0.1 (written into `address`), and the results.
indirect_answer answer_of(const forward_caller &caller, uint32_t port, const char *results,
                          uint16_t length, char (&address)[32]) {
    std::snprintf(address, sizeof address, "127.0.0.1.%lu.%lu",
                  static_cast<unsigned long>((port >> 8) & 0xFF),
                  static_cast<unsigned long>(port & 0xFF));
    return {port, const_cast<char *>(results), length, caller.version >= 3 ? address : nullptr};
}

} // namespace

std::vector<unsigned char> encode_forward_answer(const forward_caller &caller, uint32_t port,
                                                 const char *results, uint16_t length) {
    char address[32];
    indirect_answer answer = answer_of(caller, port, results, length, address);
    rpc_msg reply = success_reply(caller.xid, &answer);
    return caller.path == arrival::udp ? answer_datagram(reply) : answer_record(reply);
}

rpc_bool xdr_forward_results(xdr_stream *s, const forward_end *end) {
    char address[32];
    indirect_answer answer = answer_of(end->caller, end->target.port,
                                       reinterpret_cast<const char *>(end->results.data()),
                                       static_cast<uint16_t>(end->results.size()), address);
    return xdr_indirect_answer(s, &answer);
}

std::vector<unsigned char> encode_forward_failure(const forward_caller &caller) {
    rpc_msg reply{};
    reply.xid = caller.xid;
    reply.mtype = REPLY;
    reply.rbody.stat = MSG_ACCEPTED;
    reply.rbody.areply.verf = kNullAuth;
    reply.rbody.areply.stat = SYSTEM_ERR;
    return caller.path == arrival::udp ? answer_datagram(reply) : answer_record(reply);
}

} // namespace portmapper
