// The port mapper's service (program 100000: version 2 of RFC 1057, versions 3 and 4 of
// RFC 1833, all over one table): one mapping table, the
// rules of who may change it and who is answered what, and the forwarder of indirect
// calls. It is served through the library's transports and registered with svc_register;
// everything that depends on where it runs (the caller's uid, whether a port is served,
// the machine's addresses, the socket the forwards leave from, the log) comes through a
// table of hooks, so that the daemon runs it on the kernel's facts and the simulation on
// a simulated host's. Several may run in one process (one per simulated host): the one
// dispatch routine finds each call's service by asking each started service whether the
// call's transport is one of its own.
//
// The interface to the loop that serves it is small: before a call is dispatched the loop
// tells how it arrived (a request_context, through the request hook); an indirect call
// is not answered at once but forwarded, and its answer comes out later as a
// forward_end, which the loop sends to the caller on the path the call came by.
#ifndef CORVUS_PORTMAPPER_SERVICE_PMAP_SERVICE_H
#define CORVUS_PORTMAPPER_SERVICE_PMAP_SERVICE_H

#include "endpoint.h"
#include "forwarder.h"
#include "mapping_table.h"

#include <corvus/corvus.h>

#include <corvus/rpcb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace portmapper {

struct service_options {
    bool verbose = false;          // one line per call through the log hook
    bool indirect = true;          // CALLIT forwards; off with --no-indirect
    uint16_t own_port = PMAP_PORT; // never forwarded to
    uint32_t own_uid = 0;          // the owner of its own two mappings
    uint64_t xid_seed = 0;         // the draw of the forwards' xids starts from it
};

// How the call being served arrived.
struct request_context {
    arrival path = arrival::udp;
    std::size_t datagram_size = 0; // UDP only: the bytes of the datagram being answered
    // The address the call reached (network order; 0 when not known): over UDP the one
    // it was sent to, over TCP the connection's local end.
    uint32_t called_address = 0;
    uint64_t connection = 0; // TCP only: the number of the connection it came on
    uint32_t xid = 0;        // the call's
    int64_t now_us = 0;      // the time, on the clock of the forwards' deadlines
    // The caller and the address the call reached, of either family, from a loop that
    // serves IPv6 too. None: the transport's remote_address and called_address (IPv4).
    net_endpoint caller{};
    net_endpoint called{};
};

// What the service asks of the place it runs in. Every hook gets `context` first.
struct service_hooks {
    void *context = nullptr;
    // Whether the transport is one the service is served on; when it is, fills in how the
    // call about to be dispatched arrived (a loop that sets `current` itself beforehand
    // leaves it).
    bool (*request)(void *context, const svc_transport *transport,
                    request_context *request) = nullptr;
    // The uid of the local caller at `caller` (its socket's owner), nothing when it
    // cannot be learnt.
    std::optional<uint32_t> (*caller_uid)(void *context, uint32_t protocol,
                                          const sockaddr_in &caller,
                                          uint16_t service_port) = nullptr;
    // Whether something on this host still serves the port; nothing when that cannot be
    // told.
    std::optional<bool> (*port_served)(void *context, uint32_t protocol, uint16_t port) = nullptr;
    // The machine's own IPv4 addresses, in network byte order (loopback is always local).
    std::vector<uint32_t> (*own_addresses)(void *context) = nullptr;
    // The same for a caller over IPv6: its uid, and the machine's own IPv6 addresses (::1
    // is always local). Null: an IPv6 caller's uid is not known, only ::1 is local.
    std::optional<uint32_t> (*caller_uid6)(void *context, uint32_t protocol,
                                           const sockaddr_in6 &caller,
                                           uint16_t service_port) = nullptr;
    std::vector<sockaddr_in6> (*own_addresses6)(void *context) = nullptr;
    // Sends a forwarded call from the socket its replies come back to; a datagram that
    // is not sent is left to the retransmission. Null: the loop sends them itself.
    void (*send_forward)(void *context, const unsigned char *bytes, std::size_t length,
                         const sockaddr_in &to) = nullptr;
    // The time for GETTIME, in seconds since 1970. Null: the system's clock.
    uint32_t (*seconds_since_1970)(void *context) = nullptr;
    // One line of the log (verbose only), without the time or a newline.
    void (*log)(void *context, const char *line) = nullptr;
};

// GETSTAT's counts since start, per version (index 0 version 2, 1 version 3, 2 version
// 4): calls per procedure, SETs and UNSETs that changed the table, and two bounded
// lists: address look-ups (GETPORT, GETADDR, GETVERSADDR) per program, version and
// netid with how many found an address, and indirect calls (CALLIT, BCAST, INDIRECT)
// per program, version, procedure and netid with how many were forwarded (success) or
// refused (failure) and how many came by INDIRECT. Each list keeps its first
// kStatListMax keys; later keys are not listed (their calls still count in info).
inline constexpr std::size_t kStatListMax = 32;

struct lookup_count {
    uint32_t prog, vers;
    int32_t success, failure;
    std::string netid;
};
struct remote_count {
    uint32_t prog, vers, proc;
    int32_t success, failure, indirect;
    std::string netid;
};
struct version_stats {
    int32_t info[RPCBSTAT_HIGHPROC] = {};
    int32_t setinfo = 0;
    int32_t unsetinfo = 0;
    std::vector<lookup_count> lookups;
    std::vector<remote_count> remote_calls;
};

class pmap_service {
  public:
    pmap_service() = default;
    pmap_service(const pmap_service &) = delete;
    pmap_service &operator=(const pmap_service &) = delete;
    ~pmap_service() { stop(); }

