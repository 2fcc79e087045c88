#include "tests/support/rpc_replies.h"

namespace corvus::test {

// A unit that would run past the end reads as 0xDEADBEEF: in a 44-byte message, offset 40 is the
// last that fits.
uint32_t unit_at(const Bytes &message, size_t offset) {
    if (offset + 4 > message.size())
        return 0xDEADBEEF;
    return static_cast<uint32_t>(message[offset]) << 24 |
           static_cast<uint32_t>(message[offset + 1]) << 16 |
           static_cast<uint32_t>(message[offset + 2]) << 8 | message[offset + 3];
}

void answer_datagrams_to(FakePlatform &fake, uint16_t port,
                         std::function<Bytes(const Bytes &call)> reply, int64_t after_ms) {
    fake.on_every_send([&fake, port, reply, after_ms](const SentData &sent) {
        if (sent.to6 && sent.to6->sin6_port == bswap(port)) {
            Bytes answer = reply(sent.bytes);
            if (!answer.empty())
                fake.on(sent.socket).after_ms(after_ms).datagram(answer, *sent.to6);
            return;
        }
        if (!sent.to || sent.to->sin_port != bswap(port))
            return;
        Bytes answer = reply(sent.bytes);
        if (!answer.empty())
            fake.on(sent.socket).after_ms(after_ms).datagram(answer, *sent.to);
    });
}

Bytes xid_bytes_of(const Bytes &call) {
    return Bytes(call.begin(), call.begin() + (call.size() < 4 ? call.size() : 4));
}

Bytes accepted_reply(const Bytes &call, uint32_t accept_status, const Bytes &after_status,
                     const Bytes &verifier_body) {
    Bytes padded = verifier_body;
    // A 5-byte body grows to (5 + 3) / 4 * 4 = 8 bytes, while the length unit still says 5.
    padded.resize((padded.size() + 3) / 4 * 4, 0);
    return cat({xid_bytes_of(call), unit(1), unit(0), unit(0),
                unit(static_cast<uint32_t>(verifier_body.size())), padded, unit(accept_status),
                after_status});
}

Bytes success_reply(const Bytes &call, const Bytes &results) {
    return accepted_reply(call, 0, results);
}

Bytes denied_reply(const Bytes &call, const Bytes &rejection) {
    return cat({xid_bytes_of(call), unit(1), unit(1), rejection});
}

} // namespace corvus::test
