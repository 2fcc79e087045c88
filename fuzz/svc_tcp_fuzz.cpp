// A byte stream from anywhere on a TCP connection transport (svcfd_create), served by
// svc_run through svc_getreq, on the platform test double, arriving in arbitrary chunks
// and ending with the peer closing or falling silent (the 35-second limit runs on the
// double's clock). Each whole record whose call header is well formed, or that is a call
// of another RPC version, is answered, in order, with the reply it calls for, as one
// record; other records, and one the stream ends inside, are passed over. Once the
// connection has ended, its transport is gone and the heap is as it was.
//
// Input: a byte n, then n % 16 + 1 chunk sizes (used in turn); a byte whose bit 0 says
// that the peer closes; a byte each for the send and receive sizes (times 40); then the
// byte stream.
#include "fuzz/fuzz_service.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/socket_inputs.h"
#include "lib/svc/svc_internal.h"

#include <vector>

namespace corvus::fuzz {

int fuzz_svc_tcp(const uint8_t *data, size_t size) {
    ControlBytes control(data, size);
    std::vector<uint8_t> chunk_sizes = chunk_sizes_from(control);
    const bool peer_closes = control.byte() & 1;
    const auto send_size = static_cast<uint16_t>(control.byte() * 40);
    const auto receive_size = static_cast<uint16_t>(control.byte() * 40);
    const Bytes stream(control.rest(), control.rest() + control.rest_size());
    const std::string text = input_text(data, size);

    FakePlatform fake;
    FUZZ_CHECK(noregistered == 0 && registered_service_count() == 0);
    int16_t s = fake.open_socket(SOCK_STREAM);
    svc_transport *transport = svcfd_create(s, send_size, receive_size);
    FUZZ_CHECK(transport != nullptr);
    register_service(transport);
    test::SocketScript script = fake.on(s);
    script_in_chunks(script, stream, chunk_sizes);
    if (peer_closes)
        script.closed();

    // Serves until the connection ends, or until the double has nothing more to deliver.
    svc_run();
    if (svc_transport *alive = registered_transport(s))
        alive->ops->destroy(alive);

    Bytes sent = fake.stream_sent(s);
    std::vector<RecordPiece> replies = records_in(sent.data(), sent.size());
    size_t reply = 0;
    // Only whole records are dispatched: one the stream ends in the middle of gets nothing.
    for (const RecordPiece &call : records_in(stream.data(), stream.size())) {
        if (!call.complete)
            continue;
        std::optional<ExpectedReply> expected = expected_reply(call.data.data(), call.data.size());
        if (!expected)
            continue;
        FUZZ_CHECK_DETAIL(reply < replies.size() && replies[reply].complete, text);
        check_reply(replies[reply].data, *expected, text);
        ++reply;
    }
    FUZZ_CHECK_DETAIL(reply == replies.size(), text);

    unregister_service();
    FUZZ_CHECK(noregistered == 0 && registered_service_count() == 0);
    const std::vector<int16_t> &closed = fake.closed_sockets();
    FUZZ_CHECK(std::find(closed.begin(), closed.end(), s) != closed.end());
    check_heap_clear(fake, "after the connection ended");
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_svc_tcp)
