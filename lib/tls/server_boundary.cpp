// The server's clear-to-TLS boundary: the screen and the ClientHello's first bytes.
#include "lib/tls/server_boundary.h"

#include <cstring>

namespace corvus::tls {
namespace {

// Judges what a connection may carry on its way from clear text to TLS. screen_call checks a
// decoded call against phase and policy, and a good probe moves the phase to offered.
// look_at_hello then collects the first bytes, over several reads if need be. Both keep their
// state in the caller's objects.
bool is_probe(const rpc_msg *call) {
    return call->cbody.proc == 0 && call->cbody.cred.length == 0 &&
           call->cbody.verf.flavor == AUTH_NULL && call->cbody.verf.length == 0;
}

} // namespace

corvus_svc_verdict screen_call(server_phase *phase, corvus_tls_server_policy policy,
                               const rpc_msg *call, opaque_auth *verifier, auth_stat *why) {
    if (call->cbody.cred.flavor == AUTH_TLS) {
        // A repeated probe is denied too, since the first one moved the phase on.
        if (*phase != server_phase::clear || !is_probe(call)) {
            *why = AUTH_BOGUS_CREDENTIAL; // AUTH_BADCRED
            return CORVUS_SVC_DENY;
        }
        verifier->flavor = AUTH_NULL;
        std::memcpy(verifier->body, CORVUS_TLS_STARTTLS, CORVUS_TLS_STARTTLS_LENGTH);
        verifier->length = CORVUS_TLS_STARTTLS_LENGTH;
        *phase = server_phase::offered;
        return CORVUS_SVC_ANSWER;
    }
    if (*phase == server_phase::clear && policy == CORVUS_TLS_SERVER_REQUIRED) {
        *why = AUTH_TOO_WEAK;
        return CORVUS_SVC_DENY;
    }
    return CORVUS_SVC_PASS;
}

hello_look look_at_hello(hello_head *head, const char *bytes, size_t count) {
    for (size_t i = 0; i < count && head->got < kHelloHead; ++i)
        head->bytes[head->got++] = static_cast<unsigned char>(bytes[i]);
    const unsigned char *h = head->bytes;
    // Each test waits for its byte: with 22 and 3 in, got is 2 and the answer is so_far_so_good.
    bool fits = (head->got < 1 || h[0] == 22) && (head->got < 2 || h[1] == 3) &&
                (head->got < 3 || h[2] <= 4) && (head->got < 6 || h[5] == 1);
    if (!fits)
        return hello_look::not_a_hello;
    return head->got == kHelloHead ? hello_look::client_hello : hello_look::so_far_so_good;
}

} // namespace corvus::tls
