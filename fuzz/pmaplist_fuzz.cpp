// Port-mapper listings from anywhere: xdr_pmaplist accepts exactly the lists that end
// with a FALSE, builds one element per TRUE, encodes them back, and the free direction
// releases every element, also of a list whose decode stopped halfway.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"

namespace corvus::fuzz {
namespace {

bool walk_list(WireWalk &w) {
    for (;;) {
        bool more;
        if (!w.flag(&more))
            return false;
        if (!more)
            return true;
        if (!w.unit() || !w.unit() || !w.unit() || !w.unit())
            return false;
    }
}

} // namespace

int fuzz_pmaplist(const uint8_t *data, size_t size) {
    MemoryDecoder<pmaplist *> decoder;
    decoder.filter = [](xdr_stream *s, pmaplist *&list) { return xdr_pmaplist(s, &list); };
    decoder.walk = walk_list;
    check_memory_decoder(decoder, data, size);
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_pmaplist)
