// Message records: credentials, replies, the call header, and the mapping of a reply
// to the outcome of a call.
#include "lib/rpc/rpc_internal.h"
#include "lib/xdr/xdr_internal.h"

namespace corvus {

const opaque_auth null_verifier = {AUTH_NULL, nullptr, 0};

uint16_t opaque_auth_wire_size(const opaque_auth &auth) {
    return static_cast<uint16_t>(2 * kXdrUnit + round4(auth.length));
}

bool opaque_auth_encodable(const opaque_auth &auth) {
    return auth.length <= AUTH_BODY_MAX && (auth.length == 0 || auth.body != nullptr);
}

char *store_opaque_auth(char *window, const opaque_auth &auth) {
    store_unit(window, enum_unit(auth.flavor));
    store_unit(window + kXdrUnit, auth.length);
    char *body = window + 2 * kXdrUnit;
    if (auth.length != 0) {
        std::memcpy(body, auth.body, auth.length);
        // The window holds whatever the buffer held; the filter path pads with zeros.
        std::memset(body + auth.length, 0, padding_for(auth.length));
    }
    return body + round4(auth.length);
}

rpc_bool decode_opaque_auth_units(xdr_stream *s, opaque_auth_units *units) {
    if (const char *window = xdr_inline_window(s, 2 * kXdrUnit)) {
        units->flavor = load_unit(window);
        units->length = load_unit(window + kXdrUnit);
        return 1;
    }
    return xdr_u_long(s, &units->flavor) && xdr_u_long(s, &units->length);
}

void mark_credential_unreadable(opaque_auth *cred) {
    cred->flavor = AUTH_UNIX;
    cred->length = 0;
}

rpc_bool decode_opaque_auth_body(xdr_stream *s, opaque_auth *auth) {
    uint16_t length = auth->length;
    if (length == 0)
        return 1;
    if (length > AUTH_BODY_MAX)
        return 0;
    if (auth->body == nullptr) {
        auth->body = static_cast<char *>(mem_alloc(length));
        // The same line and result as xdr_bytes gives on the filter path, so that a
        // caller sees one behaviour whatever stream it decodes from.
        if (auth->body == nullptr) {
            report_out_of_memory("xdr_bytes");
            return 0;
        }
    }
    if (const char *window = xdr_inline_window(s, static_cast<int16_t>(round4(length)))) {
        std::memcpy(auth->body, window, length);
        return 1;
    }
    return xdr_opaque(s, auth->body, length);
}

} // namespace corvus

using namespace corvus;

namespace {

// Units of a reply before the verifier: xid, mtype, reply status.
constexpr uint16_t kReplyHeaderSize = 3 * kXdrUnit;

// The results of a successful call, the version range of a program mismatch, or
// nothing. A successful reply without a result filter has no way to move its results
// and fails instead of calling through null.
rpc_bool filter_accepted_arm(xdr_stream *s, accepted_reply *reply) {
    switch (reply->stat) {
    case SUCCESS:
        if (reply->result_filter == nullptr)
            return 0;
        return run_filter2(reply->result_filter, s, reply->result_object);
    case PROG_MISMATCH:
        return xdr_u_long(s, &reply->mismatch_info.low) &&
               xdr_u_long(s, &reply->mismatch_info.high);
    default:
        return 1;
    }
}

// The arms of the reply body's union, with the generic filter's own type so that the
// table below is a constant, set up before any code runs.
rpc_bool accepted_reply_arm(xdr_stream *s, void *body, uint16_t) {
    return xdr_accepted_reply(s, static_cast<accepted_reply *>(body));
}

rpc_bool rejected_reply_arm(xdr_stream *s, void *body, uint16_t) {
    return xdr_rejected_reply(s, static_cast<rejected_reply *>(body));
}

constexpr xdr_union_arm kReplyArms[] = {
    {MSG_ACCEPTED, accepted_reply_arm},
    {MSG_DENIED, rejected_reply_arm},
    {-1, nullptr},
};

rpc_bool replymsg_by_filters(xdr_stream *s, rpc_msg *msg) {
    if (!xdr_u_long(s, &msg->xid) || !xdr_enum(s, &msg->mtype))
        return 0;
    if (msg->mtype != REPLY)
        return 0;
    // Both arms start at the same address: the reply body's union.
    return xdr_union(s, &msg->rbody.stat, &msg->rbody.areply, kReplyArms, nullptr);
}

// Writes the fixed part of an accepted reply into one window; the arm follows through
// the stream.
rpc_bool encode_accepted_reply_in_window(xdr_stream *s, rpc_msg *msg, char *window) {
    accepted_reply *reply = &msg->rbody.areply;
    store_unit(window, msg->xid);
    store_unit(window + kXdrUnit, enum_unit(msg->mtype));
    store_unit(window + 2 * kXdrUnit, enum_unit(msg->rbody.stat));
    window = store_opaque_auth(window + kReplyHeaderSize, reply->verf);
    store_unit(window, enum_unit(reply->stat));
    return filter_accepted_arm(s, reply);
}

rpc_bool decode_reply_from_window(xdr_stream *s, rpc_msg *msg, const char *window) {
    msg->xid = load_unit(window);
    msg->mtype = static_cast<int16_t>(load_unit(window + kXdrUnit));
    if (msg->mtype != REPLY)
        return 0;
    msg->rbody.stat = static_cast<int16_t>(load_unit(window + 2 * kXdrUnit));
    if (msg->rbody.stat == MSG_DENIED)
        return xdr_rejected_reply(s, &msg->rbody.rreply);
    if (msg->rbody.stat != MSG_ACCEPTED)
        return 0;
    accepted_reply *reply = &msg->rbody.areply;
    opaque_auth_units units;
    if (!decode_opaque_auth_units(s, &units) || !unit_is_16_bit_length(units.length))
        return 0;
    reply->verf.flavor = static_cast<int16_t>(units.flavor);
    reply->verf.length = static_cast<uint16_t>(units.length);
    if (!unit_widens_16_bits(units.flavor) || !decode_opaque_auth_body(s, &reply->verf))
        return 0;
    if (!xdr_enum(s, &reply->stat))
        return 0;
    return filter_accepted_arm(s, reply);
}

} // namespace

