#include "fuzz/wire_walks.h"

namespace corvus::fuzz {

bool walk_counted_bytes(WireWalk &w, uint16_t maximum) {
    uint16_t length;
    if (!w.count(&length))
        return false;
    if (length > maximum)
        return w.refuse();
    return w.bytes(length);
}

bool walk_opaque_auth(WireWalk &w) {
    return w.narrow() && walk_counted_bytes(w, AUTH_BODY_MAX);
}

namespace {

bool walk_accepted(WireWalk &w, uint16_t results_maximum, ReplyFields &f) {
    if (!walk_opaque_auth(w) || !w.narrow(&f.detail_status))
        return false;
    switch (f.detail_status) {
    case SUCCESS:
        return walk_counted_bytes(w, results_maximum);
    case PROG_MISMATCH:
        return w.unit(&f.low) && w.unit(&f.high);
    default:
        return true;
    }
}

bool walk_rejected(WireWalk &w, ReplyFields &f) {
    if (!w.narrow(&f.detail_status))
        return false;
    switch (f.detail_status) {
    case RPC_MISMATCH:
        return w.unit(&f.low) && w.unit(&f.high);
    case AUTH_ERROR:
        return w.narrow(&f.why);
    default:
        return w.refuse();
    }
}

} // namespace

bool walk_reply(WireWalk &w, uint16_t results_maximum, ReplyFields *fields) {
    ReplyFields local;
    ReplyFields &f = fields ? *fields : local;
    int16_t type;
    if (!w.unit() || !w.narrow(&type))
        return false;
    if (type != REPLY)
        return w.refuse();
    if (!w.narrow(&f.reply_status))
        return false;
    switch (f.reply_status) {
    case MSG_ACCEPTED:
        return walk_accepted(w, results_maximum, f);
    case MSG_DENIED:
        return walk_rejected(w, f);
    default:
        return w.refuse();
    }
}

rpc_error expected_outcome(const ReplyFields &f) {
    rpc_error e{};
    if (f.reply_status == MSG_DENIED) {
        e.status = f.detail_status == RPC_MISMATCH ? RPC_VERSION_MISMATCH : RPC_AUTH_ERROR;
        if (e.status == RPC_VERSION_MISMATCH) {
            e.low = f.low;
            e.high = f.high;
        } else {
            e.why = f.why;
        }
        return e;
    }
    static const rpc_status by_accept_status[] = {
        RPC_SUCCESS,           RPC_REMOTE_PROGRAM_UNAVAILABLE, RPC_PROGRAM_MISMATCH,
        RPC_UNKNOWN_PROCEDURE, RPC_CANT_DECODE_ARGS,           RPC_SYSTEM_ERROR,
    };
    if (f.detail_status >= SUCCESS && f.detail_status <= SYSTEM_ERR) {
        e.status = by_accept_status[f.detail_status];
        if (e.status == RPC_PROGRAM_MISMATCH) {
            e.low = f.low;
            e.high = f.high;
        }
    } else {
        e.status = RPC_FAILED;
        e.s1 = MSG_ACCEPTED;
        e.s2 = f.detail_status;
    }
    return e;
}

rpc_bool xdr_counted_results(xdr_stream *s, CountedBytes *results) {
    return xdr_bytes(s, &results->bytes, &results->length, kResultsMaximum);
}

} // namespace corvus::fuzz
