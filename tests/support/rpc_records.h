// RPC messages as bytes on the wire, for tests that play the other end of a client: call
// records as a client sends them, and replies of every kind, framed as records of a
// record-marking stream when they travel over TCP.
#ifndef CORVUS_TESTS_SUPPORT_RPC_RECORDS_H
#define CORVUS_TESTS_SUPPORT_RPC_RECORDS_H

#include "tests/support/hex.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace corvus::test {

// unit() (one big-endian XDR unit) comes from hex.h.

// The bytes as one record in one fragment: the last-fragment header, then the bytes.
Bytes record(const Bytes &body);

// Flavor, length, body and zero padding.
Bytes opaque_auth_bytes(uint32_t flavor, const Bytes &body = {});

// A call with the null credential and verifier: xid, CALL, 2, program, version,
// procedure, then the arguments.
Bytes call_message(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                   const Bytes &arguments = {});

// An accepted reply: xid, REPLY, MSG_ACCEPTED, the verifier, the accept status, then what
// follows it (results, or the mismatch bounds).
Bytes accepted_reply(uint32_t xid, uint32_t accept_status, const Bytes &tail = {},
                     const Bytes &verifier = opaque_auth_bytes(0));

// Denied replies: RPC_MISMATCH with its bounds, or AUTH_ERROR with its reason.
Bytes version_mismatch_reply(uint32_t xid, uint32_t low, uint32_t high);
Bytes auth_error_reply(uint32_t xid, uint32_t why);

// The records of a byte stream one after another, each as its header says (a stream
// that ends inside a record leaves it out).
std::vector<Bytes> split_records(const Bytes &stream);

// The xid of a call or reply message (its first unit), if it has one.
std::optional<uint32_t> xid_of(const Bytes &message);

// The bytes a port mapper's DUMP results take: each mapping behind TRUE, then FALSE.
struct Mapping {
    uint32_t prog, vers, prot, port;
};
Bytes mapping_list(const std::vector<Mapping> &mappings);

} // namespace corvus::test

#endif
