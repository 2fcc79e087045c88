// Message records: credentials, replies, the call header, and the mapping of a reply
// to the outcome of a call.
#include "rpc/rpc_internal.h"
#include "xdr/xdr_internal.h"

namespace corvus {
const opaque_auth null_verifier = {AUTH_NULL, nullptr, 0};
} // namespace corvus

using namespace corvus;

extern "C" {

rpc_bool xdr_opaque_auth(xdr_stream *s, opaque_auth *auth) {
    return xdr_enum(s, &auth->flavor) && xdr_bytes(s, &auth->body, &auth->length, AUTH_BODY_MAX);
}

} // extern "C"
