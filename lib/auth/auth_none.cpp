// The null flavor: one handle per process whose credential and verifier are encoded
// once and copied into every call.
//
// The handle and its encoded form are constants of the program image, complete before
// any code runs, so that clients made on several threads at once all find it built and
// none of them writes it.
#include "lib/auth/auth_internal.h"
#include "lib/rpc/rpc_internal.h"
#include "lib/xdr/xdr_internal.h"

#include <array>

namespace corvus {
namespace {

void authnone_next_verifier(rpc_auth *) {}

rpc_bool authnone_marshal(rpc_auth *, xdr_stream *stream);

rpc_bool authnone_validate(rpc_auth *, opaque_auth *) {
    return 1;
}

// There is nothing to renew, so a failed call is never sent again on our account.
rpc_bool authnone_refresh(rpc_auth *) {
    return 0;
}

// The handle is shared by every client of the process: it outlives any one of them.
void authnone_destroy(rpc_auth *) {}

constexpr rpc_auth_ops authnone_ops = {
    authnone_next_verifier, authnone_marshal, authnone_validate, authnone_refresh, authnone_destroy,
};

// Two empty AUTH_NULL records as xdr_opaque_auth writes them: flavor and length of the
// credential, then of the verifier, each a big-endian unit.
constexpr uint16_t kAuthnoneMarshalledLength = 4 * kXdrUnit;
static_assert(kAuthnoneMarshalledLength <= kAuthnoneMarshalSize);

constexpr std::array<char, kAuthnoneMarshalledLength> encode_two_empty_null_records() {
    std::array<char, kAuthnoneMarshalledLength> bytes{};
    const uint32_t units[] = {AUTH_NULL, 0, AUTH_NULL, 0};
    for (size_t i = 0; i < 4; ++i)
        for (size_t b = 0; b < kXdrUnit; ++b)
            bytes[i * kXdrUnit + b] = static_cast<char>(units[i] >> (8 * (kXdrUnit - 1 - b)));
    return bytes;
}

constexpr std::array<char, kAuthnoneMarshalledLength> authnone_marshalled =
    encode_two_empty_null_records();

rpc_bool authnone_marshal(rpc_auth *, xdr_stream *stream) {
    return xdr_put_bytes(stream, authnone_marshalled.data(), kAuthnoneMarshalledLength);
}

// Per process. Applications get a pointer they may read; nothing in the library writes it.
constinit rpc_auth authnone_handle = {
    {AUTH_NULL, nullptr, 0}, {AUTH_NULL, nullptr, 0}, {{0, 0}}, &authnone_ops, nullptr,
};

} // namespace
} // namespace corvus

using namespace corvus;

extern "C" rpc_auth *authnone_create(void) {
    return &authnone_handle;
}
