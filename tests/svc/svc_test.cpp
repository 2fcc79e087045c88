// The transport registry, the service registry, the reply builders, the dispatcher and
// the main loop, driven through a scripted transport kind of the test's own.
#include <corvus/corvus.h>

#include "lib/svc/svc_internal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/rpc_replies.h"
#include "tests/support/server_calls.h"
#include "tests/support/svc_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

using corvus::test::Bytes;
using corvus::test::FakePlatform;
using corvus::test::hex;
using corvus::test::to_hex_units;

namespace {

// Every receive, in order, by socket number: shows which transport was served when.
std::vector<int16_t> receive_log;

// A transport kind that hands out scripted calls and records the replies it is given.
struct ScriptedTransport {
    // Zero-initialised, so the port is 0 and the verifier has flavor 0 and length 0 until a test
    // sets them.
    svc_transport xprt{};
    std::deque<Bytes> calls;
    std::deque<svc_transport_state> statuses; // then TRANSPORT_IDLE
    std::vector<std::string> replies;         // each reply encoded, as XDR units
    int destroys = 0;
    // Holds the bytes that stream reads. It has to outlive scripted_receive, because the arguments
    // are decoded from the same buffer later, when the service asks for them.
    Bytes current;
    // Set up afresh for each call. Decoding the header leaves it positioned at the first argument
    // byte, which is where scripted_get_args goes on.
    xdr_stream stream{};
    char verifier_body[AUTH_BODY_MAX];

