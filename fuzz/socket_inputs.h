// How the socket targets read their inputs (datagrams with arrival times, byte streams
// in chunks) and how the client targets end.
#ifndef CORVUS_FUZZ_SOCKET_INPUTS_H
#define CORVUS_FUZZ_SOCKET_INPUTS_H

#include "fuzz/fuzz_support.h"
#include "fuzz/wire_walks.h"

#include <vector>

namespace corvus::fuzz {

// A byte n, then n % 16 + 1 chunk sizes.
std::vector<uint8_t> chunk_sizes_from(ControlBytes &control);

// Scripts the stream on the socket as chunks of the sizes in turn (a size of 0 is 1).
void script_in_chunks(test::SocketScript &script, const Bytes &stream,
                      const std::vector<uint8_t> &sizes);

struct Datagram {
    int64_t arrives_ms; // after the start
    Bytes bytes;
};

// A byte n, then n % 4 + 1 datagrams, each (with_delays) a byte of delay in 20 ms steps
// after the one before, then a two-byte length and its bytes; the last takes what is left.
std::vector<Datagram> datagrams_from(ControlBytes &control, bool with_delays);

// The results a client decoded are the bytes expected.
bool holds(const CountedBytes &results, const Bytes &expected);

// Ends a client target: the client releases the results, is destroyed, the socket it
// made is closed, and nothing is left on the heap.
void release_client(rpc_client *client, int16_t socket, CountedBytes &results,
                    const FakePlatform &fake);

} // namespace corvus::fuzz

#endif
