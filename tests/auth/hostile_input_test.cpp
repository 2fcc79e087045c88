// UNIX credentials from a hostile client: seeded variants of valid credential bodies,
// each at the very end of an exact-size heap block, checked by the server (in place, and
// through the credential filter) and decoded by xdr_authunix_parms; and whole call
// messages decoded and then authenticated, as a server's receive and dispatch do.
#include <corvus/corvus.h>

#include "lib/auth/auth_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/hostile_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace corvus::test;

namespace {

Bytes encoded_parms(const std::string &name, int16_t uid, int16_t gid,
                    std::vector<int16_t> groups) {
    std::string machine = name;
    authunix_parms parms = {
        0x5eed1e55, machine.data(), uid, gid, static_cast<uint16_t>(groups.size()), groups.data()};
    return encoded_by([&](xdr_stream *s) { return xdr_authunix_parms(s, &parms); });
}

std::vector<int16_t> groups_up_to(size_t n) {
    std::vector<int16_t> groups;
    for (size_t i = 0; i < n; ++i)
        groups.push_back(static_cast<int16_t>(1000 + 7 * i));
    return groups;
}

std::vector<Bytes> valid_credentials() {
    return {
        encoded_parms("host", 100, 10, {20, 30}),
        encoded_parms("", 0, 0, {}),
        encoded_parms("abc", -1, -32768, {-1}),
        encoded_parms(std::string(MACHINE_NAME_MAX, 'n'), 1, 2, groups_up_to(UNIX_GROUPS_MAX)),
    };
}

std::string describe_parms(const authunix_parms &p) {
    Description d;
    d << "stamp " << p.stamp << "name ";
    d.text(p.machinename) << "uid " << p.uid << "gid " << p.gid << "groups " << p.gid_count;
    for (uint16_t i = 0; p.gids != nullptr && i < p.gid_count; ++i)
        d << p.gids[i];
    return std::move(d).str();
}

// ---- The server's check of a credential body ----

// A dispatcher's view of one call: its request, transport and decoded-credential area,
// the area on the heap at its exact size so that a write beyond it shows.
struct Dispatch {
    svc_transport transport{};
    std::unique_ptr<authunix_area> area = std::make_unique<authunix_area>();
    svc_request request{};

