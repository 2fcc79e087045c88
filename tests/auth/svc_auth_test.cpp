/*
 * Checks how a server authenticates a call: which credential flavors pass, how a UNIX credential
 * is decoded into a caller-supplied area, and what is printed on refusal. Bodies are spelled as
 * hex of 32-bit units, turned into bytes and mostly placed in heap blocks of their exact size. The
 * same bytes go to the in-place reader, to the credential filter over a memory stream and through
 * _authenticate, and the results are compared. The fixture starts with a non-null reply verifier
 * and a patterned decode area, so that a call's writes show; a loop that checks the verifier or
 * the output again must first reset it.
 */
#include <corvus/corvus.h>

#include "lib/auth/auth_internal.h"
#include "tests/support/hex.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using corvus::test::FakePlatform;
using corvus::test::from_hex;
using corvus::test::unit_hex;

namespace {

// The name as an XDR string: its length unit, the bytes and the padding.
std::string name_hex(const std::string &name) {
    std::string hex = unit_hex(static_cast<uint32_t>(name.size())) + " ";
    char digits[3];
    // The bytes are taken as unsigned because a negative char would widen to something like
    // ffffffe9, of which the three-byte buffer would keep only "ff".
    for (unsigned char c : name) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
    }
    // Pads to a multiple of four without changing the length unit: "abc" gets one zero byte,
    // "hosts" three, and "host" or an empty name none.
    for (size_t i = name.size(); i % 4 != 0; ++i)
        hex += "00";
    return hex + " ";
}

// Produces whole units only. A body that ends inside a unit is made by appending raw hex, as in
// five units plus "000000", which gives 20 + 3 = 23 bytes.
std::string units_hex(std::initializer_list<uint32_t> units) {
    std::string hex;
    for (uint32_t u : units)
        hex += unit_hex(u) + " ";
    return hex;
}

// stamp 1, "host", uid 100, gid 10, groups 20 and 30: 32 bytes.
const std::string kHostCred = units_hex({1}) + name_hex("host") + units_hex({100, 10, 2, 20, 30});

// A body copied to the very end of a heap block of exactly its size, so that reading
// one byte beyond it is caught by AddressSanitizer.
class ExactBody {
  public:
    // The length is narrowed to 16 bits while the block keeps the full size, so the two agree only
    // for bodies of at most 65535 bytes.
    explicit ExactBody(const std::vector<char> &bytes)
        : length_(static_cast<uint16_t>(bytes.size())), block_(new char[bytes.size()]) {
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes. The block is still a valid non-null pointer then, so an empty body differs from a
        // missing one.
        if (!bytes.empty())
            std::memcpy(block_.get(), bytes.data(), bytes.size());
    }
    char *data() const { return block_.get(); }
    uint16_t length() const { return length_; }

  private:
    uint16_t length_;
    std::unique_ptr<char[]> block_;
};

// After a successful decode parms.machinename and parms.gids point into the buffers of the same
// area. A copied Decoded would keep pointing into the original, so use it by reference or pointer.
// The area starts uninitialised and is worth reading only when result is AUTH_OK.
struct Decoded {
    auth_stat result;
    authunix_area area;
};

// The body is freed on return, so whatever the tests read from the result must live in the area
// and not in the credential's bytes.
Decoded decode_direct(const std::vector<char> &bytes) {
    ExactBody body(bytes);
    Decoded d;
    d.result = corvus::svcauth_unix_direct(body.data(), body.length(), &d.area);
    return d;
}

Decoded decode_filtered(const std::vector<char> &bytes) {
    ExactBody body(bytes);
    xdr_stream s;
    xdrmem_create(&s, body.data(), body.length(), XDR_DIR_DECODE);
    Decoded d;
    d.result = corvus::svcauth_unix_filtered(&s, &d.area);
    return d;
}

