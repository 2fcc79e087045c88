// Call message headers from anywhere: xdr_callmsg accepts exactly the well-formed ones
// (message type CALL, RPC version 2, credential and verifier bodies of at most 400 bytes)
// on every window path, encodes back what it decoded, and frees it all.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/wire_walks.h"

namespace corvus::fuzz {
int fuzz_callmsg(const uint8_t *data, size_t size) {
    MemoryDecoder<rpc_msg> decoder;
    decoder.filter = [](xdr_stream *s, rpc_msg &msg) { return xdr_callmsg(s, &msg); };
    decoder.walk = [](WireWalk &w) { return walk_call(w); };
    check_memory_decoder(decoder, data, size);
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_callmsg)