    explicit ScriptedTransport(int16_t socket);
    // Not copyable: xprt.private1, xprt.verifier.body and the stream all point into this very
    // object, and a copy's pointers would still lead to the original.
    ScriptedTransport(const ScriptedTransport &) = delete;
    ScriptedTransport &operator=(const ScriptedTransport &) = delete;
};

// Finds the owner through private1, which the constructor points at the whole ScriptedTransport.
// Every slot function below relies on it.
ScriptedTransport &scripted(svc_transport *t) {
    return *static_cast<ScriptedTransport *>(t->private1);
}

// Logs the socket before looking for a call, so receive_log counts visits by the dispatcher and
// not just calls delivered. An empty script returns 0, as does a header that does not decode.
rpc_bool scripted_receive(svc_transport *t, rpc_msg *msg) {
    ScriptedTransport &st = scripted(t);
    receive_log.push_back(t->socket);
    if (st.calls.empty())
        return 0;
    st.current = st.calls.front();
    st.calls.pop_front();
    xdrmem_create(&st.stream, reinterpret_cast<char *>(st.current.data()),
                  static_cast<uint16_t>(st.current.size()), XDR_DIR_DECODE);
    return xdr_callmsg(&st.stream, msg);
}

// Uses up one scripted state per query. Falling back to idle means a test that scripts no states
// gets one receive per ready entry instead of an endless loop.
svc_transport_state scripted_status(svc_transport *t) {
    ScriptedTransport &st = scripted(t);
    if (st.statuses.empty())
        return TRANSPORT_IDLE;
    svc_transport_state state = st.statuses.front();
    st.statuses.pop_front();
    return state;
}

rpc_bool scripted_get_args(svc_transport *t, xdr_filter filter, void *args) {
    return filter(&scripted(t).stream, args, XDR_NO_LIMIT);
}

// Encodes the message just as the dispatcher built it. The call's xid, 0x1234, is not copied in
// here, which is why the expected replies start with a zero unit. A message that does not encode
// returns 0 and leaves replies unchanged.
rpc_bool scripted_reply(svc_transport *t, rpc_msg *msg) {
    char buffer[DEFAULT_MESSAGE_SIZE];
    xdr_stream out;
    xdrmem_create(&out, buffer, sizeof buffer, XDR_DIR_ENCODE);
    if (!xdr_replymsg(&out, msg))
        return 0;
    scripted(t).replies.push_back(to_hex_units(buffer, out.ops->get_position(&out)));
    return 1;
}

rpc_bool scripted_free_args(svc_transport *t, xdr_filter filter, void *args) {
    xdr_stream &s = scripted(t).stream;
    // In the free direction a filter releases what decoding allocated instead of reading. The
    // stream is unusable for decoding after this, until the next scripted_receive creates it
    // again.
    s.direction = XDR_DIR_FREE;
    return filter(&s, args, XDR_NO_LIMIT);
}

// Takes the transport out of the registry but does not delete it. The fixture owns the object, so
// a test can still read destroys and replies afterwards.
void scripted_destroy(svc_transport *t) {
    xprt_unregister(t);
    ++scripted(t).destroys;
}

// Filled by position, so the order must match the fields of svc_transport_ops: receive, status,
// get arguments, reply, free arguments, destroy.
const svc_transport_ops scripted_ops = {scripted_receive, scripted_status,    scripted_get_args,
                                        scripted_reply,   scripted_free_args, scripted_destroy};

ScriptedTransport::ScriptedTransport(int16_t socket) {
    xprt.socket = socket;
    xprt.ops = &scripted_ops;
    xprt.verifier.body = verifier_body;
    xprt.private1 = this;
}

// A call message as a client encodes it, followed by the argument bytes.
Bytes call_bytes(uint32_t prog, uint32_t vers, uint32_t proc, const std::string &args_hex = "",
                 auth_flavor cred_flavor = AUTH_NULL, const Bytes &cred_body = {}) {
    rpc_msg call{};
    call.xid = 0x1234;
    call.mtype = CALL;
    call.cbody.rpcvers = RPC_MSG_VERSION;
    call.cbody.prog = prog;
    call.cbody.vers = vers;
    call.cbody.proc = proc;
    // A local copy, because the credential's body field takes a non-const pointer while cred_body
    // is const. It must live until xdr_callmsg has run.
    Bytes body = cred_body;
    call.cbody.cred.flavor = cred_flavor;
    call.cbody.cred.body = reinterpret_cast<char *>(body.data());
    call.cbody.cred.length = static_cast<uint16_t>(body.size());
    call.cbody.verf.flavor = AUTH_NULL;
    char buffer[2048];
    xdr_stream out;
    xdrmem_create(&out, buffer, sizeof buffer, XDR_DIR_ENCODE);
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_TRUE(xdr_callmsg(&out, &call));
    Bytes bytes(buffer, buffer + out.ops->get_position(&out));
    // The argument bytes are appended raw, without passing through a filter, so a test can also
    // send malformed ones such as the two bytes "0000".
    Bytes args = hex(args_hex);
    bytes.insert(bytes.end(), args.begin(), args.end());
    return bytes;
}

// What the test services saw of the last call they served.
struct SeenCall {
    int calls = 0;
    uint32_t program = 0, version = 0, procedure = 0;
    // Starts at -1, so a service that did not run can't be mistaken for one that saw AUTH_NULL.
    auth_flavor flavor = -1;
    svc_transport *transport = nullptr;
    authunix_parms unix_parms{};
    // The name and groups are copied into containers of their own, so checks made after the
    // dispatch do not depend on the storage behind the decoded credential.
    std::string machine_name;
    std::vector<int16_t> gids;
};
SeenCall seen;

// Runs inside the service, before it answers. The decoded credential is read as authunix_parms
// just for AUTH_UNIX, because the cast would be wrong for another flavor.
void record(svc_request *request, svc_transport *transport) {
    ++seen.calls;
    seen.program = request->program;
    seen.version = request->version;
    seen.procedure = request->procedure;
    seen.flavor = request->credential.flavor;
    seen.transport = transport;
    if (seen.flavor == AUTH_UNIX) {
        auto *parms = static_cast<authunix_parms *>(request->decoded_credential);
        seen.unix_parms = *parms;
        seen.machine_name = parms->machinename;
        seen.gids.assign(parms->gids, parms->gids + parms->gid_count);
    }
}

// Expects one long and answers it plus one, so a reply proves that arguments were decoded and a
// result encoded. The call is recorded first, and therefore counts in seen.calls even when its
// arguments turn out to be garbage.
void increment_service(svc_request *request, svc_transport *transport) {
    record(request, transport);
    corvus::test::answer_long_plus_one(transport);
}

// Ignores its arguments and answers with an empty result, so it suits calls sent without argument
// bytes and its reply differs from that of increment_service.
void other_service(svc_request *request, svc_transport *transport) {
    record(request, transport);
    svc_sendreply(transport, XDR_FILTER(xdr_void), nullptr);
}

// Reply header of an accepted reply with the null verifier, the xid left at 0.
const std::string kAccepted = "00000000 00000001 00000000 00000000 00000000 ";

// Base fixture of all tests here. The registries and the two recorders are global, so it clears
// the recorders before a test, remembers what the test registered, and undoes that afterwards
// while checking that neither entries nor memory are left over.
class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        receive_log.clear();
        seen = SeenCall{};
        // The baseline for the leak check in TearDown. It is taken before the test registers
        // anything, so a service record that is not released shows up as a difference.
        live_at_start_ = fake_.live_allocations();
    }
    // Unregisters everything the helpers noted, even if the test already did so: a second removal
    // has no effect. A registration made without the helpers must be undone by the test or added
    // to services_, or the checks below fail and the entry leaks into the next test.
    void TearDown() override {
        for (auto [program, version] : services_)
            svc_unregister(program, version);
        for (svc_transport *t : transports_)
            xprt_unregister(t);
        EXPECT_EQ(noregistered, 0);
        EXPECT_EQ(corvus::registered_service_count(), 0);
        EXPECT_EQ(fake_.live_allocations(), live_at_start_);
    }

    ScriptedTransport &make_transport(int16_t socket) {
        // Held by unique_ptr so that the object stays at one address while the vector grows. The
        // registry and private1 both keep pointers to it.
        owned_.emplace_back(new ScriptedTransport(socket));
        transports_.push_back(&owned_.back()->xprt);
        return *owned_.back();
    }
    ScriptedTransport &registered_transport(int16_t socket) {
        ScriptedTransport &t = make_transport(socket);
        xprt_register(&t.xprt);
        return t;
    }
    void serve(uint32_t program, uint32_t version, svc_dispatch_fn dispatch) {
        // With no transport and protocol 0 the port mapper is not contacted. A failure leaves this
        // helper before the pair is noted, but the calling test carries on, because a fatal
        // assertion returns from the current function alone.
        ASSERT_TRUE(svc_register(nullptr, program, version, dispatch, 0));
        services_.emplace_back(program, version);
    }
    // One call through the dispatcher; the reply it produced, or "" for none.
    std::string answer(ScriptedTransport &t, const Bytes &call) {
        t.calls.push_back(call);
        // Comparing the count before and after keeps an earlier reply from being returned for a
        // call that got none. The transport must be registered, since svc_getreq finds it by its
        // socket number.
        size_t before = t.replies.size();
        int16_t ready[] = {t.xprt.socket};
        svc_getreq(ready, 1);
        return t.replies.size() > before ? t.replies.back() : "";
    }
    std::vector<int16_t> socket_array() const {
        // The first noregistered entries of svc_socks are the live ones, in array order.
        return std::vector<int16_t>(svc_socks, svc_socks + noregistered);
    }

    FakePlatform fake_;
    long live_at_start_ = 0;
    std::vector<std::unique_ptr<ScriptedTransport>> owned_;
    std::vector<svc_transport *> transports_;
    std::vector<std::pair<uint32_t, uint32_t>> services_;
};

