/*
 * Exercises AUTH_UNIX client handles through their operation table: building and marshalling the
 * full credential, adopting a short one from a verifier, and returning to the full one. The
 * fixture's fake platform supplies the clock, the environment and allocation failures, and records
 * printed text and live allocations, so expected bytes are exact and a leak shows as a nonzero
 * count. A typical path is create, validate, marshal, refresh, destroy, with the handle's inner
 * state read through authunix_private_of. The closing tests run xdr_authunix_parms, the filter for
 * the credential body, on its own.
 */
#include <corvus/corvus.h>

#include "lib/auth/auth_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/test_streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using corvus::authunix_private;
using corvus::authunix_private_of;
using namespace corvus::test;

namespace {

// The same digits are spelled out in kHostBody and in the expected bodies of other tests, so they
// must change together.
constexpr int64_t kStamp = 0x12345678;
// Credential of "host", uid 100, gid 10, no groups, stamped kStamp.
const char *const kHostBody = "12345678 00000004 686f7374 00000064 0000000a 00000000";
const char *const kNullVerifier = "00000000 00000000";
// Start of the message printed when a credential does not fit the marshalled area. Tests match it
// with ": " appended and leave the rest of the line open.
const std::string kMarshalPrefix = "auth_none - Fatal marshalling problem";

class AuthUnix : public ::testing::Test {
  protected:
    // The clock is set before a test body can create a handle, because creation copies the time
    // into the credential's stamp.
    AuthUnix() { fake.set_time(kStamp); }

    // Marshals into a buffer larger than the 400-byte area of a handle, so a failure is never for
    // want of room here. Failure is returned as text with the stream position, which lets a test
    // show that nothing was written.
    static std::string marshal(rpc_auth *auth) {
        char buffer[512] = {};
        xdr_stream s;
        xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
        if (!auth->ops->marshal(auth, &s))
            return "marshal failed at " + std::to_string(s.ops->get_position(&s));
        return to_hex_units(buffer, s.ops->get_position(&s));
    }

    static std::string body_of(const opaque_auth &cred) {
        return to_hex_units(cred.body, cred.length);
    }

    // The credential body of a new handle, which is then destroyed.
    static std::string created_body(rpc_auth *auth) {
        // This text matches no hexadecimal body, so a refused creation fails the caller's
        // comparison with a readable message instead of a null dereference.
        if (auth == nullptr)
            return "no handle";
        // Taken as text before destroy, which releases the body that cred points to.
        std::string body = body_of(auth->cred);
        auth->ops->destroy(auth);
        return body;
    }

    // An AUTH_SHORT verifier whose body is the given bytes.
    struct Verifier {
        // The hexadecimal is itself an encoded credential: flavor, length, then the padded body.
        // The auth member points into bytes, so a Verifier must outlive the validate call and be
        // used in place; a copy's auth would still point at the original's bytes.
        explicit Verifier(const std::string &hex, auth_flavor flavor = AUTH_SHORT)
            : bytes(from_hex(hex)) {
            auth.flavor = flavor;
            auth.body = bytes.data();
            auth.length = static_cast<uint16_t>(bytes.size());
        }
        std::vector<char> bytes;
        opaque_auth auth;
    };

    // Uses EXPECT, since a fatal ASSERT cannot return from a function with a result; a caller that
    // must stop on null asserts again itself.
    rpc_auth *make_host_handle() {
        rpc_auth *auth = authunix_create("host", 100, 10, 0, nullptr);
        EXPECT_NE(auth, nullptr);
        return auth;
    }

    // Brings a handle into the short state with an 8-byte short credential.
    static void adopt_short(rpc_auth *auth) {
        // A failed ASSERT leaves this helper only, and the calling test goes on.
        Verifier v("00000002 00000008 01020304 05060708");
        ASSERT_TRUE(auth->ops->validate(auth, &v.auth));
        ASSERT_EQ(auth->cred.flavor, AUTH_SHORT);
    }

    FakePlatform fake;
};

} // namespace

