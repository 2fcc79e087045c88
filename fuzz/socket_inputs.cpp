/*
 * Turns fuzz input into chunk sizes, timed datagrams and scripted socket reads, and checks and
 * tears down clients. Each reader consumes control bytes in order, so reordering the reads changes
 * what an existing input means.
 */
#include "fuzz/socket_inputs.h"

#include "lib/platform/platform.h"

#include <algorithm>

namespace corvus::fuzz {

std::vector<uint8_t> chunk_sizes_from(ControlBytes &control) {
    std::vector<uint8_t> sizes(control.byte() % 16 + 1);
    for (uint8_t &size : sizes)
        size = control.byte();
    return sizes;
}

void script_in_chunks(test::SocketScript &script, const Bytes &stream,
                      const std::vector<uint8_t> &sizes) {
    // Needs a non-empty sizes, or the modulo divides by zero; chunk_sizes_from gives at least one.
    // Sizes {3, 0} cut 5 bytes into 3, 1, 1.
    for (size_t at = 0, turn = 0; at < stream.size(); ++turn) {
        // A zero chunk would never advance the loop.
        size_t chunk = std::max<size_t>(sizes[turn % sizes.size()], 1);
        chunk = std::min(chunk, stream.size() - at);
        script.bytes(Bytes(stream.begin() + at, stream.begin() + at + chunk));
        at += chunk;
    }
}

std::vector<Datagram> datagrams_from(ControlBytes &control, bool with_delays) {
    std::vector<Datagram> datagrams(control.byte() % 4 + 1);
    int64_t at = 0;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        // Delays accumulate, so arrival times never decrease: bytes 2 and 1 give 40 and 60.
        if (with_delays)
            at += 20 * control.byte();
        size_t length = i + 1 < datagrams.size() ? control.word() : control.rest_size();
        datagrams[i] = {at, control.bytes(length)};
    }
    return datagrams;
}

bool holds(const CountedBytes &results, const Bytes &expected) {
    return Bytes(results.bytes, results.bytes + results.length) == expected;
}

void release_client(rpc_client *client, int16_t socket, CountedBytes &results,
                    const FakePlatform &fake) {
    // Goes through the client's ops, so it must precede destroy.
    FUZZ_CHECK(client->ops->free_results(client, XDR_FILTER(xdr_counted_results), &results));
    client->ops->destroy(client);
    platform_soclose(socket);
    check_heap_clear(fake, "after the client was destroyed");
}

} // namespace corvus::fuzz