// ---- Dispatching calls ----

TEST_F(Dispatcher, RegisteredServiceDecodesItsArgumentsAndAnswers) {
    ScriptedTransport &t = registered_transport(5);
    serve(200000, 1, increment_service);
    // The argument 0x29 is 41, and the service answers 42, 0x2a. The unit before it is the accept
    // status, 0 for success.
    EXPECT_EQ(answer(t, call_bytes(200000, 1, 7, "00000029")), kAccepted + "00000000 0000002a");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.program, 200000u);
    EXPECT_EQ(seen.version, 1u);
    EXPECT_EQ(seen.procedure, 7u);
    EXPECT_EQ(seen.flavor, AUTH_NULL);
    EXPECT_EQ(seen.transport, &t.xprt);
}

// The program number differs by one from the registered one, while the version matches, so the
// program alone decides the answer. Accept status 1 carries no further data.
TEST_F(Dispatcher, UnknownProgramIsAnsweredProgUnavail) {
    ScriptedTransport &t = registered_transport(5);
    serve(200000, 1, increment_service);
    EXPECT_EQ(answer(t, call_bytes(200001, 1, 1)), kAccepted + "00000001");
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(Dispatcher, ArgumentsThatDoNotDecodeAreAnsweredGarbageArgs) {
    ScriptedTransport &t = registered_transport(5);
    serve(200000, 1, increment_service);
    // Two bytes are less than the four of an XDR unit, so decoding the long fails. The service
    // itself is reached and sends the error, which is why seen.calls is not expected to be 0.
    EXPECT_EQ(answer(t, call_bytes(200000, 1, 1, "0000")), kAccepted + "00000004");
}

struct MismatchCase {
    const char *name;
    std::vector<uint32_t> registered;
    uint32_t asked;
    uint32_t low, high;
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const MismatchCase &c, std::ostream *os) {
    *os << c.name;
}

class VersionMismatch : public Dispatcher, public ::testing::WithParamInterface<MismatchCase> {};

// The bounds are the lowest and highest registered versions of the program, compared
// as unsigned 32-bit numbers; other programs' versions do not count.
TEST_P(VersionMismatch, IsAnsweredWithTheLowestAndHighestRegisteredVersions) {
    const MismatchCase &c = GetParam();
    ScriptedTransport &t = registered_transport(5);
    for (uint32_t version : c.registered)
        serve(300000, version, other_service);
    // Versions 0 and 0xFFFFFFF0 of a neighbouring program are wider than the bounds in the cases.
    // If they were counted, the answer would report them instead of c.low and c.high.
    serve(300001, 0, other_service);
    serve(300001, 0xFFFFFFF0u, other_service);
    EXPECT_EQ(answer(t, call_bytes(300000, c.asked, 0)), kAccepted + "00000002 " +
                                                             corvus::test::unit_hex(c.low) + " " +
                                                             corvus::test::unit_hex(c.high));
    EXPECT_EQ(seen.calls, 0);
}

// Asking for 4 among 3, 7, 1, 5 shows that lying between the bounds is not enough: the exact
// version must be registered. In the last case a signed comparison would take 0x80000000 for a
// negative number and swap the bounds, giving 0x80000000 and 2 instead of 2 and 0x80000000.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionMismatch,
    ::testing::Values(MismatchCase{"OneAndThreeForTwo", {1, 3}, 2, 1, 3},
                      MismatchCase{"RegisteredInAnyOrder", {3, 7, 1, 5}, 4, 1, 7},
                      MismatchCase{"OneVersion", {4}, 9, 4, 4},
                      MismatchCase{
                          "TopBitVersionsCompareUnsigned", {0x80000000u, 2}, 0, 2, 0x80000000u}),
    [](const auto &info) { return std::string(info.param.name); });

// The same answer as it goes back over UDP, to the caller and with the call's xid.
TEST_F(Dispatcher, VersionMismatchOverUdpCarriesTheBoundsAndTheXid) {
    namespace t = corvus::test;
    // A real UDP transport, not a scripted one. It is not in transports_, so the test has to
    // destroy it before TearDown checks that noregistered is 0.
    svc_transport *udp = svcudp_create(ANY_SOCKET);
    ASSERT_NE(udp, nullptr);
    serve(300000, 1, other_service);
    serve(300000, 3, other_service);
    // This is the helper from corvus::test, not the one in this file. It lets the test choose the
    // xid, which the reply must repeat.
    t::Bytes call = t::call_bytes(0xCAFE0001u, 0, {}, 300000, 2);
    fake_.on(udp->socket).datagram(call, t::ipv4("10.0.0.7", 812));
    int16_t ready[] = {udp->socket};
    svc_getreq(ready, 1);
    std::vector<t::SentData> sent = fake_.sent_on(udp->socket);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, t::cat({t::accepted_reply(t::unit(0xCAFE0001u), PROG_MISMATCH, {}),
                                     t::unit(1), t::unit(3)}));
    // sin_port is in network byte order, so 812, 0x032C, is compared in its swapped form, 0x2C03.
    EXPECT_EQ(sent[0].to->sin_port, corvus::bswap(812));
    udp->ops->destroy(udp);
}

