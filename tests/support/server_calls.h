// Calls and replies as a server transport sees them on the wire, and a small service
// that the transport tests register.
//
//     svc_register(t, kEchoProgram, kEchoVersion, echo_service, 0);
//     fake.on(t->socket).datagram(call_bytes(0x11223344, kAddOne, unit(41)));
//     ... svc_getreq ...
//     EXPECT_EQ(to_hex(sent), to_hex(success_reply(unit(0x11223344), unit(42))));
#ifndef CORVUS_TESTS_SUPPORT_SERVER_CALLS_H
#define CORVUS_TESTS_SUPPORT_SERVER_CALLS_H

#include <corvus/corvus.h>

#include "tests/support/hex.h"
#include "tests/support/rpc_records.h"
#include "tests/support/rpc_replies.h"

#include <cstdint>

namespace corvus::test {

inline constexpr uint32_t kEchoProgram = 0x20000123u;
inline constexpr uint32_t kEchoVersion = 1;

// The procedures of echo_service.
enum : uint32_t {
    kNullProcedure = 0, // no arguments, empty result
    kAddOne = 1,        // a long, answered with the long plus one
    kLongResult = 2,    // a long n (at most 8000), answered with n opaque bytes 0x5A
};

// Serves kEchoProgram: decodes the arguments, answers, releases the arguments. A
// decode failure is answered with svcerr_decode, an unknown procedure svcerr_noproc.
void echo_service(svc_request *request, svc_transport *transport);

// How many replies to kNullProcedure and kLongResult echo_service has sent since the
// program started.
int echo_calls_answered();

// The transport of the last call echo_service saw, as the request named it.
svc_transport *last_echo_transport();

// A call to the echo program (by default) with null credential and verifier.
inline Bytes call_bytes(uint32_t xid, uint32_t procedure, const Bytes &args = {},
                        uint32_t program = kEchoProgram, uint32_t version = kEchoVersion) {
    return call_message(xid, program, version, procedure, args);
}

// The dispatcher tests' forms, with the xid as a number: an accepted reply with the null
// verifier and nothing after its status, and a successful one with its results.
inline Bytes accepted_reply_bytes(uint32_t xid, uint32_t accept_stat) {
    return accepted_reply(unit(xid), accept_stat, {}, {});
}
inline Bytes success_reply(uint32_t xid, const Bytes &results = {}) {
    return success_reply(unit(xid), results);
}

} // namespace corvus::test

#endif
