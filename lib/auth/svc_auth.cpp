// Server-side authentication: the credential of each call is checked by the
// authenticator of its flavor before the call reaches a service.
#include "lib/rpc/rpc_internal.h"

using namespace corvus;

namespace {

using authenticator = auth_stat (*)(svc_request *, rpc_msg *);

auth_stat unknown_flavor(svc_request *, rpc_msg *) {
    return AUTH_REJECTED_CREDENTIAL;
}

// The probe of RFC 9289 (flavor 7: a NULL call, an empty body, an AUTH_NONE verifier)
// reaching a transport without TLS is served as a NULL call with AUTH_NONE, so that its
// answer carries the empty AUTH_NONE verifier: the caller learns that no TLS is offered
// here. The flavor on any other call is unknown to this server. A TCP connection that
// offers TLS answers the probe before it gets here.
auth_stat probe_without_tls(svc_request *, rpc_msg *msg) {
    const opaque_auth &verifier = msg->cbody.verf;
    bool probe = msg->cbody.proc == 0 && msg->cbody.cred.length == 0 &&
                 verifier.flavor == AUTH_NULL && verifier.length == 0;
    return probe ? AUTH_OK : AUTH_REJECTED_CREDENTIAL;
}

// Indexed by credential flavor.
constexpr authenticator svcauth_switch[] = {
    _svcauth_null,     // AUTH_NULL
    _svcauth_unix,     // AUTH_UNIX
    _svcauth_short,    // AUTH_SHORT
    unknown_flavor,    // 3
    unknown_flavor,    // 4
    unknown_flavor,    // 5
    unknown_flavor,    // 6
    probe_without_tls, // AUTH_TLS (RFC 9289)
};
constexpr int16_t kSwitchSize = sizeof svcauth_switch / sizeof svcauth_switch[0];

} // namespace

extern "C" {

// The reply verifier starts as AUTH_NULL; its body area stays the transport's.
auth_stat _authenticate(svc_request *request, rpc_msg *msg) {
    request->credential = msg->cbody.cred;
    request->transport->verifier.flavor = null_verifier.flavor;
    request->transport->verifier.length = 0;
    int16_t flavor = request->credential.flavor;
    if (flavor < 0 || flavor >= kSwitchSize)
        return AUTH_REJECTED_CREDENTIAL;
    return svcauth_switch[flavor](request, msg);
}

auth_stat _svcauth_null(svc_request *, rpc_msg *) {
    return AUTH_OK;
}

// No short credentials are kept here, so a client holding one is sent back to its
// full credential.
auth_stat _svcauth_short(svc_request *, rpc_msg *) {
    return AUTH_REJECTED_CREDENTIAL;
}

} // extern "C"
