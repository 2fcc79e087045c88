// A 1000-element array of xdr_long on a memory stream: through the stream's window,
// element by element (a stream that lends no window), and a bare byte-swapping copy as
// the floor. The ns/element counter is the time per array element.
#include "bench/bench.h"

#include <corvus/corvus.h>

#include "tests/support/test_streams.h"
#include "xdr/xdr_internal.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr uint16_t kCount = 1000;
constexpr uint16_t kWireSize = 4 + 4 * kCount;

// The values, the wire and the decoded copy lie half a page apart from one another
// (modulo 4096), so that no run pays for loads and stores whose addresses look alike to
// the processor; with buffers wherever the heap puts them the figures jump by 2x.
struct alignas(4096) Arena {
    int32_t values[1024];  // offset 0
    char gap1[2048];       //
    char wire[4160];       // offset 6144 = 2048 modulo 4096
    char gap2[1984];       //
    int32_t decoded[1024]; // offset 12288 = 0 modulo 4096
};
static_assert(offsetof(Arena, wire) % 4096 == 2048);
static_assert(offsetof(Arena, decoded) % 4096 == 0);
Arena arena;

int32_t *sample_values() {
    for (uint16_t i = 0; i < kCount; ++i)
        arena.values[i] = static_cast<int32_t>(i * 2654435761u);
    return arena.values;
}

void count_elements(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCount);
    state.counters["ns/element"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCount,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void encode_array(benchmark::State &state, corvus::test::memory_stream_creator create) {
    int32_t *values = sample_values();
    for (auto _ : state) {
        xdr_stream s;
        create(&s, arena.wire, kWireSize, XDR_DIR_ENCODE);
        char *array = reinterpret_cast<char *>(values);
        uint16_t count = kCount;
        if (!xdr_array(&s, &array, &count, kCount, 4, XDR_FILTER(xdr_long)))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
    count_elements(state);
}

void decode_array(benchmark::State &state, corvus::test::memory_stream_creator create) {
    int32_t *values = sample_values();
    xdr_stream s;
    xdrmem_create(&s, arena.wire, kWireSize, XDR_DIR_ENCODE);
    char *array = reinterpret_cast<char *>(values);
    uint16_t count = kCount;
    xdr_array(&s, &array, &count, kCount, 4, XDR_FILTER(xdr_long));

    std::memset(arena.decoded, 0, sizeof arena.decoded);
    for (auto _ : state) {
        create(&s, arena.wire, kWireSize, XDR_DIR_DECODE);
        char *into = reinterpret_cast<char *>(arena.decoded);
        if (!xdr_array(&s, &into, &count, kCount, 4, XDR_FILTER(xdr_long)))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(arena.decoded);
        benchmark::ClobberMemory();
    }
    if (std::memcmp(arena.decoded, values, 4 * kCount) != 0)
        state.SkipWithError("decoded values differ");
    count_elements(state);
}

void BM_EncodeLongArray_Window(benchmark::State &state) {
    encode_array(state, xdrmem_create);
}
void BM_EncodeLongArray_PerElement(benchmark::State &state) {
    encode_array(state, corvus::test::windowless_xdrmem_create);
}
void BM_DecodeLongArray_Window(benchmark::State &state) {
    decode_array(state, xdrmem_create);
}
void BM_DecodeLongArray_PerElement(benchmark::State &state) {
    decode_array(state, corvus::test::windowless_xdrmem_create);
}

// The floor: the count and the byte-swapped values copied straight into the buffer.
void BM_EncodeLongArray_BareSwapCopy(benchmark::State &state) {
    const int32_t *values = sample_values();
    for (auto _ : state) {
        char *out = arena.wire;
        corvus::store_unit(out, kCount);
        for (uint16_t i = 0; i < kCount; ++i)
            corvus::store_unit(out + 4 + 4 * i, static_cast<uint32_t>(values[i]));
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
    count_elements(state);
}

void BM_DecodeLongArray_BareSwapCopy(benchmark::State &state) {
    const int32_t *values = sample_values();
    corvus::store_unit(arena.wire, kCount);
    for (uint16_t i = 0; i < kCount; ++i)
        corvus::store_unit(arena.wire + 4 + 4 * i, static_cast<uint32_t>(values[i]));
    for (auto _ : state) {
        const char *in = arena.wire;
        if (corvus::load_unit(in) != kCount)
            state.SkipWithError("bad count");
        for (uint16_t i = 0; i < kCount; ++i)
            arena.decoded[i] = static_cast<int32_t>(corvus::load_unit(in + 4 + 4 * i));
        benchmark::DoNotOptimize(arena.decoded);
        benchmark::ClobberMemory();
    }
    count_elements(state);
}

CORVUS_BENCH(BM_EncodeLongArray_Window, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeLongArray_PerElement, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeLongArray_BareSwapCopy, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeLongArray_Window, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeLongArray_PerElement, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeLongArray_BareSwapCopy, corvus::bench::Needs::nothing, nullptr);

} // namespace
