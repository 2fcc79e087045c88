// Port-mapper listings from anywhere: xdr_pmaplist accepts exactly the lists that end
// with a FALSE, builds one element per TRUE, encodes them back, and the free direction
// releases every element, also of a list whose decode stopped halfway.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/wire_walks.h"

namespace corvus::fuzz {
int fuzz_pmaplist(const uint8_t *data, size_t size) {
    MemoryDecoder<pmaplist *> decoder;
    decoder.filter = [](xdr_stream *s, pmaplist *&list) { return xdr_pmaplist(s, &list); };
    decoder.walk = walk_pmaplist;
    check_memory_decoder(decoder, data, size);
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_pmaplist)