// Compares values between the two areas, but pointers only within each one: EXPECT_EQ on the names
// and group arrays checks addresses, while EXPECT_STREQ checks the text.
void expect_same_parms(const authunix_area &a, const authunix_area &b, const std::string &what) {
    EXPECT_EQ(a.parms.stamp, b.parms.stamp) << what;
    EXPECT_STREQ(a.parms.machinename, b.parms.machinename) << what;
    EXPECT_EQ(a.parms.machinename, a.machinename_buffer) << what;
    EXPECT_EQ(b.parms.machinename, b.machinename_buffer) << what;
    EXPECT_EQ(a.parms.uid, b.parms.uid) << what;
    EXPECT_EQ(a.parms.gid, b.parms.gid) << what;
    // A fatal check, because the loop below indexes both group buffers by a's count. It leaves
    // only this helper; the calling test goes on.
    ASSERT_EQ(a.parms.gid_count, b.parms.gid_count) << what;
    EXPECT_EQ(a.parms.gids, a.gids_buffer) << what;
    EXPECT_EQ(b.parms.gids, b.gids_buffer) << what;
    for (uint16_t i = 0; i < a.parms.gid_count; ++i)
        EXPECT_EQ(a.gids_buffer[i], b.gids_buffer[i]) << what << " group " << i;
}

// A dispatcher's records for one call.
class ServerAuth : public ::testing::Test {
  protected:
    ServerAuth() {
        std::memset(&transport, 0, sizeof transport);
        // The reply verifier starts as something a call has to change, flavor AUTH_UNIX and length
        // 5, so finding AUTH_NULL and 0 later proves that the call set them.
        transport.verifier.flavor = AUTH_UNIX;
        transport.verifier.body = verifier_area;
        transport.verifier.length = 5;
        std::memset(&request, 0, sizeof request);
        request.transport = &transport;
        request.decoded_credential = decoded_area;
        std::memset(decoded_area, 0xAB, sizeof decoded_area);
        std::memset(&msg, 0, sizeof msg);
        msg.mtype = CALL;
    }

    // Sets only the credential. The procedure and the call's own verifier stay zero from the
    // constructor, or as the test left them in msg.
    auth_stat authenticate(auth_flavor flavor, char *body, uint16_t length) {
        msg.cbody.cred.flavor = flavor;
        msg.cbody.cred.body = body;
        msg.cbody.cred.length = length;
        return _authenticate(&request, &msg);
    }

    authunix_area &area() { return *reinterpret_cast<authunix_area *>(decoded_area); }

    // Only the flavor and length are reset; the body pointer must still be the transport's own
    // area.
    void expect_null_reply_verifier() {
        EXPECT_EQ(transport.verifier.flavor, AUTH_NULL);
        EXPECT_EQ(transport.verifier.length, 0);
        EXPECT_EQ(transport.verifier.body, verifier_area);
    }

    FakePlatform fake;
    svc_transport transport;
    char verifier_area[AUTH_BODY_MAX];
    // Raw bytes that area() views as an authunix_area, hence the alignment here and the size
    // assertion after the class.
    alignas(authunix_area) char decoded_area[AUTH_BODY_MAX];
    svc_request request;
    rpc_msg msg;
};

static_assert(sizeof(authunix_area) <= AUTH_BODY_MAX);

} // namespace

TEST_F(ServerAuth, NullCredentialPassesAndTouchesNoArea) {
    char cred_body[4] = {1, 2, 3, 4};
    EXPECT_EQ(authenticate(AUTH_NULL, cred_body, 4), AUTH_OK);
    expect_null_reply_verifier();
    EXPECT_EQ(request.credential.flavor, AUTH_NULL);
    EXPECT_EQ(request.credential.body, cred_body);
    EXPECT_EQ(request.credential.length, 4);
    // The cast matters where char is signed: 0xAB would read as -85 and never equal 171.
    for (char c : decoded_area)
        ASSERT_EQ(static_cast<unsigned char>(c), 0xAB);
}

