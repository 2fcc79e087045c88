// Walks of the message and credential fields that several targets read.
#ifndef CORVUS_FUZZ_WIRE_WALKS_H
#define CORVUS_FUZZ_WIRE_WALKS_H

#include "fuzz/fuzz_support.h"

#include <string>
#include <vector>

namespace corvus::fuzz {

// A credential or verifier: flavor, length (at most AUTH_BODY_MAX), body.
bool walk_opaque_auth(WireWalk &w);

// Counted bytes of at most maximum.
bool walk_counted_bytes(WireWalk &w, uint16_t maximum);

// A UNIX credential as the server reads it (stamp, name of at most 255 bytes, uid, gid,
// at most 30 groups; bytes after the groups are ignored), with what a well-formed one
// says and the length line the server prints for a body too short for its groups.
struct UnixCredential {
    uint32_t stamp = 0;
    const uint8_t *name = nullptr;
    uint16_t name_length = 0;
    int16_t uid = 0, gid = 0;
    uint16_t group_count = 0;
    int16_t groups[UNIX_GROUPS_MAX] = {};
    std::string length_line;
};
bool walk_unix_credential(WireWalk &w, UnixCredential &c, uint16_t body_length);

// The same record as xdr_authunix_parms moves it.
bool walk_authunix_parms(WireWalk &w);

// A port-mapper listing.
bool walk_pmaplist(WireWalk &w);

// The fields of a reply that decide its outcome, as the walk read them.
struct ReplyFields {
    int16_t reply_status = 0;
    int16_t detail_status = 0; // the accept or reject status
    uint32_t low = 0, high = 0;
    int16_t why = 0;
};

// A reply message whose successful results are counted bytes of at most
// results_maximum; with kNoResults the walk stops after the accept status.
inline constexpr uint32_t kNoResults = 0x10000;
bool walk_reply(WireWalk &w, uint32_t results_maximum, ReplyFields *fields = nullptr);

// A call message header, with the fields the server acts on.
struct CallFields {
    uint32_t xid = 0, program = 0, version = 0, procedure = 0;
    int16_t flavor = 0;
    const uint8_t *credential = nullptr;
    uint16_t credential_length = 0;
    int16_t verifier_flavor = 0;
    uint16_t verifier_length = 0;
};
bool walk_call(WireWalk &w, CallFields *fields = nullptr);

// The records of a record-marking byte stream as far as it goes: each record's data,
// and whether its last fragment was complete. A header cut short ends the list.
struct RecordPiece {
    Bytes data;
    bool complete;
};
std::vector<RecordPiece> records_in(const uint8_t *data, size_t size);

// The outcome _seterr_reply must give for a reply the walk accepted.
rpc_error expected_outcome(const ReplyFields &fields);

// Counted bytes as the results of a call: the result object of the targets' replies.
struct CountedBytes {
    char *bytes = nullptr;
    uint16_t length = 0;
};
inline constexpr uint16_t kResultsMaximum = 1024;
rpc_bool xdr_counted_results(xdr_stream *s, CountedBytes *results);

} // namespace corvus::fuzz

#endif
