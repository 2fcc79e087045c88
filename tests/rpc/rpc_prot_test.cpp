// Credentials, key blocks, the call header, reply messages on every stream kind, and
// the mapping of replies to call outcomes.
#include "lib/rpc/rpc_internal.h"
#include "tests/support/stream_kinds.h"
#include "tests/support/fake_platform.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

using namespace corvus::test;

namespace {

// Compares filter output with hand-written hex and decoded input with expected records, then
// checks how a reply becomes an rpc_error. The credential, key and call header tests use a memory
// stream alone, while the ReplyMessage tests repeat on every stream kind and draw most of their
// data from one table of records paired with bytes. For encoding, to_msg turns a record into an
// rpc_msg; for decoding, reply_to_decode prepares the message and from_msg turns the outcome back
// into a record. Messages borrow pointers to verifiers and results, so the record or local behind
// them must outlive the filter call. A verifier body allocated while decoding belongs to the test,
// which gives it back through release_verifier or the free direction.
Bytes encode_with(xdr_filter filter, void *object, bool *ok = nullptr) {
    auto out = memory_kind("memory", kEveryWindow).encoder();
    rpc_bool result = filter(out->get(), object, XDR_NO_LIMIT);
    if (ok)
        *ok = result;
    // The bytes come back even when the filter failed, so a caller that cares about success has to
    // pass ok and look at it.
    return out->written();
}

// ---- Credentials and verifiers ----

TEST(OpaqueAuth, PadsA37ByteBodyWithThreeZeroBytes) {
    std::string body = patterned(37);
    opaque_auth auth{AUTH_UNIX, body.data(), 37};
    bool ok = false;
    Bytes wire = encode_with(XDR_FILTER(xdr_opaque_auth), &auth, &ok);
    EXPECT_TRUE(ok);
    // Bodies are filled up to a multiple of four: 37 + 3 = 40 bytes follow the two header units.
    // The length unit still says 0x25 = 37, because the padding is not part of the body.
    EXPECT_EQ(wire, cat({hex("00 00 00 01  00 00 00 25"), raw(body), hex("00 00 00")}));
}

TEST(OpaqueAuth, Accepts400BodyBytesAndRefuses401InBothDirections) {
    corvus::test::FakePlatform fake;
    std::string body400 = patterned(400), body401 = patterned(401);
    opaque_auth largest{AUTH_UNIX, body400.data(), 400};
    bool ok = false;
    Bytes wire = encode_with(XDR_FILTER(xdr_opaque_auth), &largest, &ok);
    EXPECT_TRUE(ok);

    auto in = memory_kind("memory", kEveryWindow).decoder(wire);
    // A null body makes the decoder allocate one, which the test then owns and has to free.
    opaque_auth decoded{AUTH_NULL, nullptr, 0};
    ASSERT_TRUE(xdr_opaque_auth(in->get(), &decoded));
    EXPECT_EQ(std::string(decoded.body, decoded.length), body400);
    xdr_free(XDR_FILTER(xdr_opaque_auth), &decoded);
    // Freeing also clears the pointer, so the record no longer refers to released memory and can
    // be decoded into again.
    EXPECT_EQ(decoded.body, nullptr);

    opaque_auth too_long{AUTH_UNIX, body401.data(), 401};
    encode_with(XDR_FILTER(xdr_opaque_auth), &too_long, &ok);
    EXPECT_FALSE(ok);

    in = memory_kind("memory", kEveryWindow)
             .decoder(cat({hex("00 00 00 01  00 00 01 91"), raw(body401), hex("00 00 00")}));
    decoded = {AUTH_NULL, nullptr, 0};
    // The length unit 0x191 is 401, and all 401 bytes plus their 3 pad bytes are present. The
    // refusal therefore comes from the limit and not from input that ran out.
    EXPECT_FALSE(xdr_opaque_auth(in->get(), &decoded));
    EXPECT_EQ(decoded.body, nullptr);
    // Covers both decodes: the 400-byte body was freed above, and the refused one must not leave
    // an allocation behind, since nobody would know to release it.
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST(NullVerifier, IsTheNullFlavorWithoutABody) {
    EXPECT_EQ(corvus::null_verifier.flavor, AUTH_NULL);
    EXPECT_EQ(corvus::null_verifier.body, nullptr);
    EXPECT_EQ(corvus::null_verifier.length, 0);
}

TEST(DesKey, MovesTheTwoWordsInOrder) {
    auth_key_block key{{0x01020304, 0xa0b0c0d0}};
    bool ok = false;
    Bytes wire = encode_with(XDR_FILTER(xdr_deskey), &key, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(wire, hex("01 02 03 04  a0 b0 c0 d0"));

    auto in = memory_kind("memory", kEveryWindow).decoder(wire);
    auth_key_block decoded{};
    ASSERT_TRUE(xdr_deskey(in->get(), &decoded));
    EXPECT_EQ(decoded.words[0], 0x01020304u);
    EXPECT_EQ(decoded.words[1], 0xa0b0c0d0u);

    in = memory_kind("memory", kEveryWindow).decoder(hex("01 02 03 04"));
    // Four bytes hold the first word only, so the filter has to report the missing second word
    // instead of succeeding with half a key.
    EXPECT_FALSE(xdr_deskey(in->get(), &decoded));
}

// ---- The call header ----

TEST(CallHeader, WritesFiveUnitsAndSetsTypeAndVersion) {
    rpc_msg msg{};
    msg.xid = 0x0badcafe;
    msg.mtype = REPLY; // overwritten
    msg.cbody.rpcvers = 9;
    msg.cbody.prog = 100003;
    msg.cbody.vers = 2;
    msg.cbody.proc = 77; // not written
    bool ok = false;
    Bytes wire = encode_with(XDR_FILTER(xdr_callhdr), &msg, &ok);
    EXPECT_TRUE(ok);
    // Program 100003 is 0x000186a3 in the fourth unit. The second and third units are 0 and 2
    // although the record held REPLY and 9. Procedure 77 would show up as a sixth unit, 00 00 00
    // 4d.
    EXPECT_EQ(wire, hex("0b ad ca fe  00 00 00 00  00 00 00 02  00 01 86 a3  00 00 00 02"));
}

TEST(CallHeader, FailsInTheDecodeDirectionButSetsTypeAndVersion) {
    for (xdr_direction direction : {XDR_DIR_DECODE, XDR_DIR_FREE}) {
        auto in = memory_kind("memory", kEveryWindow).decoder(hex("00 00 00 00"));
        // The stream is built as a decoder and its direction then set by hand, which lets one loop
        // cover both directions that do not encode.
        in->get()->direction = direction;
        rpc_msg msg{};
        msg.mtype = REPLY;
        msg.cbody.rpcvers = 7;
        EXPECT_FALSE(xdr_callhdr(in->get(), &msg));
        // The call failed, yet the record was changed: type and version are assigned whatever the
        // direction is. A caller cannot count on its record being untouched after a failure.
        EXPECT_EQ(msg.mtype, CALL);
        EXPECT_EQ(msg.cbody.rpcvers, RPC_MSG_VERSION);
    }
}

// What a client sends: the stored header, the procedure, the credential and verifier,
// is what xdr_callmsg writes for the same call.
TEST(CallHeader, FollowedByProcedureAndCredentialsEqualsTheCallMessage) {
    std::string cred = patterned(13), verf = "xy";
    rpc_msg msg{};
    msg.xid = 42;
    msg.cbody.prog = 300000;
    msg.cbody.vers = 4;
    msg.cbody.proc = 11;
    msg.cbody.cred = {AUTH_UNIX, cred.data(), 13};
    msg.cbody.verf = {AUTH_SHORT, verf.data(), 2};

    auto out = memory_kind("memory", kEveryWindow).encoder();
    // Besides writing 20 bytes, this fills in the message type and RPC version, which the test
    // left at zero. The comparison below reuses msg, so it must come after this call, or
    // xdr_callmsg would be given version 0.
    ASSERT_TRUE(xdr_callhdr(out->get(), &msg));
    ASSERT_TRUE(xdr_u_long(out->get(), &msg.cbody.proc));
    ASSERT_TRUE(xdr_opaque_auth(out->get(), &msg.cbody.cred));
    ASSERT_TRUE(xdr_opaque_auth(out->get(), &msg.cbody.verf));
    bool ok = false;
    // Both sides come to 60 bytes: 20 of header, 4 of procedure, 8 + 13 + 3 for the credential and
    // 8 + 2 + 2 for the verifier.
    EXPECT_EQ(out->written(), encode_with(XDR_FILTER(xdr_callmsg), &msg, &ok));
    EXPECT_TRUE(ok);
}

// ---- Reply messages on every stream kind ----

// The meaningful fields of a reply; the results of a successful call are one
// unsigned long.
struct ReplyRecord {
    uint32_t xid = 0;
    int16_t mtype = REPLY;
    int16_t stat = MSG_ACCEPTED;
    int16_t verf_flavor = AUTH_NULL;
    std::string verf;
    int16_t accept = SUCCESS; // accepted replies
    int16_t reject = 0;       // denied replies
    uint32_t result = 0;      // SUCCESS
    // Serves both mismatch kinds: program versions in an accepted reply, RPC versions in a denied
    // one.
    uint32_t low = 0, high = 0;
    int16_t why = 0;

    // Compares all fields, including those a given reply does not carry. The helpers and from_msg
    // must therefore leave such fields at their defaults, or equal replies would compare as
    // different.
    bool operator==(const ReplyRecord &) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as ReplyRecord. It prints the size of the verifier and not its bytes, so two records that differ
// only in those bytes print alike.
void PrintTo(const ReplyRecord &r, std::ostream *os) {
    *os << "{xid " << r.xid << ", mtype " << r.mtype << ", stat " << r.stat << ", verf "
        << r.verf_flavor << "/" << r.verf.size() << " bytes, accept " << r.accept << ", reject "
        << r.reject << ", result " << r.result << ", low " << r.low << ", high " << r.high
        << ", why " << r.why << "}";
}

ReplyRecord accepted(uint32_t xid, int16_t accept_status) {
    ReplyRecord r;
    r.xid = xid;
    r.accept = accept_status;
    return r;
}

// The accept field keeps its default SUCCESS, which from_msg also leaves in place for a denial, so
// the two records still match.
ReplyRecord denied(uint32_t xid, int16_t reject_status) {
    ReplyRecord r;
    r.xid = xid;
    r.stat = MSG_DENIED;
    r.reject = reject_status;
    return r;
}

// Takes and returns the record by value, as the other with_ helpers do, so that calls can be
// nested in the case table without changing a shared record.
ReplyRecord with_verifier(ReplyRecord r, int16_t flavor, std::string body) {
    r.verf_flavor = flavor;
    r.verf = std::move(body);
    return r;
}

ReplyRecord with_result(ReplyRecord r, uint32_t result) {
    r.result = result;
    return r;
}

ReplyRecord with_range(ReplyRecord r, uint32_t low, uint32_t high) {
    r.low = low;
    r.high = high;
    return r;
}

ReplyRecord with_why(ReplyRecord r, int16_t why) {
    r.why = why;
    return r;
}

// The record for encoding; its verifier and result point into r.
rpc_msg to_msg(ReplyRecord &r) {
    rpc_msg msg{};
    msg.xid = r.xid;
    msg.mtype = r.mtype;
    msg.rbody.stat = r.stat;
    // A denial is filled in and returned on its own, because the accepted and rejected forms share
    // storage. Going on to set the verifier would overwrite the reject status and its data.
    if (r.stat == MSG_DENIED) {
        rejected_reply &rr = msg.rbody.rreply;
        rr.stat = r.reject;
        if (r.reject == RPC_MISMATCH)
            rr.mismatch_info = {r.low, r.high};
        else
            rr.why = r.why;
        return msg;
    }
    accepted_reply &ar = msg.rbody.areply;
    // Sizes up to 65535 survive the cast, so an oversized body of 401 bytes reaches the filter
    // with its true length and it is the filter that has to refuse it.
    ar.verf = {r.verf_flavor, r.verf.data(), static_cast<uint16_t>(r.verf.size())};
    ar.stat = r.accept;
    // Statuses other than these two carry nothing after the status unit, so the filter and object
    // stay null for them.
    if (r.accept == SUCCESS) {
        ar.result_object = &r.result;
        ar.result_filter = XDR_FILTER(xdr_u_long);
    } else if (r.accept == PROG_MISMATCH) {
        ar.mismatch_info = {r.low, r.high};
    }
    return msg;
}

// A record to decode into, as a client prepares it: the null verifier, and the result
// going to *result.
rpc_msg reply_to_decode(uint32_t *result) {
    rpc_msg msg{};
    // The null body asks the decoder to allocate room for a verifier. Tests that want their own
    // buffer used replace the pointer after this call.
    msg.rbody.areply.verf = corvus::null_verifier;
    msg.rbody.areply.result_object = result;
    msg.rbody.areply.result_filter = XDR_FILTER(xdr_u_long);
    return msg;
}

ReplyRecord from_msg(const rpc_msg &msg, uint32_t result) {
    ReplyRecord r;
    r.xid = msg.xid;
    r.mtype = msg.mtype;
    r.stat = msg.rbody.stat;
    if (r.stat == MSG_DENIED) {
        const rejected_reply &rr = msg.rbody.rreply;
        r.reject = rr.stat;
        if (rr.stat == RPC_MISMATCH) {
            r.low = rr.mismatch_info.low;
            r.high = rr.mismatch_info.high;
        } else {
            r.why = rr.why;
        }
        return r;
    }
    const accepted_reply &ar = msg.rbody.areply;
    r.verf_flavor = ar.verf.flavor;
    // A null body with a nonzero length becomes a string of question marks, which fails the
    // comparison visibly instead of reading through null. With length 0 either branch gives the
    // empty string.
    r.verf =
        ar.verf.body ? std::string(ar.verf.body, ar.verf.length) : std::string(ar.verf.length, '?');
    r.accept = ar.stat;
    // The caller's result is copied only for a success. For other statuses the record keeps 0, as
    // the expected records do.
    if (ar.stat == SUCCESS) {
        r.result = result;
    } else if (ar.stat == PROG_MISMATCH) {
        r.low = ar.mismatch_info.low;
        r.high = ar.mismatch_info.high;
    }
    return r;
}

// What a client does after looking at an accepted reply. A denied reply has no
// verifier: its fields share the verifier's storage.
void release_verifier(rpc_msg *msg) {
    if (msg->rbody.stat != MSG_ACCEPTED)
        return;
    // This frees the body pointer, so it must not be used on a message whose body was set to a
    // caller's own array.
    xdr_stream f = free_stream();
    xdr_opaque_auth(&f, &msg->rbody.areply.verf);
}

// A row is used in both directions: record must encode to exactly wire, and wire must decode to
// exactly record.
struct ReplyCase {
    const char *name;
    ReplyRecord record;
    Bytes wire;
};

// Built from a C string, which works only because none of the five bytes is zero; a zero byte
// would cut the verifier short.
const std::string verf5 = "\x11\x22\x33\x44\x55";
const std::string verf400 = patterned(400, 0x21);

const std::vector<ReplyCase> &reply_cases() {
    // Built once and shared. Other tests pick rows 0 to 3 by index for their verifier size or
    // status, so new rows belong at the end. Unknown accept statuses such as 7 and -2 are listed
    // as valid, since they pass through the filter unchanged.
    static const std::vector<ReplyCase> cases = {
        {"success with the null verifier", with_result(accepted(0x01020304, SUCCESS), 0xdeadbeef),
         hex("01 02 03 04  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
             "de ad be ef")},
        {"success with a 5-byte verifier: 3 pad bytes",
         with_result(with_verifier(accepted(9, SUCCESS), AUTH_SHORT, verf5), 7),
         hex("00 00 00 09  00 00 00 01  00 00 00 00  00 00 00 02  00 00 00 05"
             "11 22 33 44  55 00 00 00  00 00 00 00  00 00 00 07")},
        {"success with a 400-byte verifier",
         with_result(with_verifier(accepted(10, SUCCESS), AUTH_UNIX, verf400), 1),
         cat({hex("00 00 00 0a  00 00 00 01  00 00 00 00  00 00 00 01  00 00 01 90"), raw(verf400),
              hex("00 00 00 00  00 00 00 01")})},
        {"program mismatch, versions 1 to 3", with_range(accepted(0xfffffffe, PROG_MISMATCH), 1, 3),
         hex("ff ff ff fe  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 02"
             "00 00 00 01  00 00 00 03")},
        {"program unavailable", accepted(3, PROG_UNAVAIL),
         hex("00 00 00 03  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 01")},
        {"garbage arguments with a verifier",
         with_verifier(accepted(4, GARBAGE_ARGS), AUTH_SHORT, "abcd"),
         hex("00 00 00 04  00 00 00 01  00 00 00 00  00 00 00 02  00 00 00 04  61 62 63 64"
             "00 00 00 04")},
        {"system error with a negative verifier flavor",
         with_verifier(accepted(11, SYSTEM_ERR), -1, "ab"),
         hex("00 00 00 0b  00 00 00 01  00 00 00 00  ff ff ff ff  00 00 00 02  61 62 00 00"
             "00 00 00 05")},
        {"an accept status this side does not know", accepted(5, 7),
         hex("00 00 00 05  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 07")},
        {"a negative accept status", accepted(6, -2),
         hex("00 00 00 06  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  ff ff ff fe")},
        {"denied: RPC versions 2 to 2", with_range(denied(7, RPC_MISMATCH), 2, 2),
         hex("00 00 00 07  00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 02  00 00 00 02")},
        {"denied: bogus credential", with_why(denied(8, AUTH_ERROR), AUTH_BOGUS_CREDENTIAL),
         hex("00 00 00 08  00 00 00 01  00 00 00 01  00 00 00 01  00 00 00 01")},
    };
    return cases;
}

class ReplyMessage : public OnEveryStreamKind {};

TEST_P(ReplyMessage, EncodesEveryCaseToItsBytes) {
    for (const ReplyCase &c : reply_cases()) {
        SCOPED_TRACE(c.name);
        // A copy, because to_msg needs a record it can point into and the table is const. It has
        // to live until the filter has run.
        ReplyRecord record = c.record;
        rpc_msg msg = to_msg(record);
        auto out = kind.encoder();
        ASSERT_TRUE(xdr_replymsg(out->get(), &msg));
        EXPECT_EQ(out->written(), c.wire);
    }
}

TEST_P(ReplyMessage, DecodesEveryCaseToItsRecord) {
    for (const ReplyCase &c : reply_cases()) {
        SCOPED_TRACE(c.name);
        auto in = kind.decoder(c.wire);
        uint32_t result = 0;
        rpc_msg msg = reply_to_decode(&result);
        ASSERT_TRUE(xdr_replymsg(in->get(), &msg));
        EXPECT_EQ(from_msg(msg, result), c.record);
        // Shows that the padding and the results were consumed too; bytes left over would mean the
        // filter stopped short even though the fields match.
        EXPECT_TRUE(in->at_end());
        // Must follow the comparison, since from_msg reads the verifier body that this frees.
        release_verifier(&msg);
    }
}

TEST_P(ReplyMessage, RefusesWhatIsNotAKnownReplyWhenDecoding) {
    // The first four rows are complete inputs with one unacceptable value. The others are cut off
    // at successively chosen points of the layout, so that a failed read at different stages is
    // seen to stop the decoding.
    struct Bad {
        const char *name;
        Bytes wire;
    } bad[] = {
        {"denied with reject status 2",
         hex("00 00 00 01  00 00 00 01  00 00 00 01  00 00 00 02  00 00 00 00")},
        // Each of these two also holds the units of a whole successful reply behind
        // the status it fails on, so that reading on could only succeed.
        {"reply status 2", hex("00 00 00 01  00 00 00 01  00 00 00 02  00 00 00 00  00 00 00 00"
                               "00 00 00 00  00 00 00 2a")},
        {"a CALL", hex("00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
                       "00 00 00 00  00 00 00 2a")},
        {"401-byte verifier",
         cat({hex("00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 01  00 00 01 91"),
              raw(patterned(401)), hex("00 00 00  00 00 00 00  00 00 00 00")})},
        {"input ends in the header", hex("00 00 00 01  00 00 00 01")},
        {"input ends in the verifier header",
         hex("00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 00")},
        {"input ends inside the verifier body",
         hex("00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 01  00 00 00 08  01 02 03 04")},
        {"input ends before the accept status",
         hex("00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 01  00 00 00 01  01 00 00 00")},
        {"input ends before the results",
         hex("00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00")},
        {"input ends in the version range",
         hex("00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 02"
             "00 00 00 01")},
        {"input ends before the reason of a denial",
         hex("00 00 00 01  00 00 00 01  00 00 00 01  00 00 00 01")},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        auto in = kind.decoder(b.wire);
        uint32_t result = 0;
        rpc_msg msg = reply_to_decode(&result);
        EXPECT_FALSE(xdr_replymsg(in->get(), &msg));
        // Needed after a refusal as well: when the input ends before the accept status, for
        // example, the one-byte verifier ahead of it has already been read. Where decoding never
        // got that far, the body is still null.
        release_verifier(&msg);
    }
    // Malformed input is refused silently, in contrast to a failed allocation, which prints a
    // message.
    EXPECT_EQ(fake.stderr_text(), "");
}

TEST_P(ReplyMessage, RefusesA401ByteVerifierBeforeWritingAnything) {
    std::string body401 = patterned(401);
    ReplyRecord record = with_verifier(accepted(1, PROG_UNAVAIL), AUTH_UNIX, body401);
    rpc_msg msg = to_msg(record);
    auto out = kind.encoder();
    EXPECT_FALSE(xdr_replymsg(out->get(), &msg));
    // Three units precede the verifier on the wire, so an empty output means the length is checked
    // before the first unit is written. PROG_UNAVAIL carries no further data, which leaves the
    // verifier as the only reason to refuse.
    EXPECT_EQ(out->written(), Bytes{});
}

TEST_P(ReplyMessage, RefusesAVerifierLengthWithoutBytesBeforeWritingAnything) {
    ReplyRecord record = accepted(1, PROG_UNAVAIL);
    rpc_msg msg = to_msg(record);
    // Set after to_msg, because a record cannot express this: it takes pointer and length from the
    // same string, so they always agree.
    msg.rbody.areply.verf = {AUTH_UNIX, nullptr, 5};
    auto out = kind.encoder();
    EXPECT_FALSE(xdr_replymsg(out->get(), &msg));
    EXPECT_EQ(out->written(), Bytes{});
}

TEST_P(ReplyMessage, RefusesToEncodeWhatIsNotAKnownReply) {
    ReplyRecord not_a_reply = accepted(1, PROG_UNAVAIL);
    not_a_reply.mtype = CALL;
    ReplyRecord bad_status = accepted(1, PROG_UNAVAIL);
    bad_status.stat = 2;
    ReplyRecord bad_rejection = denied(1, 2);
    // The records are visited through pointers because to_msg needs modifiable ones. Unlike the
    // two tests above, this one looks only at the return value and says nothing about units
    // already written.
    for (ReplyRecord *record : {&not_a_reply, &bad_status, &bad_rejection}) {
        rpc_msg msg = to_msg(*record);
        auto out = kind.encoder();
        EXPECT_FALSE(xdr_replymsg(out->get(), &msg));
    }
}

TEST_P(ReplyMessage, ASuccessWithoutAResultFilterFailsInsteadOfCallingNull) {
    ReplyRecord record = accepted(1, SUCCESS);
    rpc_msg msg = to_msg(record);
    msg.rbody.areply.result_filter = nullptr;
    auto out = kind.encoder();
    EXPECT_FALSE(xdr_replymsg(out->get(), &msg));

    // The same rule in the decode direction. Row 0 is a success with an empty verifier, so
    // decoding does reach the results, and there is no body to release afterwards.
    auto in = kind.decoder(reply_cases()[0].wire);
    rpc_msg decoded = reply_to_decode(nullptr);
    decoded.rbody.areply.result_filter = nullptr;
    EXPECT_FALSE(xdr_replymsg(in->get(), &decoded));
}

TEST_P(ReplyMessage, DecodesAVerifierIntoTheCallersBufferWithoutAllocating) {
    const ReplyCase &c = reply_cases()[2]; // 400-byte verifier
    // The decoder gets a pointer but no capacity, so a caller's buffer must be large enough for
    // the longest body the filter accepts.
    char area[AUTH_BODY_MAX];
    auto in = kind.decoder(c.wire);
    // Counted after the decoder exists, so that only allocations made by xdr_replymsg make a
    // difference.
    long before = fake.allocation_count();
    uint32_t result = 0;
    rpc_msg msg = reply_to_decode(&result);
    msg.rbody.areply.verf.body = area;
    ASSERT_TRUE(xdr_replymsg(in->get(), &msg));
    EXPECT_EQ(fake.allocation_count(), before);
    EXPECT_EQ(msg.rbody.areply.verf.body, area);
    // There is no release_verifier here, because the body is the array on the stack.
    EXPECT_EQ(from_msg(msg, result), c.record);
}

TEST_P(ReplyMessage, AnEmptyVerifierLeavesTheBodyPointerAsItWas) {
    char area[4];
    auto in = kind.decoder(reply_cases()[0].wire);
    long before = fake.allocation_count();
    uint32_t result = 0;
    rpc_msg msg = reply_to_decode(&result);
    msg.rbody.areply.verf.body = area;
    ASSERT_TRUE(xdr_replymsg(in->get(), &msg));
    // With length 0 the pointer is neither cleared nor replaced, so a non-null body after decoding
    // does not mean that a verifier arrived. The length has to be consulted.
    EXPECT_EQ(msg.rbody.areply.verf.body, area);
    EXPECT_EQ(fake.allocation_count(), before);
}

TEST_P(ReplyMessage, AllocatesExactlyTheVerifierLength) {
    auto in = kind.decoder(reply_cases()[1].wire);
    long before = fake.allocation_count();
    uint32_t result = 0;
    rpc_msg msg = reply_to_decode(&result);
    ASSERT_TRUE(xdr_replymsg(in->get(), &msg));
    EXPECT_EQ(fake.allocation_count(), before + 1);
    // Five bytes and not eight: the three pad bytes are read from the stream but not stored.
    EXPECT_EQ(fake.last_allocation_size(), 5);
    release_verifier(&msg);
    EXPECT_EQ(msg.rbody.areply.verf.body, nullptr);
}

TEST_P(ReplyMessage, AVerifierThatCannotBeAllocatedFailsWithoutBeingCopied) {
    auto in = kind.decoder(reply_cases()[1].wire);
    uint32_t result = 0;
    rpc_msg msg = reply_to_decode(&result);
    // Armed only once the stream and message are ready, so the allocation that fails is the one
    // for the verifier body.
    fake.fail_allocation(1);
    EXPECT_FALSE(xdr_replymsg(in->get(), &msg));
    EXPECT_EQ(msg.rbody.areply.verf.body, nullptr);
    // The wire holds a result of 7, so the 0 shows that decoding stopped at the verifier and did
    // not go on to the results.
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(fake.stderr_text(), "xdr_bytes: out of memory\n");
}

// How a broadcast releases a decoded reply: the free direction over the whole record
// with xdr_void as the result filter.
TEST_P(ReplyMessage, TheFreeDirectionReleasesTheVerifier) {
    auto in = kind.decoder(reply_cases()[1].wire);
    long live_before = fake.live_allocations();
    uint32_t result = 0;
    rpc_msg msg = reply_to_decode(&result);
    ASSERT_TRUE(xdr_replymsg(in->get(), &msg));
    EXPECT_EQ(fake.live_allocations(), live_before + 1);
    // The result is a plain local number that owns nothing, so nothing is lost by swapping its
    // filter; the verifier is the single allocation that has to go back.
    msg.rbody.areply.result_filter = XDR_FILTER(xdr_void);
    xdr_stream f = free_stream();
    EXPECT_TRUE(xdr_replymsg(&f, &msg));
    EXPECT_EQ(msg.rbody.areply.verf.body, nullptr);
    EXPECT_EQ(fake.live_allocations(), live_before);
}

INSTANTIATE_TEST_SUITE_P(EveryStream, ReplyMessage, ::testing::ValuesIn(every_stream_kind_name()),
                         stream_kind_test_name);

TEST(ReplyMessageFastPath, TakesTheFixedPartWithOneWindow) {
    StreamKind memory = memory_kind("memory", kEveryWindow);
    ReplyRecord record = reply_cases()[1].record; // 5-byte verifier
    rpc_msg msg = to_msg(record);
    auto out = memory.encoder();
    ASSERT_TRUE(xdr_replymsg(out->get(), &msg));
    // Six fixed units make 24 bytes: xid, type, reply status, verifier flavor, verifier length and
    // accept status. The 5-byte body, padded to 8, shares the same window. The result is written
    // without a further window request.
    EXPECT_EQ(out->window_requests(), (std::vector<int16_t>{24 + 8}));

    corvus::test::FakePlatform fake;
    auto in = memory.decoder(reply_cases()[1].wire);
    uint32_t result = 0;
    rpc_msg decoded = reply_to_decode(&result);
    ASSERT_TRUE(xdr_replymsg(in->get(), &decoded));
    // Decoding cannot ask for everything at once, because the verifier length is known only after
    // it has been read. The first 12 bytes are xid, type and reply status, and the next 8 are
    // flavor and length.
    EXPECT_EQ(in->window_requests(), (std::vector<int16_t>{12, 8, 8}));
    release_verifier(&decoded);
}

// ---- From a reply to the outcome of a call ----

struct ErrorCase {
    const char *name;
    int16_t reply_status;
    int16_t inner_status; // accept or reject status
    uint32_t low, high;   // mismatch ranges
    int16_t why;
    rpc_status status;
    // The variant afterwards, as s1 and s2; kSentinel where it must be left alone.
    int32_t s1, s2;
};

// Differs from the values the rows expect to be written, zero included, so a word left alone can
// be told from one set to 0, as s1 is for accepted status 7.
constexpr int32_t kSentinel = 0x5a5a5a5a;

// Two 32-bit words from a low/high pair or a why, laid over s1 and s2 as the variant
// members share storage.
int32_t word(uint32_t value) {
    // Lets an unsigned bound be compared with the signed words of the variant: 0xffffffff becomes
    // -1.
    return static_cast<int32_t>(value);
}
// The reason is 16 bits wide, so storing it changes only half of s1 and leaves sentinel bytes in
// the rest. Which half depends on byte order: for reason 1 a little-endian machine gives
// 0x5a5a0001. That is why the expected value is computed and not written out.
int32_t why_over_sentinel(int16_t why) {
    rpc_error e{};
    e.s1 = kSentinel;
    e.why = why;
    return e.s1;
}

// Statuses without a mapping of their own become RPC_FAILED, with the raw values kept for
// diagnosis: s1 takes the reply status and s2 the inner one, so accepted 7 gives 0 and 7, and
// denied 2 gives 1 and 2. An unknown reply status has no inner status, so s2 stays as it was.
TEST(SetErrorReply, MapsEveryReplyToItsOutcome) {
    const ErrorCase cases[] = {
        {"accepted, success: only the status is written", MSG_ACCEPTED, SUCCESS, 0, 0, 0,
         RPC_SUCCESS, kSentinel, kSentinel},
        {"accepted, program unavailable", MSG_ACCEPTED, PROG_UNAVAIL, 0, 0, 0,
         RPC_REMOTE_PROGRAM_UNAVAILABLE, kSentinel, kSentinel},
        {"accepted, program mismatch 1 to 3", MSG_ACCEPTED, PROG_MISMATCH, 1, 3, 0,
         RPC_PROGRAM_MISMATCH, 1, 3},
        {"accepted, procedure unavailable", MSG_ACCEPTED, PROC_UNAVAIL, 0, 0, 0,
         RPC_UNKNOWN_PROCEDURE, kSentinel, kSentinel},
        {"accepted, garbage arguments", MSG_ACCEPTED, GARBAGE_ARGS, 0, 0, 0, RPC_CANT_DECODE_ARGS,
         kSentinel, kSentinel},
        {"accepted, system error", MSG_ACCEPTED, SYSTEM_ERR, 0, 0, 0, RPC_SYSTEM_ERROR, kSentinel,
         kSentinel},
        {"accepted, unknown status 7", MSG_ACCEPTED, 7, 0, 0, 0, RPC_FAILED, 0, 7},
        {"accepted, negative status widened with its sign", MSG_ACCEPTED, -2, 0, 0, 0, RPC_FAILED,
         0, -2},
        {"denied, RPC versions 2 to 2", MSG_DENIED, RPC_MISMATCH, 2, 2, 0, RPC_VERSION_MISMATCH, 2,
         2},
        {"denied, RPC versions up to the top", MSG_DENIED, RPC_MISMATCH, 0, 0xffffffff, 0,
         RPC_VERSION_MISMATCH, 0, word(0xffffffff)},
        {"denied, bogus credential", MSG_DENIED, AUTH_ERROR, 0, 0, AUTH_BOGUS_CREDENTIAL,
         RPC_AUTH_ERROR, why_over_sentinel(AUTH_BOGUS_CREDENTIAL), kSentinel},
        {"denied, too weak", MSG_DENIED, AUTH_ERROR, 0, 0, AUTH_TOO_WEAK, RPC_AUTH_ERROR,
         why_over_sentinel(AUTH_TOO_WEAK), kSentinel},
        {"denied, unknown status 2", MSG_DENIED, 2, 0, 0, 0, RPC_FAILED, 1, 2},
        {"denied, negative status", MSG_DENIED, -1, 0, 0, 0, RPC_FAILED, 1, -1},
        {"unknown reply status 2: s2 left alone", 2, 0, 0, 0, 0, RPC_FAILED, 2, kSentinel},
        {"negative reply status", -3, 0, 0, 0, 0, RPC_FAILED, -3, kSentinel},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        rpc_msg msg{};
        msg.mtype = REPLY;
        msg.rbody.stat = c.reply_status;
        // Only the form that the reply status selects is filled, since both share storage. Unknown
        // reply statuses take the accepted branch, where the inner status plays no part in the
        // expected outcome.
        if (c.reply_status == MSG_DENIED) {
            msg.rbody.rreply.stat = c.inner_status;
            if (c.inner_status == RPC_MISMATCH)
                msg.rbody.rreply.mismatch_info = {c.low, c.high};
            else
                msg.rbody.rreply.why = c.why;
        } else {
            msg.rbody.areply.stat = c.inner_status;
            if (c.inner_status == PROG_MISMATCH)
                msg.rbody.areply.mismatch_info = {c.low, c.high};
        }
        rpc_error error{};
        // Preset like the two words below, so that a status the mapping forgot to write is
        // noticed, in the success row too.
        error.status = 99;
        error.s1 = kSentinel;
        error.s2 = kSentinel;
        _seterr_reply(&msg, &error);
        EXPECT_EQ(error.status, c.status);
        EXPECT_EQ(error.s1, c.s1);
        EXPECT_EQ(error.s2, c.s2);
    }
}

// A decoded reply maps as its record says: the filter and the mapping agree.
TEST(SetErrorReply, MapsADecodedProgramMismatch) {
    // Row 3 has an empty verifier, so decoding it allocates no body and the test has nothing to
    // release.
    auto in = memory_kind("memory", kEveryWindow).decoder(reply_cases()[3].wire);
    uint32_t result = 0;
    rpc_msg msg = reply_to_decode(&result);
    ASSERT_TRUE(xdr_replymsg(in->get(), &msg));
    rpc_error error{};
    _seterr_reply(&msg, &error);
    EXPECT_EQ(error.status, RPC_PROGRAM_MISMATCH);
    EXPECT_EQ(error.low, 1u);
    EXPECT_EQ(error.high, 3u);
}

} // namespace