TEST_F(ServerAuth, FlavorsNotServedAreRejected) {
    for (int flavor : {3, -1, 2, 0x7FFF, -32768}) {
        // The previous round left a null verifier, so it is made non-null again; otherwise the
        // check below would pass without the call doing anything.
        transport.verifier.flavor = AUTH_UNIX;
        transport.verifier.length = 5;
        EXPECT_EQ(authenticate(static_cast<auth_flavor>(flavor), nullptr, 0),
                  AUTH_REJECTED_CREDENTIAL)
            << flavor;
        expect_null_reply_verifier();
    }
    // The handlers are called directly here, with the message of the last round still in place,
    // whose flavor is -32768.
    EXPECT_EQ(_svcauth_short(&request, &msg), AUTH_REJECTED_CREDENTIAL);
    EXPECT_EQ(_svcauth_null(&request, &msg), AUTH_OK);
    EXPECT_EQ(fake.stdout_text(), "");
}

// RFC 9289's probe (flavor 7, an empty body, an AUTH_NONE verifier, procedure 0) reaching
// a server without TLS is served as the NULL call it is, so that its answer carries the
// empty AUTH_NONE verifier; the flavor on anything else is one the server does not know.
TEST_F(ServerAuth, TheTlsProbeIsServedAsANullCallAndTheFlavorIsUnknownElsewhere) {
    struct Case {
        const char *what;
        uint32_t procedure;
        uint16_t credential_length;
        int16_t verifier_flavor;
        uint16_t verifier_length;
        auth_stat expected;
    };
    // Each row after the first differs from the probe in exactly one field, so a rejection can be
    // put down to that field alone.
    const Case cases[] = {
        {"the probe", 0, 0, AUTH_NULL, 0, AUTH_OK},
        {"another procedure", 1, 0, AUTH_NULL, 0, AUTH_REJECTED_CREDENTIAL},
        {"a credential body", 0, 4, AUTH_NULL, 0, AUTH_REJECTED_CREDENTIAL},
        {"a UNIX verifier", 0, 0, AUTH_UNIX, 0, AUTH_REJECTED_CREDENTIAL},
        {"a verifier body", 0, 0, AUTH_NULL, 8, AUTH_REJECTED_CREDENTIAL},
    };
    // Serves as both credential and verifier body, and its 8 bytes cover the longest length in the
    // table. The pointer is non-null even for the probe, so emptiness is shown by length alone.
    char body[8] = {};
    for (const Case &c : cases) {
        transport.verifier.flavor = AUTH_UNIX;
        transport.verifier.length = 5;
        msg.cbody.proc = c.procedure;
        // This is the verifier that came with the call; transport.verifier, reset above, is the
        // one for the reply.
        msg.cbody.verf = {c.verifier_flavor, body, c.verifier_length};
        EXPECT_EQ(authenticate(static_cast<auth_flavor>(7), body, c.credential_length), c.expected)
            << c.what;
        expect_null_reply_verifier();
    }
}

TEST_F(ServerAuth, UnixCredentialIsDecodedIntoTheArea) {
    ExactBody body(from_hex(kHostCred));
    ASSERT_EQ(body.length(), 32);
    EXPECT_EQ(authenticate(AUTH_UNIX, body.data(), body.length()), AUTH_OK);
    expect_null_reply_verifier();
    // The raw credential in the request refers to the caller's bytes and is not a copy, so the
    // body must outlive its use.
    EXPECT_EQ(request.credential.body, body.data());
    const authunix_parms &parms = area().parms;
    EXPECT_EQ(parms.stamp, 1u);
    EXPECT_EQ(parms.machinename, area().machinename_buffer);
    EXPECT_STREQ(parms.machinename, "host");
    EXPECT_EQ(parms.uid, 100);
    EXPECT_EQ(parms.gid, 10);
    ASSERT_EQ(parms.gid_count, 2);
    EXPECT_EQ(parms.gids, area().gids_buffer);
    EXPECT_EQ(parms.gids[0], 20);
    EXPECT_EQ(parms.gids[1], 30);
    EXPECT_EQ(fake.stdout_text(), "");
}

