/*
 * Builds RPC messages and record streams as raw bytes out of 4-byte units, and splits a received
 * stream back into records.
 */
#include "tests/support/rpc_records.h"

namespace corvus::test {

namespace {
constexpr uint32_t kLastFragment = 0x80000000u;

void append(Bytes &bytes, uint32_t value) {
    Bytes u = unit(value);
    bytes.insert(bytes.end(), u.begin(), u.end());
}
} // namespace

Bytes record(const Bytes &body) {
    // The length shares its unit with the last-fragment bit, so the body must be shorter than 2^31
    // bytes.
    return cat({unit(kLastFragment | static_cast<uint32_t>(body.size())), body});
}

std::vector<Bytes> split_records(const Bytes &stream) {
    std::vector<Bytes> records;
    Bytes current;
    size_t at = 0;
    // Fragments gather in current until one has the last-fragment bit: 3 bytes under 0x00000003,
    // then 2 under 0x80000002, make one record of 5. An incomplete tail is dropped.
    while (at + 4 <= stream.size()) {
        uint32_t header = unit_at(stream, at);
        size_t length = header & ~kLastFragment;
        if (at + 4 + length > stream.size())
            break;
        auto begin = stream.begin() + static_cast<long>(at + 4);
        current.insert(current.end(), begin, begin + static_cast<long>(length));
        at += 4 + length;
        if (header & kLastFragment) {
            records.push_back(current);
            current.clear();
        }
    }
    return records;
}

Bytes opaque_auth_bytes(uint32_t flavor, const Bytes &body) {
    Bytes padding((4 - body.size() % 4) % 4, 0);
    return cat({unit(flavor), unit(static_cast<uint32_t>(body.size())), body, padding});
}

Bytes call_message(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                   const Bytes &arguments) {
    // 0 marks the message as a call and 2 is the RPC protocol version.
    return cat({unit(xid), unit(0), unit(2), unit(program), unit(version), unit(procedure),
                opaque_auth_bytes(0), opaque_auth_bytes(0), arguments});
}

Bytes mapping_list(const std::vector<Mapping> &mappings) {
    Bytes bytes;
    // Each mapping takes five units, the first a 1 saying that an entry follows; a final 0 ends
    // the list. Two mappings make 2 * 20 + 4 = 44 bytes.
    bytes.reserve(mappings.size() * 20 + 4);
    for (const Mapping &m : mappings) {
        for (uint32_t value : {1u, m.prog, m.vers, m.prot, m.port})
            append(bytes, value);
    }
    append(bytes, 0);
    return bytes;
}

rpc_bool two_megabytes_of_arguments(xdr_stream *s, void *) {
    // 35 rounds of 60000 bytes make 2,100,000.
    static char chunk[60000];
    for (int i = 0; i < 35; ++i)
        if (!xdr_opaque(s, chunk, sizeof chunk))
            return 0;
    return 1;
}

} // namespace corvus::test
