/*
 * Reads RPC messages field by field in wire order through a WireWalk and notes what they say. A
 * walk stops at the first read that fails or value that breaks a limit, so the fields filled
 * before that point keep what was read. The call walk also rewrites the canonical bytes where a
 * credential can't be represented. The reply walk's fields feed expected_outcome, which maps them
 * to the error a client should see. Splitting a byte stream into records works on raw bytes and
 * needs no WireWalk.
 */
#include "fuzz/wire_walks.h"

#include <algorithm>
#include <cstdio>

namespace corvus::fuzz {

bool walk_counted_bytes(WireWalk &w, uint16_t maximum) {
    uint16_t length;
    if (!w.count(&length))
        return false;
    // The limit is inclusive and tested before the body is read, so an oversized count is refused
    // even when the input is also too short for it.
    if (length > maximum)
        return w.refuse();
    return w.bytes(length);
}

bool walk_opaque_auth(WireWalk &w) {
    return w.id() && walk_counted_bytes(w, AUTH_BODY_MAX);
}

bool walk_unix_credential(WireWalk &w, UnixCredential &c, uint16_t body_length) {
    if (!w.unit(&c.stamp) || !w.count(&c.name_length))
        return false;
    if (c.name_length > MACHINE_NAME_MAX)
        return w.refuse();
    if (!w.bytes(c.name_length))
        return false;
    // Taken before any other counted bytes are walked, since last_bytes() follows the latest ones.
    c.name = w.last_bytes();
    if (!w.identity(&c.uid) || !w.identity(&c.gid) || !w.count(&c.group_count))
        return false;
    // This limit also keeps the loop below inside c.groups, which has UNIX_GROUPS_MAX entries.
    if (c.group_count > UNIX_GROUPS_MAX)
        return w.refuse();
    // The server measures the body for the groups before it reads any of them.
    const int name_span = (c.name_length + 3) & ~3;
    // The five fixed words are stamp, name length, uid, gid and group count. A 5-byte name spans 8
    // bytes, so with 2 groups the body needs (5 + 2) * 4 + 8 = 36 bytes: 35 is refused, 36 or more
    // passes.
    if ((5 + c.group_count) * 4 + name_span > body_length) {
        char line[80];
        std::snprintf(line, sizeof line, "bad auth_len gid %d str %d auth %d\n", c.group_count,
                      name_span, body_length);
        c.length_line = line;
        return w.refuse();
    }
    for (uint16_t i = 0; i < c.group_count; ++i)
        if (!w.identity(&c.groups[i]))
            return false;
    return true;
}

// Keeps the same name and group limits as walk_unix_credential, but has no body length to measure
// the groups against.
bool walk_authunix_parms(WireWalk &w) {
    uint16_t name_length, group_count;
    if (!w.unit() || !w.count(&name_length))
        return false;
    if (name_length > MACHINE_NAME_MAX)
        return w.refuse();
    if (!w.bytes(name_length) || !w.identity() || !w.identity() || !w.count(&group_count))
        return false;
    if (group_count > UNIX_GROUPS_MAX)
        return w.refuse();
    for (uint16_t i = 0; i < group_count; ++i)
        if (!w.identity())
            return false;
    return true;
}

bool walk_pmaplist(WireWalk &w) {
    // Each entry is a true flag and four units, and a false flag ends the list; an empty list is
    // that one flag.
    for (;;) {
        bool more;
        if (!w.flag(&more))
            return false;
        if (!more)
            return true;
        if (!w.unit() || !w.unit() || !w.unit() || !w.unit())
            return false;
    }
}

namespace {

// Credential or verifier length of a call: a unit beyond 16 bits ends the header (the
// call is kept, its credential unreadable); otherwise counted bytes of at most
// AUTH_BODY_MAX. *beyond says which.
bool walk_call_body(WireWalk &w, bool *beyond) {
    uint32_t length;
    if (!w.unit(&length))
        return false;
    *beyond = length >> 16 != 0;
    // Returns true with the body unread, so callers must test *beyond before they use last_bytes()
    // or last_length(). A length of 0x00010000 ends here, while 0xFFFF goes on to the limit check.
    if (*beyond)
        return true;
    if (length > AUTH_BODY_MAX)
        return w.refuse();
    return w.bytes(static_cast<uint16_t>(length));
}

} // namespace

bool walk_call(WireWalk &w, CallFields *fields) {
    CallFields local;
    CallFields &f = fields ? *fields : local;
    int16_t type;
    bool type_widens = false;
    uint32_t version;
    if (!w.unit(&f.xid) || !w.flavor(&type, &type_widens))
        return false;
    // A type that is not a 16-bit value widened is no message type (0x00010000 is not
    // CALL).
    if (!type_widens || type != CALL)
        return w.refuse();
    if (!w.unit(&version))
        return false;
    if (version != RPC_MSG_VERSION)
        return w.refuse();
    if (!w.unit(&f.program) || !w.unit(&f.version) || !w.unit(&f.procedure))
        return false;
    // Marks where the credential's flavor starts in the canonical bytes, so it must be taken
    // before that flavor is read.
    const size_t credential_at = w.canonical().size();
    // An unreadable credential: an empty UNIX one, which the server refuses as bogus,
    // and an empty null verifier when nothing after the credential could be read.
    auto unreadable = [&](size_t to, bool with_verifier) {
        f.flavor = AUTH_UNIX;
        f.credential = nullptr;
        f.credential_length = 0;
        Bytes with = {0, 0, 0, 1, 0, 0, 0, 0};
        if (with_verifier)
            with.insert(with.end(), {0, 0, 0, 0, 0, 0, 0, 0});
        w.rewrite_canonical(credential_at, to, with);
        return true;
    };
    bool credential_widens = false, verifier_widens = false, beyond = false;
    if (!w.flavor(&f.flavor, &credential_widens) || !walk_call_body(w, &beyond))
        return false;
    if (beyond)
        return unreadable(w.canonical().size(), true);
    // Saved before the verifier is walked, because its body replaces what last_bytes() and
    // last_length() report.
    f.credential = w.last_bytes();
    f.credential_length = w.last_length();
    const size_t verifier_at = w.canonical().size();
    if (!w.flavor(&f.verifier_flavor, &verifier_widens) || !walk_call_body(w, &beyond))
        return false;
    // The replaced range runs to the current end, so it covers both the credential and the
    // verifier's flavor and length.
    if (beyond)
        return unreadable(w.canonical().size(), true);
    f.verifier_length = w.last_length();
    // A flavor no 16-bit flavor widens to: the call decodes with its credential made an
    // empty UNIX one.
    if (!credential_widens || !verifier_widens)
        unreadable(verifier_at, false);
    return true;
}

std::vector<RecordPiece> records_in(const uint8_t *data, size_t size) {
    std::vector<RecordPiece> records;
    size_t at = 0;
    bool in_record = false;
    while (size - at >= 4) {
        uint32_t header = uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 |
                          uint32_t{data[at + 2]} << 8 | data[at + 3];
        at += 4;
        // Only the first fragment of a record opens an entry; later fragments append to it.
        // Headers 00000002 and 80000001 with their data give one complete record of 3 bytes.
        if (!in_record)
            records.push_back({{}, false});
        in_record = true;
        size_t length = header & 0x7FFFFFFFu;
        size_t taken = std::min(length, size - at);
        Bytes &record = records.back().data;
        record.insert(record.end(), data + at, data + at + taken);
        at += taken;
        // A fragment cut short leaves complete false, even if its header carries the last-fragment
        // bit.
        if (taken < length)
            return records;
        if (header & 0x80000000u) {
            records.back().complete = true;
            in_record = false;
        }
    }
    return records;
}

namespace {

bool walk_accepted(WireWalk &w, uint32_t results_maximum, ReplyFields &f) {
    if (!walk_opaque_auth(w) || !w.narrow(&f.detail_status))
        return false;
    switch (f.detail_status) {
    case SUCCESS:
        // kNoResults is tested before the cast, which would turn 0x10000 into a maximum of 0.
        return results_maximum == kNoResults ||
               walk_counted_bytes(w, static_cast<uint16_t>(results_maximum));
    case PROG_MISMATCH:
        return w.unit(&f.low) && w.unit(&f.high);
    // Accepts unknown statuses too; expected_outcome turns those into RPC_FAILED.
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
    // Unknown reject statuses are refused, which lets expected_outcome treat any denial other than
    // RPC_MISMATCH as an authentication error.
    default:
        return w.refuse();
    }
}

} // namespace

bool walk_reply(WireWalk &w, uint32_t results_maximum, ReplyFields *fields) {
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
    // Indexed by accept status, so the entries must stay in the order of SUCCESS through
    // SYSTEM_ERR.
    static const rpc_status by_accept_status[] = {
        RPC_SUCCESS,           RPC_REMOTE_PROGRAM_UNAVAILABLE, RPC_PROGRAM_MISMATCH,
        RPC_UNKNOWN_PROCEDURE, RPC_CANT_DECODE_ARGS,           RPC_SYSTEM_ERROR,
    };
    // The range check guards the table, as the walk lets any signed status through. Status 2 gives
    // RPC_PROGRAM_MISMATCH with its version range; 6 gives RPC_FAILED with 6 in s2.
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

// A walk_reply meant to agree with this filter needs kResultsMaximum as its results_maximum.
rpc_bool xdr_counted_results(xdr_stream *s, CountedBytes *results) {
    return xdr_bytes(s, &results->bytes, &results->length, kResultsMaximum);
}

} // namespace corvus::fuzz