TEST_F(ServerAuth, ShortBodyIsRefusedWithTheLengthLine) {
    std::vector<char> bytes = from_hex(kHostCred);
    // Drops the last group id. Five fixed units, 4 name bytes and two groups need 20 + 4 + 8 = 32
    // bytes, and 28 are left, with the group count itself still readable.
    bytes.resize(28);
    ExactBody body(bytes);
    EXPECT_EQ(authenticate(AUTH_UNIX, body.data(), body.length()), AUTH_BOGUS_CREDENTIAL);
    EXPECT_EQ(fake.stdout_text(), "bad auth_len gid 2 str 4 auth 28\n");
    EXPECT_EQ(fake.stderr_text(), "");
    expect_null_reply_verifier();
}

TEST_F(ServerAuth, LongestNameEndsWithNulInTheLastByte) {
    ExactBody body(
        from_hex(units_hex({9}) + name_hex(std::string(255, 'n')) + units_hex({1, 2, 0})));
    EXPECT_EQ(authenticate(AUTH_UNIX, body.data(), body.length()), AUTH_OK);
    EXPECT_EQ(std::string(area().machinename_buffer), std::string(255, 'n'));
    // The area was filled with 0xAB beforehand, so a zero at this index was written by the decode.
    EXPECT_EQ(area().machinename_buffer[MACHINE_NAME_MAX], '\0');
}

TEST_F(ServerAuth, UnixCredentialWithoutBodyIsRefused) {
    // A null body is refused even though its stated length would be enough for a credential; the
    // second call is the reverse, a valid pointer with length 0.
    EXPECT_EQ(authenticate(AUTH_UNIX, nullptr, 32), AUTH_BOGUS_CREDENTIAL);
    char empty[1];
    EXPECT_EQ(authenticate(AUTH_UNIX, empty, 0), AUTH_BOGUS_CREDENTIAL);
    EXPECT_EQ(fake.stdout_text(), "");
}

