// What the message, authentication, client and server parts share internally.
#ifndef CORVUS_RPC_INTERNAL_H
#define CORVUS_RPC_INTERNAL_H

#include <corvus/corvus.h>

namespace corvus {

// The AUTH_NULL verifier with no body, one per process; nothing ever changes it.
extern const opaque_auth null_verifier;

} // namespace corvus

#endif