TEST_F(AuthUnix, CreateEncodesTheCredentialOnce) {
    rpc_auth *auth = make_host_handle();
    ASSERT_NE(auth, nullptr);
    authunix_private *priv = authunix_private_of(auth);
    EXPECT_EQ(auth->cred.flavor, AUTH_UNIX);
    EXPECT_EQ(auth->cred.length, 24);
    // The credential in use points at the stored full body rather than at a copy; later tests tell
    // the full and short states apart by this pointer.
    EXPECT_EQ(auth->cred.body, priv->orig_cred.body);
    EXPECT_EQ(body_of(auth->cred), kHostBody);
    EXPECT_EQ(auth->verf.flavor, AUTH_NULL);
    EXPECT_EQ(auth->verf.length, 0);
    EXPECT_EQ(priv->short_cred.body, nullptr);
    EXPECT_EQ(priv->short_faults, 0u);
    // Eight bytes of flavor and length, 24 of body and 8 of null verifier.
    EXPECT_EQ(priv->marshalled_length, 40);
    EXPECT_EQ(marshal(auth), "00000001 00000018 " + std::string(kHostBody) + " " + kNullVerifier);
    auth->ops->next_verifier(auth);
    EXPECT_EQ(priv->marshalled_length, 40);
    EXPECT_EQ(fake.stderr_text(), "");
    auth->ops->destroy(auth);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(AuthUnix, GroupsAndNegativeIdsTravelAsSignedUnits) {
    const int16_t groups[] = {20, -30};
    // "ab" is padded to one unit, and the 16-bit values are sign-widened to 32 bits: -2 becomes
    // fffffffe and -30 becomes ffffffe2.
    EXPECT_EQ(created_body(authunix_create("ab", -2, 7, 2, groups)),
              "12345678 00000002 61620000 fffffffe 00000007 00000002 00000014 ffffffe2");
    EXPECT_EQ(fake.live_allocations(), 0);
}

// 255 name bytes take 276 + 4 * groups bytes of credential; with the two headers and
// the verifier the marshalled form needs 292 + 4 * groups of the 400.
TEST_F(AuthUnix, MarshalledFormNeverExceedsItsArea) {
    const std::string name(255, 'n');
    int16_t groups[UNIX_GROUPS_MAX] = {};

    rpc_auth *fits = authunix_create(name.c_str(), 1, 2, 27, groups);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(authunix_private_of(fits)->marshalled_length, 400);
    EXPECT_EQ(fake.stderr_text(), "");
    fits->ops->destroy(fits);

    // 28 groups need 292 + 112 = 404 bytes, the first count past the area; 30 is the largest count
    // creation takes. In both cases a handle is still returned, with its credential built.
    for (int16_t count : {28, 30}) {
        fake.clear_output();
        rpc_auth *auth = authunix_create(name.c_str(), 1, 2, count, groups);
        ASSERT_NE(auth, nullptr) << count;
        EXPECT_EQ(auth->cred.length, 276 + 4 * count);
        // Searching backwards from position 0 can match only at the start, so this is a "starts
        // with" check.
        EXPECT_EQ(fake.stderr_text().rfind(kMarshalPrefix + ": ", 0), 0u) << fake.stderr_text();
        // No marshalled form exists: the call fails rather than go out without a
        // credential, and nothing is written.
        EXPECT_EQ(authunix_private_of(auth)->marshalled_length, 0);
        EXPECT_EQ(marshal(auth), "marshal failed at 0");
        auth->ops->destroy(auth);
    }
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(AuthUnix, CredentialsThatCannotBeBuiltAreRefusedQuietly) {
    struct Case {
        const char *what;
        std::string name;
        int16_t count;
        bool with_groups;
    };
    // Each row breaks one rule and keeps the others. The name and the count of 31 are one past
    // their limits, and -32768 is the 16-bit value whose negation does not fit 16 bits.
    const Case cases[] = {
        {"name of 256", std::string(256, 'n'), 0, true},
        {"31 groups", "host", 31, true},
        {"negative count", "host", -1, true},
        {"count of -32768", "host", -32768, true},
        {"groups missing", "host", 2, false},
    };
    // Longer than the 31 groups of the largest case, so the count is what gets refused, not a
    // short array.
    int16_t groups[40] = {};
    for (const Case &c : cases) {
        EXPECT_EQ(authunix_create(c.name.c_str(), 1, 2, c.count, c.with_groups ? groups : nullptr),
                  nullptr)
            << c.what;
    }
    EXPECT_EQ(authunix_create(nullptr, 1, 2, 0, nullptr), nullptr);
    EXPECT_EQ(fake.stderr_text(), "");
    EXPECT_EQ(fake.stdout_text(), "");
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(AuthUnix, OutOfMemoryAtAnyAllocationReleasesTheEarlierOnes) {
    // Creation makes three allocations: the handle, its private record and the credential body.
    // Failing each in turn walks every cleanup path.
    for (int nth = 1; nth <= 3; ++nth) {
        fake.clear_output();
        fake.fail_allocation(nth);
        EXPECT_EQ(authunix_create("host", 100, 10, 0, nullptr), nullptr) << nth;
        EXPECT_EQ(fake.stderr_text(), "authunix_create: out of memory\n") << nth;
        EXPECT_EQ(fake.live_allocations(), 0) << nth;
    }
    fake.allow_allocations();
    rpc_auth *auth = make_host_handle();
    auth->ops->destroy(auth);
}

TEST_F(AuthUnix, OtherVerifiersChangeNothing) {
    rpc_auth *auth = make_host_handle();
    const std::string before = marshal(auth);
    // The body is one that would be adopted under AUTH_SHORT, so the flavor alone decides that it
    // is ignored. The braces give both list elements one type, which the loop needs.
    for (auth_flavor flavor : {auth_flavor{AUTH_NULL}, auth_flavor{AUTH_UNIX}}) {
        Verifier v("00000002 00000008 01020304 05060708", flavor);
        EXPECT_TRUE(auth->ops->validate(auth, &v.auth));
        EXPECT_EQ(auth->cred.body, authunix_private_of(auth)->orig_cred.body);
        EXPECT_EQ(marshal(auth), before);
    }
    EXPECT_EQ(authunix_private_of(auth)->short_cred.body, nullptr);
    auth->ops->destroy(auth);
}

TEST_F(AuthUnix, ShortVerifierGivesTheCredentialOfLaterCalls) {
    rpc_auth *auth = make_host_handle();
    Verifier v("00000002 00000008 01020304 05060708");
    EXPECT_TRUE(auth->ops->validate(auth, &v.auth));
    authunix_private *priv = authunix_private_of(auth);
    EXPECT_EQ(auth->cred.flavor, AUTH_SHORT);
    EXPECT_EQ(auth->cred.body, priv->short_cred.body);
    // The handle keeps the inner body, without the flavor and length units that wrapped it in the
    // verifier.
    EXPECT_EQ(body_of(auth->cred), "01020304 05060708");
    EXPECT_EQ(marshal(auth), "00000002 00000008 01020304 05060708 00000000 00000000");

    // A newer short credential replaces the old one, whose body is released.
    Verifier newer("00000002 00000003 0a0b0c00");
    EXPECT_TRUE(auth->ops->validate(auth, &newer.auth));
    // The length stays 3 as announced, while the body is padded with a zero byte to a whole unit.
    EXPECT_EQ(marshal(auth), "00000002 00000003 0a0b0c00 00000000 00000000");
    EXPECT_EQ(fake.live_allocations(), 4); // handle, private record, full and short bodies
    auth->ops->destroy(auth);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(AuthUnix, UndecodableShortVerifierFallsBackToTheFullCredential) {
    const std::string cases[] = {
        "",                                               // nothing at all
        "00000002",                                       // no length
        "00000002 00000008 01020304",                     // body shorter than announced
        "00000002 00000191 " + std::string(401 * 2, '0'), // body over AUTH_BODY_MAX
    };
    rpc_auth *auth = make_host_handle();
    const std::string full = marshal(auth);
    for (const std::string &hex : cases) {
        // Starting each pass in the short state makes the fallback visible; from a fresh handle
        // the full credential would be in use anyway.
        adopt_short(auth);
        Verifier v(hex);
        // Validation still succeeds, since a bad short credential costs the handle only its
        // shortcut. The message is cut to 40 characters because the last case is over 800 digits
        // long.
        EXPECT_TRUE(auth->ops->validate(auth, &v.auth)) << hex.substr(0, 40);
        EXPECT_EQ(auth->cred.body, authunix_private_of(auth)->orig_cred.body);
        EXPECT_EQ(authunix_private_of(auth)->short_cred.body, nullptr);
        EXPECT_EQ(marshal(auth), full);
        EXPECT_EQ(fake.live_allocations(), 3); // handle, private record, full body
    }
    // A verifier without a body at all.
    opaque_auth bodiless = {AUTH_SHORT, nullptr, 16};
    // The length of 16 with a null body checks that the length alone does not lead to a read.
    adopt_short(auth);
    EXPECT_TRUE(auth->ops->validate(auth, &bodiless));
    EXPECT_EQ(marshal(auth), full);
    auth->ops->destroy(auth);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(AuthUnix, ShortCredentialOutOfMemoryFallsBackToTheFullCredential) {
    rpc_auth *auth = make_host_handle();
    const std::string full = marshal(auth);
    // The count covers the library's allocations and not the vector inside the Verifier built
    // next, so the failure lands on the short body in validate.
    fake.fail_allocation(1);
    Verifier v("00000002 00000008 01020304 05060708");
    EXPECT_TRUE(auth->ops->validate(auth, &v.auth));
    EXPECT_EQ(fake.stderr_text(), "xdr_bytes: out of memory\n");
    EXPECT_EQ(marshal(auth), full);
    auth->ops->destroy(auth);
    EXPECT_EQ(fake.live_allocations(), 0);
}

// A short credential too large to marshal with its verifier: the message is printed
// and the previous marshalled form goes out whole, not half overwritten by the
// attempt.
TEST_F(AuthUnix, ShortCredentialThatDoesNotFitKeepsThePreviousForm) {
    rpc_auth *auth = make_host_handle();
    const std::string full = marshal(auth);
    // 0x180 is 384 bytes, and with 8 of header and 8 of verifier the form takes exactly 400.
    Verifier fits("00000002 00000180 " + std::string(384 * 2, 'a'));
    EXPECT_TRUE(auth->ops->validate(auth, &fits.auth));
    EXPECT_EQ(authunix_private_of(auth)->marshalled_length, 400);
    EXPECT_EQ(fake.stderr_text(), "");

    adopt_short(auth);
    const std::string short_form = marshal(auth);
    // 0x188 is 392 bytes, which makes 408 and passes the area by 8.
    Verifier too_big("00000002 00000188 " + std::string(392 * 2, 'b'));
    EXPECT_TRUE(auth->ops->validate(auth, &too_big.auth));
    EXPECT_EQ(fake.stderr_text().rfind(kMarshalPrefix + ": ", 0), 0u) << fake.stderr_text();
    // The form kept is that of the 8-byte short credential adopted just before, not the full one;
    // the next check makes sure the two differ.
    EXPECT_EQ(marshal(auth), short_form);
    EXPECT_NE(short_form, full);
    auth->ops->destroy(auth);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(AuthUnix, RefreshRestampsTheFullCredentialOnlyAfterAShortOne) {
    const int16_t groups[] = {5, 6};
    rpc_auth *auth = authunix_create("host", 100, 10, 2, groups);
    ASSERT_NE(auth, nullptr);
    authunix_private *priv = authunix_private_of(auth);
    const std::string full = marshal(auth);
    // With the full credential in use there is nothing to fall back to, so refresh reports that a
    // retry is pointless and counts no fault.
    EXPECT_FALSE(auth->ops->refresh(auth));
    EXPECT_EQ(priv->short_faults, 0u);

    adopt_short(auth);
    // Moving the clock is what tells a new stamp from a reused one.
    fake.set_time(kStamp + 30);
    EXPECT_TRUE(auth->ops->refresh(auth));
    EXPECT_EQ(priv->short_faults, 1u);
    EXPECT_EQ(auth->cred.body, priv->orig_cred.body);
    // The body is 0x20 = 32 bytes: the 24 of a credential for "host" without groups plus 4 for
    // each of the two groups.
    const std::string restamped = "00000001 00000020 " + unit_hex(kStamp + 30) +
                                  " 00000004 686f7374 00000064 0000000a 00000002 00000005 "
                                  "00000006 " +
                                  kNullVerifier;
    EXPECT_EQ(marshal(auth), restamped);
    // The two header units and their blanks take 18 characters, so the stamp starts at index 18.
    EXPECT_EQ(full.substr(18, 8), unit_hex(kStamp));

    // The full credential is in use again: nothing more to renew.
    EXPECT_FALSE(auth->ops->refresh(auth));
    EXPECT_EQ(priv->short_faults, 1u);
    // The short body is kept until the next short verifier or destroy.
    EXPECT_EQ(fake.live_allocations(), 4);
    auth->ops->destroy(auth);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(AuthUnix, RefreshOutOfMemoryStaysShortAndLeaksNothing) {
    // Groups are needed here: refresh decodes the stored credential to restamp it, and an empty
    // list would make no second allocation to fail.
    const int16_t groups[] = {5, 6};
    rpc_auth *auth = authunix_create("host", 100, 10, 2, groups);
    ASSERT_NE(auth, nullptr);
    adopt_short(auth);
    const std::string short_form = marshal(auth);
    const long live = fake.live_allocations();
    struct Case {
        int nth;
        const char *text;
    };
    // The name is allocated first and the groups second, so in the second case the name already
    // decoded must be released again.
    for (Case c : {Case{1, "xdr_string: out of memory\n"}, Case{2, "xdr_array: out of memory\n"}}) {
        fake.clear_output();
        fake.fail_allocation(c.nth);
        EXPECT_FALSE(auth->ops->refresh(auth));
        EXPECT_EQ(fake.stderr_text(), c.text);
        EXPECT_EQ(auth->cred.flavor, AUTH_SHORT);
        EXPECT_EQ(marshal(auth), short_form);
        EXPECT_EQ(fake.live_allocations(), live);
    }
    // Failed attempts count as well, one for each pass of the loop.
    EXPECT_EQ(authunix_private_of(auth)->short_faults, 2u);
    fake.allow_allocations();
    EXPECT_TRUE(auth->ops->refresh(auth));
    auth->ops->destroy(auth);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(AuthUnix, DefaultHandleCarriesTheLocalIdentity) {
    fake.set_env("HOSTNAME", "client");
    fake.set_env("UNIX.UID", "1000");
    fake.set_env("UNIX.GID", "50");
    // 1000 is 3e8 and 50 is 32 in hexadecimal; the local identity brings no groups.
    EXPECT_EQ(created_body(authunix_create_default()),
              "12345678 00000006 636c6965 6e740000 000003e8 00000032 00000000");

    fake.unset_env("HOSTNAME");
    fake.unset_env("UNIX.UID");
    fake.unset_env("UNIX.GID");
    // With nothing set, the name falls back to "localhost", nine bytes padded to twelve, and both
    // ids to -1.
    EXPECT_EQ(created_body(authunix_create_default()),
              "12345678 00000009 6c6f6361 6c686f73 74000000 ffffffff ffffffff 00000000");
    EXPECT_EQ(fake.live_allocations(), 0);
}

// An id that does not fit 16 bits goes out as nobody (-2, sign-widened), never as its
// low 16 bits: 65536 would have been sent as root.
TEST_F(AuthUnix, DefaultHandleSendsNobodyForIdsBeyondSixteenBits) {
    fake.set_env("HOSTNAME", "client");
    fake.set_env("UNIX.UID", "65536");
    fake.set_env("UNIX.GID", "100000");
    EXPECT_EQ(created_body(authunix_create_default()),
              "12345678 00000006 636c6965 6e740000 fffffffe fffffffe 00000000");
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(AuthUnix, DefaultHandleNeedsAHostNameThatFits) {
    fake.set_env("HOSTNAME", std::string(255, 'h'));
    rpc_auth *auth = authunix_create_default();
    ASSERT_NE(auth, nullptr);
    // 255 name bytes pad to 256, and the five other units add 20.
    EXPECT_EQ(auth->cred.length, 276);
    auth->ops->destroy(auth);

    // One byte more and creation is refused without a message, unlike running out of memory.
    fake.set_env("HOSTNAME", std::string(256, 'h'));
    EXPECT_EQ(authunix_create_default(), nullptr);
    EXPECT_EQ(fake.stderr_text(), "");
    EXPECT_EQ(fake.live_allocations(), 0);
}

// ---- The credential record filter ----

TEST_F(AuthUnix, ParmsDecodeAllocatesAndFreeReleases) {
    HexInput in("00000007 00000003 61626300 ffffffff 00000002 00000003 00000001 ffffffff ffff8000");
    // Zeroed so that both pointers are null, which makes the filter allocate the name and the
    // groups while decoding.
    authunix_parms parms{};
    ASSERT_TRUE(xdr_authunix_parms(&in.stream, &parms));
    EXPECT_EQ(in.stream.ops->get_position(&in.stream), in.bytes.size());
    EXPECT_EQ(parms.stamp, 7u);
    EXPECT_STREQ(parms.machinename, "abc");
    EXPECT_EQ(parms.uid, -1);
    EXPECT_EQ(parms.gid, 2);
    // Fatal, because the lines below index the array by this count.
    ASSERT_EQ(parms.gid_count, 3);
    EXPECT_EQ(parms.gids[0], 1);
    EXPECT_EQ(parms.gids[1], -1);
    EXPECT_EQ(parms.gids[2], -32768);

    MemoryOutput out(64);
    ASSERT_TRUE(xdr_authunix_parms(&out.stream, &parms));
    EXPECT_EQ(to_hex_units(out.bytes.data(), out.stream.ops->get_position(&out.stream)),
              "00000007 00000003 61626300 ffffffff 00000002 00000003 00000001 ffffffff ffff8000");

    // Besides releasing the memory, it leaves both pointers null, so the record holds no dangling
    // pointer.
    xdr_free(XDR_FILTER(xdr_authunix_parms), &parms);
    EXPECT_EQ(parms.machinename, nullptr);
    EXPECT_EQ(parms.gids, nullptr);
    EXPECT_EQ(fake.live_allocations(), 0);
}

TEST_F(AuthUnix, ParmsDecodeRefusesOversizedNamesAndGroupLists) {
    // 0x100 announces 256 bytes, one over the limit, and all of them follow; the refusal therefore
    // comes from the limit and not from input running out. The list of 31 groups is complete for
    // the same reason.
    const std::string name256 =
        "00000001 00000100 " + std::string(256 * 2, '6') + " 00000000 00000000 00000000";
    std::string groups31 = "00000001 00000000 00000000 00000000 0000001f";
    for (int i = 0; i < 31; ++i)
        groups31 += " 00000001";
    for (const std::string &hex : {name256, groups31}) {
        HexInput in(hex);
        authunix_parms parms{};
        EXPECT_FALSE(xdr_authunix_parms(&in.stream, &parms));
        // Needed after a failed decode too: the name comes before the groups and may already be
        // allocated when the count is refused.
        xdr_free(XDR_FILTER(xdr_authunix_parms), &parms);
    }
    EXPECT_EQ(fake.live_allocations(), 0);
}