// The two versions have different routines. Version 1 would answer with an empty result, so the
// trailing 00000002 for argument 1 shows that version 3's routine ran.
TEST_F(Dispatcher, MatchingVersionAmongSeveralReachesItsOwnService) {
    ScriptedTransport &t = registered_transport(5);
    serve(300000, 1, other_service);
    serve(300000, 3, increment_service);
    EXPECT_EQ(answer(t, call_bytes(300000, 3, 0, "00000001")), kAccepted + "00000000 00000002");
    EXPECT_EQ(seen.version, 3u);
}

struct RejectedCase {
    const char *name;
    auth_flavor flavor;
    std::string body_hex;
    auth_stat why;
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const RejectedCase &c, std::ostream *os) {
    *os << c.name;
}

class RejectedCredential : public Dispatcher, public ::testing::WithParamInterface<RejectedCase> {};

// The program, version and argument are all valid, so the credential alone can cause the refusal.
// A denied reply has no verifier: after the xid come the reply type, the denied status, the
// authentication error status and the reason.
TEST_P(RejectedCredential, IsDeniedWithAuthErrorAndNoServiceRuns) {
    const RejectedCase &c = GetParam();
    ScriptedTransport &t = registered_transport(5);
    serve(200000, 1, increment_service);
    EXPECT_EQ(answer(t, call_bytes(200000, 1, 1, "00000001", c.flavor, hex(c.body_hex))),
              "00000000 00000001 00000001 00000001 " + corvus::test::unit_hex(c.why));
    EXPECT_EQ(seen.calls, 0);
}

// The first three flavors are refused whatever their body holds. AUTH_UNIX is a supported flavor,
// but an empty body has not even the stamp to decode, so the reason is a bogus credential rather
// than a rejected one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedCredential,
    ::testing::Values(RejectedCase{"ShortFlavor", AUTH_SHORT, "00000001", AUTH_REJECTED_CREDENTIAL},
                      RejectedCase{"UnknownFlavor", 3, "", AUTH_REJECTED_CREDENTIAL},
                      RejectedCase{"NegativeFlavor", -1, "", AUTH_REJECTED_CREDENTIAL},
                      RejectedCase{"EmptyUnixBody", AUTH_UNIX, "", AUTH_BOGUS_CREDENTIAL}),
    [](const auto &info) { return std::string(info.param.name); });

// stamp 1, "host", uid 100, gid 10, groups 20 and 30.
const char kHostCredential[] = "00000001 00000004 686f7374 00000064 0000000a 00000002 "
                               "00000014 0000001e";

// In the body 0x64 is uid 100, 0x0a is gid 10, and 0x14 and 0x1e are groups 20 and 30. The reply
// still carries the null verifier although the credential was a UNIX one.
TEST_F(Dispatcher, UnixCredentialReachesTheServiceDecoded) {
    ScriptedTransport &t = registered_transport(5);
    serve(200000, 1, increment_service);
    EXPECT_EQ(answer(t, call_bytes(200000, 1, 1, "00000001", AUTH_UNIX, hex(kHostCredential))),
              kAccepted + "00000000 00000002");
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.flavor, AUTH_UNIX);
    EXPECT_EQ(seen.unix_parms.stamp, 1u);
    EXPECT_EQ(seen.machine_name, "host");
    EXPECT_EQ(seen.unix_parms.uid, 100);
    EXPECT_EQ(seen.unix_parms.gid, 10);
    EXPECT_EQ(seen.gids, (std::vector<int16_t>{20, 30}));
}

TEST_F(Dispatcher, ServingCallsAllocatesNothing) {
    ScriptedTransport &t = registered_transport(5);
    serve(200000, 1, increment_service);
    // Read after serve, because registering a service does allocate its record. The calls below
    // cover three paths: three successes with a decoded credential, a version mismatch and an
    // unknown program, hence five replies.
    long before = fake_.allocation_count();
    for (int i = 0; i < 3; ++i)
        answer(t, call_bytes(200000, 1, 1, "00000001", AUTH_UNIX, hex(kHostCredential)));
    answer(t, call_bytes(200000, 2, 1));
    answer(t, call_bytes(1, 1, 1));
    EXPECT_EQ(fake_.allocation_count(), before);
    EXPECT_EQ(t.replies.size(), 5u);
}

TEST_F(Dispatcher, UndecodableCallGetsNoReply) {
    ScriptedTransport &t = registered_transport(5);
    serve(200000, 1, increment_service);
    // Two units hold just the xid and the call type. Decoding stops where the RPC version should
    // be, so the receive slot returns 0 and the dispatcher has nothing to answer.
    EXPECT_EQ(answer(t, hex("00000001 00000000")), "");
    EXPECT_EQ(seen.calls, 0);
}

// ---- Reply builders ----

struct ReplyCase {
    const char *name;
    // A plain function pointer: the svcerr_ routines that take just a transport fit directly, and
    // those needing more arguments are wrapped in lambdas, which convert because they capture
    // nothing.
    void (*send)(svc_transport *);
    std::string expected;
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const ReplyCase &c, std::ostream *os) {
    *os << c.name;
}

class ReplyBuilder : public Dispatcher, public ::testing::WithParamInterface<ReplyCase> {};

