// UNIX credential bodies from anywhere through xdr_authunix_parms: exactly the
// well-formed ones (a name of at most 255 bytes, at most 30 groups) are accepted on every
// window path; the name and groups it allocates are released by the free direction.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/wire_walks.h"

#include <cstring>

namespace corvus::fuzz {
namespace {

// A name with a NUL inside decodes, but encodes only up to the NUL.
bool name_without_nul(const WireWalk &w) {
    return std::memchr(w.last_bytes(), 0, w.last_length()) == nullptr;
}

void check_name(const authunix_parms &parms, const WireWalk &w) {
    FUZZ_CHECK(parms.machinename != nullptr);
    FUZZ_CHECK(std::memcmp(parms.machinename, w.last_bytes(), w.last_length()) == 0);
    FUZZ_CHECK(parms.machinename[w.last_length()] == '\0');
}

} // namespace

int fuzz_authunix_parms(const uint8_t *data, size_t size) {
    MemoryDecoder<authunix_parms> decoder;
    decoder.filter = [](xdr_stream *s, authunix_parms &parms) {
        return xdr_authunix_parms(s, &parms);
    };
    decoder.walk = walk_authunix_parms;
    decoder.encodes_back = name_without_nul;
    decoder.check_decoded = check_name;
    check_memory_decoder(decoder, data, size);
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_authunix_parms)
