// A struct of ten 32-bit fields through the filter corvus-idl writes for it: 100
// records a run on one memory stream, through the stream's window and field by field
// (a stream that lends no window), beside the bare byte-swapping copy of the same 1000
// units. The ns/record counter is the time per struct.
#include "bench/bench.h"
#include "records.h"

#include "tests/support/test_streams.h"
#include "lib/xdr/xdr_internal.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>

namespace {

constexpr int kRecords = 100;
// Each record is ten 4-byte units, 40 bytes, so 100 of them take 4000. The type holds at most
// 65535, which caps kRecords at 1638.
constexpr uint16_t kWireSize = kRecords * 40;

// As in xdr_array_bench.cpp: the values, the wire and the decoded copy lie half a page
// apart from one another (modulo 4096).
struct alignas(4096) Arena {
    ten_longs values[kRecords];  // offset 0, 4000 bytes
    // Each gap pads the 4000 bytes before it to 6144, a page and a half, so the next array starts
    // half a page further on.
    char gap1[2144];             //
    char wire[kWireSize];        // offset 6144 = 2048 modulo 4096
    char gap2[2144];             //
    ten_longs decoded[kRecords]; // offset 12288 = 0 modulo 4096
};
// The gap sizes are worked out by hand for 4000-byte arrays. If a change to kRecords or to the
// struct moves these offsets, the build stops here.
static_assert(offsetof(Arena, wire) % 4096 == 2048);
static_assert(offsetof(Arena, decoded) % 4096 == 0);
Arena arena;

// Indexing from f0 relies on the ten fields being adjacent int32_t values. The product wraps
// modulo 2^32, so both signs occur: field 1 of record 0 gets 2654435761, stored as -1640531535.
ten_longs *sample_records() {
    for (int i = 0; i < kRecords; ++i) {
        int32_t *f = &arena.values[i].f0;
        for (int j = 0; j < 10; ++j)
            f[j] = static_cast<int32_t>((i * 10 + j) * 2654435761u);
    }
    return arena.values;
}

void count_records(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
    // kIsRate divides the record count by the elapsed time and kInvert turns that over, so the
    // value is in seconds per record: 1000 iterations in 0.5 ms are 100000 records, 2e8 a second,
    // giving 5e-9.
    state.counters["ns/record"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The creator passed in decides whether the filter finds a window; the rest is the same for both
// variants. The stream is made anew in each iteration to start again at the front of the buffer,
// so its set-up is timed too, spread over 100 records.
void encode_records(benchmark::State &state, corvus::test::memory_stream_creator create) {
    ten_longs *values = sample_records();
    for (auto _ : state) {
        xdr_stream s;
        create(&s, arena.wire, kWireSize, XDR_DIR_ENCODE);
        for (int i = 0; i < kRecords; ++i)
            if (!xdr_ten_longs(&s, &values[i]))
                state.SkipWithError("encode failed");
        // Nothing in the loop reads the wire, so without these two calls the compiler could drop
        // the stores being measured.
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
    count_records(state);
}

void decode_records(benchmark::State &state, corvus::test::memory_stream_creator create) {
    ten_longs *values = sample_records();
    // The wire is filled before timing starts, and by the plain memory stream whichever creator is
    // measured, so both variants decode the same bytes.
    xdr_stream s;
    xdrmem_create(&s, arena.wire, kWireSize, XDR_DIR_ENCODE);
    for (int i = 0; i < kRecords; ++i)
        xdr_ten_longs(&s, &values[i]);
    for (auto _ : state) {
        create(&s, arena.wire, kWireSize, XDR_DIR_DECODE);
        for (int i = 0; i < kRecords; ++i)
            if (!xdr_ten_longs(&s, &arena.decoded[i]))
                state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(arena.decoded);
        benchmark::ClobberMemory();
    }
    // The check stays outside the timed loop and sees what the last iteration left. It compares
    // whole structs byte by byte, which works while ten_longs has no padding.
    if (std::memcmp(arena.decoded, values, sizeof arena.decoded) != 0)
        state.SkipWithError("decoded records differ");
    count_records(state);
}

void BM_EncodeTenLongStruct_Window(benchmark::State &state) {
    encode_records(state, xdrmem_create);
}
void BM_EncodeTenLongStruct_FieldByField(benchmark::State &state) {
    // It runs the same filter on the same arena as the window variant, so the gap between the two
    // results is what the window saves.
    encode_records(state, corvus::test::windowless_xdrmem_create);
}
void BM_DecodeTenLongStruct_Window(benchmark::State &state) {
    decode_records(state, xdrmem_create);
}
void BM_DecodeTenLongStruct_FieldByField(benchmark::State &state) {
    decode_records(state, corvus::test::windowless_xdrmem_create);
}

// The floor: the same units byte-swapped straight into the buffer.
void BM_EncodeTenLongStruct_BareSwapCopy(benchmark::State &state) {
    const ten_longs *values = sample_records();
    for (auto _ : state) {
        for (int i = 0; i < kRecords; ++i) {
            // Units are placed by arithmetic instead of a stream position: field 3 of record 2
            // goes to byte 40 * 2 + 4 * 3 = 92. No bounds or result is checked.
            const int32_t *f = &values[i].f0;
            for (int j = 0; j < 10; ++j)
                corvus::store_unit(arena.wire + 40 * i + 4 * j, static_cast<uint32_t>(f[j]));
        }
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
    count_records(state);
}

void BM_DecodeTenLongStruct_BareSwapCopy(benchmark::State &state) {
    const ten_longs *values = sample_records();
    // This untimed pass lays out the units exactly as the timed loop reads them back, without
    // going through the library's filter.
    for (int i = 0; i < kRecords; ++i)
        for (int j = 0; j < 10; ++j)
            corvus::store_unit(arena.wire + 40 * i + 4 * j,
                               static_cast<uint32_t>((&values[i].f0)[j]));
    for (auto _ : state) {
        for (int i = 0; i < kRecords; ++i) {
            int32_t *f = &arena.decoded[i].f0;
            for (int j = 0; j < 10; ++j)
                f[j] = static_cast<int32_t>(corvus::load_unit(arena.wire + 40 * i + 4 * j));
        }
        benchmark::DoNotOptimize(arena.decoded);
        benchmark::ClobberMemory();
    }
    count_records(state);
}

// ---- A struct with a run of 64 longs (the library's kernels move it) ----

constexpr int kSampledRecords = 16;
// A record is 65 units, one for the widened channel and 64 for the samples, so 16 records take 16
// * 65 * 4 = 4160 bytes.
constexpr uint16_t kSampledWire = kSampledRecords * 65 * 4;
sampled sampled_values[kSampledRecords];
sampled sampled_decoded[kSampledRecords];
alignas(64) char sampled_wire[kSampledWire];

// The channels run from -8 to 7, so the widening to a 32-bit unit meets negative values as well as
// positive ones.
void fill_sampled() {
    for (int i = 0; i < kSampledRecords; ++i) {
        sampled_values[i].channel = static_cast<int16_t>(i - 8);
        for (int j = 0; j < 64; ++j)
            sampled_values[i].samples[j] = static_cast<int32_t>((i * 64 + j) * 2654435761u);
    }
}

void count_sampled(benchmark::State &state) {
    state.counters["ns/record"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kSampledRecords,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EncodeSampledStruct_Window(benchmark::State &state) {
    fill_sampled();
    for (auto _ : state) {
        xdr_stream s;
        xdrmem_create(&s, sampled_wire, kSampledWire, XDR_DIR_ENCODE);
        for (sampled &record : sampled_values)
            if (!xdr_sampled(&s, &record))
                state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(sampled_wire);
        benchmark::ClobberMemory();
    }
    count_sampled(state);
}

void BM_DecodeSampledStruct_Window(benchmark::State &state) {
    fill_sampled();
    // One stream variable serves twice: here it encodes the input outside the timing, then each
    // timed iteration creates it again for decoding from the start of the buffer.
    xdr_stream s;
    xdrmem_create(&s, sampled_wire, kSampledWire, XDR_DIR_ENCODE);
    for (sampled &record : sampled_values)
        xdr_sampled(&s, &record);
    for (auto _ : state) {
        xdrmem_create(&s, sampled_wire, kSampledWire, XDR_DIR_DECODE);
        for (sampled &record : sampled_decoded)
            if (!xdr_sampled(&s, &record))
                state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(sampled_decoded);
        benchmark::ClobberMemory();
    }
    if (std::memcmp(sampled_decoded, sampled_values, sizeof sampled_values) != 0)
        state.SkipWithError("decoded records differ");
    count_sampled(state);
}

// The floor: the channel widened and the samples byte-swapped straight into the buffer.
void BM_EncodeSampledStruct_BareSwapCopy(benchmark::State &state) {
    fill_sampled();
    for (auto _ : state) {
        char *out = sampled_wire;
        for (const sampled &record : sampled_values) {
            // The channel is sign-extended to fill its unit: -8 goes out as 0xFFFFFFF8.
            corvus::store_unit(out, static_cast<uint32_t>(static_cast<int32_t>(record.channel)));
            for (int j = 0; j < 64; ++j)
                corvus::store_unit(out + 4 + 4 * j, static_cast<uint32_t>(record.samples[j]));
            out += 65 * 4;
        }
        benchmark::DoNotOptimize(sampled_wire);
        benchmark::ClobberMemory();
    }
    count_sampled(state);
}

void BM_DecodeSampledStruct_BareSwapCopy(benchmark::State &state) {
    fill_sampled();
    for (auto _ : state) {
        const char *in = sampled_wire;
        for (sampled &record : sampled_decoded) {
            // Narrowing keeps the low 16 bits, which undoes the sign extension: 0xFFFFFFF8 becomes
            // -8 again.
            record.channel = static_cast<int16_t>(corvus::load_unit(in));
            for (int j = 0; j < 64; ++j)
                record.samples[j] = static_cast<int32_t>(corvus::load_unit(in + 4 + 4 * j));
            in += 65 * 4;
        }
        benchmark::DoNotOptimize(sampled_decoded);
        benchmark::ClobberMemory();
    }
    count_sampled(state);
}

// Each line defines a static whose initialiser calls add before main runs, and the order of the
// lines is the order in which they are added. Needs::nothing keeps them running outside a private
// network namespace, and the null configure leaves the default settings.
CORVUS_BENCH(BM_EncodeSampledStruct_Window, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeSampledStruct_BareSwapCopy, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeSampledStruct_Window, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeSampledStruct_BareSwapCopy, corvus::bench::Needs::nothing, nullptr);

CORVUS_BENCH(BM_EncodeTenLongStruct_Window, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeTenLongStruct_FieldByField, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_EncodeTenLongStruct_BareSwapCopy, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeTenLongStruct_Window, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeTenLongStruct_FieldByField, corvus::bench::Needs::nothing, nullptr);
CORVUS_BENCH(BM_DecodeTenLongStruct_BareSwapCopy, corvus::bench::Needs::nothing, nullptr);

} // namespace
