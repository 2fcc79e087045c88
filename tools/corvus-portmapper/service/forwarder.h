// Indirect calls (CALLIT) forwarded without waiting.
//
// A forward is a pending entry in a bounded table: the call as it was sent to the
// program, its xid, where it went, who asked and how that caller is to be answered.
// Nothing here waits, opens a socket or reads a clock: the owner sends the datagrams
// that next_send_due hands out, passes every datagram that comes back to settle_forward,
// ends the forwards whose time is up with expire_forwards, and sends the answers these
// give to the callers. Times are microseconds on whatever clock the owner keeps.
//
// A reply settles a forward only when it carries the forward's xid and comes from the
// address and port the call went to; the xids are drawn at random, so a datagram from
// anyone else, or a guess, settles nothing. The first such reply settles it, whatever it
// holds: accepted with SUCCESS, its results go to the caller as the port and the results
// as counted bytes; anything else ends the forward with nothing sent, as does its
// deadline, so that a broadcast stays quiet. An INDIRECT (version 4) is the exception:
// its caller is answered SYSTEM_ERR for a failed call and for one whose deadline came.
#ifndef CORVUS_TOOLS_PORTMAPPER_FORWARDER_H
#define CORVUS_TOOLS_PORTMAPPER_FORWARDER_H

#include "endpoint.h"

#include <corvus/corvus.h>
#include <corvus/svc_control.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace portmapper {

// The longest a forwarded call waits for its answer, and its retransmission wait. A
// broadcast pass waits 4 s at its shortest, so the answer still reaches it.
inline constexpr timeval kForwardTotalWait = {2, 0};
inline constexpr timeval kForwardRetryWait = {1, 0};

// The largest argument and result blocks of a forwarded call: what fits in one datagram
// of the server side's default buffers beside the message headers.
inline constexpr uint16_t kForwardedBytesMax = 8192;

// The most forwards pending at once, and the most from one source address: one caller
// (or one forged source) cannot take every place.
inline constexpr std::size_t kForwardsMax = 256;
inline constexpr std::size_t kForwardsPerSourceMax = 64;

// How a call arrived, and so how its answer leaves: a datagram, or a record on the
// connection it came on.
enum class arrival { udp, tcp };

// Who a forward's answer goes to, and how.
struct forward_caller {
    arrival path = arrival::udp;
    sockaddr_in address{};        // the caller's address and port (IPv4)
    net_endpoint from{};          // the caller of either family; none: address
    uint32_t called_address = 0;  // udp: the address the call was sent to (network order)
    uint64_t connection = 0;      // tcp: the number of the connection it came on
    uint32_t xid = 0;             // the caller's: the answer carries it
    std::size_t answer_limit = 0; // the largest answer that may be sent; 0 for no bound
    // The port-mapper version it came on: 2 answers the program's port, 3 and 4 its
    // universal address (RFC 1833 remote call result).
    uint32_t version = 2;
    // INDIRECT: a forwarded call that fails or gets no answer in time is answered
    // SYSTEM_ERR instead of nothing.
    bool answer_failure = false;
    svc_deferred reply{}; // the server side's handle to answer the call with later
};

// What to call: the program, version and procedure, its UDP port on loopback, and the
// arguments as the caller encoded them.
struct forward_target {
    uint32_t prog = 0;
    uint32_t vers = 0;
    uint32_t proc = 0;
    uint16_t port = 0;
    const char *args = nullptr;
    uint16_t args_length = 0;
};

struct pending_forward {
    forward_caller caller;
    forward_target target; // args point nowhere once started: the datagram holds them
    sockaddr_in to{};      // where the datagram goes, and where its reply must come from
    uint32_t xid = 0;      // of the forwarded call
    int64_t deadline_us = 0;
    int64_t next_send_us = 0;
    std::vector<unsigned char> datagram; // the forwarded call, sent again as it was
};

struct forwarder {
    std::vector<pending_forward> pending;
    std::size_t capacity = kForwardsMax;
    std::size_t per_source = kForwardsPerSourceMax;
    uint64_t xid_state = 0;
};

// The caller of the forward, of either family.
net_endpoint source_of(const forward_caller &caller);

// Empties the table and seeds the draw of xids.
void reset_forwarder(forwarder &f, uint64_t seed);

enum class start_outcome {
    started,
    table_full,  // kForwardsMax pending
    source_full, // kForwardsPerSourceMax pending from the caller's address
    not_encoded, // the call does not fit a datagram
};

// Enters a forward of the call to the target on 127.0.0.1, due to be sent at now_us.
start_outcome start_forward(forwarder &f, const forward_caller &caller,
                            const forward_target &target, int64_t now_us);

// The forward whose datagram is to be sent (first, or again after the retransmission
// wait) at now_us, already marked as sent; null when none is due.
const pending_forward *next_send_due(forwarder &f, int64_t now_us);

// When something is next due: a send or a deadline. INT64_MAX when nothing is pending.
int64_t next_forward_event(const forwarder &f);

// How a forward ended: who asked, and the bytes to send them (none when nothing is to be
// answered): a whole datagram for a caller over UDP, a whole record (record marking
// included) for one over TCP.
struct forward_end {
    forward_caller caller;
    forward_target target;
    const char *outcome = ""; // for the log: "answered", or why not
    std::vector<unsigned char> answer;
    // What the answer says: SUCCESS with the program's results, or SYSTEM_ERR for a failed
    // INDIRECT.
    accept_stat stat = SUCCESS;
    std::vector<unsigned char> results;
};

// A datagram that came to the socket the forwards leave from. True when it settled a
// pending forward (the forward is gone then, and *end says what to send); false for
// anything else, which changes nothing.
bool settle_forward(forwarder &f, const unsigned char *bytes, std::size_t length,
                    const sockaddr_in &from, int64_t now_us, forward_end *end);

// Ends the forwards whose deadline has come: nothing is answered for them, but an
// INDIRECT's caller (answer_failure), whose end carries a SYSTEM_ERR answer.
std::vector<forward_end> expire_forwards(forwarder &f, int64_t now_us);

// The bytes of a SYSTEM_ERR answer to the caller (INDIRECT's answer to a failure).
std::vector<unsigned char> encode_forward_failure(const forward_caller &caller);

// Ends the forwards of a connection that closed.
std::vector<forward_end> drop_connection_forwards(forwarder &f, uint64_t connection);

// How many forwards of the connection are pending.
std::size_t connection_forwards(const forwarder &f, uint64_t connection);

// The bytes of the answer to a forward whose program returned these results: the
// caller's xid, accepted, SUCCESS, the null verifier, the port (version 2) or the
// universal address 127.0.0.1.p1.p2 (versions 3 and 4) and the results as counted bytes,
// as the server side's transports send a reply on the caller's path. Empty when it
// cannot be encoded.
std::vector<unsigned char> encode_forward_answer(const forward_caller &caller, uint32_t port,
                                                 const char *results, uint16_t length);

// The results of a forward's SUCCESS answer, as the answer above carries them after its
// header: for a server side that encodes the reply itself (svc_deferred_reply).
rpc_bool xdr_forward_results(xdr_stream *s, const forward_end *end);

} // namespace portmapper

#endif
