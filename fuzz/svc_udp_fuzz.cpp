// Datagrams from anywhere to a UDP server transport, served by svc_run through
// svc_getreq, _authenticate and the registered service, on the platform test double:
// every well-formed call is answered once, to its sender, with the reply its header,
// credential and arguments call for; anything else is answered by nothing. The
// transport, the registry and the heap are as they were once it is destroyed.
//
// Input: a byte n, then n % 4 + 1 datagrams, each a two-byte length and its bytes (the
// last one takes whatever is left).
#include "fuzz/fuzz_service.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/socket_inputs.h"
#include "lib/svc/svc_internal.h"

#include <vector>

namespace corvus::fuzz {
int fuzz_svc_udp(const uint8_t *data, size_t size) {
    ControlBytes control(data, size);
    std::vector<Datagram> datagrams = datagrams_from(control, false);
    const std::string text = input_text(data, size);

    FakePlatform fake;
    FUZZ_CHECK(noregistered == 0 && registered_service_count() == 0);
    svc_transport *transport = svcudp_create(ANY_SOCKET);
    FUZZ_CHECK(transport != nullptr);
    register_service(transport);
    const sockaddr_in sender = test::ipv4("10.1.2.3", 999);
    for (const Datagram &datagram : datagrams)
        fake.on(transport->socket).datagram(datagram.bytes, sender);

    // Serves until the double has nothing more to deliver.
    svc_run();

    std::vector<test::SentData> replies = fake.sent_on(transport->socket);
    size_t reply = 0;
    for (const Datagram &datagram : datagrams) {
        size_t received = std::min<size_t>(datagram.bytes.size(), DEFAULT_MESSAGE_SIZE);
        std::optional<ExpectedReply> expected = expected_reply(datagram.bytes.data(), received);
        if (received < 16 || !expected)
            continue;
        FUZZ_CHECK_DETAIL(reply < replies.size(), text);
        FUZZ_CHECK_DETAIL(replies[reply].to && replies[reply].to->sin_port == sender.sin_port &&
                              replies[reply].to->sin_addr.s_addr == sender.sin_addr.s_addr,
                          text);
        check_reply(replies[reply].bytes, *expected, text);
        ++reply;
    }
    FUZZ_CHECK_DETAIL(reply == replies.size(), text);

    unregister_service();
    transport->ops->destroy(transport);
    FUZZ_CHECK(noregistered == 0 && registered_service_count() == 0);
    check_heap_clear(fake, "after the transport was destroyed");
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_svc_udp)