// Each builder's reply carries the transport's verifier (here a 4-byte UNIX one) where
// the reply is accepted, and none where it is denied.
TEST_P(ReplyBuilder, EncodesItsReply) {
    // Not registered, because the builders are called on the transport directly and no dispatch
    // takes place.
    ScriptedTransport &t = make_transport(5);
    // Makes the verifier visible in the output: flavor 1, length 4 and the four bytes become
    // "00000001 00000004 01020304" in kAcceptedUnix.
    t.xprt.verifier.flavor = AUTH_UNIX;
    t.xprt.verifier.length = 4;
    std::memcpy(t.verifier_body, "\x01\x02\x03\x04", 4);
    GetParam().send(&t.xprt);
    ASSERT_EQ(t.replies.size(), 1u);
    EXPECT_EQ(t.replies[0], GetParam().expected);
}

const std::string kAcceptedUnix = "00000000 00000001 00000000 00000001 00000004 01020304 ";
const std::string kDenied = "00000000 00000001 00000001 00000001 ";

// The accepted cases differ in the accept status after the verifier, 0 to 5. Only the version
// mismatch adds data, its low and high bounds, passed here as 2 and 0xFFFFFFFF to show that they
// are encoded unchanged. The two denied cases end with the reason instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyBuilder,
    ::testing::Values(
        ReplyCase{"SendreplyVoid",
                  [](svc_transport *t) { svc_sendreply(t, XDR_FILTER(xdr_void), nullptr); },
                  kAcceptedUnix + "00000000"},
        ReplyCase{"Noprog", svcerr_noprog, kAcceptedUnix + "00000001"},
        ReplyCase{"Progvers", [](svc_transport *t) { svcerr_progvers(t, 2, 0xFFFFFFFFu); },
                  kAcceptedUnix + "00000002 00000002 ffffffff"},
        ReplyCase{"Noproc", svcerr_noproc, kAcceptedUnix + "00000003"},
        ReplyCase{"Decode", svcerr_decode, kAcceptedUnix + "00000004"},
        ReplyCase{"Systemerr", svcerr_systemerr, kAcceptedUnix + "00000005"},
        ReplyCase{"AuthBogusVerifier",
                  [](svc_transport *t) { svcerr_auth(t, AUTH_BOGUS_VERIFIER); },
                  kDenied + "00000003"},
        ReplyCase{"Weakauth", svcerr_weakauth, kDenied + "00000005"}),
    [](const auto &info) { return std::string(info.param.name); });

rpc_bool refusing_reply(svc_transport *, rpc_msg *) {
    return 0;
}

TEST_F(Dispatcher, SendreplyReturnsWhatTheReplySlotReturns) {
    ScriptedTransport &t = make_transport(5);
    int32_t value = 1;
    EXPECT_TRUE(svc_sendreply(&t.xprt, XDR_FILTER(xdr_long), &value));
    // A copy of the table with one slot changed. The scripted slots are shared by all
    // ScriptedTransport objects, so the change must not be made in the table itself.
    svc_transport_ops refusing = scripted_ops;
    refusing.reply = refusing_reply;
    t.xprt.ops = &refusing;
    EXPECT_FALSE(svc_sendreply(&t.xprt, XDR_FILTER(xdr_long), &value));
}

// ---- The transport registry ----

TEST_F(Dispatcher, TransportsAreListedInOrderAndRemovalClosesTheGap) {
    // Registered out of numeric order, so the check tells registration order from sorted order. 0
    // and 2047 are the lowest and highest numbers the table accepts. The removals take a middle,
    // the last and the first entry in turn, and the rest keep their order.
    ScriptedTransport &a = registered_transport(7);
    ScriptedTransport &b = registered_transport(3);
    ScriptedTransport &c = registered_transport(2047);
    ScriptedTransport &d = registered_transport(0);
    EXPECT_EQ(socket_array(), (std::vector<int16_t>{7, 3, 2047, 0}));
    EXPECT_EQ(corvus::registered_transport(2047), &c.xprt);
    xprt_unregister(&b.xprt);
    EXPECT_EQ(socket_array(), (std::vector<int16_t>{7, 2047, 0}));
    EXPECT_EQ(corvus::registered_transport(3), nullptr);
    xprt_unregister(&d.xprt);
    xprt_unregister(&a.xprt);
    EXPECT_EQ(socket_array(), (std::vector<int16_t>{2047}));
}

TEST_F(Dispatcher, SocketsOutsideTheTableAreNeverRegistered) {
    ScriptedTransport &listed = registered_transport(4);
    // 2048 is the first number past the table and -1 the first below it; the others lie further
    // out. Unregistering such a transport must be as harmless as registering it, so the array is
    // compared after both steps.
    for (int16_t socket : {int16_t{2048}, int16_t{32767}, int16_t{-1}, int16_t{-2048}}) {
        ScriptedTransport &t = registered_transport(socket);
        EXPECT_EQ(corvus::registered_transport(socket), nullptr) << socket;
        EXPECT_EQ(socket_array(), (std::vector<int16_t>{4})) << socket;
        xprt_unregister(&t.xprt);
        EXPECT_EQ(socket_array(), (std::vector<int16_t>{4})) << socket;
    }
    EXPECT_EQ(corvus::registered_transport(4), &listed.xprt);
}

