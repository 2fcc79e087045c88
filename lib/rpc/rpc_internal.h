// What the message, authentication, client and server parts share internally.
#ifndef CORVUS_RPC_INTERNAL_H
#define CORVUS_RPC_INTERNAL_H

#include <corvus/corvus.h>

namespace corvus {

// The AUTH_NULL verifier with no body, one per process; nothing ever changes it.
extern const opaque_auth null_verifier;

// ---- Credentials and verifiers inside a stream window ----
//
// The message fast paths reach the stream buffer directly. These keep their units and
// bodies identical to what xdr_opaque_auth moves on the filter path.

// Bytes an opaque_auth takes on the wire: flavor, length, body padded to a unit.
uint16_t opaque_auth_wire_size(const opaque_auth &auth);

// Whether the record can be written at all: a body within AUTH_BODY_MAX, and bytes
// to copy from when it is not empty.
bool opaque_auth_encodable(const opaque_auth &auth);

// Writes flavor, length, body and zero padding at window; returns the byte after them.
char *store_opaque_auth(char *window, const opaque_auth &auth);

// The flavor and length units of a credential or verifier, as they came: whether each
// fits its 16-bit field is for the caller to judge, since a reply refuses what a call
// answers with an authentication error.
struct opaque_auth_units {
    uint32_t flavor;
    uint32_t length;
};

// Reads the flavor and length units, through one 8-byte window when the stream grants it.
rpc_bool decode_opaque_auth_units(xdr_stream *s, opaque_auth_units *units);

// A call whose credential or verifier has a flavor that no 16-bit flavor widens to, or a
// length beyond 16 bits, cannot say who calls. Its credential is recorded as an empty
// UNIX credential, which authentication refuses with AUTH_BOGUS_CREDENTIAL, so that the
// caller is told why instead of waiting for an answer that never comes; read as its low
// 16 bits, flavor 65537 would have passed for AUTH_UNIX.
void mark_credential_unreadable(opaque_auth *cred);

// Decodes the body whose length is already in the record, allocating it when the
// record has none; through one window when the stream grants it.
rpc_bool decode_opaque_auth_body(xdr_stream *s, opaque_auth *auth);

// XDR enumerations travel widened with their sign, as xdr_enum writes them.
inline uint32_t enum_unit(int16_t value) {
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

} // namespace corvus

#endif
