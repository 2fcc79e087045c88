// The call message header: xid, message type, RPC version, program, version,
// procedure, credential and verifier. The arguments follow it on the wire.
#include "rpc/rpc_internal.h"
#include "xdr/xdr_internal.h"

using namespace corvus;

namespace {

// Units 1 to 8: xid, mtype, rpcvers, prog, vers, proc, credential flavor and length.
constexpr uint16_t kCallFixedSize = 8 * kXdrUnit;

// Credential and verifier of a call being decoded. A flavor that no 16-bit flavor widens
// to does not fail the decode: the call is answered with an authentication error.
rpc_bool decode_call_credentials(xdr_stream *s, call_body *call, bool credential_flavor_widens) {
    bool verifier_flavor_widens = false;
    if (!decode_opaque_auth_body(s, &call->cred) ||
        !decode_opaque_auth_header(s, &call->verf, &verifier_flavor_widens) ||
        !decode_opaque_auth_body(s, &call->verf))
        return 0;
    if (!credential_flavor_widens || !verifier_flavor_widens)
        mark_credential_unreadable(&call->cred);
    return 1;
}

rpc_bool callmsg_by_filters(xdr_stream *s, rpc_msg *msg) {
    call_body *call = &msg->cbody;
    if (!xdr_u_long(s, &msg->xid) || !xdr_enum(s, &msg->mtype))
        return 0;
    if (msg->mtype != CALL)
        return 0;
    if (!xdr_u_long(s, &call->rpcvers) || call->rpcvers != RPC_MSG_VERSION)
        return 0;
    if (!xdr_u_long(s, &call->prog) || !xdr_u_long(s, &call->vers) || !xdr_u_long(s, &call->proc))
        return 0;
    if (s->direction == XDR_DIR_DECODE) {
        bool flavor_widens = false;
        return decode_opaque_auth_header(s, &call->cred, &flavor_widens) &&
               decode_call_credentials(s, call, flavor_widens);
    }
    return xdr_opaque_auth(s, &call->cred) && xdr_opaque_auth(s, &call->verf);
}

// The whole header goes into one window. A wrong type or version fails after the
// units before it are written, as on the filter path; the window stays consumed.
rpc_bool encode_call_in_window(rpc_msg *msg, char *window) {
    const call_body &call = msg->cbody;
    store_unit(window, msg->xid);
    store_unit(window + kXdrUnit, enum_unit(msg->mtype));
    if (msg->mtype != CALL)
        return 0;
    store_unit(window + 2 * kXdrUnit, call.rpcvers);
    if (call.rpcvers != RPC_MSG_VERSION)
        return 0;
    store_unit(window + 3 * kXdrUnit, call.prog);
    store_unit(window + 4 * kXdrUnit, call.vers);
    store_unit(window + 5 * kXdrUnit, call.proc);
    window = store_opaque_auth(window + 6 * kXdrUnit, call.cred);
    store_opaque_auth(window, call.verf);
    return 1;
}

rpc_bool decode_call_from_window(xdr_stream *s, rpc_msg *msg, const char *window) {
    call_body *call = &msg->cbody;
    msg->xid = load_unit(window);
    msg->mtype = static_cast<int16_t>(load_unit(window + kXdrUnit));
    if (msg->mtype != CALL)
        return 0;
    call->rpcvers = load_unit(window + 2 * kXdrUnit);
    if (call->rpcvers != RPC_MSG_VERSION)
        return 0;
    call->prog = load_unit(window + 3 * kXdrUnit);
    call->vers = load_unit(window + 4 * kXdrUnit);
    call->proc = load_unit(window + 5 * kXdrUnit);
    uint32_t flavor_unit = load_unit(window + 6 * kXdrUnit);
    uint32_t length_unit = load_unit(window + 7 * kXdrUnit);
    if (!unit_is_16_bit_length(length_unit))
        return 0;
    call->cred.flavor = static_cast<int16_t>(flavor_unit);
    call->cred.length = static_cast<uint16_t>(length_unit);
    return decode_call_credentials(s, call, unit_widens_16_bits(flavor_unit));
}

} // namespace

extern "C" rpc_bool xdr_callmsg(xdr_stream *s, rpc_msg *msg) {
    if (s->direction == XDR_DIR_ENCODE) {
        const call_body &call = msg->cbody;
        if (!opaque_auth_encodable(call.cred) || !opaque_auth_encodable(call.verf))
            return 0;
        int16_t size = static_cast<int16_t>(6 * kXdrUnit + opaque_auth_wire_size(call.cred) +
                                            opaque_auth_wire_size(call.verf));
        if (char *window = xdr_inline_window(s, size))
            return encode_call_in_window(msg, window);
    } else if (s->direction == XDR_DIR_DECODE) {
        if (const char *window = xdr_inline_window(s, kCallFixedSize))
            return decode_call_from_window(s, msg, window);
    }
    return callmsg_by_filters(s, msg);
}
