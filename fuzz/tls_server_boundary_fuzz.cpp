// The clear-to-TLS boundary of the TLS server: a byte stream from anywhere on a TCP
// connection transport whose I/O is a layer with the TLS server's own screen and its look
// at the ClientHello's first bytes (tls/server_boundary.h), served by svc_run on the
// platform test double, in arbitrary chunks. The TLS library proper is left out: past
// the ClientHello's first bytes the layer only keeps what it is handed, and its handshake
// never ends, so the limit on a record's time ends the connection on the double's clock.
//
// Whatever comes: each whole record up to the first probe is answered as it must be (a
// call in clear as by a server without TLS, AUTH_TLS on another procedure or with a body
// AUTH_BADCRED, any clear call to a server that requires TLS AUTH_TOOWEAK); the probe is
// answered with STARTTLS; nothing after the probe is answered or reaches the service;
// the bytes handed to the layer's TLS side are the ones that follow the probe's record,
// from its first; then the connection ends, the layer is released once, and the heap is
// as it was.
//
// Input: a byte n, then n % 16 + 1 chunk sizes (used in turn); a byte whose bit 0 says
// that the peer closes and whose bit 1 that TLS is required; then the byte stream.
#include "fuzz/fuzz_service.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/socket_inputs.h"
#include "lib/svc/svc_internal.h"
#include "lib/tls/server_boundary.h"

#include <cerrno>
#include <vector>