// Every credential goes through both the in-place reader and the credential filter,
// each time at the very end of an exactly sized heap block.
TEST_F(ServerAuth, BothPathsAcceptExactlyTheSameCredentials) {
    std::string groups31 = units_hex({1}) + name_hex("h") + units_hex({1, 2, 31});
    for (int i = 0; i < 31; ++i)
        groups31 += units_hex({static_cast<uint32_t>(i)});
    std::string groups30 = units_hex({1}) + name_hex("h") + units_hex({1, 2, 30});
    // Sign-extended ids from -32768 up to -32739, so the largest accepted list also exercises
    // negative ids.
    for (int i = 0; i < 30; ++i)
        groups30 += units_hex({static_cast<uint32_t>(0xFFFF8000u + i)});

    struct Case {
        const char *what;
        std::string hex;
        auth_stat result;
        const char *line; // printed by the in-place reader only
    };
    // A line is expected only where the group count is readable and within the limit but the
    // groups do not fit: a count of 2 with no name needs 20 + 8 = 28 bytes, and 24 are there. The
    // count 0xFFFF is just as short yet prints nothing, so the limit must be tested before the
    // length. The oversized name length 0x00010001 is followed by a body that would decode cleanly
    // as the one-byte name "a" if only its low 16 bits were used.
    const Case cases[] = {
        {"two groups", kHostCred, AUTH_OK, ""},
        {"trailing bytes", kHostCred + units_hex({7, 7}), AUTH_OK, ""},
        {"no groups", units_hex({5}) + name_hex("abc") + units_hex({1, 2, 0}), AUTH_OK, ""},
        {"empty name", units_hex({5}) + name_hex("") + units_hex({1, 2, 0}), AUTH_OK, ""},
        {"30 groups", groups30, AUTH_OK, ""},
        // Ids widened from 16 bits with zeros or with their sign are the same 16-bit ids.
        {"ids widened from 16 bits", units_hex({5, 0, 0x0000FFFE, 0xFFFFFFFE, 2, 1, 0xFFFF8000}),
         AUTH_OK, ""},
        // Any other id is nobody on both paths (IdsBeyondSixteenBitsAreNobody...).
        {"uid beyond 16 bits", units_hex({5, 0, 0x00010000, 2, 0}), AUTH_OK, ""},
        {"uid with all-one high bits over an unsigned low half",
         units_hex({5, 0, 0xFFFF0001, 2, 0}), AUTH_OK, ""},
        {"gid beyond 16 bits", units_hex({5, 0, 1, 0x00010005, 0}), AUTH_OK, ""},
        {"group id beyond 16 bits", units_hex({5, 0, 1, 2, 2, 7, 0x00020000}), AUTH_OK, ""},
        // A length or count beyond 16 bits would alias a smaller one.
        {"name length beyond 16 bits", units_hex({5, 0x00010001, 0x61000000, 1, 2, 0}),
         AUTH_BOGUS_CREDENTIAL, ""},
        {"group count beyond 16 bits", units_hex({5, 0, 1, 2, 0x00010001, 44}),
         AUTH_BOGUS_CREDENTIAL, ""},
        {"name of 255", units_hex({5}) + name_hex(std::string(255, 'x')) + units_hex({1, 2, 0}),
         AUTH_OK, ""},
        {"name of 256", units_hex({5}) + name_hex(std::string(256, 'x')) + units_hex({1, 2, 0}),
         AUTH_BOGUS_CREDENTIAL, ""},
        {"name length 0xFFFF", units_hex({5, 0xFFFF, 0, 0, 0, 0}), AUTH_BOGUS_CREDENTIAL, ""},
        {"31 groups", groups31, AUTH_BOGUS_CREDENTIAL, ""},
        {"group count 0xFFFF", units_hex({5, 0, 1, 2, 0xFFFF, 1}), AUTH_BOGUS_CREDENTIAL, ""},
        {"empty body", "", AUTH_BOGUS_CREDENTIAL, ""},
        {"stamp only", units_hex({5}), AUTH_BOGUS_CREDENTIAL, ""},
        {"name cut short", units_hex({5, 8, 0x61616161}), AUTH_BOGUS_CREDENTIAL, ""},
        {"padding cut short", units_hex({5, 5, 0x61616161}) + "61", AUTH_BOGUS_CREDENTIAL, ""},
        {"ends before the group count", units_hex({5, 0, 1, 2}), AUTH_BOGUS_CREDENTIAL, ""},
        {"one group missing", units_hex({5, 0, 1, 2, 2, 9}), AUTH_BOGUS_CREDENTIAL,
         "bad auth_len gid 2 str 0 auth 24\n"},
        {"one group missing after a name of 5: its padded length",
         units_hex({5}) + name_hex("hosts") + units_hex({1, 2, 2, 9}), AUTH_BOGUS_CREDENTIAL,
         "bad auth_len gid 2 str 8 auth 32\n"},
        {"last group cut short", units_hex({5, 0, 1, 2, 1}) + "000000", AUTH_BOGUS_CREDENTIAL,
         "bad auth_len gid 1 str 0 auth 23\n"},
    };
    for (const Case &c : cases) {
        std::vector<char> bytes = from_hex(c.hex);
        fake.clear_output();
        Decoded direct = decode_direct(bytes);
        EXPECT_EQ(fake.stdout_text(), c.line) << c.what;
        fake.clear_output();
        Decoded filtered = decode_filtered(bytes);
        EXPECT_EQ(fake.stdout_text(), "") << c.what;
        EXPECT_EQ(direct.result, c.result) << c.what;
        EXPECT_EQ(filtered.result, c.result) << c.what;
        // A refused decode may leave its area unset, so the areas are compared only when both
        // paths accepted.
        if (direct.result == AUTH_OK && filtered.result == AUTH_OK)
            expect_same_parms(direct.area, filtered.area, c.what);

        // And through the dispatcher's entry.
        ExactBody body(bytes);
        fake.clear_output();
        EXPECT_EQ(authenticate(AUTH_UNIX, body.data(), body.length()), c.result) << c.what;
        EXPECT_EQ(fake.stdout_text(), c.line) << c.what;
        if (c.result == AUTH_OK)
            expect_same_parms(area(), direct.area, c.what);
    }
    // Names and groups belong in the area's buffers, so neither accepted nor refused credentials
    // may leave an allocation behind.
    EXPECT_EQ(fake.live_allocations(), 0);
}

