// Results of indirect calls from anywhere: xdr_call_result with the port decoded into a
// variable it allocates, and into the caller's own variable. The free direction of
// xdr_call_result releases the port variable, so a caller who supplied it frees only the
// results, with their own filter.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/wire_walks.h"
#include "lib/pmap/pmap_internal.h"

namespace corvus::fuzz {
namespace {

struct DecodedResult {
    uint32_t own_port = 0;
    call_result result;
    CountedBytes results;
};

bool walk_result(WireWalk &w) {
    return w.unit() && w.unit() && walk_counted_bytes(w, kResultsMaximum);
}

void check_fields(const DecodedResult &decoded, const WireWalk &walked) {
    WireWalk again(walked.data(), walked.size());
    uint32_t port = 0, length = 0;
    again.unit(&port);
    again.unit(&length);
    FUZZ_CHECK(decoded.result.port_ptr != nullptr && *decoded.result.port_ptr == port);
    FUZZ_CHECK(decoded.result.results_len == length);
}

MemoryDecoder<DecodedResult> result_decoder(bool own_port) {
    MemoryDecoder<DecodedResult> decoder;
    decoder.prepare = [own_port](DecodedResult &d) {
        d.result.port_ptr = own_port ? &d.own_port : nullptr;
        d.result.result_object = &d.results;
        d.result.result_filter = XDR_FILTER(xdr_counted_results);
    };
    decoder.filter = [own_port](xdr_stream *s, DecodedResult &d) {
        if (own_port && s->direction == XDR_DIR_FREE)
            return xdr_counted_results(s, &d.results);
        return corvus::xdr_call_result(s, &d.result);
    };
    decoder.walk = walk_result;
    decoder.check_decoded = check_fields;
    return decoder;
}

} // namespace

int fuzz_call_result(const uint8_t *data, size_t size) {
    check_memory_decoder(result_decoder(false), data, size);
    check_memory_decoder(result_decoder(true), data, size);
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_call_result)
