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

// Decodes flavor and length, through one 8-byte window when the stream grants it. A
// length unit beyond 16 bits fails. *flavor_widens says whether the flavor unit is the
// widening of a 16-bit flavor (the record keeps its low 16 bits either way): a reply
// refuses one that is not, a call answers it with an authentication error.
rpc_bool decode_opaque_auth_header(xdr_stream *s, opaque_auth *auth, bool *flavor_widens);

// A call whose credential or verifier has a flavor that no 16-bit flavor widens to
// cannot say who calls. Its credential is recorded as an empty UNIX credential, which
// authentication refuses with AUTH_BOGUS_CREDENTIAL, so that the caller is told why;
// read as its low 16 bits, flavor 65537 would have passed for AUTH_UNIX.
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
