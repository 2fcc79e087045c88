// The in-process pair: a call travels from the in-process client through svc_getreq to
// a service routine on the in-process transport and back, in one buffer.
#include <corvus/corvus.h>

#include "lib/svc/svc_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/svc_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using corvus::test::FakePlatform;
using corvus::test::to_hex_units;

namespace {

// Runs the in-process client against a service in the same process and checks statuses, reply
// bytes, credentials, retries and heap use. The client encodes a call into corvus::raw_buffer, the
// dispatcher hands it to test_service, and the reply overwrites the call there, so a test can read
// the reply from the buffer once the call is back. test_service notes what it saw in service_log,
// and ScriptedAuth lets a test steer the client's authentication. The fixture must register the
// transport and versions 1 and 3 before a call, and takes them down again afterwards.
constexpr uint32_t kProgram = 500000;

// Written by test_service and reset by SetUp. The flavor starts at -1, so a check for AUTH_NULL
// cannot pass unless the service has run.
struct ServiceLog {
    int runs = 0;
    uint32_t procedure = 0;
    auth_flavor flavor = -1;
    std::string machine_name;
    int16_t uid = 0, gid = 0;
    std::vector<int16_t> gids;
    uint32_t call_xid = 0;
};
ServiceLog service_log;

// Procedure 1: one long in, the long plus one out. 2: a string out ("reply"). 3: no
// reply at all. 4: PROC_UNAVAIL with a verifier that has a body. 5: an empty SUCCESS
// reply with that verifier. 6: any opaque bytes in,
// nothing out. 7: a string of at most 3 characters in, nothing out. Others: PROC_UNAVAIL.
void test_service(svc_request *request, svc_transport *transport) {
    ++service_log.runs;
    service_log.procedure = request->procedure;
    service_log.flavor = request->credential.flavor;
    // Must happen before a reply is sent, because the reply overwrites the call in the buffer.
    // Taking byte 3 of the first unit gives the whole xid only while it is below 256: 00000001
    // gives 1.
    service_log.call_xid = corvus::test::hex(to_hex_units(corvus::raw_buffer, 4))[3];
    if (request->credential.flavor == AUTH_UNIX) {
        // The decoded credential has this type for AUTH_UNIX alone, hence the test of the flavor
        // first. The name and groups are copied, so the log does not depend on the request's
        // storage.
        auto *parms = static_cast<authunix_parms *>(request->decoded_credential);
        service_log.machine_name = parms->machinename;
        service_log.uid = parms->uid;
        service_log.gid = parms->gid;
        service_log.gids.assign(parms->gids, parms->gids + parms->gid_count);
    }
    switch (request->procedure) {
    case 1:
        corvus::test::answer_long_plus_one(transport);
        return;
    case 2: {
        const char *text = "reply";
        svc_sendreply(transport, XDR_FILTER(xdr_wrapstring), &text);
        return;
    }
    case 3:
        return;
    case 4:
    case 5:
        // The transport's verifier goes out in the accepted reply. Eight bytes leave out the
        // literal's terminator and need no padding, being a multiple of four.
        transport->verifier.flavor = AUTH_UNIX;
        transport->verifier.length = 8;
        std::memcpy(transport->verifier.body, "verifier", 8);
        if (request->procedure == 4)
            svcerr_noproc(transport);
        else
            svc_sendreply(transport, XDR_FILTER(xdr_void), nullptr);
        return;
    case 6: {
        // A null pointer makes xdr_bytes allocate the space while decoding; free_args below gives
        // it back after the reply.
        char *bytes = nullptr;
        auto opaque = [](xdr_stream *s, void *p) -> rpc_bool {
            auto **b = static_cast<char **>(p);
            uint16_t n = 0;
            return xdr_bytes(s, b, &n, 9000);
        };
        // Turns the captureless lambda into a plain function pointer before it is given to
        // XDR_FILTER.
        rpc_bool (*filter)(xdr_stream *, void *) = opaque;
        if (!transport->ops->get_args(transport, XDR_FILTER(filter), &bytes)) {
            svcerr_decode(transport);
            return;
        }
        svc_sendreply(transport, XDR_FILTER(xdr_void), nullptr);
        transport->ops->free_args(transport, XDR_FILTER(filter), &bytes);
        return;
    }
    case 7: {
        // Room for three characters and the terminator. As text already points here, xdr_string
        // decodes in place and there is nothing to free.
        char buffer[4];
        char *text = buffer;
        auto short_string = [](xdr_stream *s, void *p) -> rpc_bool {
            return xdr_string(s, static_cast<char **>(p), 3);
        };
        rpc_bool (*filter)(xdr_stream *, void *) = short_string;
        if (!transport->ops->get_args(transport, XDR_FILTER(filter), &text))
            svcerr_decode(transport);
        else
            svc_sendreply(transport, XDR_FILTER(xdr_void), nullptr);
        return;
    }
    default:
        svcerr_noproc(transport);
    }
}

// An authentication handle of the test's own: marshals a credential of any flavor, and
// counts how the client asks it about replies.
struct ScriptedAuth {
    rpc_auth auth{};
    auth_flavor flavor = AUTH_NULL;
    bool valid = true;
    // How many refresh requests are still to be answered with yes; with 0 the client is refused at
    // once.
    int refreshes_granted = 0;
    int marshals = 0, validates = 0, refreshes = 0;
};
// The callbacks find their counters through this pointer. use_scripted_auth sets it to a member of
// the running fixture, so it must not be used after that test ends.
ScriptedAuth *scripted_auth;

// Writes 16 bytes, a credential without a body and a null verifier, whatever the flavor. The count
// shows how often the client built the call.
rpc_bool scripted_marshal(rpc_auth *, xdr_stream *s) {
    ++scripted_auth->marshals;
    opaque_auth cred{scripted_auth->flavor, nullptr, 0};
    opaque_auth verf{AUTH_NULL, nullptr, 0};
    return xdr_opaque_auth(s, &cred) && xdr_opaque_auth(s, &verf);
}
rpc_bool scripted_validate(rpc_auth *, opaque_auth *) {
    ++scripted_auth->validates;
    return scripted_auth->valid;
}
// Counts refused requests too, so one granted refresh followed by a refusal gives 2.
rpc_bool scripted_refresh(rpc_auth *) {
    ++scripted_auth->refreshes;
    if (scripted_auth->refreshes_granted == 0)
        return 0;
    --scripted_auth->refreshes_granted;
    return 1;
}
void scripted_next_verifier(rpc_auth *) {}
void scripted_destroy(rpc_auth *) {}
// The initializers are positional and have to follow the member order of rpc_auth_ops.
const rpc_auth_ops scripted_auth_ops = {scripted_next_verifier, scripted_marshal, scripted_validate,
                                        scripted_refresh, scripted_destroy};

// Arguments of n opaque bytes (a length unit, the bytes, padding).
std::vector<char> opaque_argument;
// Takes its data from opaque_argument and ignores the object, which is why callers pass nullptr.
// The limit of 9000 lies above the buffer size, so an oversized argument fails for lack of buffer
// and not at this limit.
rpc_bool encode_opaque_argument(xdr_stream *s, void *) {
    char *bytes = opaque_argument.data();
    auto n = static_cast<uint16_t>(opaque_argument.size());
    return xdr_bytes(s, &bytes, &n, 9000);
}

const timeval kTimeout = {25, 0};

class InProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        service_log = ServiceLog{};
        // Taken before anything is created or registered, so TearDown can require the heap to be
        // back at exactly this count.
        live_at_start_ = fake_.live_allocations();
        transport_ = svcraw_create();
        xprt_register(transport_);
        ASSERT_TRUE(svc_register(transport_, kProgram, 1, test_service, 0));
        // Version 2 is left out so that a call for it falls between two served versions.
        ASSERT_TRUE(svc_register(transport_, kProgram, 3, test_service, 0));
        client_ = clntraw_create(kProgram, 1);
        live_when_ready_ = fake_.live_allocations();
    }
    void TearDown() override {
        // Later tests get the same client handle, while auth_ dies with this fixture; the handle
        // must not keep pointing at it.
        client_->auth = authnone_create();
        svc_unregister(kProgram, 1);
        svc_unregister(kProgram, 3);
        xprt_unregister(transport_);
        EXPECT_EQ(noregistered, 0);
        EXPECT_EQ(fake_.live_allocations(), live_at_start_);
    }
    rpc_status call_long(uint32_t procedure, int32_t in, int32_t *out) {
        return client_->ops->call(client_, procedure, XDR_FILTER(xdr_long), &in,
                                  XDR_FILTER(xdr_long), out, kTimeout);
    }
    rpc_status call_void(uint32_t procedure) {
        return client_->ops->call(client_, procedure, XDR_FILTER(xdr_void), nullptr,
                                  XDR_FILTER(xdr_void), nullptr, kTimeout);
    }
    // The returned script is to be adjusted before the call; TearDown puts the null authentication
    // back.
    ScriptedAuth &use_scripted_auth() {
        auth_.auth.ops = &scripted_auth_ops;
        scripted_auth = &auth_;
        client_->auth = &auth_.auth;
        return auth_;
    }
    // The reply the server left in the shared buffer, as XDR units.
    std::string reply_units(size_t bytes) const { return to_hex_units(corvus::raw_buffer, bytes); }

    FakePlatform fake_;
    long live_at_start_ = 0;
    long live_when_ready_ = 0; // with the services registered
    svc_transport *transport_ = nullptr;
    rpc_client *client_ = nullptr;
    ScriptedAuth auth_;
};