// A uid, gid or group id that is not a 16-bit id widened is nobody (-2) on the in-place
// reader, on the credential filter and through the dispatcher's entry: never its low 16
// bits (65536 and 131072 would be root, 100000 another user).
TEST_F(ServerAuth, IdsBeyondSixteenBitsAreNobodyOnBothPaths) {
    struct Case {
        uint32_t unit;
        int16_t id;
    };
    // A unit keeps its low half only if the high half is zero or is the sign extension of that low
    // half. 0xFFFF8000 is therefore -32768, but 0xFFFF7FFF is nobody: 0x7FFF is positive and would
    // widen to 0x00007FFF. For 0x0000FFFE, -2 is simply the id's own value.
    const Case cases[] = {
        {0, 0},           {100, 100},           {0x0000FFFE, -2}, {0x0000FFFF, -1},
        {0xFFFFFFFF, -1}, {0xFFFF8000, -32768}, {0x00010000, -2}, {0x00020000, -2},
        {100000, -2},     {0xFFFF7FFF, -2},     {0xFFFF0001, -2}, {0x7FFFFFFF, -2},
        {0x80000000, -2},
    };
    for (const Case &c : cases) {
        // The unit as uid, as gid and as the second of two groups.
        std::vector<char> bytes = from_hex(units_hex({5, 0, c.unit, c.unit, 2, 7, c.unit}));
        std::string what = "unit " + units_hex({c.unit});
        Decoded direct = decode_direct(bytes);
        Decoded filtered = decode_filtered(bytes);
        ExactBody body(bytes);
        ASSERT_EQ(authenticate(AUTH_UNIX, body.data(), body.length()), AUTH_OK) << what;
        // Iterates over pointers so that the areas are not copied. The fixed first group, 7, shows
        // that an id turned into nobody leaves its neighbour alone.
        for (const Decoded *d : {&direct, &filtered}) {
            ASSERT_EQ(d->result, AUTH_OK) << what;
            EXPECT_EQ(d->area.parms.uid, c.id) << what;
            EXPECT_EQ(d->area.parms.gid, c.id) << what;
            ASSERT_EQ(d->area.parms.gid_count, 2) << what;
            EXPECT_EQ(d->area.parms.gids[0], 7) << what;
            EXPECT_EQ(d->area.parms.gids[1], c.id) << what;
        }
        EXPECT_EQ(area().parms.uid, c.id) << what;
    }
    EXPECT_EQ(fake.stdout_text(), "");
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(ServerAuth, EveryTruncationIsRefusedByBothPaths) {
    const std::vector<char> whole = from_hex(kHostCred);
    // Covers the lengths 0 to 31, cutting at each byte and not just between units. The count
    // occupies bytes 20 to 23, which is why the expected line starts at 24.
    for (size_t n = 0; n < whole.size(); ++n) {
        std::vector<char> bytes(whole.begin(), whole.begin() + static_cast<long>(n));
        fake.clear_output();
        EXPECT_EQ(decode_direct(bytes).result, AUTH_BOGUS_CREDENTIAL) << n;
        // Once the group count is inside the body, the reader says what is missing.
        std::string line =
            n >= 24 ? "bad auth_len gid 2 str 4 auth " + std::to_string(n) + "\n" : "";
        EXPECT_EQ(fake.stdout_text(), line) << n;
        EXPECT_EQ(decode_filtered(bytes).result, AUTH_BOGUS_CREDENTIAL) << n;
    }
}
