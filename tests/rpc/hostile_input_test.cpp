// Call and reply messages from a hostile peer: seeded variants of valid messages, decoded
// from exact-size heap blocks on streams with and without windows, then freed. No
// variant may crash the decoder, make it read outside its input, leave memory behind
// after the free pass, or decode differently on the fast and the filter paths.
#include <corvus/corvus.h>

#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/hostile_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace corvus::test;
using namespace std::string_literals;

namespace {

// Reads auth.length bytes from the body, so a length that the decoder left larger than its block
// is followed past the end here, where a memory checker can notice it. The text goes into the
// caller's Description, which lets one message description hold both of its bodies.
void describe_auth(Description &d, const opaque_auth &auth) {
    d << "flavor " << auth.flavor << "length " << auth.length << "body ";
    d.bytes(auth.body, auth.length);
}

std::string describe_auth(const opaque_auth &auth) {
    Description d;
    describe_auth(d, auth);
    return std::move(d).str();
}

// The text holds values and body bytes but no pointers, so two decodes of the same input can give
// equal text even though their bodies lie in different blocks.
std::string describe_call(const rpc_msg &msg) {
    const call_body &call = msg.cbody;
    Description d;
    d << "xid " << msg.xid << "mtype " << msg.mtype << "rpcvers " << call.rpcvers << "prog "
      << call.prog << "vers " << call.vers << "proc " << call.proc << "cred ";
    describe_auth(d, call.cred);
    d << "verf ";
    describe_auth(d, call.verf);
    return std::move(d).str();
}

// The result borrows the characters of body, so the string must outlive it; the strings passed in
// this file live at namespace scope. An empty string becomes a null pointer with length 0. The
// cast would cut a size above 65535, but the longest string used here has AUTH_BODY_MAX bytes.
opaque_auth auth_of(auth_flavor flavor, std::string &body) {
    return {flavor, body.empty() ? nullptr : body.data(), static_cast<uint16_t>(body.size())};
}

// ---- Call messages ----

std::string cred_unix = "\x00\x00\x00\x01\x00\x00\x00\x04host\x00\x00\x00\x64\x00\x00\x00\x0a"
                        "\x00\x00\x00\x02\x00\x00\x00\x14\x00\x00\x00\x1e"s;
// Five bytes need three pad bytes on the wire, so messages with this body also exercise the
// padding.
std::string verf_odd = "\x01\x02\x03\x04\x05"s;
// The longest body the call filter accepts: one byte more in the length unit and the message must
// be refused.
std::string body_largest = patterned(AUTH_BODY_MAX, 0x21);
std::string none;

// The header comes from the library's own encoder. The arguments are appended as raw bytes
// afterwards, because xdr_callmsg ends with the verifier and knows nothing of them.
Bytes encoded_call(uint32_t xid, opaque_auth cred, opaque_auth verf, const Bytes &arguments) {
    rpc_msg msg{};
    msg.xid = xid;
    msg.mtype = CALL;
    msg.cbody = {RPC_MSG_VERSION, 100003, 2, 7, cred, verf};
    Bytes wire = encoded_by([&](xdr_stream *s) { return xdr_callmsg(s, &msg); });
    wire.insert(wire.end(), arguments.begin(), arguments.end());
    return wire;
}

// Arguments after the header are the service's: the call filter must stop before them.
std::vector<Bytes> valid_calls() {
    // From the smallest header, 24 bytes of fixed values plus two 8-byte empty bodies, 40 in
    // total, to the largest, 24 + 408 + 408 = 840. The first call must stay the one without
    // bodies: the allocation sweep expects it to allocate nothing and the others to allocate
    // something.
    return {
        encoded_call(1, auth_of(AUTH_NULL, none), auth_of(AUTH_NULL, none), {}),
        encoded_call(0x1234, auth_of(AUTH_UNIX, cred_unix), auth_of(AUTH_NULL, none),
                     hex("00 00 00 03 61 62 63 00")),
        encoded_call(0xfffffffe, auth_of(AUTH_SHORT, verf_odd), auth_of(AUTH_UNIX, verf_odd), {}),
        encoded_call(7, auth_of(AUTH_UNIX, body_largest), auth_of(-1, body_largest), {}),
    };
}

// The filter allocates both bodies.
HostileDecoder<rpc_msg> call_decoder() {
    HostileDecoder<rpc_msg> d;
    d.filter = [](xdr_stream *s, rpc_msg &msg) { return xdr_callmsg(s, &msg); };
    d.describe = describe_call;
    // These hold for whatever variant was accepted, since the filter refuses other message types,
    // other versions and longer bodies.
    d.check_accepted = [](const rpc_msg &msg) {
        EXPECT_EQ(msg.mtype, CALL);
        EXPECT_EQ(msg.cbody.rpcvers, RPC_MSG_VERSION);
        EXPECT_LE(msg.cbody.cred.length, AUTH_BODY_MAX);
        EXPECT_LE(msg.cbody.verf.length, AUTH_BODY_MAX);
    };
    return d;
}

// A server's receive: the bodies go into its own areas of AUTH_BODY_MAX bytes each,
// whatever the lengths on the wire say, and nothing is allocated.
struct CallIntoAreas {
    rpc_msg msg;
    // Owned here and released with the record, not by the filter's free pass.
    std::unique_ptr<char[]> cred_area, verf_area;
};

HostileDecoder<CallIntoAreas> call_into_areas_decoder() {
    HostileDecoder<CallIntoAreas> d;
    // A body pointer that is not null makes the filter store into that area instead of allocating.
    // Each area is a heap block of exactly AUTH_BODY_MAX bytes, so a longer store would leave the
    // block.
    d.prepare = [](CallIntoAreas &c) {
        c.cred_area.reset(new char[AUTH_BODY_MAX]);
        c.verf_area.reset(new char[AUTH_BODY_MAX]);
        c.msg.cbody.cred.body = c.cred_area.get();
        c.msg.cbody.verf.body = c.verf_area.get();
    };
    // The areas are the record's own: nothing to release.
    d.filter = [](xdr_stream *s, CallIntoAreas &c) {
        // The free pass must not reach xdr_callmsg: it releases bodies that are not null, so it
        // would hand new[] memory to the library's allocator, and the unique_ptrs would then
        // delete the same blocks again.
        return s->direction == XDR_DIR_FREE ? rpc_bool{1} : xdr_callmsg(s, &c.msg);
    };
    d.describe = [](const CallIntoAreas &c) { return describe_call(c.msg); };
    // A changed pointer would mean that the filter replaced the caller's area with a block of its
    // own.
    d.check_accepted = [](const CallIntoAreas &c) {
        EXPECT_EQ(c.msg.cbody.cred.body, c.cred_area.get());
        EXPECT_EQ(c.msg.cbody.verf.body, c.verf_area.get());
    };
    return d;
}

// Both decoders get the same input, so a variant is tried with allocated bodies and with fixed
// areas. The seed moves on with each valid message, and the loop stops at the first variant that
// fails.
TEST(HostileCallMessages, NeverCrashOverreadOrLeak) {
    FakePlatform fake;
    HostileTally tally;
    HostileDecoder<rpc_msg> allocating = call_decoder();
    HostileDecoder<CallIntoAreas> into_areas = call_into_areas_decoder();
    uint64_t seed = 0xca11;
    for (const Bytes &valid : valid_calls()) {
        for (const Bytes &input : hostile_variants(valid, ++seed, 300)) {
            if (!decode_hostile(allocating, input, fake, tally) ||
                !decode_hostile(into_areas, input, fake, tally))
                return;
        }
    }
    // Guards the test itself: variants that were all refused in the first units, or all accepted,
    // would exercise little of the decoder.
    EXPECT_GT(tally.accepted, 0);
    EXPECT_GT(tally.refused, 0);
    RecordProperty("decodes", static_cast<int>(tally.decodes));
}

TEST(HostileCallMessages, FailedAllocationsLeaveNothingBehind) {
    FakePlatform fake;
    HostileDecoder<rpc_msg> decoder = call_decoder();
    std::vector<Bytes> calls = valid_calls();
    // Two empty bodies allocate nothing, so there is no allocation to fail. The remaining calls
    // carry at least one body each.
    EXPECT_EQ(sweep_allocation_failures(decoder, calls[0], fake), 0);
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_GT(sweep_allocation_failures(decoder, calls[i], fake), 0);
}

// ---- Credentials alone ----

HostileDecoder<opaque_auth> opaque_auth_decoder() {
    HostileDecoder<opaque_auth> d;
    d.filter = [](xdr_stream *s, opaque_auth &auth) { return xdr_opaque_auth(s, &auth); };
    // describe_auth is overloaded, so the lambda selects the form that returns a string; the bare
    // name would be ambiguous.
    d.describe = [](const opaque_auth &auth) { return describe_auth(auth); };
    return d;
}

// Takes a copy because the filter wants a pointer to a record it may modify; the body is still the
// caller's.
Bytes encoded_auth(opaque_auth auth) {
    return encoded_by([&](xdr_stream *s) { return xdr_opaque_auth(s, &auth); });
}

TEST(HostileCredentials, NeverCrashOverreadOrLeak) {
    FakePlatform fake;
    HostileTally tally;
    HostileDecoder<opaque_auth> decoder = opaque_auth_decoder();
    uint64_t seed = 0x0a47;
    for (const Bytes &valid :
         {encoded_auth(auth_of(AUTH_UNIX, cred_unix)), encoded_auth(auth_of(AUTH_SHORT, verf_odd)),
          encoded_auth(auth_of(AUTH_NULL, none))}) {
        if (!decode_hostile_variants(decoder, valid, ++seed, 300, fake, tally))
            return;
        sweep_allocation_failures(decoder, valid, fake);
    }
    EXPECT_GT(tally.accepted, 0);
    RecordProperty("decodes", static_cast<int>(tally.decodes));
}

// ---- Reply messages, with the results of a successful call ----

struct StringList {
    uint16_t count;
    char **items;
};

rpc_bool xdr_string_list(xdr_stream *s, StringList *list) {
    // The 8 is the largest element count accepted, so a hostile count cannot demand a huge array.
    // Decoding allocates one block for the pointers and then one for each string.
    return xdr_array(s, reinterpret_cast<char **>(&list->items), &list->count, 8, sizeof(char *),
                     XDR_FILTER(xdr_wrapstring));
}

void describe_list(Description &d, const StringList &list) {
    d << list.count << "strings: ";
    // The null test keeps a count that has no array behind it from being followed.
    for (uint16_t i = 0; list.items != nullptr && i < list.count; ++i)
        d.text(list.items[i]);
}

// A client's reply record: the verifier starts as the null verifier and the results go
// to the caller's object, a string or a list of strings.
struct Reply {
    rpc_msg msg;
    char *text;
    StringList list;
};

enum class Results { text, list };

// Must run before a decode, because the reply filter takes the destination and its filter from the
// record once it has read SUCCESS. The pointers lead into r itself, so r must not be moved or
// copied between this call and the decode.
void point_at_results(Reply &r, Results results) {
    r.msg.rbody.areply.verf = {AUTH_NULL, nullptr, 0};
    if (results == Results::text) {
        r.msg.rbody.areply.result_object = &r.text;
        r.msg.rbody.areply.result_filter = XDR_FILTER(xdr_wrapstring);
    } else {
        r.msg.rbody.areply.result_object = &r.list;
        r.msg.rbody.areply.result_filter = XDR_FILTER(xdr_string_list);
    }
}

// Reads the part of the body that the status values select and nothing else. The record does not
// say whether its results are a text or a list, so the caller passes that in.
std::string describe_reply(const Reply &r, Results results) {
    const rpc_msg &msg = r.msg;
    Description d;
    d << "xid " << msg.xid << "mtype " << msg.mtype << "stat " << msg.rbody.stat;
    if (msg.rbody.stat == MSG_DENIED) {
        const rejected_reply &rr = msg.rbody.rreply;
        d << "rejected " << rr.stat;
        if (rr.stat == RPC_MISMATCH)
            d << "versions " << rr.mismatch_info.low << rr.mismatch_info.high;
        else
            d << "why " << rr.why;
        return std::move(d).str();
    }
    const accepted_reply &ar = msg.rbody.areply;
    d << "verf ";
    describe_auth(d, ar.verf);
    d << "accepted " << ar.stat;
    if (ar.stat == SUCCESS) {
        d << "results ";
        if (results == Results::text)
            d.text(r.text);
        else
            describe_list(d, r.list);
    } else if (ar.stat == PROG_MISMATCH) {
        d << "versions " << ar.mismatch_info.low << ar.mismatch_info.high;
    }
    return std::move(d).str();
}

HostileDecoder<Reply> reply_decoder(Results results) {
    HostileDecoder<Reply> d;
    // The lambdas capture results by value, since they are called after this function has
    // returned.
    d.prepare = [=](Reply &r) { point_at_results(r, results); };
    d.filter = [](xdr_stream *s, Reply &r) { return xdr_replymsg(s, &r.msg); };
    d.describe = [=](const Reply &r) { return describe_reply(r, results); };
    d.check_accepted = [](const Reply &r) {
        EXPECT_EQ(r.msg.mtype, REPLY);
        EXPECT_LE(r.msg.rbody.areply.verf.length, AUTH_BODY_MAX);
        rpc_error error{};
        // Translating an accepted reply must give a status within the range of the enumeration,
        // whatever status values the peer sent.
        _seterr_reply(&r.msg, &error);
        EXPECT_GE(error.status, RPC_SUCCESS);
        EXPECT_LE(error.status, RPC_FAILED);
    };
    return d;
}

char text_hello[] = "hello, world";
char item_a[] = "a";
char item_empty[] = "";
char item_long[] = "a string of thirty-one letters.";
// The lengths 1, 0, 31 and 12 need 3, 0, 1 and 0 pad bytes. With the count unit the list takes 4 +
// 8 + 4 + 36 + 16 = 68 bytes on the wire.
char *items[] = {item_a, item_empty, item_long, text_hello};

Bytes encoded_reply(rpc_msg msg) {
    msg.xid = 0x5150;
    msg.mtype = REPLY;
    return encoded_by([&](xdr_stream *s) { return xdr_replymsg(s, &msg); });
}

// For SUCCESS the caller must still set the result object and its filter before encoding; other
// statuses do without them.
rpc_msg accepted(opaque_auth verf, accept_stat stat) {
    rpc_msg msg{};
    msg.rbody.stat = MSG_ACCEPTED;
    msg.rbody.areply.verf = verf;
    msg.rbody.areply.stat = stat;
    return msg;
}

struct ValidReply {
    Results results;
    Bytes wire;
};

std::vector<ValidReply> valid_replies() {
    // xdr_wrapstring works on the address of a char pointer, so the result object is this variable
    // and not the characters.
    static char *text = text_hello;
    static StringList list = {4, items};
    rpc_msg with_text = accepted(auth_of(AUTH_NULL, none), SUCCESS);
    with_text.rbody.areply.result_object = &text;
    with_text.rbody.areply.result_filter = XDR_FILTER(xdr_wrapstring);
    rpc_msg with_list = accepted(auth_of(AUTH_SHORT, verf_odd), SUCCESS);
    with_list.rbody.areply.result_object = &list;
    with_list.rbody.areply.result_filter = XDR_FILTER(xdr_string_list);
    rpc_msg mismatch = accepted(auth_of(AUTH_NULL, none), PROG_MISMATCH);
    mismatch.rbody.areply.mismatch_info = {2, 5};
    rpc_msg denied{};
    denied.rbody.stat = MSG_DENIED;
    denied.rbody.rreply.stat = RPC_MISMATCH;
    denied.rbody.rreply.mismatch_info = {2, 2};
    rpc_msg weak{};
    weak.rbody.stat = MSG_DENIED;
    weak.rbody.rreply.stat = AUTH_ERROR;
    weak.rbody.rreply.why = AUTH_TOO_WEAK;
    // Replies without results name a destination too, because a variant can turn their status into
    // SUCCESS and the decoder then needs somewhere to store.
    return {
        {Results::text, encoded_reply(with_text)},
        {Results::list, encoded_reply(with_list)},
        {Results::list, encoded_reply(accepted(auth_of(AUTH_UNIX, body_largest), PROC_UNAVAIL))},
        {Results::text, encoded_reply(mismatch)},
        {Results::text, encoded_reply(denied)},
        {Results::list, encoded_reply(weak)},
    };
}

TEST(HostileReplyMessages, NeverCrashOverreadOrLeak) {
    FakePlatform fake;
    HostileTally tally;
    uint64_t seed = 0x4e91;
    for (const ValidReply &valid : valid_replies()) {
        // Built for each reply, because the destination has to match the results encoded in it.
        HostileDecoder<Reply> decoder = reply_decoder(valid.results);
        if (!decode_hostile_variants(decoder, valid.wire, ++seed, 300, fake, tally))
            return;
    }
    EXPECT_GT(tally.accepted, 0);
    EXPECT_GT(tally.refused, 0);
    RecordProperty("decodes", static_cast<int>(tally.decodes));
}

TEST(HostileReplyMessages, FailedAllocationsLeaveNothingBehind) {
    FakePlatform fake;
    std::vector<ValidReply> replies = valid_replies();
    // The text, the list with its five allocations and the 400-byte verifier.
    EXPECT_EQ(sweep_allocation_failures(reply_decoder(Results::text), replies[0].wire, fake), 1);
    // Six is the pointer array, four strings (the empty one still needs a byte for its terminator)
    // and the 5-byte verifier. The next reply is decoded with the list destination as well, but
    // PROC_UNAVAIL carries no results, so its verifier is the sole allocation.
    EXPECT_EQ(sweep_allocation_failures(reply_decoder(Results::list), replies[1].wire, fake), 6);
    EXPECT_EQ(sweep_allocation_failures(reply_decoder(Results::list), replies[2].wire, fake), 1);
}

} // namespace
