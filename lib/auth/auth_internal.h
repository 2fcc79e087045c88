// What the authentication flavors share with each other and with their tests.
#ifndef CORVUS_AUTH_INTERNAL_H
#define CORVUS_AUTH_INTERNAL_H

#include <corvus/corvus.h>

namespace corvus {

// Bytes the null flavor's pre-encoded credential and verifier may take.
inline constexpr uint16_t kAuthnoneMarshalSize = 20;

// The UNIX flavor's private record (the handle's private_data).
struct authunix_private {
    opaque_auth orig_cred;  // the full credential; body on the heap, owned here
    opaque_auth short_cred; // the last short credential a server gave; body owned here
    uint32_t short_faults;  // refreshes attempted while a short credential was in use
    char marshalled[AUTH_BODY_MAX];
    uint16_t marshalled_length; // 0 until a credential and verifier could be encoded
};

inline authunix_private *authunix_private_of(rpc_auth *auth) {
    return static_cast<authunix_private *>(auth->private_data);
}

// The local identity queries behind the exported gethostname, geteuid, getegid and
// getgroups. The library's own callers use these, so that they always get the
// library's answers, whatever else in the process carries the same exported names.
int16_t local_host_name(char *buffer, uint16_t name_length);
int16_t local_user_id();
int16_t local_group_id();
int16_t local_groups(int16_t capacity, int16_t *groups);

// The two ways _svcauth_unix reads a UNIX credential into the decoded-credential area.
// Both accept exactly the same bodies; they are apart so that each can be tested alone.
//
// Direct: parses the length bytes at body in place and never reads beyond them.
auth_stat svcauth_unix_direct(const char *body, uint16_t length, authunix_area *area);
// Filtered: runs xdr_authunix_parms on a stream positioned at the credential body.
auth_stat svcauth_unix_filtered(xdr_stream *stream, authunix_area *area);

} // namespace corvus

#endif
