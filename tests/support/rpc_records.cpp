#include "tests/support/rpc_records.h"

namespace corvus::test {

namespace {
constexpr uint32_t kLastFragment = 0x80000000u;
constexpr uint32_t kReply = 1, kAccepted = 0, kDenied = 1, kRpcMismatch = 0, kAuthError = 1;

uint32_t load(const Bytes &bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | uint32_t{bytes[at + 3]};
}
} // namespace

Bytes record(const Bytes &body) {
    return cat({unit(kLastFragment | static_cast<uint32_t>(body.size())), body});
}

Bytes opaque_auth_bytes(uint32_t flavor, const Bytes &body) {
    Bytes padding((4 - body.size() % 4) % 4, 0);
    return cat({unit(flavor), unit(static_cast<uint32_t>(body.size())), body, padding});
}

Bytes call_message(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                   const Bytes &arguments) {
    return cat({unit(xid), unit(0), unit(2), unit(program), unit(version), unit(procedure),
                opaque_auth_bytes(0), opaque_auth_bytes(0), arguments});
}

Bytes accepted_reply(uint32_t xid, uint32_t accept_status, const Bytes &tail,
                     const Bytes &verifier) {
    return cat({unit(xid), unit(kReply), unit(kAccepted), verifier, unit(accept_status), tail});
}

Bytes version_mismatch_reply(uint32_t xid, uint32_t low, uint32_t high) {
    return cat({unit(xid), unit(kReply), unit(kDenied), unit(kRpcMismatch), unit(low), unit(high)});
}

Bytes auth_error_reply(uint32_t xid, uint32_t why) {
    return cat({unit(xid), unit(kReply), unit(kDenied), unit(kAuthError), unit(why)});
}

std::vector<Bytes> split_records(const Bytes &stream) {
    std::vector<Bytes> records;
    Bytes current;
    size_t at = 0;
    while (at + 4 <= stream.size()) {
        uint32_t header = load(stream, at);
        size_t length = header & ~kLastFragment;
        if (at + 4 + length > stream.size())
            break;
        current.insert(current.end(), stream.begin() + static_cast<long>(at + 4),
                       stream.begin() + static_cast<long>(at + 4 + length));
        at += 4 + length;
        if (header & kLastFragment) {
            records.push_back(current);
            current.clear();
        }
    }
    return records;
}

std::optional<uint32_t> xid_of(const Bytes &message) {
    if (message.size() < 4)
        return std::nullopt;
    return load(message, 0);
}

Bytes mapping_list(const std::vector<Mapping> &mappings) {
    Bytes bytes;
    bytes.reserve(mappings.size() * 20 + 4);
    auto append = [&bytes](uint32_t value) {
        Bytes u = unit(value);
        bytes.insert(bytes.end(), u.begin(), u.end());
    };
    for (const Mapping &m : mappings) {
        for (uint32_t value : {1u, m.prog, m.vers, m.prot, m.port})
            append(value);
    }
    append(0);
    return bytes;
}

} // namespace corvus::test