// Removal goes by the transport's identity, not by its socket number. The stranger shares socket 9
// with the registered transport, and matching on the number alone would drop the wrong one.
TEST_F(Dispatcher, UnregisteringATransportNotTheRegisteredOneChangesNothing) {
    ScriptedTransport &registered = registered_transport(9);
    ScriptedTransport &stranger = make_transport(9);
    ScriptedTransport &unlisted = make_transport(10);
    xprt_unregister(&stranger.xprt);
    xprt_unregister(&unlisted.xprt);
    EXPECT_EQ(socket_array(), (std::vector<int16_t>{9}));
    EXPECT_EQ(corvus::registered_transport(9), &registered.xprt);
}

// Left to us: a socket number registered a second time keeps its one entry in the
// array, and the table names the newer transport.
TEST_F(Dispatcher, RegisteringASocketAgainReplacesTheTransportAndKeepsOneEntry) {
    ScriptedTransport &first = registered_transport(12);
    registered_transport(13);
    ScriptedTransport &second = registered_transport(12);
    EXPECT_EQ(socket_array(), (std::vector<int16_t>{12, 13}));
    EXPECT_EQ(corvus::registered_transport(12), &second.xprt);
    // The table names the second transport by now, so removing the first must leave the entry
    // alone. Removing the second then takes out 12.
    xprt_unregister(&first.xprt);
    EXPECT_EQ(socket_array(), (std::vector<int16_t>{12, 13}));
    xprt_unregister(&second.xprt);
    EXPECT_EQ(socket_array(), (std::vector<int16_t>{13}));
}

TEST_F(Dispatcher, EverySocketNumberOfTheTableFitsTheArray) {
    // Kept in a local vector, so these transports are gone before TearDown runs. That is why the
    // test unregisters them itself at the end.
    std::vector<std::unique_ptr<ScriptedTransport>> all;
    for (int16_t s = 0; s < SVC_TABLE_SIZE; ++s) {
        all.emplace_back(new ScriptedTransport(s));
        xprt_register(&all.back()->xprt);
        // Registering the same transport twice must not use a second entry, or the array would
        // overflow long before the last socket.
        xprt_register(&all.back()->xprt);
    }
    EXPECT_EQ(noregistered, SVC_TABLE_SIZE);
    // Steps down by two from the highest number and so removes the odd sockets: 2047, 2045, down
    // to 1. The counter is signed so that it can reach -1 and end the loop. The even sockets stay,
    // closed up in order, which puts 2 at index 1.
    for (int16_t s = SVC_TABLE_SIZE - 1; s >= 0; s -= 2)
        xprt_unregister(&all[static_cast<size_t>(s)]->xprt);
    EXPECT_EQ(noregistered, SVC_TABLE_SIZE / 2);
    EXPECT_EQ(svc_socks[1], 2);
    // Half of these are already unregistered, and for them the call does nothing.
    for (auto &t : all)
        xprt_unregister(&t->xprt);
}

// ---- The service registry ----

TEST_F(Dispatcher, RegisteringAPairAgainWithTheSameRoutineAddsNothing) {
    // The second registration returns true, yet neither allocates nor adds to the count, so
    // callers may repeat it freely.
    serve(400000, 1, other_service);
    long allocations = fake_.allocation_count();
    EXPECT_TRUE(svc_register(nullptr, 400000, 1, other_service, 0));
    EXPECT_EQ(fake_.allocation_count(), allocations);
    EXPECT_EQ(corvus::registered_service_count(), 1);
}

TEST_F(Dispatcher, APairHeldByAnotherRoutineIsRefused) {
    ScriptedTransport &t = registered_transport(5);
    serve(400000, 1, other_service);
    EXPECT_FALSE(svc_register(nullptr, 400000, 1, increment_service, 0));
    EXPECT_EQ(corvus::registered_service_count(), 1);
    // The refused attempt must not replace the first routine. The empty success reply is that of
    // other_service; increment_service would need an argument.
    answer(t, call_bytes(400000, 1, 0));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(t.replies.back(), kAccepted + "00000000");
}

// Makes the allocation of the service record fail. The pair is not added to services_, since
// nothing may have been registered.
TEST_F(Dispatcher, RegistrationWithoutMemoryFailsAndLeavesNothing) {
    fake_.fail_allocation(1);
    EXPECT_FALSE(svc_register(nullptr, 400000, 1, other_service, 0));
    EXPECT_EQ(corvus::registered_service_count(), 0);
}

TEST_F(Dispatcher, UnregisteringAServiceRemovesOnlyThatPair) {
    ScriptedTransport &t = registered_transport(5);
    serve(400000, 1, other_service);
    serve(400000, 2, increment_service);
    serve(400001, 1, other_service);
    svc_unregister(400000, 2);
    // Repeating a removal and naming an unknown program both change nothing, so the count falls
    // from three to two and no further.
    svc_unregister(400000, 2);
    svc_unregister(400002, 1);
    EXPECT_EQ(corvus::registered_service_count(), 2);
    EXPECT_EQ(answer(t, call_bytes(400000, 2, 0)), kAccepted + "00000002 00000001 00000001");
    svc_unregister(400001, 1);
    svc_unregister(400000, 1);
    EXPECT_EQ(corvus::registered_service_count(), 0);
    // Once its last version is gone the program is unknown, so the answer changes from a version
    // mismatch with bounds 1 and 1 to program unavailable.
    EXPECT_EQ(answer(t, call_bytes(400000, 1, 0)), kAccepted + "00000001");
}

// ---- The port mapper's side of the service registry ----

