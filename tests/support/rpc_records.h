// RPC messages framed for TCP, for tests that play the other end of a TCP client: the
// records of a record-marking stream, call messages as a client sends them, and the
// port mapper's listing. The replies themselves come from rpc_replies.h; over TCP they
// travel as record(success_reply(unit(xid), results)).
#ifndef CORVUS_TESTS_SUPPORT_RPC_RECORDS_H
#define CORVUS_TESTS_SUPPORT_RPC_RECORDS_H

#include "tests/support/hex.h"
#include "tests/support/rpc_replies.h"

#include <corvus/corvus.h>

#include <cstdint>
#include <vector>

namespace corvus::test {

// The bytes as one record in one fragment: the last-fragment header, then the bytes.
Bytes record(const Bytes &body);

// The records of a byte stream one after another, each joined from its fragments (a
// stream that ends inside a record leaves that record out).
std::vector<Bytes> split_records(const Bytes &stream);

// Flavor, length, body and zero padding.
Bytes opaque_auth_bytes(uint32_t flavor, const Bytes &body = {});

// A call with the null credential and verifier: xid, CALL, 2, program, version,
// procedure, then the arguments.
Bytes call_message(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                   const Bytes &arguments = {});

// The port mapper's DUMP results: each mapping behind TRUE, then FALSE.
struct Mapping {
    uint32_t prog, vers, prot, port;
    bool operator==(const Mapping &) const = default;
};
Bytes mapping_list(const std::vector<Mapping> &mappings);

// Arguments of two megabytes, far beyond what the buffers of a stream hold: a call that
// a server which stops reading cannot take in.
rpc_bool two_megabytes_of_arguments(xdr_stream *s, void *);

} // namespace corvus::test

#endif
