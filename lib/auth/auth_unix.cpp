// The UNIX flavor: a time-stamped credential naming the machine, user and groups.
//
// A handle keeps its credential and verifier encoded in its private record, so each
// call copies bytes. A server may hand out a short credential in an AUTH_SHORT
// verifier; the handle then sends that one until a call fails, when it goes back to its
// full credential with a fresh stamp.
#include "lib/auth/auth_internal.h"
#include "lib/rpc/rpc_internal.h"
#include "lib/xdr/xdr_internal.h"

#include <cstring>

namespace corvus {
namespace {

constexpr const char *kCreateName = "authunix_create";

uint32_t current_seconds() {
    timeval now{};
    platform_gettimeofday(&now);
    return static_cast<uint32_t>(now.tv_sec);
}

// Encodes the handle's credential and verifier. The encoding is made aside and only
// replaces the marshalled form once it is complete, so a pair that does not fit leaves
// the previous form intact instead of half overwritten.
void authunix_remarshal(rpc_auth *auth) {
    authunix_private *priv = authunix_private_of(auth);
    char scratch[AUTH_BODY_MAX];
    xdr_stream stream;
    xdrmem_create(&stream, scratch, sizeof scratch, XDR_DIR_ENCODE);
    if (xdr_opaque_auth(&stream, &auth->cred) && xdr_opaque_auth(&stream, &auth->verf)) {
        uint16_t length = xdr_get_position(&stream);
        std::memcpy(priv->marshalled, scratch, length);
        priv->marshalled_length = length;
    } else {
        platform_perror("auth_none - Fatal marshalling problem");
    }
    xdr_destroy(&stream);
}

void authunix_next_verifier(rpc_auth *) {}

// A handle whose credential never fitted has no marshalled form: the call fails
// rather than go out without a credential.
rpc_bool authunix_marshal(rpc_auth *auth, xdr_stream *stream) {
    authunix_private *priv = authunix_private_of(auth);
    if (priv->marshalled_length == 0)
        return 0;
    return xdr_put_bytes(stream, priv->marshalled, priv->marshalled_length);
}

void release_short_cred(authunix_private *priv) {
    if (priv->short_cred.body != nullptr) {
        mem_free(priv->short_cred.body);
        priv->short_cred.body = nullptr;
    }
}

// The verifier's body is itself an encoded opaque_auth: the short credential.
bool decode_short_cred(const opaque_auth *verifier, opaque_auth *short_cred) {
    if (verifier->body == nullptr)
        return false;
    xdr_stream stream;
    xdrmem_create(&stream, verifier->body, verifier->length, XDR_DIR_DECODE);
    bool decoded = xdr_opaque_auth(&stream, short_cred);
    if (!decoded) {
        stream.direction = XDR_DIR_FREE;
        xdr_opaque_auth(&stream, short_cred);
        *short_cred = null_verifier;
    }
    xdr_destroy(&stream);
    return decoded;
}

rpc_bool authunix_validate(rpc_auth *auth, opaque_auth *verifier) {
    if (verifier->flavor != AUTH_SHORT)
        return 1;
    authunix_private *priv = authunix_private_of(auth);
    release_short_cred(priv);
    auth->cred =
        decode_short_cred(verifier, &priv->short_cred) ? priv->short_cred : priv->orig_cred;
    authunix_remarshal(auth);
    return 1;
}

// Decodes the full credential, stamps it anew and encodes it over its own body; only
// the stamp changes, so the encoding keeps its size.
bool restamp_full_cred(authunix_private *priv) {
    authunix_parms work{};
    xdr_stream stream;
    xdrmem_create(&stream, priv->orig_cred.body, priv->orig_cred.length, XDR_DIR_DECODE);
    bool renewed = false;
    if (xdr_authunix_parms(&stream, &work)) {
        work.stamp = current_seconds();
        stream.direction = XDR_DIR_ENCODE;
        renewed = xdr_set_position(&stream, 0) && xdr_authunix_parms(&stream, &work);
    }
    stream.direction = XDR_DIR_FREE;
    xdr_authunix_parms(&stream, &work);
    xdr_destroy(&stream);
    return renewed;
}

rpc_bool authunix_refresh(rpc_auth *auth) {
    authunix_private *priv = authunix_private_of(auth);
    if (auth->cred.body == priv->orig_cred.body)
        return 0; // the full credential is in use: nothing to fall back to
    ++priv->short_faults;
    if (!restamp_full_cred(priv))
        return 0;
    auth->cred = priv->orig_cred;
    authunix_remarshal(auth);
    return 1;
}

void authunix_destroy(rpc_auth *auth) {
    authunix_private *priv = authunix_private_of(auth);
    mem_free(priv->orig_cred.body);
    if (priv->short_cred.body != nullptr)
        mem_free(priv->short_cred.body);
    mem_free(priv);
    if (auth->verf.body != nullptr)
        mem_free(auth->verf.body);
    mem_free(auth);
}

constexpr rpc_auth_ops authunix_ops = {
    authunix_next_verifier, authunix_marshal, authunix_validate, authunix_refresh, authunix_destroy,
};

// What xdr_authunix_parms would refuse to encode, or an encoding that could not be
// sent: refused before anything is allocated.
bool credential_can_be_built(const char *name, int16_t count, const int16_t *gids) {
    if (name == nullptr || std::strlen(name) > MACHINE_NAME_MAX)
        return false;
    if (count < 0 || static_cast<uint16_t>(count) > UNIX_GROUPS_MAX)
        return false;
    return count == 0 || gids != nullptr;
}

// Encodes the credential into work (AUTH_BODY_MAX bytes); its length, 0 on failure.
uint16_t encode_credential(char *work, const char *name, int16_t uid, int16_t gid, int16_t count,
                           const int16_t *gids) {
    authunix_parms parms;
    parms.stamp = current_seconds();
    parms.machinename = const_cast<char *>(name);
    parms.uid = uid;
    parms.gid = gid;
    parms.gid_count = static_cast<uint16_t>(count);
    parms.gids = const_cast<int16_t *>(gids);
    xdr_stream stream;
    xdrmem_create(&stream, work, AUTH_BODY_MAX, XDR_DIR_ENCODE);
    uint16_t length = xdr_authunix_parms(&stream, &parms) ? xdr_get_position(&stream) : 0;
    xdr_destroy(&stream);
    return length;
}

} // namespace
} // namespace corvus

