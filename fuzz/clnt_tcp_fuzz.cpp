// Reply records from anywhere to a TCP client waiting for its call, on the platform test
// double, arriving in arbitrary chunks and ending with the server closing or falling
// silent: records that do not decode as a reply, or carry another xid, are passed over;
// the first reply with the call's xid decides the outcome, results included; a stream
// that ends first fails the call as the ending says. The results are released by the
// client's free_results.
//
// Input: a byte n, then n % 16 + 1 chunk sizes (used in turn); a byte whose bit 0 says
// that the server closes; then the byte stream.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/socket_inputs.h"
#include "fuzz/wire_walks.h"

#include <vector>

namespace corvus::fuzz {
namespace {

struct Outcome {
    rpc_status status;
    ReplyFields fields;
    Bytes results;
};

// What the client must make of the records, the call's xid being xid.
Outcome expected_outcome_of(const std::vector<RecordPiece> &records, uint32_t xid,
                            rpc_status at_end) {
    for (const RecordPiece &record : records) {
        WireWalk w(record.data.data(), record.data.size());
        ReplyFields fields;
        uint32_t reply_xid = 0;
        if (record.data.size() >= 4)
            reply_xid = uint32_t{record.data[0]} << 24 | uint32_t{record.data[1]} << 16 |
                        uint32_t{record.data[2]} << 8 | record.data[3];
        bool decoded = walk_reply(w, kNoResults, &fields) && w.accepted();
        if (!decoded && !w.complete() && !record.complete)
            return {at_end, {}, {}};
        if (!decoded || reply_xid != xid)
            continue;
        rpc_error outcome = expected_outcome(fields);
        if (outcome.status != RPC_SUCCESS)
            return {outcome.status, fields, {}};
        if (walk_counted_bytes(w, kResultsMaximum) && w.accepted())
            return {RPC_SUCCESS, fields, Bytes(w.last_bytes(), w.last_bytes() + w.last_length())};
        if (!w.complete() && !record.complete)
            return {at_end, {}, {}};
        return {RPC_CANT_DECODE_RESULTS, fields, {}};
    }
    return {at_end, {}, {}};
}

} // namespace

int fuzz_clnt_tcp(const uint8_t *data, size_t size) {
    ControlBytes control(data, size);
    std::vector<uint8_t> chunk_sizes = chunk_sizes_from(control);
    const bool server_closes = control.byte() & 1;
    const Bytes stream(control.rest(), control.rest() + control.rest_size());
    const std::string text = input_text(data, size);

    FakePlatform fake;
    test::SocketScript script = fake.on(fake.next_socket());
    script_in_chunks(script, stream, chunk_sizes);
    if (server_closes)
        script.closed();
    sockaddr_in server = test::ipv4("10.9.8.7", 2049);
    int16_t socket = ANY_SOCKET;
    rpc_client *client = clnttcp_create(&server, 0x20000F00u, 3, &socket, 0, 0);
    FUZZ_CHECK(client != nullptr);
    CountedBytes results;
    rpc_status status = client->ops->call(client, 1, XDR_FILTER(xdr_void), nullptr,
                                          XDR_FILTER(xdr_counted_results), &results, {5, 0});
    rpc_error error{};
    client->ops->get_error(client, &error);
    FUZZ_CHECK(error.status == status);

    // The call went out as one record.
    Bytes sent = fake.stream_sent(socket);
    std::vector<RecordPiece> calls = records_in(sent.data(), sent.size());
    FUZZ_CHECK_DETAIL(calls.size() == 1 && calls[0].complete && calls[0].data.size() >= 4, text);
    const Bytes &call = calls[0].data;
    uint32_t xid =
        uint32_t{call[0]} << 24 | uint32_t{call[1]} << 16 | uint32_t{call[2]} << 8 | call[3];

    Outcome expected = expected_outcome_of(records_in(stream.data(), stream.size()), xid,
                                           server_closes ? RPC_CANT_RECV : RPC_TIMED_OUT);
    FUZZ_CHECK_DETAIL(status == expected.status, text);
    rpc_error mapped = expected_outcome(expected.fields);
    if (status != RPC_SUCCESS && status == mapped.status)
        FUZZ_CHECK_DETAIL(error.low == mapped.low && error.high == mapped.high, text);
    if (status == RPC_SUCCESS)
        FUZZ_CHECK_DETAIL(holds(results, expected.results), text);

    release_client(client, socket, results, fake);
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_clnt_tcp)
