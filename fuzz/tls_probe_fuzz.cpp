// The clear-to-TLS boundary of the TLS client: the probe sent, and an arbitrary byte
// stream from the server read as its answer, in arbitrary read and send sizes. Whatever
// comes, the probe leaves whole and unchanged, nothing is read beyond the answer's record
// (the bytes after it are the server's TLS), and an answer taken for an offer of TLS is
// an accepted reply to the probe's xid with the AUTH_NONE verifier STARTTLS.
//
// Input: a byte giving the read size (1 to 16 bytes a read), a byte giving the send size
// (1 to 64 bytes a send); the rest is what the server sends.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "lib/tls/probe.h"

#include <cerrno>
#include <cstring>

namespace corvus::fuzz {
namespace {

constexpr uint32_t kXid = 0x01020304;
constexpr uint32_t kProgram = 0x20000099;
constexpr uint32_t kVersion = 3;

struct Peer {
    const uint8_t *stream;
    size_t size;
    size_t read = 0;
    uint16_t read_size;
    uint16_t send_size;
    Bytes sent;
};

int16_t peer_receive(void *context, char *buffer, uint16_t length) {
    Peer *peer = static_cast<Peer *>(context);
    FUZZ_CHECK(length > 0);
    size_t left = peer->size - peer->read;
    size_t n = std::min<size_t>({left, length, peer->read_size});
    std::memcpy(buffer, peer->stream + peer->read, n);
    peer->read += n;
    return static_cast<int16_t>(n); // 0 once the stream is over: the server closed
}

int16_t peer_send(void *context, const char *buffer, uint16_t length) {
    Peer *peer = static_cast<Peer *>(context);
    uint16_t n = std::min(length, peer->send_size);
    peer->sent.insert(peer->sent.end(), buffer, buffer + n);
    return static_cast<int16_t>(n);
}

int16_t peer_wait(void *, int16_t, int64_t) {
    return 1;
}

const corvus_tcp_io kPeerIo = {peer_receive, peer_send, peer_wait, nullptr, nullptr};

uint32_t unit_of(const uint8_t *at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// Where the stream's first record ends, walked fragment by fragment, with its body
// joined; 0 when the stream ends before it does.
size_t first_record(const uint8_t *stream, size_t size, Bytes *body) {
    size_t at = 0;
    for (;;) {
        if (size - at < 4)
            return 0;
        uint32_t mark = unit_of(stream + at);
        size_t length = mark & 0x7fffffffu;
        if (size - at - 4 < length)
            return 0;
        body->insert(body->end(), stream + at + 4, stream + at + 4 + length);
        at += 4 + length;
        if (mark & 0x80000000u)
            return at;
    }
}

} // namespace

int fuzz_tls_probe(const uint8_t *data, size_t size) {
    ControlBytes control(data, size);
    Peer peer{};
    peer.read_size = static_cast<uint16_t>(control.byte() % 16 + 1);
    peer.send_size = static_cast<uint16_t>(control.byte() % 64 + 1);
    peer.stream = control.rest();
    peer.size = control.rest_size();

    FakePlatform fake; // the clock of the deadline
    tls::probe_result result =
        tls::run_probe(&kPeerIo, &peer, kXid, kProgram, kVersion, corvus_clock_us() + 1'000'000);

    unsigned char probe[tls::kProbeRecordLength];
    tls::encode_probe(kXid, kProgram, kVersion, probe);
    FUZZ_CHECK_DETAIL(peer.sent == Bytes(probe, probe + sizeof probe), "the probe as sent");

    Bytes body;
    size_t end = first_record(peer.stream, peer.size, &body);
    FUZZ_CHECK_DETAIL(end == 0 || peer.read <= end, "read beyond the answer's record");
    if (end != 0 && body.size() <= tls::kLongestProbeReply)
        FUZZ_CHECK_DETAIL(peer.read == end || result.answer == tls::probe_answer::failed,
                          "an answer taken from part of its record");
    if (result.answer == tls::probe_answer::starttls) {
        FUZZ_CHECK(end != 0 && body.size() >= 28);
        static const uint8_t offer[] = {0, 0, 0, 1, 0,   0,   0,   0,   0,   0,   0,   0,
                                        0, 0, 0, 8, 'S', 'T', 'A', 'R', 'T', 'T', 'L', 'S'};
        FUZZ_CHECK_DETAIL(unit_of(body.data()) == kXid &&
                              std::memcmp(body.data() + 4, offer, sizeof offer) == 0,
                          "an offer of TLS that is not one");
    }
    if (result.answer == tls::probe_answer::failed)
        FUZZ_CHECK(result.error.status != RPC_SUCCESS);
    check_heap_clear(fake, "after the probe");
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_tls_probe)
