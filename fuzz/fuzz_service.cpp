/*
 * Runs a small RPC service for fuzz targets and predicts, from the raw bytes of a call message,
 * the reply a server must give. register_service puts the dispatch routine behind two versions of
 * one program, and that routine decodes arguments and answers through the transport. Separately,
 * expected_reply walks the same message with WireWalk: call_fate settles what the header alone
 * decides, and service_answer covers the procedures. check_reply then compares a real reply with
 * the prediction, so a change to what a procedure answers has to be made in both service and
 * service_answer.
 */
#include "fuzz/fuzz_service.h"

#include <algorithm>
#include <cstring>

namespace corvus::fuzz {
namespace {

// With echo the decoded arguments are themselves the results, so results_filter must encode an
// Arguments. Without it the filter is handed a null pointer, which suits xdr_void.
template <typename Arguments>
void serve(svc_transport *transport, xdr_filter filter, xdr_filter results_filter, bool echo) {
    // Zeroed first, because free_args also runs after a failed decode and must find null pointers
    // where nothing was allocated.
    Arguments arguments{};
    if (!transport->ops->get_args(transport, filter, &arguments)) {
        // A decode can fail after allocating part of the arguments, for example a machine name
        // followed by a bad group list, so they are released on this path too.
        FUZZ_CHECK(transport->ops->free_args(transport, filter, &arguments));
        svcerr_decode(transport);
        return;
    }
    svc_sendreply(transport, results_filter, echo ? &arguments : nullptr);
    // Freed only after the reply is sent, since an echo encodes straight out of the arguments.
    FUZZ_CHECK(transport->ops->free_args(transport, filter, &arguments));
}

void service(svc_request *request, svc_transport *transport) {
    FUZZ_CHECK(request->program == kServiceProgram);
    FUZZ_CHECK(request->version == kServiceLowVersion || request->version == kServiceHighVersion);
    FUZZ_CHECK(request->transport == transport);
    if (request->credential.flavor == AUTH_UNIX) {
        const auto *parms = static_cast<const authunix_parms *>(request->decoded_credential);
        FUZZ_CHECK(parms->gid_count <= UNIX_GROUPS_MAX);
        // A name of exactly MACHINE_NAME_MAX characters has its NUL in the last byte scanned,
        // hence the + 1.
        FUZZ_CHECK(std::memchr(parms->machinename, 0, MACHINE_NAME_MAX + 1) != nullptr);
    }
    switch (request->procedure) {
    case kServiceNull:
        svc_sendreply(transport, XDR_FILTER(xdr_void), nullptr);
        return;
    case kServiceEcho:
        return serve<CountedBytes>(transport, XDR_FILTER(xdr_counted_results),
                                   XDR_FILTER(xdr_counted_results), true);
    case kServiceCredential:
        return serve<authunix_parms>(transport, XDR_FILTER(xdr_authunix_parms),
                                     XDR_FILTER(xdr_void), false);
    case kServiceListing:
        return serve<pmaplist *>(transport, XDR_FILTER(xdr_pmaplist), XDR_FILTER(xdr_void), false);
    case kServiceSystemError:
        return svcerr_systemerr(transport);
    case kServiceWeakAuth:
        return svcerr_weakauth(transport);
    default:
        return svcerr_noproc(transport);
    }
}

// detail_status holds the reason for rejection here but an accept_stat in accepted(), so it means
// something only together with reply_status.
ReplyFields denied_for(auth_stat why) {
    ReplyFields f;
    f.reply_status = MSG_DENIED;
    f.detail_status = AUTH_ERROR;
    f.why = why;
    return f;
}

// The arguments of a procedure that decodes some: whether they do.
bool arguments_decode(uint32_t procedure, WireWalk &w) {
    switch (procedure) {
    case kServiceEcho:
        return walk_counted_bytes(w, kResultsMaximum);
    case kServiceCredential:
        return walk_authunix_parms(w);
    default:
        return walk_pmaplist(w);
    }
}

// Expects w to stand just past the call header, where call_fate leaves it. results and echo are
// written only for a successful echo; otherwise they keep the caller's values.
ReplyFields service_answer(const CallFields &call, WireWalk &w, Bytes &results, bool &echo) {
    switch (call.procedure) {
    case kServiceNull:
        return accepted(SUCCESS);
    case kServiceEcho:
    case kServiceCredential:
    case kServiceListing: {
        if (!arguments_decode(call.procedure, w) || !w.accepted())
            return accepted(GARBAGE_ARGS);
        if (call.procedure == kServiceEcho) {
            echo = true;
            results.assign(w.last_bytes(), w.last_bytes() + w.last_length());
        }
        return accepted(SUCCESS);
    }
    case kServiceSystemError:
        return accepted(SYSTEM_ERR);
    case kServiceWeakAuth:
        return denied_for(AUTH_TOO_WEAK);
    default:
        return accepted(PROC_UNAVAIL);
    }
}

} // namespace

// low and high are left alone; a PROG_MISMATCH caller fills them in afterwards.
ReplyFields accepted(accept_stat stat) {
    ReplyFields f;
    f.reply_status = MSG_ACCEPTED;
    f.detail_status = stat;
    return f;
}

// Both versions share one dispatch routine, which is why service accepts either version number.
void register_service(svc_transport *transport) {
    FUZZ_CHECK(svc_register(transport, kServiceProgram, kServiceLowVersion, service, 0));
    FUZZ_CHECK(svc_register(transport, kServiceProgram, kServiceHighVersion, service, 0));
}

void unregister_service() {
    svc_unregister(kServiceProgram, kServiceLowVersion);
    svc_unregister(kServiceProgram, kServiceHighVersion);
}

// A call of another RPC version is answered with the one served, whatever follows its
// version (RFC 1057 section 8).
bool of_another_rpc_version(const WireWalk &w, uint32_t *xid) {
    // A second walk from the first byte leaves w where it was, so call_fate can still walk the
    // whole header.
    WireWalk head(w.data(), w.size());
    int16_t type;
    bool type_widens = false;
    uint32_t version;
    return head.unit(xid) && head.flavor(&type, &type_widens) && type_widens && type == CALL &&
           head.unit(&version) && version != RPC_MSG_VERSION;
}

namespace {
// RFC 9289's probe, which a transport without TLS serves as a NULL call with AUTH_NONE.
bool is_tls_probe(const CallFields &call) {
    // Flavor 7 with any other procedure, a credential body or a non-empty verifier is not a probe,
    // and call_fate expects AUTH_REJECTED_CREDENTIAL for it.
    return call.flavor == 7 && call.procedure == 0 && call.credential_length == 0 &&
           call.verifier_flavor == AUTH_NULL && call.verifier_length == 0;
}
} // namespace

// The order of the checks decides which error is expected when several apply: RPC version, header,
// credential, program, then program version. A bad credential on an unknown program is thus
// AUTH_ERROR, not PROG_UNAVAIL.
CallFate call_fate(WireWalk &w, const RegisteredProgram &program, CallFields &call,
                   ExpectedReply &expected) {
    // Comes before walk_call, which takes only RPC version 2 and would turn a mismatch into an
    // unanswered call.
    if (of_another_rpc_version(w, &expected.xid)) {
        expected.fields.reply_status = MSG_DENIED;
        expected.fields.detail_status = RPC_MISMATCH;
        expected.fields.low = RPC_MSG_VERSION;
        expected.fields.high = RPC_MSG_VERSION;
        return CallFate::refused;
    }
    if (!walk_call(w, &call) || !w.accepted())
        return CallFate::unanswered;
    expected.xid = call.xid;
    if (call.flavor == AUTH_UNIX) {
        // The credential body gets its own walk, as it can be malformed inside a well-formed
        // header; that earns a denial, not silence.
        WireWalk body(call.credential, call.credential_length);
        UnixCredential credential;
        if (call.credential_length == 0 ||
            !walk_unix_credential(body, credential, call.credential_length) || !body.accepted()) {
            expected.fields = denied_for(AUTH_BOGUS_CREDENTIAL);
            return CallFate::refused;
        }
    } else if (call.flavor != AUTH_NULL && !is_tls_probe(call)) {
        expected.fields = denied_for(AUTH_REJECTED_CREDENTIAL);
        return CallFate::refused;
    }
    if (call.program != program.program) {
        expected.fields = accepted(PROG_UNAVAIL);
        return CallFate::refused;
    }
    // With bounds 2 and 4, version 3 is served only if every_version_between is set; otherwise it
    // gets PROG_MISMATCH with low 2 and high 4.
    const bool served =
        program.every_version_between
            ? call.version >= program.low_version && call.version <= program.high_version
            : call.version == program.low_version || call.version == program.high_version;
    if (!served) {
        expected.fields = accepted(PROG_MISMATCH);
        expected.fields.low = program.low_version;
        expected.fields.high = program.high_version;
        return CallFate::refused;
    }
    return CallFate::dispatched;
}

// An empty optional means that no reply is expected; a refused call already has its whole reply
// from call_fate.
std::optional<ExpectedReply> expected_reply(const uint8_t *message, size_t size) {
    WireWalk w(message, size);
    CallFields call;
    ExpectedReply expected;
    switch (
        call_fate(w, {kServiceProgram, kServiceLowVersion, kServiceHighVersion}, call, expected)) {
    case CallFate::unanswered:
        return std::nullopt;
    case CallFate::refused:
        return expected;
    case CallFate::dispatched:
        break;
    }
    expected.fields = service_answer(call, w, expected.results, expected.echo);
    return expected;
}

void check_reply(const Bytes &reply, const ExpectedReply &expected, const std::string &text) {
    const ReplyFields &want = expected.fields;
    const std::string detail = text + "; reply " + test::to_hex(reply.data(), reply.size());
    WireWalk w(reply.data(), reply.size());
    ReplyFields got;
    FUZZ_CHECK_DETAIL(walk_reply(w, expected.echo ? kResultsMaximum : kNoResults, &got) &&
                          w.accepted() && (!expected.echo || w.consumed() == reply.size()),
                      detail);
    // The xid is big-endian: bytes 0, 0, 1, 2 give 258. The walk above has already required a
    // whole reply header, so four bytes are there.
    uint32_t xid =
        uint32_t{reply[0]} << 24 | uint32_t{reply[1]} << 16 | uint32_t{reply[2]} << 8 | reply[3];
    FUZZ_CHECK_DETAIL(xid == expected.xid, detail);
    FUZZ_CHECK_DETAIL(got.reply_status == want.reply_status, detail);
    FUZZ_CHECK_DETAIL(got.detail_status == want.detail_status, detail);
    FUZZ_CHECK_DETAIL(got.low == want.low && got.high == want.high && got.why == want.why, detail);
    if (want.reply_status == MSG_ACCEPTED) {
        // The reply verifier is AUTH_NULL with no body.
        const Bytes null_verifier = {0, 0, 0, 0, 0, 0, 0, 0};
        // The verifier starts at byte 12, after the four-byte xid, message type and reply status.
        // A denied reply carries none.
        FUZZ_CHECK_DETAIL(
            std::equal(null_verifier.begin(), null_verifier.end(), reply.begin() + 12), detail);
    }
    // An echo compares the counted bytes without their length and padding. Otherwise the expected
    // results are empty, so a single byte after the reply header fails the check.
    if (expected.echo)
        FUZZ_CHECK_DETAIL(
            Bytes(w.last_bytes(), w.last_bytes() + w.last_length()) == expected.results, detail);
    else
        FUZZ_CHECK_DETAIL(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(w.consumed()),
                                reply.end()) == expected.results,
                          detail);
}

} // namespace corvus::fuzz
