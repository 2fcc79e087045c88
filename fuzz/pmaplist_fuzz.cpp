// Port-mapper listings from anywhere: xdr_pmaplist accepts exactly the lists that end
// with a FALSE, builds one element per TRUE, encodes them back, and the free direction
// releases every element, also of a list whose decode stopped halfway. The bounded
// decode the port-mapper client uses accepts the same lists up to its bound, and
// refuses a longer one with nothing left allocated and the caller's list empty.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/wire_walks.h"
#include "lib/pmap/pmap_internal.h"

namespace corvus::fuzz {
namespace {

// Mappings a listing announces before its end (or before the input ends).
uint32_t mappings_in(WireWalk &w) {
    uint32_t count = 0;
    bool more;
    while (w.flag(&more) && more && w.unit() && w.unit() && w.unit() && w.unit())
        ++count;
    return count;
}

MemoryDecoder<pmaplist *> list_decoder(uint32_t bound) {
    MemoryDecoder<pmaplist *> decoder;
    decoder.filter = [bound](xdr_stream *s, pmaplist *&list) {
        return xdr_pmaplist_bounded(s, &list, bound);
    };
    decoder.walk = [bound](WireWalk &w) {
        WireWalk counted(w.data(), w.size());
        if (mappings_in(counted) > bound)
            return w.refuse();
        return walk_pmaplist(w);
    };
    return decoder;
}

// A listing over the bound is refused at once, with what was decoded released.
void check_refused_whole(const uint8_t *data, size_t size, uint32_t bound) {
    ExactBytes input(data, size);
    WireWalk counted(input.bytes(), input.size());
    if (mappings_in(counted) <= bound)
        return;
    FakePlatform fake;
    pmaplist *list = nullptr;
    xdr_stream s;
    xdrmem_create(&s, input.data(), input.size(), XDR_DIR_DECODE);
    FUZZ_CHECK(!xdr_pmaplist_bounded(&s, &list, bound));
    FUZZ_CHECK(list == nullptr);
    check_heap_clear(fake, "after a listing over the bound was refused");
}

} // namespace

int fuzz_pmaplist(const uint8_t *data, size_t size) {
    MemoryDecoder<pmaplist *> unbounded;
    unbounded.filter = [](xdr_stream *s, pmaplist *&list) { return xdr_pmaplist(s, &list); };
    unbounded.walk = walk_pmaplist;
    check_memory_decoder(unbounded, data, size);

    uint32_t bound = input_hash(data, size) % 16;
    check_memory_decoder(list_decoder(bound), data, size);
    check_refused_whole(data, size, bound);
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_pmaplist)
