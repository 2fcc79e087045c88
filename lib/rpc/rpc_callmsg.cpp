// The call message header: xid, message type, RPC version, program, version,
// procedure, credential and verifier. The arguments follow it on the wire.
#include "lib/rpc/rpc_internal.h"
#include "lib/xdr/xdr_internal.h"

using namespace corvus;

namespace {

// Units 1 to 8: xid, mtype, rpcvers, prog, vers, proc, credential flavor and length.
constexpr uint16_t kCallFixedSize = 8 * kXdrUnit;

// What the record's type holds when its unit is no message type at all.
constexpr int16_t kNoMessageType = -1;

// The message type is a header field, not a plain value: a unit that is not the
// widening of a 16-bit value is no message type, so 0x00010000 is not a call (read as
// its low 16 bits it would have been one).
int16_t message_type_of(uint32_t unit) {
    return unit_widens_16_bits(unit) ? static_cast<int16_t>(unit) : kNoMessageType;
}

// A credential or verifier whose length is beyond 16 bits leaves nothing after it to
// read: neither its body nor what follows can be found. The call is kept, with its
// credential unreadable and an empty verifier, so that it is answered with an
// authentication error (it never reaches a service, which would read its arguments).
rpc_bool keep_call_with_unreadable_credential(call_body *call) {
    mark_credential_unreadable(&call->cred);
    call->verf.flavor = AUTH_NULL;
    call->verf.length = 0;
    return 1;
}

// Takes the units of a credential or verifier into the record; false when the length
// is beyond 16 bits. *flavor_widens says whether the flavor is a 16-bit one widened.
bool take_opaque_auth_units(const opaque_auth_units &units, opaque_auth *auth,
                            bool *flavor_widens) {
    if (!unit_is_16_bit_length(units.length))
        return false;
    auth->flavor = static_cast<int16_t>(units.flavor);
    auth->length = static_cast<uint16_t>(units.length);
    *flavor_widens = unit_widens_16_bits(units.flavor);
    return true;
}

// Credential body, verifier and verifier body of a call being decoded, the credential's
// units already read. A flavor that no 16-bit flavor widens to, or a length beyond 16
// bits, does not fail the decode: the call is answered with an authentication error. A
// body length within 16 bits but over AUTH_BODY_MAX does fail it.
rpc_bool decode_call_credentials(xdr_stream *s, call_body *call,
                                 const opaque_auth_units &credential_units) {
    bool credential_flavor_widens = false;
    if (!take_opaque_auth_units(credential_units, &call->cred, &credential_flavor_widens))
        return keep_call_with_unreadable_credential(call);
    if (!decode_opaque_auth_body(s, &call->cred))
        return 0;
    opaque_auth_units verifier_units;
    if (!decode_opaque_auth_units(s, &verifier_units))
        return 0;
    bool verifier_flavor_widens = false;
    if (!take_opaque_auth_units(verifier_units, &call->verf, &verifier_flavor_widens))
        return keep_call_with_unreadable_credential(call);
    if (!decode_opaque_auth_body(s, &call->verf))
        return 0;
    if (!credential_flavor_widens || !verifier_flavor_widens)
        mark_credential_unreadable(&call->cred);
    return 1;
}

// The type as the record keeps it: through xdr_enum when encoding or freeing, from the
// whole unit when decoding.
rpc_bool filter_message_type(xdr_stream *s, rpc_msg *msg) {
    if (s->direction != XDR_DIR_DECODE)
        return xdr_enum(s, &msg->mtype);
    uint32_t unit;
    if (!xdr_u_long(s, &unit))
        return 0;
    msg->mtype = message_type_of(unit);
    return 1;
}

rpc_bool callmsg_by_filters(xdr_stream *s, rpc_msg *msg) {
    call_body *call = &msg->cbody;
    if (!xdr_u_long(s, &msg->xid) || !filter_message_type(s, msg))
        return 0;
    if (msg->mtype != CALL)
        return 0;
    if (!xdr_u_long(s, &call->rpcvers) || call->rpcvers != RPC_MSG_VERSION)
        return 0;
    if (!xdr_u_long(s, &call->prog) || !xdr_u_long(s, &call->vers) || !xdr_u_long(s, &call->proc))
        return 0;
    if (s->direction == XDR_DIR_DECODE) {
        opaque_auth_units credential_units;
        return decode_opaque_auth_units(s, &credential_units) &&
               decode_call_credentials(s, call, credential_units);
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
    msg->mtype = message_type_of(load_unit(window + kXdrUnit));
    if (msg->mtype != CALL)
        return 0;
    call->rpcvers = load_unit(window + 2 * kXdrUnit);
    if (call->rpcvers != RPC_MSG_VERSION)
        return 0;
    call->prog = load_unit(window + 3 * kXdrUnit);
    call->vers = load_unit(window + 4 * kXdrUnit);
    call->proc = load_unit(window + 5 * kXdrUnit);
    opaque_auth_units credential_units = {load_unit(window + 6 * kXdrUnit),
                                          load_unit(window + 7 * kXdrUnit)};
    return decode_call_credentials(s, call, credential_units);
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
