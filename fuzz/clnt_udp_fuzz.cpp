// Reply datagrams from anywhere to a UDP client waiting for its call, on the platform
// test double: the first datagram carrying the call's xid before the call's time is up
// decides the outcome, which is exactly what the reply states (or that it could not be
// decoded); datagrams with other xids are passed over; with no such datagram the call
// times out after resending. The results are released by the client's free_results.
//
// Input: a byte n, then n % 4 + 1 datagrams, each a byte of delay (in 20 ms steps after
// the one before), a two-byte length and its bytes (the last takes whatever is left).
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/socket_inputs.h"
#include "fuzz/wire_walks.h"

#include <cstring>
#include <vector>

namespace corvus::fuzz {
namespace {

constexpr int64_t kRetryWaitMs = 1000;
constexpr int64_t kTimeoutMs = 3000;
// A reply arriving this close to the end of the call, on either side, may or may not
// be in time.
constexpr int64_t kSureInTimeMs = kTimeoutMs - 100;
constexpr int64_t kSureTooLateMs = kTimeoutMs + 100;

} // namespace

int fuzz_clnt_udp(const uint8_t *data, size_t size) {
    ControlBytes control(data, size);
    std::vector<Datagram> datagrams = datagrams_from(control, true);
    const std::string text = input_text(data, size);

    FakePlatform fake;
    sockaddr_in server = test::ipv4("10.9.8.7", 2049);
    test::SocketScript script = fake.on(fake.next_socket());
    for (const Datagram &d : datagrams)
        script.after_ms(d.arrives_ms).datagram(d.bytes, server);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clntudp_create(&server, 0x20000F00u, 3, {1, 0}, &socket);
    FUZZ_CHECK(client != nullptr);
    CountedBytes results;
    rpc_status status =
        client->ops->call(client, 1, XDR_FILTER(xdr_void), nullptr, XDR_FILTER(xdr_counted_results),
                          &results, {kTimeoutMs / 1000, 0});
    rpc_error error{};
    client->ops->get_error(client, &error);
    FUZZ_CHECK(error.status == status);

    // The same call went out at the start and again after each retry wait.
    std::vector<test::SentData> sent = fake.sent_on(socket);
    FUZZ_CHECK_DETAIL(!sent.empty() && sent.size() <= kTimeoutMs / kRetryWaitMs, text);
    for (const test::SentData &again : sent)
        FUZZ_CHECK(again.bytes == sent[0].bytes);
    const Bytes xid(sent[0].bytes.begin(), sent[0].bytes.begin() + 4);

    const Datagram *reply = nullptr;
    for (const Datagram &d : datagrams)
        if (d.arrives_ms < kSureTooLateMs && d.bytes.size() >= 4 &&
            std::equal(xid.begin(), xid.end(), d.bytes.begin())) {
            reply = &d;
            break;
        }
    if (reply == nullptr || (reply->arrives_ms >= kTimeoutMs && status == RPC_TIMED_OUT)) {
        FUZZ_CHECK_DETAIL(status == RPC_TIMED_OUT, text);
    } else if (reply->arrives_ms < kSureInTimeMs || status != RPC_TIMED_OUT) {
        WireWalk w(reply->bytes.data(),
                   std::min<size_t>(reply->bytes.size(), DEFAULT_MESSAGE_SIZE));
        ReplyFields fields;
        if (walk_reply(w, kResultsMaximum, &fields) && w.accepted()) {
            rpc_error expected = expected_outcome(fields);
            FUZZ_CHECK_DETAIL(status == expected.status, text);
            FUZZ_CHECK_DETAIL(error.low == expected.low && error.high == expected.high, text);
            if (status == RPC_SUCCESS)
                FUZZ_CHECK_DETAIL(
                    holds(results, Bytes(w.last_bytes(), w.last_bytes() + w.last_length())), text);
        } else {
            FUZZ_CHECK_DETAIL(status == RPC_CANT_DECODE_RESULTS, text);
        }
    }

    release_client(client, socket, results, fake);
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_clnt_udp)
