// xdr_callmsg on every stream kind: the same bytes and the same record on the fast
// paths and on the filter path.
#include "tests/support/stream_kinds.h"
#include "tests/support/fake_platform.h"

#include <corvus/corvus.h>

#include <gtest/gtest.h>

#include <optional>

#include <ostream>

using namespace corvus::test;

namespace {

// Runs xdr_callmsg over tables that pair a call record with its bytes, encoding, decoding and
// freeing, and checks what it refuses and what it allocates. CallRecord is the value form of an
// rpc_msg: it owns both bodies as strings, so two records compare by content and not by pointer. A
// test goes from record to message with to_msg before encoding, and from message back to record
// with from_msg after decoding. The CallMessage tests run once for each stream kind; the plain
// tests at the end cover freeing a record that is no call and the window sizes the fast path asks
// for. A decoded message may own its bodies, so it is compared first and freed afterwards.
struct CallRecord {
    uint32_t xid = 0;
    int16_t mtype = CALL;
    uint32_t rpcvers = RPC_MSG_VERSION;
    uint32_t prog = 0, vers = 0, proc = 0;
    int16_t cred_flavor = AUTH_NULL;
    std::string cred;
    int16_t verf_flavor = AUTH_NULL;
    std::string verf;

    bool operator==(const CallRecord &) const = default;
};

// googletest finds this by its name and the argument's namespace when a comparison fails. Bodies
// are shown by size only, so two records that differ just in body bytes print alike.
void PrintTo(const CallRecord &r, std::ostream *os) {
    *os << "{xid " << r.xid << ", mtype " << r.mtype << ", rpcvers " << r.rpcvers << ", prog "
        << r.prog << ", vers " << r.vers << ", proc " << r.proc << ", cred " << r.cred_flavor << "/"
        << r.cred.size() << " bytes, verf " << r.verf_flavor << "/" << r.verf.size() << " bytes}";
}

// The record's bodies point into r, which must outlive it.
rpc_msg to_msg(CallRecord &r) {
    rpc_msg msg{};
    msg.xid = r.xid;
    msg.mtype = r.mtype;
    msg.cbody.rpcvers = r.rpcvers;
    msg.cbody.prog = r.prog;
    msg.cbody.vers = r.vers;
    msg.cbody.proc = r.proc;
    // The body pointer is not const, which is why r is taken by non-const reference. The length is
    // cut to 16 bits, so a body must stay below 65536 bytes; the longest one used here is 401. An
    // empty string still gives a non-null pointer, with length 0.
    msg.cbody.cred = {r.cred_flavor, r.cred.data(), static_cast<uint16_t>(r.cred.size())};
    msg.cbody.verf = {r.verf_flavor, r.verf.data(), static_cast<uint16_t>(r.verf.size())};
    return msg;
}

std::string body_of(const opaque_auth &auth) {
    if (auth.body == nullptr)
        return std::string(auth.length, '?'); // a length without bytes shows as '?'
    // The length is passed explicitly because a body is counted bytes: it has no terminator and
    // may hold zero bytes.
    return std::string(auth.body, auth.length);
}

CallRecord from_msg(const rpc_msg &msg) {
    // The values are matched to CallRecord's members by position, so a change in the member order
    // there must be repeated here. Both bodies are copied, so the result stays valid after the
    // message is freed.
    return {msg.xid,
            msg.mtype,
            msg.cbody.rpcvers,
            msg.cbody.prog,
            msg.cbody.vers,
            msg.cbody.proc,
            msg.cbody.cred.flavor,
            body_of(msg.cbody.cred),
            msg.cbody.verf.flavor,
            body_of(msg.cbody.verf)};
}

// A record to decode into: both bodies null, so the filter allocates them.
rpc_msg empty_call() {
    rpc_msg msg{};
    msg.cbody.cred = {AUTH_NULL, nullptr, 0};
    msg.cbody.verf = {AUTH_NULL, nullptr, 0};
    return msg;
}

// Releases the bodies by running the filter in its free pass. Call it only on records whose bodies
// are null or were allocated by the filter, not on ones pointing into a test's own arrays or
// strings. The record must still be a call, since the free pass refuses any other type and
// releases nothing.
void free_call(rpc_msg *msg) {
    xdr_free(XDR_FILTER(xdr_callmsg), msg);
}

// A row is used in both directions: the record must encode to exactly these bytes and these bytes
// must decode to exactly this record. Input that is accepted but would not encode back to itself
// needs a table of its own.
struct CallCase {
    const char *name;
    CallRecord record;
    Bytes wire;
};

// 37 is one more than a multiple of four, so on the wire this body takes 3 pad bytes and 40 bytes
// in all. The 400-byte bodies need no padding and are the longest accepted.
const std::string cred37 = patterned(37);
const std::string body400a = patterned(400, 0x11);
const std::string body400b = patterned(400, 0x5c);

// Tests also pick rows by index: 0 has empty bodies, 1 the 37-byte credential, 2 bodies of 5 and 6
// bytes, 3 the two 400-byte bodies. New rows therefore belong at the end. The header is ten 4-byte
// units, so the largest call is 40 + 400 + 400 = 840 bytes. Flavors are sign-extended to a unit:
// -32768 travels as ff ff 80 00.
const std::vector<CallCase> &call_cases() {
    static const std::vector<CallCase> cases = {
        {"null credential and verifier: the 40-byte header",
         {0x2a, CALL, 2, 100000, 1, 3, AUTH_NULL, "", AUTH_NULL, ""},
         hex("00 00 00 2a  00 00 00 00  00 00 00 02  00 01 86 a0  00 00 00 01"
             "00 00 00 03  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00")},
        {"37-byte credential: 3 pad bytes before the verifier",
         {0x11223344, CALL, 2, 0x20000001, 7, 0, AUTH_UNIX, cred37, AUTH_NULL, ""},
         cat({hex("11 22 33 44  00 00 00 00  00 00 00 02  20 00 00 01  00 00 00 07"
                  "00 00 00 00  00 00 00 01  00 00 00 25"),
              raw(cred37), hex("00 00 00"), hex("00 00 00 00  00 00 00 00")})},
        {"short credential and verifier bodies",
         {7, CALL, 2, 9, 8, 6, AUTH_SHORT, "\x01\x02\x03\x04\x05", AUTH_UNIX, "abcdef"},
         hex("00 00 00 07  00 00 00 00  00 00 00 02  00 00 00 09  00 00 00 08"
             "00 00 00 06  00 00 00 02  00 00 00 05  01 02 03 04  05 00 00 00"
             "00 00 00 01  00 00 00 06  61 62 63 64  65 66 00 00")},
        {"400-byte credential and verifier: the largest header, 840 bytes",
         {1, CALL, 2, 2, 3, 4, AUTH_UNIX, body400a, AUTH_SHORT, body400b},
         cat({hex("00 00 00 01  00 00 00 00  00 00 00 02  00 00 00 02  00 00 00 03"
                  "00 00 00 04  00 00 00 01  00 00 01 90"),
              raw(body400a), hex("00 00 00 02  00 00 01 90"), raw(body400b)})},
        {"all-ones numbers and negative flavors",
         {0xffffffff, CALL, 2, 0xffffffff, 0, 0xffffffff, -1, "wxyz", -32768, ""},
         hex("ff ff ff ff  00 00 00 00  00 00 00 02  ff ff ff ff  00 00 00 00"
             "ff ff ff ff  ff ff ff ff  00 00 00 04  77 78 79 7a  ff ff 80 00"
             "00 00 00 00")},
    };
    return cases;
}

class CallMessage : public OnEveryStreamKind {};

TEST_P(CallMessage, EncodesEveryCaseToItsBytes) {
    for (const CallCase &c : call_cases()) {
        SCOPED_TRACE(c.name);
        // The message will point into this copy's strings, and to_msg needs a record it may
        // modify, which the const table row is not. The copy has to live until the encode is done.
        CallRecord record = c.record;
        rpc_msg msg = to_msg(record);
        auto out = kind.encoder();
        ASSERT_TRUE(xdr_callmsg(out->get(), &msg));
        EXPECT_EQ(out->written(), c.wire);
    }
}

TEST_P(CallMessage, DecodesEveryCaseToItsRecord) {
    for (const CallCase &c : call_cases()) {
        SCOPED_TRACE(c.name);
        auto in = kind.decoder(c.wire);
        rpc_msg msg = empty_call();
        ASSERT_TRUE(xdr_callmsg(in->get(), &msg));
        EXPECT_EQ(from_msg(msg), c.record);
        // Comparing the record alone would not notice trailing pad bytes left unread, and on a
        // real stream those would be taken for the start of what follows.
        EXPECT_TRUE(in->at_end());
        free_call(&msg);
    }
}

// Header fields are not plain values. A message type that is not a 16-bit value
// widened is no message type (0x00010000 would read as CALL): the decode fails with the
// record's type not CALL, so that a server neither serves it nor answers it as a call of
// another version. A flavor that no 16-bit flavor widens to (0x00010001 would read as
// AUTH_UNIX), or a credential or verifier length beyond 16 bits (0x00010004 would read
// as 4), leaves the call decoded and its credential marked unreadable, an empty UNIX
// credential that authentication refuses, so that the caller hears why. After a length
// beyond 16 bits nothing more is read: the verifier is empty.
TEST_P(CallMessage, HeaderUnitsBeyondSixteenBitsNeverAliasAnotherValue) {
    // Builds a call with xid 5, version 2 and 1 for program, version and procedure. The credential
    // body is "abcd" whatever length the header claims. With the length 0x00010004, a decoder
    // keeping only the low 16 bits would read 4, find exactly these bytes and succeed, so the
    // mistake would show as a wrong record.
    auto call_with = [](const char *message_type, const char *credential_header,
                        const char *verifier_flavor, const char *verifier_length) {
        return cat({hex("00 00 00 05"), hex(message_type),
                    hex("00 00 00 02  00 00 00 01  00 00 00 01  00 00 00 01"),
                    hex(credential_header), raw("abcd"), hex(verifier_flavor),
                    hex(verifier_length)});
    };
    // read_to_the_end set to false means the position is not checked, not that input must remain.
    // After a credential length beyond 16 bits, 12 bytes are left: "abcd" and the verifier's two
    // units. A verifier length beyond 16 bits is itself the last unit, so that row does reach the
    // end.
    struct Case {
        const char *name;
        Bytes wire;
        std::optional<CallRecord> record; // absent: the decode fails
        bool read_to_the_end;
    } cases[] = {
        {"message type 0x00010000 is not a call",
         call_with("00 01 00 00", "00 00 00 01 00 00 00 04", "00 00 00 02", "00 00 00 00"),
         std::nullopt, false},
        {"message type 0xffff0000 is not a call",
         call_with("ff ff 00 00", "00 00 00 01 00 00 00 04", "00 00 00 02", "00 00 00 00"),
         std::nullopt, false},
        {"message type 0x00010001 is not a reply either",
         call_with("00 01 00 01", "00 00 00 01 00 00 00 04", "00 00 00 02", "00 00 00 00"),
         std::nullopt, false},
        {"credential flavor beyond 16 bits",
         call_with("00 00 00 00", "00 01 00 01 00 00 00 04", "00 00 00 02", "00 00 00 00"),
         CallRecord{5, CALL, 2, 1, 1, 1, AUTH_UNIX, "", AUTH_SHORT, ""}, true},
        {"credential flavor with all-one high bits over an unsigned low half",
         call_with("00 00 00 00", "ff ff 00 00 00 00 00 04", "00 00 00 00", "00 00 00 00"),
         CallRecord{5, CALL, 2, 1, 1, 1, AUTH_UNIX, "", AUTH_NULL, ""}, true},
        {"verifier flavor beyond 16 bits",
         call_with("00 00 00 00", "00 00 00 00 00 00 00 04", "00 01 00 02", "00 00 00 00"),
         CallRecord{5, CALL, 2, 1, 1, 1, AUTH_UNIX, "", AUTH_SHORT, ""}, true},
        {"credential length 0x00010004",
         call_with("00 00 00 00", "00 00 00 01 00 01 00 04", "00 00 00 02", "00 00 00 00"),
         CallRecord{5, CALL, 2, 1, 1, 1, AUTH_UNIX, "", AUTH_NULL, ""}, false},
        {"credential length 0xffffffff",
         call_with("00 00 00 00", "00 00 00 00 ff ff ff ff", "00 00 00 02", "00 00 00 00"),
         CallRecord{5, CALL, 2, 1, 1, 1, AUTH_UNIX, "", AUTH_NULL, ""}, false},
        {"verifier length 0x00010000",
         call_with("00 00 00 00", "00 00 00 01 00 00 00 04", "00 00 00 02", "00 01 00 00"),
         CallRecord{5, CALL, 2, 1, 1, 1, AUTH_UNIX, "", AUTH_NULL, ""}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto in = kind.decoder(c.wire);
        rpc_msg msg = empty_call();
        // The expected result is taken from the row: a record present means the decode must
        // succeed, even when the credential was marked unreadable.
        EXPECT_EQ(xdr_callmsg(in->get(), &msg), c.record.has_value());
        if (c.record) {
            EXPECT_EQ(from_msg(msg), *c.record);
        } else {
            // CALL travels as zero and empty_call does not set the type, so a decode that failed
            // without storing another type would leave the record looking like a call.
            EXPECT_NE(msg.mtype, CALL);
        }
        if (c.read_to_the_end) {
            EXPECT_TRUE(in->at_end());
        }
        free_call(&msg);
    }
}

TEST_P(CallMessage, RefusesWhatIsNotAVersionTwoCallWhenDecoding) {
    const std::string cred401 = patterned(401);
    // Each row fails for one reason. The 401-byte bodies carry their 3 pad bytes, so only the
    // length limit can refuse them. Version 0x00010002 would pass as 2 if cut to 16 bits. The
    // input ending in the fixed units has 28 of their 32 bytes. Length 65535 fits 16 bits, so it
    // fails the decode instead of marking the credential unreadable.
    struct Bad {
        const char *name;
        Bytes wire;
    } bad[] = {
        {"RPC version 3",
         hex("00 00 00 01  00 00 00 00  00 00 00 03  00 00 00 01  00 00 00 01  00 00 00 01"
             "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00")},
        {"RPC version with high bits set",
         hex("00 00 00 01  00 00 00 00  00 01 00 02  00 00 00 01  00 00 00 01  00 00 00 01"
             "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00")},
        {"a REPLY",
         hex("00 00 00 01  00 00 00 01  00 00 00 02  00 00 00 01  00 00 00 01  00 00 00 01"
             "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00")},
        {"401-byte credential",
         cat({hex("00 00 00 01  00 00 00 00  00 00 00 02  00 00 00 01  00 00 00 01"
                  "00 00 00 01  00 00 00 01  00 00 01 91"),
              raw(cred401), hex("00 00 00  00 00 00 00  00 00 00 00")})},
        {"credential length 65535, the largest within 16 bits",
         hex("00 00 00 01  00 00 00 00  00 00 00 02  00 00 00 01  00 00 00 01  00 00 00 01"
             "00 00 00 01  00 00 ff ff  00 00 00 00  00 00 00 00")},
        {"401-byte verifier",
         cat({hex("00 00 00 01  00 00 00 00  00 00 00 02  00 00 00 01  00 00 00 01"
                  "00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 01  00 00 01 91"),
              raw(cred401), hex("00 00 00")})},
        {"input ends in the fixed units",
         hex("00 00 00 01  00 00 00 00  00 00 00 02  00 00 00 01  00 00 00 01  00 00 00 01"
             "00 00 00 00")},
        {"input ends inside the credential body",
         cat({hex("00 00 00 01  00 00 00 00  00 00 00 02  00 00 00 01  00 00 00 01"
                  "00 00 00 01  00 00 00 01  00 00 00 25"),
              raw(cred37.substr(0, 20))})},
        {"input ends inside the verifier header",
         cat({hex("00 00 00 01  00 00 00 00  00 00 00 02  00 00 00 01  00 00 00 01"
                  "00 00 00 01  00 00 00 01  00 00 00 25"),
              raw(cred37), hex("00 00 00  00 00 00 00")})},
        {"input ends inside the verifier body",
         hex("00 00 00 01  00 00 00 00  00 00 00 02  00 00 00 01  00 00 00 01  00 00 00 01"
             "00 00 00 00  00 00 00 00  00 00 00 01  00 00 00 08  01 02 03 04")},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        auto in = kind.decoder(b.wire);
        rpc_msg msg = empty_call();
        EXPECT_FALSE(xdr_callmsg(in->get(), &msg));
        // Needed after a failure too: when the input ends in the verifier, the credential may
        // already have been decoded into memory of its own.
        free_call(&msg);
    }
    // Malformed input is refused silently. Only a failed allocation is expected to print, as the
    // out-of-memory tests below check.
    EXPECT_EQ(fake.stderr_text(), "");
}

// The verifier comes last on the wire, so for long_verf to leave the output empty both lengths
// must be checked before the header is written. Both records are named variables because the
// messages point into them.
TEST_P(CallMessage, RefusesOversizedBodiesBeforeWritingAnything) {
    std::string body401 = patterned(401);
    CallRecord long_cred{1, CALL, 2, 1, 1, 1, AUTH_UNIX, body401, AUTH_NULL, ""};
    CallRecord long_verf{1, CALL, 2, 1, 1, 1, AUTH_NULL, "", AUTH_UNIX, body401};
    for (CallRecord *record : {&long_cred, &long_verf}) {
        rpc_msg msg = to_msg(*record);
        auto out = kind.encoder();
        EXPECT_FALSE(xdr_callmsg(out->get(), &msg));
        EXPECT_EQ(out->written(), Bytes{});
    }
}

TEST_P(CallMessage, RefusesToEncodeWhatIsNotAVersionTwoCall) {
    CallRecord reply{1, REPLY, 2, 1, 1, 1, AUTH_NULL, "", AUTH_NULL, ""};
    CallRecord version3{1, CALL, 3, 1, 1, 1, AUTH_NULL, "", AUTH_NULL, ""};
    for (CallRecord *record : {&reply, &version3}) {
        rpc_msg msg = to_msg(*record);
        auto out = kind.encoder();
        EXPECT_FALSE(xdr_callmsg(out->get(), &msg));
    }
}

TEST_P(CallMessage, RefusesABodyLengthWithoutBytesBeforeWritingAnything) {
    CallRecord record{1, CALL, 2, 1, 1, 1, AUTH_UNIX, "", AUTH_NULL, ""};
    // The message is rebuilt in each round, so only one of the two bodies is broken at a time. The
    // other keeps a non-null pointer with length 0, which is valid.
    for (bool in_credential : {true, false}) {
        rpc_msg msg = to_msg(record);
        (in_credential ? msg.cbody.cred : msg.cbody.verf) = {AUTH_UNIX, nullptr, 5};
        auto out = kind.encoder();
        EXPECT_FALSE(xdr_callmsg(out->get(), &msg));
        EXPECT_EQ(out->written(), Bytes{});
    }
}

TEST_P(CallMessage, DecodesIntoTheCallersAreasWithoutAllocating) {
    const CallCase &largest = call_cases()[3];
    // Nothing in the record tells the filter how large an area is, as the length starts at 0. An
    // area handed in must therefore hold the longest body allowed. These live on the stack, so the
    // message must not go through free_call.
    char cred_area[AUTH_BODY_MAX], verf_area[AUTH_BODY_MAX];
    auto in = kind.decoder(largest.wire);
    rpc_msg msg{};
    msg.cbody.cred.body = cred_area;
    msg.cbody.verf.body = verf_area;
    // Counted after the decoder is made, so that whatever the decoder itself allocates is left
    // out.
    long before = fake.allocation_count();
    ASSERT_TRUE(xdr_callmsg(in->get(), &msg));
    EXPECT_EQ(fake.allocation_count(), before);
    EXPECT_EQ(msg.cbody.cred.body, cred_area);
    EXPECT_EQ(msg.cbody.verf.body, verf_area);
    EXPECT_EQ(from_msg(msg), largest.record);
}

TEST_P(CallMessage, EmptyBodiesLeaveTheBodyPointersAsTheyWere) {
    // Four bytes are enough here only because row 0 has two empty bodies and nothing is stored in
    // either area.
    char cred_area[4], verf_area[4];
    auto in = kind.decoder(call_cases()[0].wire);
    long before = fake.allocation_count();
    rpc_msg msg{};
    msg.cbody.cred.body = cred_area;
    msg.cbody.verf.body = verf_area;
    ASSERT_TRUE(xdr_callmsg(in->get(), &msg));
    EXPECT_EQ(msg.cbody.cred.body, cred_area);
    EXPECT_EQ(msg.cbody.verf.body, verf_area);
    EXPECT_EQ(fake.allocation_count(), before);
}

TEST_P(CallMessage, AllocatesExactlyTheBodyLengthsAndTheFreePassReleasesThem) {
    const CallCase &c = call_cases()[2]; // bodies of 5 and 6 bytes
    auto in = kind.decoder(c.wire);
    long before = fake.allocation_count(), live_before = fake.live_allocations();
    rpc_msg msg = empty_call();
    ASSERT_TRUE(xdr_callmsg(in->get(), &msg));
    EXPECT_EQ(fake.allocation_count(), before + 2);
    // The verifier is allocated second, with its 6 bytes and not the 8 it takes on the wire with
    // padding.
    EXPECT_EQ(fake.last_allocation_size(), 6);
    EXPECT_EQ(fake.live_allocations(), live_before + 2);

    // The free pass is the same filter run on a freeing stream. It sets the pointers to null, so
    // the record does not keep pointing at released memory.
    xdr_stream f = free_stream();
    EXPECT_TRUE(xdr_callmsg(&f, &msg));
    EXPECT_EQ(msg.cbody.cred.body, nullptr);
    EXPECT_EQ(msg.cbody.verf.body, nullptr);
    EXPECT_EQ(fake.live_allocations(), live_before);
}

TEST_P(CallMessage, ACredentialThatCannotBeAllocatedFailsWithoutBeingCopied) {
    auto in = kind.decoder(call_cases()[1].wire);
    rpc_msg msg = empty_call();
    // The credential is the first body allocated, so 1 makes it fail; the next test uses 2 to let
    // it through and fail the verifier. Nothing was allocated here, so there is nothing to free.
    fake.fail_allocation(1);
    EXPECT_FALSE(xdr_callmsg(in->get(), &msg));
    EXPECT_EQ(msg.cbody.cred.body, nullptr);
    EXPECT_EQ(fake.stderr_text(), "xdr_bytes: out of memory\n");
}

TEST_P(CallMessage, AVerifierThatCannotBeAllocatedFailsWithoutBeingCopied) {
    auto in = kind.decoder(call_cases()[2].wire);
    rpc_msg msg = empty_call();
    fake.fail_allocation(2);
    EXPECT_FALSE(xdr_callmsg(in->get(), &msg));
    EXPECT_EQ(msg.cbody.verf.body, nullptr);
    // The credential decoded before the failure stays in the record and belongs to the caller, who
    // must free it although the decode returned false.
    EXPECT_EQ(body_of(msg.cbody.cred), "\x01\x02\x03\x04\x05");
    EXPECT_EQ(fake.stderr_text(), "xdr_bytes: out of memory\n");
    free_call(&msg);
}

INSTANTIATE_TEST_SUITE_P(EveryStream, CallMessage, ::testing::ValuesIn(every_stream_kind_name()),
                         stream_kind_test_name);

// ---- What is not about the stream kind ----

TEST(CallMessageFree, ReleasesNothingWhenTheRecordIsNotACall) {
    // Set up before the mem_alloc calls below so that it counts them: the 2 live allocations
    // expected after the refused free pass are exactly those two bodies.
    corvus::test::FakePlatform fake;
    rpc_msg msg{};
    msg.mtype = REPLY;
    msg.cbody.rpcvers = RPC_MSG_VERSION;
    msg.cbody.cred = {AUTH_UNIX, static_cast<char *>(corvus::mem_alloc(8)), 8};
    msg.cbody.verf = {AUTH_UNIX, static_cast<char *>(corvus::mem_alloc(8)), 8};
    xdr_stream f = free_stream();
    EXPECT_FALSE(xdr_callmsg(&f, &msg));
    EXPECT_EQ(fake.live_allocations(), 2);
    // The free pass left both bodies alone, so they are released by hand.
    corvus::mem_free(msg.cbody.cred.body);
    corvus::mem_free(msg.cbody.verf.body);
}

TEST(CallMessageFastPath, TakesTheHeaderAndEachBodyWithOneWindowEach) {
    StreamKind memory = memory_kind("memory", kEveryWindow);
    CallRecord record = call_cases()[1].record; // 37-byte credential, empty verifier
    rpc_msg msg = to_msg(record);
    auto out = memory.encoder();
    ASSERT_TRUE(xdr_callmsg(out->get(), &msg));
    // The encoder knows both lengths beforehand and asks for everything at once: 32 bytes for the
    // eight units up to the credential length, 40 for the 37-byte body with its padding, and 8 for
    // the verifier's flavor and length.
    EXPECT_EQ(out->window_requests(), (std::vector<int16_t>{32 + 40 + 8}));

    CallRecord largest = call_cases()[3].record;
    msg = to_msg(largest);
    out = memory.encoder();
    ASSERT_TRUE(xdr_callmsg(out->get(), &msg));
    EXPECT_EQ(out->window_requests(), (std::vector<int16_t>{840}));

    corvus::test::FakePlatform fake;
    auto in = memory.decoder(call_cases()[2].wire);
    rpc_msg decoded = empty_call();
    ASSERT_TRUE(xdr_callmsg(in->get(), &decoded));
    // The decoder learns each length only by reading it, so it goes in steps: 32 bytes of fixed
    // units, 8 for the 5-byte credential with padding, 8 for the verifier's flavor and length, and
    // 8 for the 6-byte verifier with padding.
    EXPECT_EQ(in->window_requests(), (std::vector<int16_t>{32, 8, 8, 8}));
    free_call(&decoded);
}

} // namespace
