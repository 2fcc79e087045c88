// Who may do what: the local-caller check, and the size bound on UDP answers to callers
// elsewhere.
#ifndef CORVUS_TOOLS_PORTMAPPER_CALLER_RULES_H
#define CORVUS_TOOLS_PORTMAPPER_CALLER_RULES_H

#include <corvus/corvus.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include <netinet/in.h>

namespace portmapper {

// A UDP answer to a caller that is not local carries at most this many times the bytes
// of the datagram it answers. Every fixed answer (a boolean, a port, an error) is smaller
// than the least call anyway; the bound only stops a listing or a forwarded result from
// turning a small spoofed request into a large datagram aimed at someone else.
inline constexpr std::size_t kUdpAnswerFactor = 2;

// True for the loopback network 127.0.0.0/8 (address in network byte order).
bool is_loopback(uint32_t address);

// True when the caller is on the loopback network or has one of the machine's own
// addresses (all in network byte order).
bool is_local_caller(const sockaddr_in &caller, std::span<const uint32_t> own_addresses);

// True when an IPv6 caller is on loopback (::1) or has one of the machine's own IPv6
// addresses (a link-local one in the scope it has there). An IPv4-mapped address
// (::ffff:a.b.c.d) is never local: the daemon's IPv6 sockets take IPv6 alone, so that
// such a source is no caller of this machine, and the unspecified address :: neither.
bool is_local_caller6(const sockaddr_in6 &caller, std::span<const sockaddr_in6> own_addresses);

// Whether an answer of answer_size bytes may go to a caller that is not local, in a
// datagram answering request_size bytes.
bool udp_answer_allowed(std::size_t request_size, std::size_t answer_size);

// The bytes a filter produces for an object when encoding (counted, nothing written);
// 0 when the filter fails.
std::size_t encoded_size(xdr_filter filter, void *object);

// The bytes of an accepted SUCCESS reply with these results, sent through a transport
// whose verifier is as given.
std::size_t success_reply_size(const opaque_auth &verifier, xdr_filter filter, void *object);

} // namespace portmapper

#endif