using namespace corvus;

extern "C" {

rpc_auth *authunix_create(const char *machine_name, int16_t uid, int16_t gid, int16_t group_count,
                          const int16_t *gids) {
    if (!credential_can_be_built(machine_name, group_count, gids))
        return nullptr;

    auto *auth = static_cast<rpc_auth *>(mem_alloc(sizeof(rpc_auth)));
    if (auth == nullptr) {
        report_out_of_memory(kCreateName);
        return nullptr;
    }
    auto *priv = static_cast<authunix_private *>(mem_alloc(sizeof(authunix_private)));
    if (priv == nullptr) {
        report_out_of_memory(kCreateName);
        mem_free(auth);
        return nullptr;
    }
    *auth = rpc_auth{};
    *priv = authunix_private{};
    auth->ops = &authunix_ops;
    auth->private_data = priv;
    priv->short_cred = null_verifier;
    auth->verf = priv->short_cred;
    priv->short_faults = 0;

    char work[AUTH_BODY_MAX];
    uint16_t length = encode_credential(work, machine_name, uid, gid, group_count, gids);
    char *body = length ? static_cast<char *>(mem_alloc(length)) : nullptr;
    if (body == nullptr) {
        if (length)
            report_out_of_memory(kCreateName);
        mem_free(priv);
        mem_free(auth);
        return nullptr;
    }
    std::memcpy(body, work, length);
    priv->orig_cred.flavor = AUTH_UNIX;
    priv->orig_cred.body = body;
    priv->orig_cred.length = length;

    auth->cred = priv->orig_cred;
    authunix_remarshal(auth);
    return auth;
}

rpc_auth *authunix_create_default(void) {
    // The longest name is MACHINE_NAME_MAX; the buffer has room for its NUL too.
    char name[MACHINE_NAME_MAX + 1];
    if (local_host_name(name, MACHINE_NAME_MAX) != 0)
        return nullptr;
    int16_t uid = local_user_id();
    int16_t gid = local_group_id();
    int16_t gids[UNIX_GROUPS_MAX];
    int16_t count = local_groups(UNIX_GROUPS_MAX, gids);
    return authunix_create(name, uid, gid, count, gids);
}

} // extern "C"
