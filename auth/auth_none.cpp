// The null flavor: one handle per process whose credential and verifier are encoded
// once and copied into every call.
#include "auth/auth_internal.h"
#include "rpc/rpc_internal.h"
#include "xdr/xdr_internal.h"

namespace corvus {
namespace {

// Per-process state; all zero until the first authnone_create builds it.
rpc_auth authnone_handle;
char authnone_marshalled[kAuthnoneMarshalSize];
uint16_t authnone_marshalled_length;

void authnone_next_verifier(rpc_auth *) {}

rpc_bool authnone_marshal(rpc_auth *, xdr_stream *stream) {
    return xdr_put_bytes(stream, authnone_marshalled, authnone_marshalled_length);
}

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

void build_authnone_handle() {
    authnone_handle.cred = null_verifier;
    authnone_handle.verf = null_verifier;
    authnone_handle.ops = &authnone_ops;
    xdr_stream stream;
    xdrmem_create(&stream, authnone_marshalled, sizeof authnone_marshalled, XDR_DIR_ENCODE);
    // Two empty AUTH_NULL records always fit the buffer.
    xdr_opaque_auth(&stream, &authnone_handle.cred);
    xdr_opaque_auth(&stream, &authnone_handle.verf);
    authnone_marshalled_length = xdr_get_position(&stream);
    xdr_destroy(&stream);
}

} // namespace
} // namespace corvus

using namespace corvus;

extern "C" rpc_auth *authnone_create(void) {
    if (authnone_marshalled_length == 0)
        build_authnone_handle();
    return &authnone_handle;
}