class PortMapperSide : public Dispatcher {
  protected:
    // Adds an interface and a scripted port mapper to the base fixture. The mapper reads
    // mapper_answer_ when a query arrives, not when it is installed, so a test can still change
    // the answer after SetUp.
    void SetUp() override {
        Dispatcher::SetUp();
        fake_.add_interface("eth0", "198.18.0.5", corvus::kIFF_UP | corvus::kIFF_BROADCAST);
        corvus::test::answer_datagrams_to(fake_, PMAP_PORT, [this](const Bytes &call) {
            return corvus::test::success_reply(call, corvus::test::unit(mapper_answer_));
        });
    }
    // The port-mapper queries sent so far, as units after the call header (procedure,
    // credential and verifier, mapping).
    std::vector<std::string> queries() const {
        std::vector<std::string> units;
        for (const corvus::test::SentData &sent : fake_.sent()) {
            // Skips traffic that does not go to the port mapper, so tests can compare the list
            // exactly.
            if (!sent.to || sent.to->sin_port != corvus::bswap(PMAP_PORT))
                continue;
            EXPECT_EQ(sent.to->sin_addr.s_addr, corvus::test::ipv4("198.18.0.5").sin_addr.s_addr);
            // 20 bytes are the five units before the procedure: xid, message type, RPC version,
            // program and version. Cutting them off also keeps the xid, which the tests do not
            // choose, out of the comparison.
            units.push_back(to_hex_units(sent.bytes.data() + 20, sent.bytes.size() - 20));
        }
        return units;
    }
    // The one-unit result of each query: 1 accepts the request and 0 refuses it.
    uint32_t mapper_answer_ = 1;
};

const std::string kNullAuth = "00000000 00000000 00000000 00000000 ";

// The mapping is program, version, protocol and port. TCP is 6, UDP is 17 or 0x11, and port 2049
// is 0x801, taken from the transport rather than from an argument.
TEST_F(PortMapperSide, RegisteringWithAProtocolMapsTheTransportsPort) {
    ScriptedTransport &t = make_transport(5);
    t.xprt.port = 2049;
    ASSERT_TRUE(svc_register(&t.xprt, 0x20000001u, 4, other_service, IPPROTO_TCP));
    // svc_register was called directly, so the pair has to be noted by hand for TearDown to remove
    // it.
    services_.emplace_back(0x20000001u, 4);
    EXPECT_EQ(queries(), (std::vector<std::string>{"00000001 " + kNullAuth +
                                                   "20000001 00000004 00000006 00000801"}));
    // The same routine again: no new record, the mapping is set again.
    EXPECT_TRUE(svc_register(&t.xprt, 0x20000001u, 4, other_service, IPPROTO_UDP));
    EXPECT_EQ(queries().size(), 2u);
    EXPECT_EQ(queries()[1], "00000001 " + kNullAuth + "20000001 00000004 00000011 00000801");
    EXPECT_EQ(corvus::registered_service_count(), 1);
    // Another routine: refused before the port mapper hears of it.
    EXPECT_FALSE(svc_register(&t.xprt, 0x20000001u, 4, increment_service, IPPROTO_UDP));
    EXPECT_EQ(queries().size(), 2u);
}

// The record is added before the port mapper is asked and is not taken back when the mapper
// refuses. A false result therefore does not mean that nothing is registered: the service still
// answers, and the pair must be noted for TearDown.
TEST_F(PortMapperSide, RefusedMappingFailsTheRegistrationButTheServiceStays) {
    ScriptedTransport &t = registered_transport(5);
    mapper_answer_ = 0;
    EXPECT_FALSE(svc_register(&t.xprt, 0x20000002u, 1, other_service, IPPROTO_UDP));
    services_.emplace_back(0x20000002u, 1);
    EXPECT_EQ(queries().size(), 1u);
    EXPECT_EQ(answer(t, call_bytes(0x20000002u, 1, 0)), kAccepted + "00000000");
}

// A known program with another version, and an unknown program, must both stay silent towards the
// mapper. The unset query that follows carries 0 for protocol and port, and a second removal sends
// nothing, since the pair is gone.
TEST_F(PortMapperSide, UnregisteringUnsetsOnlyAPairThatIsRegistered) {
    serve(0x20000003u, 2, other_service);
    svc_unregister(0x20000003u, 3);
    svc_unregister(0x20000004u, 2);
    EXPECT_TRUE(queries().empty());
    svc_unregister(0x20000003u, 2);
    EXPECT_EQ(queries(), (std::vector<std::string>{"00000002 " + kNullAuth +
                                                   "20000003 00000002 00000000 00000000"}));
    svc_unregister(0x20000003u, 2);
    EXPECT_EQ(queries().size(), 1u);
}

// ---- svc_getreq: which entries are served ----

TEST_F(Dispatcher, ReadyCountZeroServesNothing) {
    // The entry names a registered socket with a call waiting, so the count of 0 is all that holds
    // the dispatcher back.
    ScriptedTransport &t = registered_transport(5);
    t.calls.push_back(call_bytes(1, 1, 1));
    int16_t ready[] = {5};
    svc_getreq(ready, 0);
    EXPECT_TRUE(receive_log.empty());
}

