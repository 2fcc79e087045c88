// Reply messages from anywhere, as a client decodes them: xdr_replymsg accepts exactly
// the well-formed replies (results of a successful call are counted bytes here), on
// every window path; what it decoded encodes back, maps to the outcome the reply
// states, and frees completely.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/wire_walks.h"

namespace corvus::fuzz {
namespace {

struct DecodedReply {
    rpc_msg msg;
    CountedBytes results;
};

void prepare(DecodedReply &reply) {
    accepted_reply &accepted = reply.msg.rbody.areply;
    accepted.verf = {AUTH_NULL, nullptr, 0};
    accepted.result_object = &reply.results;
    accepted.result_filter = XDR_FILTER(xdr_counted_results);
}

void check_outcome(const DecodedReply &reply, const WireWalk &walked) {
    WireWalk again(walked.data(), walked.size());
    ReplyFields fields;
    walk_reply(again, kResultsMaximum, &fields);
    rpc_error expected = expected_outcome(fields);
    rpc_error got{};
    _seterr_reply(&reply.msg, &got);
    FUZZ_CHECK(got.status == expected.status);
    FUZZ_CHECK(got.low == expected.low && got.high == expected.high);
}

} // namespace

int fuzz_replymsg(const uint8_t *data, size_t size) {
    MemoryDecoder<DecodedReply> decoder;
    decoder.prepare = prepare;
    decoder.filter = [](xdr_stream *s, DecodedReply &reply) { return xdr_replymsg(s, &reply.msg); };
    decoder.walk = [](WireWalk &w) { return walk_reply(w, kResultsMaximum); };
    decoder.check_decoded = check_outcome;
    check_memory_decoder(decoder, data, size);
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_replymsg)