    // Starts afresh (an empty table, no forwards, the xids drawn from options.xid_seed);
    // from now on dispatch may hand it calls.
    void start(const service_options &options, const service_hooks &hooks);
    // Dispatch hands it no more calls.
    void stop();

    // Enters its own mappings: program 100000 versions 2, 3 and 4 on "udp" and "tcp".
    void map_self(uint16_t udp_port, uint16_t tcp_port);
    // And on "udp6" and "tcp6" ("::.p1.p2"), for a port mapper served over IPv6 too;
    // version 2 does not see them, and they take no place of the capacity.
    void map_self_ipv6(uint16_t udp6_port, uint16_t tcp6_port);

    // Serves one call of program 100000 version 2, 3 or 4 on a transport of its own. An
    // indirect call that is forwarded is not answered here: its answer comes from
    // take_forward_reply.
    void serve(svc_request *request, svc_transport *transport);

    // ---- What the loop does for the forwards ----

    // The forwards' work due at now: those whose deadline came end, into *expired (the
    // loop sends what an end carries, an INDIRECT's SYSTEM_ERR, and logs it with
    // log_forward_end), those due are sent through the send_forward hook. Returns when
    // something is next due, INT64_MAX when nothing is pending.
    int64_t run_forwards(int64_t now_us, std::vector<forward_end> *expired);
    // A datagram that came to the socket the forwards leave from. True when it settled a
    // forward: *end then says whom to answer and with what (nothing to send for a
    // failed call); the loop sends it and logs the end with log_forward_end.
    bool take_forward_reply(const unsigned char *bytes, std::size_t length, const sockaddr_in &from,
                            int64_t now_us, forward_end *end);

    // ---- The log ----

    // The line of a forward's end: the caller, path, what was called and the outcome.
    void log_forward_end(const forward_end &end);
    // A line for a call the server side refused before any procedure ran (another RPC
    // version, a credential refused, a program or version not served), from the first
    // bytes of its message; nothing for what is not a call.
    void log_refused_call(const sockaddr_in &caller, arrival path, const unsigned char *message,
                          std::size_t length);
    void log_refused_call(const net_endpoint &caller, arrival path, const unsigned char *message,
                          std::size_t length);

    mapping_table table;
    service_options options;
    service_hooks hooks;
    // How the call being served arrived: set through the request hook before each call.
    request_context current;
    // The indirect calls forwarded and not yet settled.
    forwarder forwards;
    // Set when the service served a call: the server side handed it to the procedures.
    bool dispatched = false;
    // GETSTAT's counts, index 0 for version 2.
    version_stats stats[RPCBVERS_STAT];

  private:
    friend void dispatch(svc_request *request, svc_transport *transport);

    [[gnu::format(printf, 2, 3)]] void note(const char *format, ...);
    bool caller_is_local(const svc_transport *transport) const;
    net_endpoint caller_of(const svc_transport *transport) const;
    net_endpoint called_of() const;
    // "udp", "tcp", "udp6" or "tcp6": the netid the call came on.
    const char *arrival_netid() const;
    bool answer(svc_transport *transport, xdr_filter filter, void *results);
    void log_call(const svc_request *request, const svc_transport *transport, const char *detail,
                  const char *outcome);
    void answer_bool(svc_request *request, svc_transport *transport, rpc_bool result,
                     const char *detail, const char *why = nullptr);
    void serve_null(svc_request *request, svc_transport *transport);
    void serve_change(svc_request *request, svc_transport *transport, bool is_set);
    void serve_getport(svc_request *request, svc_transport *transport);
    void serve_dump(svc_request *request, svc_transport *transport);
    void serve_callit(svc_request *request, svc_transport *transport);
    const char *start_forwarding(uint32_t prog, uint32_t vers, uint32_t proc, uint32_t port,
                                 const char *args, uint16_t length, const svc_transport *transport,
                                 uint32_t version, bool answer_failure);
    // Versions 3 and 4 (RFC 1833).
    void serve_rpcb(svc_request *request, svc_transport *transport);
    void serve_rpcb_change(svc_request *request, svc_transport *transport, bool is_set);
    void serve_rpcb_getaddr(svc_request *request, svc_transport *transport);
    void serve_rpcb_dump(svc_request *request, svc_transport *transport);
    void serve_rpcb_indirect(svc_request *request, svc_transport *transport, bool indirect);
    void serve_rpcb_gettime(svc_request *request, svc_transport *transport);
    void serve_uaddr2taddr(svc_request *request, svc_transport *transport);
    void serve_taddr2uaddr(svc_request *request, svc_transport *transport);
    void serve_getaddrlist(svc_request *request, svc_transport *transport);
    void serve_getstat(svc_request *request, svc_transport *transport);
    std::optional<uint32_t> caller_uid(const svc_transport *transport) const;
    std::string answered_address(const mapping_entry &entry) const;
    void count_lookup(uint32_t version, uint32_t prog, uint32_t vers, const char *netid,
                      bool found);
    void count_remote_call(uint32_t version, uint32_t prog, uint32_t vers, uint32_t proc,
                           bool forwarded, bool indirect);

    bool started_ = false;
    pmap_service *next_started_ = nullptr;
    // The arguments of an indirect call are decoded here, not into memory of the heap.
    char arguments_[kForwardedBytesMax];
    char forwarded_[32]; // the log's outcome of a forward started
};

// The dispatch routine registered with svc_register for program 100000 versions 2, 3
// and 4 (with
// protocol 0: a port mapper does not ask itself to register). Hands the call to the
// started service whose request hook claims the transport; a call on any other
// transport is answered as for a program not served.
void dispatch(svc_request *request, svc_transport *transport);

} // namespace portmapper

#endif
