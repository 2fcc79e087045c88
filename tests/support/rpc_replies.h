// Reply datagrams as a server would send them, for tests of the clients: the xid bytes
// of the call they answer, then the reply in wire order.
//
//     fake.on(s).on_send([&](const SentData &call) {
//         fake.on(s).after_ms(10).datagram(success_reply(call.bytes, hex("00 00 00 2a")));
//     });
#ifndef CORVUS_TESTS_SUPPORT_RPC_REPLIES_H
#define CORVUS_TESTS_SUPPORT_RPC_REPLIES_H

#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"

#include <cstdint>
#include <functional>

namespace corvus::test {

// The first four bytes of a call as sent: its xid in wire order.
Bytes xid_bytes_of(const Bytes &call);

// An accepted reply: xid, REPLY, MSG_ACCEPTED, an AUTH_NULL verifier with the body given
// (padded to whole units), the accept status, then the bytes that follow it (results,
// or the mismatch bounds of PROG_MISMATCH).
Bytes accepted_reply(const Bytes &call, uint32_t accept_status, const Bytes &after_status,
                     const Bytes &verifier_body = {});

// An accepted SUCCESS reply carrying the results.
Bytes success_reply(const Bytes &call, const Bytes &results);

// A denied reply: xid, REPLY, MSG_DENIED, then the rejection as it stands on the wire.
Bytes denied_reply(const Bytes &call, const Bytes &rejection);

// The XDR unit at a byte offset of a message.
uint32_t unit_at(const Bytes &message, size_t offset);

// Byte offset of the arguments in a call with AUTH_NULL credential and verifier.
inline constexpr size_t kNullCallArguments = 40;

// Answers every datagram sent to the port (host order), over IPv4 or IPv6, on any socket,
// from the address it was sent to, after the delay,
// with what reply makes of the call's bytes; an empty reply sends nothing.
void answer_datagrams_to(FakePlatform &fake, uint16_t port,
                         std::function<Bytes(const Bytes &call)> reply, int64_t after_ms = 10);

} // namespace corvus::test

#endif