TEST_F(InProcess, CallReachesTheServiceAndReturnsItsResults) {
    int32_t result = 0;
    EXPECT_EQ(call_long(1, 41, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(service_log.runs, 1);
    EXPECT_EQ(service_log.procedure, 1u);
    EXPECT_EQ(service_log.flavor, AUTH_NULL);
}

TEST_F(InProcess, ErrorRepliesBecomeTheirStatuses) {
    EXPECT_EQ(call_void(99), RPC_UNKNOWN_PROCEDURE);
    // The units are the xid, 1 for a reply, 0 for accepted, a null verifier's flavor and length,
    // and the status, 3 for PROC_UNAVAIL. The xid is 0 although the call carried 1.
    EXPECT_EQ(reply_units(24), "00000000 00000001 00000000 00000000 00000000 00000003");
    // Four characters against the service's limit of three, so get_args fails there and
    // svcerr_decode answers with status 4.
    const char *too_long = "abcd";
    EXPECT_EQ(client_->ops->call(client_, 7, XDR_FILTER(xdr_wrapstring), &too_long,
                                 XDR_FILTER(xdr_void), nullptr, kTimeout),
              RPC_CANT_DECODE_ARGS);
    EXPECT_EQ(reply_units(24), "00000000 00000001 00000000 00000000 00000000 00000004");
    // The result can be dropped because the same handle is bound anew, so client_ now calls a
    // program nobody registered.
    clntraw_create(kProgram + 1, 1);
    EXPECT_EQ(call_void(0), RPC_REMOTE_PROGRAM_UNAVAILABLE);
    EXPECT_EQ(reply_units(24), "00000000 00000001 00000000 00000000 00000000 00000001");
}

// Versions 1 and 3 are served; a call for 2 is told both bounds. The in-process
// client keeps no record of the outcome, so get_error leaves the caller's as it was.
TEST_F(InProcess, UnservedVersionIsToldTheLowestAndHighest) {
    client_ = clntraw_create(kProgram, 2);
    EXPECT_EQ(call_void(0), RPC_PROGRAM_MISMATCH);
    // After status 2 come the bounds, 1 and 3. They are the registered versions, not a range in
    // which each one is served.
    EXPECT_EQ(reply_units(32),
              "00000000 00000001 00000000 00000000 00000000 00000002 00000001 00000003");
    EXPECT_EQ(service_log.runs, 0);
    rpc_error error;
    // A pattern in each byte makes any write by get_error visible to the comparison.
    std::memset(&error, 0xA5, sizeof error);
    rpc_error untouched = error;
    client_->ops->get_error(client_, &error);
    EXPECT_EQ(std::memcmp(&error, &untouched, sizeof error), 0);
}

TEST_F(InProcess, RejectedCredentialIsAnAuthErrorAndNoServiceRuns) {
    ScriptedAuth &auth = use_scripted_auth();
    auth.flavor = AUTH_SHORT;
    EXPECT_EQ(call_void(0), RPC_AUTH_ERROR);
    // The last three units are 1 for denied, 1 for an authentication error and 2 for a rejected
    // credential.
    EXPECT_EQ(reply_units(20), "00000000 00000001 00000001 00000001 00000002");
    EXPECT_EQ(service_log.runs, 0);
    EXPECT_EQ(auth.refreshes, 1);
    // A denied reply carries no verifier, so there is nothing for the client to validate.
    EXPECT_EQ(auth.validates, 0);
}

TEST_F(InProcess, AGrantedRefreshSendsTheCallAgain) {
    ScriptedAuth &auth = use_scripted_auth();
    auth.flavor = 9; // a flavor the server does not know
    auth.refreshes_granted = 1;
    EXPECT_EQ(call_void(0), RPC_AUTH_ERROR);
    EXPECT_EQ(auth.marshals, 2);
    EXPECT_EQ(auth.refreshes, 2);
}

TEST_F(InProcess, AVerifierTheClientRejectsIsAnAuthError) {
    ScriptedAuth &auth = use_scripted_auth();
    auth.valid = false;
    int32_t result = 0;
    EXPECT_EQ(call_long(1, 1, &result), RPC_AUTH_ERROR);
    // The service has run and answered; it is the client that turns the reply down, so an
    // authentication error does not prove that nothing was done.
    EXPECT_EQ(service_log.runs, 1);
    EXPECT_EQ(auth.validates, 1);
}

TEST_F(InProcess, UnixCredentialIsDecodedForTheService) {
    const int16_t groups[] = {20, 30};
    rpc_auth *unix_auth = authunix_create("host", 100, 10, 2, groups);
    ASSERT_NE(unix_auth, nullptr);
    client_->auth = unix_auth;
    int32_t result = 0;
    EXPECT_EQ(call_long(1, 1, &result), RPC_SUCCESS);
    EXPECT_EQ(service_log.flavor, AUTH_UNIX);
    EXPECT_EQ(service_log.machine_name, "host");
    EXPECT_EQ(service_log.uid, 100);
    EXPECT_EQ(service_log.gid, 10);
    EXPECT_EQ(service_log.gids, (std::vector<int16_t>{20, 30}));
    // Comes before the destroy so that the client does not hold a dead handle.
    client_->auth = authnone_create();
    unix_auth->ops->destroy(unix_auth);
}

rpc_bool refusing_results(xdr_stream *, void *) {
    return 0;
}

// Decoding an accepted reply allocates its verifier body; it is released whatever the
// status, and also when the results then fail to decode.
TEST_F(InProcess, ReplyVerifierIsReleasedOnEveryOutcome) {
    EXPECT_EQ(call_void(4), RPC_UNKNOWN_PROCEDURE);
    // The 28 bytes end with the verifier: flavor 1, length 8 and the letters of "verifier". The
    // status that follows them is not compared.
    EXPECT_EQ(reply_units(28), "00000000 00000001 00000000 00000001 00000008 76657269 66696572");
    EXPECT_EQ(fake_.live_allocations(), live_when_ready_);
    // The server reports success for procedure 5, so the failure comes from the client's results
    // filter, after the verifier has been allocated.
    EXPECT_EQ(client_->ops->call(client_, 5, XDR_FILTER(xdr_void), nullptr,
                                 XDR_FILTER(refusing_results), nullptr, kTimeout),
              RPC_CANT_DECODE_RESULTS);
    EXPECT_EQ(fake_.live_allocations(), live_when_ready_);
}

TEST_F(InProcess, ServiceThatSendsNoReplyLeavesNothingToDecode) {
    EXPECT_EQ(call_void(3), RPC_CANT_DECODE_RESULTS);
    EXPECT_EQ(service_log.runs, 1);
}

TEST_F(InProcess, NothingRegisteredUnderSocketZeroCannotBeDecoded) {
    xprt_unregister(transport_);
    EXPECT_EQ(call_void(0), RPC_CANT_DECODE_RESULTS);
    // A copy under socket 5 shows that having some transport registered is not enough: the
    // in-process call is delivered to socket 0.
    svc_transport elsewhere = *transport_;
    elsewhere.socket = 5;
    xprt_register(&elsewhere);
    EXPECT_EQ(call_void(0), RPC_CANT_DECODE_RESULTS);
    EXPECT_EQ(service_log.runs, 0);
    // The copy is a local object, so it has to leave the table before the test returns.
    xprt_unregister(&elsewhere);
    xprt_register(transport_);
    EXPECT_EQ(call_void(99), RPC_UNKNOWN_PROCEDURE);
}

// 20 bytes of header, 4 of procedure, 16 of null credential and verifier, then the
// arguments: a length unit and 8756 bytes fill the 8800 exactly.
TEST_F(InProcess, ArgumentsBeyondTheBufferCannotBeEncoded) {
    opaque_argument.assign(8756, 'x');
    EXPECT_EQ(client_->ops->call(client_, 6, XDR_FILTER(encode_opaque_argument), nullptr,
                                 XDR_FILTER(xdr_void), nullptr, kTimeout),
              RPC_SUCCESS);
    // One byte more needs three of padding as well, which brings the total to 8804, past the 8800
    // available.
    opaque_argument.assign(8757, 'x');
    EXPECT_EQ(client_->ops->call(client_, 6, XDR_FILTER(encode_opaque_argument), nullptr,
                                 XDR_FILTER(xdr_void), nullptr, kTimeout),
              RPC_CANT_ENCODE_ARGS);
    // The oversized call failed while being encoded, so the service ran for the first one alone.
    EXPECT_EQ(service_log.runs, 1);
}

TEST_F(InProcess, FreeResultsReleasesWhatDecodingAllocated) {
    // Starting from null makes the decoder allocate the string, the one extra live allocation
    // counted below.
    char *text = nullptr;
    EXPECT_EQ(client_->ops->call(client_, 2, XDR_FILTER(xdr_void), nullptr,
                                 XDR_FILTER(xdr_wrapstring), &text, kTimeout),
              RPC_SUCCESS);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "reply");
    EXPECT_EQ(fake_.live_allocations(), live_when_ready_ + 1);
    EXPECT_TRUE(client_->ops->free_results(client_, XDR_FILTER(xdr_wrapstring), &text));
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(fake_.live_allocations(), live_when_ready_);
}

TEST_F(InProcess, CreatingAgainGivesTheSameHandlesBoundAnew) {
    EXPECT_EQ(svcraw_create(), transport_);
    rpc_client *again = clntraw_create(kProgram, 3);
    EXPECT_EQ(again, client_);
    int32_t result = 0;
    EXPECT_EQ(call_long(1, 1, &result), RPC_SUCCESS);
    // Version 4 is not registered, so the mismatch shows that the existing handle took the new
    // binding.
    clntraw_create(kProgram, 4);
    EXPECT_EQ(call_void(0), RPC_PROGRAM_MISMATCH);
}

TEST_F(InProcess, DestroyLeavesBothUsable) {
    client_->ops->abort(client_);
    client_->ops->destroy(client_);
    transport_->ops->destroy(transport_);
    // Destroying the transport leaves it registered, which is why the call below still gets
    // through.
    EXPECT_EQ(noregistered, 1);
    int32_t result = 0;
    EXPECT_EQ(call_long(1, 6, &result), RPC_SUCCESS);
    EXPECT_EQ(result, 7);
}

// Nothing examines the xid on this path; each call still carries the next one, from 1
// after a creation.
TEST_F(InProcess, EachCallCarriesTheNextXid) {
    // Procedure 99 is refused, but test_service runs and logs the xid before it looks at the
    // procedure.
    call_void(99);
    EXPECT_EQ(service_log.call_xid, 1u);
    call_void(99);
    EXPECT_EQ(service_log.call_xid, 2u);
    clntraw_create(kProgram, 1);
    call_void(99);
    EXPECT_EQ(service_log.call_xid, 1u);
}

TEST_F(InProcess, CallsAllocateNothingOnTheWay) {
    // Compares allocations made rather than those still live, so memory taken and released within
    // a call would show too.
    long before = fake_.allocation_count();
    int32_t result = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call_long(1, i, &result), RPC_SUCCESS);
    EXPECT_EQ(call_void(99), RPC_UNKNOWN_PROCEDURE);
    EXPECT_EQ(fake_.allocation_count(), before);
}

} // namespace