    Dispatch() {
        transport.verifier = {AUTH_SHORT, nullptr, 99}; // not what a check leaves
        request.transport = &transport;
        request.decoded_credential = area.get();
    }
};

void expect_sound_area(const Dispatch &d, const Bytes &body) {
    const authunix_area &area = *d.area;
    EXPECT_EQ(area.parms.machinename, area.machinename_buffer) << to_hex(body.data(), body.size());
    EXPECT_EQ(area.parms.gids, area.gids_buffer);
    EXPECT_LT(strnlen(area.machinename_buffer, sizeof area.machinename_buffer),
              sizeof area.machinename_buffer);
    EXPECT_LE(area.parms.gid_count, UNIX_GROUPS_MAX);
    EXPECT_EQ(d.transport.verifier.flavor, AUTH_NULL);
    EXPECT_EQ(d.transport.verifier.length, 0);
}

// The body checked in place by _authenticate, and through the credential filter on a
// stream that lends no window: both accept or refuse it alike and, when they accept it,
// decode the same record. xdr_authunix_parms, allocating the name and the groups,
// accepts exactly the same bodies.
void check_credential_body(const Bytes &body, size_t misalignment, FakePlatform &fake,
                           HostileTally &tally) {
    ExactInput exact(body, misalignment);
    rpc_msg msg{};
    msg.cbody.cred = {AUTH_UNIX, exact.data(), exact.size()};
    Dispatch in_place;
    auth_stat direct = _authenticate(&in_place.request, &msg);
    EXPECT_TRUE(direct == AUTH_OK || direct == AUTH_BOGUS_CREDENTIAL) << direct;
    EXPECT_EQ(in_place.request.credential.body, exact.data());
    EXPECT_EQ(in_place.request.credential.length, exact.size());

    Dispatch filtered;
    xdr_stream s;
    windowless_xdrmem_create(&s, exact.data(), exact.size(), XDR_DIR_DECODE);
    auth_stat by_filter = corvus::svcauth_unix_filtered(&s, filtered.area.get());
    EXPECT_EQ(direct, by_filter) << "input " << to_hex(body.data(), body.size());
    if (direct == AUTH_OK && by_filter == AUTH_OK) {
        expect_sound_area(in_place, body);
        EXPECT_EQ(describe_parms(in_place.area->parms), describe_parms(filtered.area->parms));
    }

    authunix_parms allocated{};
    xdrmem_create(&s, exact.data(), exact.size(), XDR_DIR_DECODE);
    rpc_bool decoded = xdr_authunix_parms(&s, &allocated);
    EXPECT_EQ(decoded != 0, direct == AUTH_OK) << "input " << to_hex(body.data(), body.size());
    if (decoded && direct == AUTH_OK) {
        EXPECT_EQ(describe_parms(allocated), describe_parms(in_place.area->parms));
    }
    xdr_free(XDR_FILTER(xdr_authunix_parms), &allocated);
    EXPECT_EQ(fake.live_allocations(), 0) << "input " << to_hex(body.data(), body.size());

    ++tally.inputs;
    tally.decodes += 3;
    (direct == AUTH_OK ? tally.accepted : tally.refused) += 1;
    fake.clear_output(); // the length line of refused bodies
}

TEST(HostileUnixCredentials, TheServerChecksThemWithoutOverreadingAndAsTheFilterDoes) {
    FakePlatform fake;
    HostileTally tally;
    uint64_t seed = 0xa0c1;
    for (const Bytes &valid : valid_credentials()) {
        for (const Bytes &body : hostile_variants(valid, ++seed, 300)) {
            check_credential_body(body, static_cast<size_t>(tally.inputs % 4), fake, tally);
            if (HasFailure())
                return;
        }
    }
    EXPECT_GT(tally.accepted, 0);
    EXPECT_GT(tally.refused, 0);
    RecordProperty("decodes", static_cast<int>(tally.decodes));
}

// Whatever the body, a flavor other than UNIX never reads it.
TEST(HostileUnixCredentials, OtherFlavorsAreAnsweredWithoutLookingAtTheBody) {
    struct Case {
        int16_t flavor;
        auth_stat expected;
    };
    const Case cases[] = {{AUTH_NULL, AUTH_OK},           {AUTH_SHORT, AUTH_REJECTED_CREDENTIAL},
                          {3, AUTH_REJECTED_CREDENTIAL},  {0x7fff, AUTH_REJECTED_CREDENTIAL},
                          {-1, AUTH_REJECTED_CREDENTIAL}, {-32768, AUTH_REJECTED_CREDENTIAL}};
    FakePlatform fake;
    for (const Case &c : cases) {
        Dispatch d;
        rpc_msg msg{};
        // No body at all, but a length that says there is one.
        msg.cbody.cred = {c.flavor, nullptr, AUTH_BODY_MAX};
        EXPECT_EQ(_authenticate(&d.request, &msg), c.expected) << c.flavor;
        EXPECT_EQ(d.transport.verifier.flavor, AUTH_NULL);
        EXPECT_EQ(d.transport.verifier.length, 0);
    }
    EXPECT_EQ(fake.stdout_text(), "");
}

HostileDecoder<authunix_parms> parms_decoder() {
    HostileDecoder<authunix_parms> d;
    d.filter = [](xdr_stream *s, authunix_parms &p) { return xdr_authunix_parms(s, &p); };
    d.describe = describe_parms;
    return d;
}

TEST(HostileUnixCredentials, FailedAllocationsLeaveNothingBehind) {
    FakePlatform fake;
    HostileDecoder<authunix_parms> decoder = parms_decoder();
    std::vector<Bytes> credentials = valid_credentials();
    EXPECT_EQ(sweep_allocation_failures(decoder, credentials[0], fake), 2);
    // The empty name still takes one byte for its NUL; no groups take nothing.
    EXPECT_EQ(sweep_allocation_failures(decoder, credentials[1], fake), 1);
    EXPECT_EQ(sweep_allocation_failures(decoder, credentials[3], fake), 2);
}

// ---- Whole calls: decoded by the transport, then authenticated ----

Bytes encoded_call(auth_flavor flavor, const Bytes &cred_body) {
    std::string body(cred_body.begin(), cred_body.end());
    rpc_msg msg{};
    msg.xid = 0xc0ffee;
    msg.mtype = CALL;
    msg.cbody = {RPC_MSG_VERSION,
                 100005,
                 1,
                 1,
                 {flavor, body.empty() ? nullptr : body.data(), static_cast<uint16_t>(body.size())},
                 {AUTH_NULL, nullptr, 0}};
    return encoded_by([&](xdr_stream *s) { return xdr_callmsg(s, &msg); });
}

// The decoded credential body is a heap block of exactly the length on the wire: the
// check must stay inside it.
HostileDecoder<rpc_msg> authenticated_call_decoder() {
    HostileDecoder<rpc_msg> d;
    d.filter = [](xdr_stream *s, rpc_msg &msg) { return xdr_callmsg(s, &msg); };
    d.describe = [](const rpc_msg &msg) {
        Description text;
        text << msg.cbody.cred.flavor;
        return std::move(text.bytes(msg.cbody.cred.body, msg.cbody.cred.length)).str();
    };
    d.check_accepted = [](const rpc_msg &decoded) {
        rpc_msg msg = decoded;
        Dispatch dispatch;
        auth_stat result = _authenticate(&dispatch.request, &msg);
        switch (msg.cbody.cred.flavor) {
        case AUTH_NULL:
            EXPECT_EQ(result, AUTH_OK);
            break;
        case AUTH_UNIX:
            EXPECT_TRUE(result == AUTH_OK || result == AUTH_BOGUS_CREDENTIAL) << result;
            break;
        default:
            EXPECT_EQ(result, AUTH_REJECTED_CREDENTIAL);
        }
    };
    return d;
}

TEST(HostileUnixCredentials, DecodedCallsAreAuthenticatedWithoutOverreading) {
    FakePlatform fake;
    HostileTally tally;
    HostileDecoder<rpc_msg> decoder = authenticated_call_decoder();
    std::vector<Bytes> credentials = valid_credentials();
    uint64_t seed = 0xd15b;
    for (const Bytes &valid :
         {encoded_call(AUTH_UNIX, credentials[0]), encoded_call(AUTH_UNIX, credentials[2]),
          encoded_call(AUTH_NULL, {})}) {
        for (const Bytes &input : hostile_variants(valid, ++seed, 300)) {
            if (!decode_hostile(decoder, input, fake, tally))
                return;
            fake.clear_output();
        }
    }
    EXPECT_GT(tally.accepted, 0);
    RecordProperty("decodes", static_cast<int>(tally.decodes));
}

} // namespace