extern "C" {

// The flavor is an identity of the record, not a plain value: one that no 16-bit flavor
// widens to is refused, as is a length beyond 16 bits.
rpc_bool xdr_opaque_auth(xdr_stream *s, opaque_auth *auth) {
    return xdr_flavor(s, &auth->flavor) && xdr_bytes(s, &auth->body, &auth->length, AUTH_BODY_MAX);
}

rpc_bool xdr_deskey(xdr_stream *s, auth_key_block *key) {
    return xdr_u_long(s, &key->words[0]) && xdr_u_long(s, &key->words[1]);
}

rpc_bool xdr_accepted_reply(xdr_stream *s, accepted_reply *reply) {
    if (!xdr_opaque_auth(s, &reply->verf) || !xdr_enum(s, &reply->stat))
        return 0;
    return filter_accepted_arm(s, reply);
}

rpc_bool xdr_rejected_reply(xdr_stream *s, rejected_reply *reply) {
    if (!xdr_enum(s, &reply->stat))
        return 0;
    switch (reply->stat) {
    case RPC_MISMATCH:
        return xdr_u_long(s, &reply->mismatch_info.low) &&
               xdr_u_long(s, &reply->mismatch_info.high);
    case AUTH_ERROR:
        return xdr_enum(s, &reply->why);
    default:
        return 0;
    }
}

rpc_bool xdr_replymsg(xdr_stream *s, rpc_msg *msg) {
    if (s->direction == XDR_DIR_ENCODE && msg->mtype == REPLY && msg->rbody.stat == MSG_ACCEPTED) {
        const opaque_auth &verf = msg->rbody.areply.verf;
        if (!opaque_auth_encodable(verf))
            return 0;
        int16_t size =
            static_cast<int16_t>(kReplyHeaderSize + opaque_auth_wire_size(verf) + kXdrUnit);
        if (char *window = xdr_inline_window(s, size))
            return encode_accepted_reply_in_window(s, msg, window);
    } else if (s->direction == XDR_DIR_DECODE) {
        if (const char *window = xdr_inline_window(s, kReplyHeaderSize))
            return decode_reply_from_window(s, msg, window);
    }
    return replymsg_by_filters(s, msg);
}

rpc_bool xdr_callhdr(xdr_stream *s, rpc_msg *msg) {
    msg->mtype = CALL;
    msg->cbody.rpcvers = RPC_MSG_VERSION;
    if (s->direction != XDR_DIR_ENCODE)
        return 0;
    return xdr_u_long(s, &msg->xid) && xdr_enum(s, &msg->mtype) &&
           xdr_u_long(s, &msg->cbody.rpcvers) && xdr_u_long(s, &msg->cbody.prog) &&
           xdr_u_long(s, &msg->cbody.vers);
}

void _seterr_reply(const rpc_msg *msg, rpc_error *error) {
    const reply_body &body = msg->rbody;
    switch (body.stat) {
    case MSG_ACCEPTED:
        switch (body.areply.stat) {
        case SUCCESS:
            error->status = RPC_SUCCESS;
            return;
        case PROG_UNAVAIL:
            error->status = RPC_REMOTE_PROGRAM_UNAVAILABLE;
            break;
        case PROG_MISMATCH:
            error->status = RPC_PROGRAM_MISMATCH;
            error->low = body.areply.mismatch_info.low;
            error->high = body.areply.mismatch_info.high;
            break;
        case PROC_UNAVAIL:
            error->status = RPC_UNKNOWN_PROCEDURE;
            break;
        case GARBAGE_ARGS:
            error->status = RPC_CANT_DECODE_ARGS;
            break;
        case SYSTEM_ERR:
            error->status = RPC_SYSTEM_ERROR;
            break;
        default:
            error->status = RPC_FAILED;
            error->s1 = MSG_ACCEPTED;
            error->s2 = body.areply.stat;
            break;
        }
        return;
    case MSG_DENIED:
        switch (body.rreply.stat) {
        case RPC_MISMATCH:
            error->status = RPC_VERSION_MISMATCH;
            error->low = body.rreply.mismatch_info.low;
            error->high = body.rreply.mismatch_info.high;
            break;
        case AUTH_ERROR:
            error->status = RPC_AUTH_ERROR;
            error->why = body.rreply.why;
            break;
        default:
            error->status = RPC_FAILED;
            error->s1 = MSG_DENIED;
            error->s2 = body.rreply.stat;
            break;
        }
        return;
    default:
        error->status = RPC_FAILED;
        error->s1 = body.stat;
        return;
    }
}

} // extern "C"
