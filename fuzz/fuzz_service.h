// The service the server-side targets register, and what the server must answer to a
// call message: the answer worked out from the message alone, by the walks, so that a
// target can check every reply the transports send.
#ifndef CORVUS_FUZZ_FUZZ_SERVICE_H
#define CORVUS_FUZZ_FUZZ_SERVICE_H

#include "fuzz/fuzz_support.h"
#include "fuzz/wire_walks.h"

#include <optional>

namespace corvus::fuzz {

// Registered in versions 3 and 5 (so that other versions are told 3 to 5), with no
// port-mapper registration.
inline constexpr uint32_t kServiceProgram = 0x20000F00u;
inline constexpr uint32_t kServiceLowVersion = 3;
inline constexpr uint32_t kServiceHighVersion = 5;

// The procedures: each decodes its arguments with the filter named, answers, and
// releases them; arguments that do not decode are answered with svcerr_decode.
enum : uint32_t {
    kServiceNull = 0,        // no arguments, answered with no results
    kServiceEcho = 1,        // counted bytes of at most 1024, answered with the same bytes
    kServiceCredential = 2,  // xdr_authunix_parms, answered with no results
    kServiceListing = 3,     // xdr_pmaplist, answered with no results
    kServiceSystemError = 4, // answered with svcerr_systemerr
    kServiceWeakAuth = 5,    // answered with svcerr_weakauth
};

void register_service(svc_transport *transport);
void unregister_service();

// The reply a server must send to the bytes of one message, or none. The results are
// those of kServiceEcho; other successful replies carry none.
struct ExpectedReply {
    uint32_t xid = 0;
    ReplyFields fields;
    bool echo = false; // a successful kServiceEcho: the results are these bytes
    Bytes results;     // otherwise: the encoded results that follow a SUCCESS (none: empty)
};
std::optional<ExpectedReply> expected_reply(const uint8_t *message, size_t size);

// A program as the server side's registry holds it: the versions registered are low
// and high (the same for one version).
struct RegisteredProgram {
    uint32_t program;
    uint32_t low_version;
    uint32_t high_version;
    // Every version from low to high is served, not only those two.
    bool every_version_between = false;
};

// What the server side does with a message before any service sees it.
enum class CallFate {
    unanswered, // not a well-formed call: no reply
    refused,    // answered by the server side itself, as *expected says
    dispatched, // the service's to answer: call holds its fields, the walk is at its arguments
};
CallFate call_fate(WireWalk &w, const RegisteredProgram &program, CallFields &call,
                   ExpectedReply &expected);

// A reply with the given outcome, no results.
ReplyFields accepted(accept_stat stat);

// Decodes a reply the server sent and checks it against the expectation.
void check_reply(const Bytes &reply, const ExpectedReply &expected, const std::string &text);

} // namespace corvus::fuzz

#endif