namespace corvus::fuzz {
namespace {

struct Layer {
    corvus_svc_tcp_below below{};
    tls::server_phase phase = tls::server_phase::clear;
    corvus_tls_server_policy policy = CORVUS_TLS_SERVER_OPTIONAL;
    tls::hello_head head{};
    Bytes handed_to_tls;
    int answered = 0;
    int released = 0;
};

Layer *layer_of(void *context) {
    return static_cast<Layer *>(context);
}

int16_t nothing_now() {
    errno = EWOULDBLOCK;
    return -1;
}

int16_t layer_receive(void *context, char *buffer, uint16_t length) {
    Layer *l = layer_of(context);
    switch (l->phase) {
    case tls::server_phase::clear:
        return l->below.io->receive(l->below.context, buffer, length);
    case tls::server_phase::hello:
    case tls::server_phase::handshake: {
        char bytes[512];
        int16_t got = l->below.io->receive(l->below.context, bytes, sizeof bytes);
        if (got <= 0)
            return got;
        if (l->phase == tls::server_phase::hello) {
            tls::hello_look look = tls::look_at_hello(&l->head, bytes, static_cast<size_t>(got));
            if (look == tls::hello_look::not_a_hello) {
                l->phase = tls::server_phase::failed;
                errno = EPROTO;
                return -1;
            }
            if (look == tls::hello_look::client_hello)
                l->phase = tls::server_phase::handshake;
        }
        l->handed_to_tls.insert(l->handed_to_tls.end(), bytes, bytes + got);
        return nothing_now();
    }
    case tls::server_phase::offered:
        return nothing_now();
    default:
        errno = EPROTO;
        return -1;
    }
}

int16_t layer_send(void *context, const char *buffer, uint16_t length) {
    Layer *l = layer_of(context);
    if (l->phase == tls::server_phase::clear || l->phase == tls::server_phase::offered)
        return l->below.io->send(l->below.context, buffer, length);
    errno = EPROTO;
    return -1;
}

rpc_bool layer_opening(void *context) {
    tls::server_phase phase = layer_of(context)->phase;
    return phase == tls::server_phase::hello || phase == tls::server_phase::handshake;
}

corvus_svc_verdict layer_screen(void *context, const rpc_msg *call, opaque_auth *verifier,
                                auth_stat *why) {
    Layer *l = layer_of(context);
    return tls::screen_call(&l->phase, l->policy, call, verifier, why);
}

void layer_answered(void *context) {
    Layer *l = layer_of(context);
    FUZZ_CHECK(l->phase == tls::server_phase::offered);
    l->phase = tls::server_phase::hello;
    ++l->answered;
}

void layer_release(void *context) {
    ++layer_of(context)->released;
}

const corvus_svc_tcp_io kLayerIo = {
    layer_receive, layer_send,   nullptr,        layer_opening, nullptr,
    nullptr,       layer_screen, layer_answered, layer_release,
};

// Where each whole record of the stream ends (after its last fragment).
std::vector<size_t> record_ends(const Bytes &stream) {
    std::vector<size_t> ends;
    size_t at = 0;
    while (stream.size() - at >= 4) {
        uint32_t header = uint32_t{stream[at]} << 24 | uint32_t{stream[at + 1]} << 16 |
                          uint32_t{stream[at + 2]} << 8 | stream[at + 3];
        size_t length = header & 0x7FFFFFFFu;
        if (stream.size() - at - 4 < length)
            break;
        at += 4 + length;
        if (header & 0x80000000u)
            ends.push_back(at);
    }
    return ends;
}

ReplyFields denied_auth(auth_stat why) {
    ReplyFields f;
    f.reply_status = MSG_DENIED;
    f.detail_status = AUTH_ERROR;
    f.why = why;
    return f;
}

// What the screen makes of a whole record, as the model has it: the reply expected (none
// for a record that is no call), and whether it is the probe.
std::optional<ExpectedReply> screened_reply(const Bytes &record, corvus_tls_server_policy policy,
                                            bool *probe) {
    *probe = false;
    WireWalk w(record.data(), record.size());
    CallFields call;
    if (!walk_call(w, &call) || !w.accepted())
        return expected_reply(record.data(), record.size());
    ExpectedReply expected;
    expected.xid = call.xid;
    if (call.flavor == AUTH_TLS) {
        *probe = call.procedure == 0 && call.credential_length == 0 &&
                 call.verifier_flavor == AUTH_NULL && call.verifier_length == 0;
        if (!*probe)
            expected.fields = denied_auth(AUTH_BOGUS_CREDENTIAL);
        return expected;
    }
    if (policy == CORVUS_TLS_SERVER_REQUIRED) {
        expected.fields = denied_auth(AUTH_TOO_WEAK);
        return expected;
    }
    return expected_reply(record.data(), record.size());
}

// The STARTTLS answer to the probe with this xid, as a reply record's body.
void check_starttls(const Bytes &reply, uint32_t xid, const std::string &text) {
    const uint8_t offer[] = {static_cast<uint8_t>(xid >> 24),
                             static_cast<uint8_t>(xid >> 16),
                             static_cast<uint8_t>(xid >> 8),
                             static_cast<uint8_t>(xid),
                             0,
                             0,
                             0,
                             1,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             8,
                             'S',
                             'T',
                             'A',
                             'R',
                             'T',
                             'T',
                             'L',
                             'S',
                             0,
                             0,
                             0,
                             0};
    FUZZ_CHECK_DETAIL(reply == Bytes(offer, offer + sizeof offer), text + "; the STARTTLS answer");
}

} // namespace

int fuzz_tls_server_boundary(const uint8_t *data, size_t size) {
    ControlBytes control(data, size);
    std::vector<uint8_t> chunk_sizes = chunk_sizes_from(control);
    const uint8_t flags = control.byte();
    const bool peer_closes = flags & 1;
    const Bytes stream(control.rest(), control.rest() + control.rest_size());
    const std::string text = input_text(data, size);

    FakePlatform fake;
    FUZZ_CHECK(noregistered == 0 && registered_service_count() == 0);
    int16_t s = fake.open_socket(SOCK_STREAM);
    svc_transport *transport = svcfd_create(s, 0, 0);
    FUZZ_CHECK(transport != nullptr);
    Layer layer;
    layer.policy = (flags & 2) ? CORVUS_TLS_SERVER_REQUIRED : CORVUS_TLS_SERVER_OPTIONAL;
    FUZZ_CHECK(corvus_svctcp_push_io(transport, &kLayerIo, &layer, &layer.below));
    register_service(transport);
    test::SocketScript script = fake.on(s);
    script_in_chunks(script, stream, chunk_sizes);
    if (peer_closes)
        script.closed();

    svc_run();
    if (svc_transport *alive = registered_transport(s))
        alive->ops->destroy(alive);

    Bytes sent = fake.stream_sent(s);
    std::vector<RecordPiece> replies = records_in(sent.data(), sent.size());
    std::vector<RecordPiece> calls = records_in(stream.data(), stream.size());
    std::vector<size_t> ends = record_ends(stream);
    size_t reply = 0;
    size_t probe_end = 0; // where the probe's record ends in the stream; 0: no probe
    for (size_t i = 0; i < calls.size() && calls[i].complete; ++i) {
        bool probe = false;
        std::optional<ExpectedReply> expected = screened_reply(calls[i].data, layer.policy, &probe);
        if (probe) {
            FUZZ_CHECK_DETAIL(reply < replies.size() && replies[reply].complete, text);
            check_starttls(replies[reply].data, expected->xid, text);
            ++reply;
            probe_end = ends[i];
            break;
        }
        if (!expected)
            continue;
        FUZZ_CHECK_DETAIL(reply < replies.size() && replies[reply].complete, text);
        check_reply(replies[reply].data, *expected, text);
        ++reply;
    }
    FUZZ_CHECK_DETAIL(reply == replies.size(), text + "; an answer after the probe");
    FUZZ_CHECK_DETAIL(layer.answered <= 1 && (layer.answered == 0 || probe_end != 0), text);
    if (!layer.handed_to_tls.empty()) {
        FUZZ_CHECK_DETAIL(layer.answered == 1, text);
        FUZZ_CHECK_DETAIL(stream.size() - probe_end >= layer.handed_to_tls.size() &&
                              std::equal(layer.handed_to_tls.begin(), layer.handed_to_tls.end(),
                                         stream.begin() + static_cast<std::ptrdiff_t>(probe_end)),
                          text + "; the TLS side was not handed what followed the probe");
    }
    FUZZ_CHECK_DETAIL(layer.released == 1, text);

    unregister_service();
    FUZZ_CHECK(noregistered == 0 && registered_service_count() == 0);
    const std::vector<int16_t> &closed = fake.closed_sockets();
    FUZZ_CHECK(std::find(closed.begin(), closed.end(), s) != closed.end());
    check_heap_clear(fake, "after the connection ended");
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_tls_server_boundary)
