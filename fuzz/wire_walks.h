// Walks of the message and credential fields that several targets read.
#ifndef CORVUS_FUZZ_WIRE_WALKS_H
#define CORVUS_FUZZ_WIRE_WALKS_H

#include "fuzz/fuzz_support.h"

namespace corvus::fuzz {

// A credential or verifier: flavor, length (at most AUTH_BODY_MAX), body.
bool walk_opaque_auth(WireWalk &w);

// Counted bytes of at most maximum.
bool walk_counted_bytes(WireWalk &w, uint16_t maximum);

// The fields of a reply that decide its outcome, as the walk read them.
struct ReplyFields {
    int16_t reply_status = 0;
    int16_t detail_status = 0; // the accept or reject status
    uint32_t low = 0, high = 0;
    int16_t why = 0;
};

// A reply message whose successful results are counted bytes of at most
// results_maximum.
bool walk_reply(WireWalk &w, uint16_t results_maximum, ReplyFields *fields = nullptr);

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