// A count of 1 is used up by socket 6, so 7 is not reached, while the -1 before it costs nothing.
// In the second array a count of 2 is enough to get past the gap to 7.
TEST_F(Dispatcher, EntriesOfMinusOneAreSkippedAndNotCounted) {
    registered_transport(5);
    registered_transport(6);
    registered_transport(7);
    int16_t ready[] = {-1, 6, 7};
    svc_getreq(ready, 1);
    EXPECT_EQ(receive_log, (std::vector<int16_t>{6}));
    receive_log.clear();
    int16_t more[] = {5, -1, 7};
    svc_getreq(more, 2);
    EXPECT_EQ(receive_log, (std::vector<int16_t>{5, 7}));
}

TEST_F(Dispatcher, AReadySocketWithoutATransportIsCountedAndPassedOver) {
    registered_transport(5);
    registered_transport(6);
    // Socket 9 has no transport but still uses up the count of 1, so 6 is left unserved. With a
    // count of 2 the dispatcher goes on to 6, even after 4000, a number beyond the table.
    int16_t ready[] = {9, 6};
    svc_getreq(ready, 1);
    EXPECT_TRUE(receive_log.empty());
    int16_t beyond[] = {4000, 6};
    svc_getreq(beyond, 2);
    EXPECT_EQ(receive_log, (std::vector<int16_t>{6}));
}

TEST_F(Dispatcher, MoreRequestsAreServedBeforeTheNextEntry) {
    ScriptedTransport &a = registered_transport(5);
    ScriptedTransport &b = registered_transport(6);
    serve(200000, 1, increment_service);
    for (int i = 0; i < 3; ++i)
        a.calls.push_back(call_bytes(200000, 1, 1, "00000001"));
    // The status is asked after each receive: two answers of more requests lead to a second and
    // third receive, and idle then moves on to socket 6.
    a.statuses = {TRANSPORT_MORE_REQUESTS, TRANSPORT_MORE_REQUESTS, TRANSPORT_IDLE};
    b.calls.push_back(call_bytes(200000, 1, 1, "00000001"));
    int16_t ready[] = {5, 6};
    svc_getreq(ready, 2);
    EXPECT_EQ(receive_log, (std::vector<int16_t>{5, 5, 5, 6}));
    EXPECT_EQ(a.replies.size(), 3u);
    EXPECT_EQ(b.replies.size(), 1u);
}

TEST_F(Dispatcher, ADeadTransportIsDestroyedEvenWithoutACall) {
    ScriptedTransport &a = registered_transport(5);
    ScriptedTransport &b = registered_transport(6);
    // No call is queued, so the receive returns 0. The status is asked all the same, and the dead
    // state leads to scripted_destroy, which unregisters the transport while svc_getreq is still
    // running.
    a.statuses = {TRANSPORT_DIED};
    int16_t ready[] = {5, 6};
    svc_getreq(ready, 2);
    EXPECT_EQ(a.destroys, 1);
    EXPECT_EQ(socket_array(), (std::vector<int16_t>{6}));
    EXPECT_EQ(b.destroys, 0);
    // The array shrank under the loop, so entry 1 lies beyond noregistered: served by
    // the next wait instead.
    EXPECT_EQ(receive_log, (std::vector<int16_t>{5}));
}

// ---- svc_run ----

TEST_F(Dispatcher, MainLoopWaitsOnEveryRegisteredSocketAndServesWhatIsReady) {
    ScriptedTransport &a = registered_transport(5);
    // Outside the table, so it is not registered and must not appear in the set the loop waits on.
    registered_transport(2048);
    registered_transport(8);
    serve(200000, 1, increment_service);
    a.calls.push_back(call_bytes(200000, 1, 1, "00000001"));
    // The first wait reports socket 5 as ready and the second fails. The failure is what makes
    // svc_run return; without it the loop would go on waiting.
    fake_.select_returns(1, {5}).select_fails(EBADF);
    svc_run();
    ASSERT_EQ(fake_.selects().size(), 2u);
    const corvus::test::SelectCall &wait = fake_.selects()[0];
    // Just the first read_count sockets are compared, because those are the ones waited on for
    // reading.
    EXPECT_EQ(std::vector<int16_t>(wait.sockets.begin(), wait.sockets.begin() + wait.read_count),
              (std::vector<int16_t>{5, 8}));
    EXPECT_EQ(wait.write_count, 0);
    EXPECT_EQ(wait.except_count, 0);
    // A timeout of -1 means waiting without limit, so the loop does not wake up when there is no
    // work.
    EXPECT_EQ(wait.timeout_ms, -1);
    EXPECT_EQ(receive_log, (std::vector<int16_t>{5}));
    EXPECT_EQ(a.replies.size(), 1u);
    EXPECT_EQ(fake_.stderr_text(),
              "svc: - Select failed: " + std::string(std::strerror(EBADF)) + "\n");
    // Leaving the loop does not unregister the transports; that remains for TearDown.
    EXPECT_EQ(socket_array(), (std::vector<int16_t>{5, 8}));
}

TEST_F(Dispatcher, MainLoopWaitsAgainAfterAnInterruptionOrAnEmptyWait) {
    registered_transport(5);
    // Four waits: interrupted, nothing ready, interrupted again, then a real error. The first
    // three must lead straight to another wait without a message, so a single error line is
    // expected, from ENOMEM.
    fake_.select_interrupted().select_returns(0, {}).select_interrupted().select_fails(ENOMEM);
    svc_run();
    EXPECT_EQ(fake_.selects().size(), 4u);
    EXPECT_TRUE(receive_log.empty());
    EXPECT_EQ(fake_.stderr_text(),
              "svc: - Select failed: " + std::string(std::strerror(ENOMEM)) + "\n");
}

} // namespace
