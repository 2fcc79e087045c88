// Arrays of xdr_long (32-bit elements) and xdr_int (16-bit elements) on a memory stream,
// 8, 64, 1000 and 8000 elements, encode and decode: element by element (a stream that
// lends no window), through the window with the kernels chosen for this processor, and
// with each kernel level it runs; beside them memcpy of the same wire bytes and a
// byte-swapping copy of the same units. Each iteration creates the stream and runs
// xdr_array once (decoding into the caller's array, so nothing is allocated); the
// summary (summary.cpp) gives every row as ratios to the two copies.
#include "bench/bench.h"

#include <corvus/corvus.h>

#include "tests/support/test_streams.h"

#include <cstddef>
#include <cstring>
#include <list>
#include <string>

#if __has_include("lib/xdr/xdr_kernels.h")
#include "lib/xdr/xdr_kernels.h"
#define CORVUS_BENCH_KERNEL_LEVELS 1
#endif

namespace {

constexpr uint16_t kMostElements = 8000;
constexpr size_t kMostWire = 4 + 4 * kMostElements;

// The values, the wire and the decoded copy lie half a page apart from one another
// (modulo 4096), so that no run pays for loads and stores whose addresses look alike to
// the processor.
struct alignas(4096) Arena {
    char values[32768];  // offset 0
    char gap1[2048];     //
    char wire[32832];    // offset 34816 = 2048 modulo 4096
    char gap2[1984];     //
    char decoded[32768]; // offset 69632 = 0 modulo 4096
};
static_assert(offsetof(Arena, wire) % 4096 == 2048);
static_assert(offsetof(Arena, decoded) % 4096 == 0);
static_assert(sizeof(Arena::wire) >= kMostWire);
Arena arena;

struct LongElements {
    static constexpr const char *name = "Long";
    static constexpr uint16_t size = 4;
    static xdr_filter filter() { return XDR_FILTER(xdr_long); }
    static void fill(uint16_t count) {
        for (uint16_t i = 0; i < count; ++i) {
            auto value = static_cast<int32_t>(i * 2654435761u);
            std::memcpy(arena.values + 4 * i, &value, 4);
        }
    }
};

struct IntElements {
    static constexpr const char *name = "Int";
    static constexpr uint16_t size = 2;
    static xdr_filter filter() { return XDR_FILTER(xdr_int); }
    static void fill(uint16_t count) {
        for (uint16_t i = 0; i < count; ++i) {
            auto value = static_cast<int16_t>(i * 40503u);
            std::memcpy(arena.values + 2 * i, &value, 2);
        }
    }
};

constexpr int kPerElement = -2; // a stream that lends no window
constexpr int kAutomatic = -1;  // the kernels chosen for this processor

// Runs the body with the kernel level of the path in force, and the automatic choice
// back afterwards.
template <int Path, typename Body>
void with_path(benchmark::State &state, Body body) {
#ifdef CORVUS_BENCH_KERNEL_LEVELS
    if (Path >= 0 && !corvus::force_kernel_level(static_cast<corvus::kernel_level>(Path))) {
        state.SkipWithError("the processor lacks this kernel level");
        return;
    }
    body();
    corvus::force_kernel_level(corvus::kernel_level::automatic);
#else
    (void)state;
    body();
#endif
}

void count_elements(benchmark::State &state, uint16_t count) {
    state.counters["ns/element"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * count,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

corvus::test::memory_stream_creator creator_of(int path) {
    return path == kPerElement ? corvus::test::windowless_xdrmem_create : xdrmem_create;
}

template <typename E, int Path>
void encode_array(benchmark::State &state) {
    auto count = static_cast<uint16_t>(state.range(0));
    auto wire_size = static_cast<uint16_t>(4 + 4 * count);
    E::fill(count);
    with_path<Path>(state, [&] {
        auto create = creator_of(Path);
        for (auto _ : state) {
            xdr_stream s;
            create(&s, arena.wire, wire_size, XDR_DIR_ENCODE);
            char *array = arena.values;
            uint16_t n = count;
            if (!xdr_array(&s, &array, &n, kMostElements, E::size, E::filter()))
                state.SkipWithError("encode failed");
            benchmark::DoNotOptimize(arena.wire);
            benchmark::ClobberMemory();
        }
    });
    count_elements(state, count);
}

template <typename E, int Path>
void decode_array(benchmark::State &state) {
    auto count = static_cast<uint16_t>(state.range(0));
    auto wire_size = static_cast<uint16_t>(4 + 4 * count);
    E::fill(count);
    xdr_stream s;
    xdrmem_create(&s, arena.wire, wire_size, XDR_DIR_ENCODE);
    char *array = arena.values;
    uint16_t n = count;
    xdr_array(&s, &array, &n, kMostElements, E::size, E::filter());
    std::memset(arena.decoded, 0, sizeof arena.decoded);
    with_path<Path>(state, [&] {
        auto create = creator_of(Path);
        for (auto _ : state) {
            create(&s, arena.wire, wire_size, XDR_DIR_DECODE);
            char *into = arena.decoded;
            if (!xdr_array(&s, &into, &n, kMostElements, E::size, E::filter()))
                state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(arena.decoded);
            benchmark::ClobberMemory();
        }
    });
    if (std::memcmp(arena.decoded, arena.values, size_t{E::size} * count) != 0)
        state.SkipWithError("decoded values differ");
    count_elements(state, count);
}

template <typename E>
void encode_vector(benchmark::State &state) {
    auto count = static_cast<uint16_t>(state.range(0));
    E::fill(count);
    for (auto _ : state) {
        xdr_stream s;
        xdrmem_create(&s, arena.wire, static_cast<uint16_t>(4 * count), XDR_DIR_ENCODE);
        if (!xdr_vector(&s, arena.values, count, E::size, E::filter()))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
    count_elements(state, count);
}

template <typename E>
void decode_vector(benchmark::State &state) {
    auto count = static_cast<uint16_t>(state.range(0));
    E::fill(count);
    xdr_stream s;
    xdrmem_create(&s, arena.wire, static_cast<uint16_t>(4 * count), XDR_DIR_ENCODE);
    xdr_vector(&s, arena.values, count, E::size, E::filter());
    for (auto _ : state) {
        xdrmem_create(&s, arena.wire, static_cast<uint16_t>(4 * count), XDR_DIR_DECODE);
        if (!xdr_vector(&s, arena.decoded, count, E::size, E::filter()))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(arena.decoded);
        benchmark::ClobberMemory();
    }
    count_elements(state, count);
}

// ---- Baselines ----

// The wire bytes of the array (its count and its units), copied.
void BM_ArrayMemcpy(benchmark::State &state) {
    auto count = static_cast<uint16_t>(state.range(0));
    size_t bytes = 4 + 4 * size_t{count};
    LongElements::fill(count);
    for (auto _ : state) {
        std::memcpy(arena.wire, arena.values, bytes);
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
    count_elements(state, count);
}

// The count and the units byte-swapped into the wire, a loop the compiler turns into the
// processor's vector shuffles (AVX2 where it has them).
inline void swap_copy(char *to, const char *from, uint16_t count) {
    uint32_t head = __builtin_bswap32(count);
    std::memcpy(to, &head, 4);
    for (uint16_t i = 0; i < count; ++i) {
        uint32_t unit;
        std::memcpy(&unit, from + 4 * i, 4);
        unit = __builtin_bswap32(unit);
        std::memcpy(to + 4 + 4 * i, &unit, 4);
    }
}
[[gnu::target("avx2"), gnu::noinline]] void swap_copy_avx2(char *to, const char *from,
                                                           uint16_t count) {
    swap_copy(to, from, count);
}
[[gnu::noinline]] void swap_copy_baseline(char *to, const char *from, uint16_t count) {
    swap_copy(to, from, count);
}

void BM_ArraySwapCopy(benchmark::State &state) {
    auto count = static_cast<uint16_t>(state.range(0));
    LongElements::fill(count);
    auto copy = __builtin_cpu_supports("avx2") ? swap_copy_avx2 : swap_copy_baseline;
    for (auto _ : state) {
        copy(arena.wire, arena.values, count);
        benchmark::DoNotOptimize(arena.wire);
        benchmark::ClobberMemory();
    }
    count_elements(state, count);
}

// ---- Registration ----

void element_counts(benchmark::internal::Benchmark *b) {
    b->Arg(8)->Arg(64)->Arg(1000)->Arg(8000);
    if (!corvus::bench::smoke()) // a smoke run sets one iteration instead
        b->MinTime(0.1);
}

std::list<std::string> &names() {
    static std::list<std::string> kept;
    return kept;
}

void add(const std::string &name, void (*function)(benchmark::State &)) {
    names().push_back(name);
    corvus::bench::add(
        {names().back().c_str(), function, corvus::bench::Needs::nothing, element_counts});
}

const char *path_name(int path) {
    switch (path) {
    case kPerElement:
        return "PerElement";
    case kAutomatic:
        return "Window";
    case 0:
        return "c";
    case 1:
        return "ssse3";
    case 2:
        return "avx2";
    default:
        return "avx512";
    }
}

// BM_Array<Type><Encode|Decode>_<path>, the path left out where this processor lacks it.
template <typename E, int Path>
void add_path() {
#ifdef CORVUS_BENCH_KERNEL_LEVELS
    if (Path >= 0 && !corvus::kernel_level_supported(static_cast<corvus::kernel_level>(Path)))
        return;
#else
    if (Path >= 0)
        return;
#endif
    std::string type = E::name;
    add("BM_Array" + type + "Encode_" + path_name(Path), encode_array<E, Path>);
    add("BM_Array" + type + "Decode_" + path_name(Path), decode_array<E, Path>);
}

template <typename E>
void add_type() {
    add_path<E, kPerElement>();
    add_path<E, kAutomatic>();
    add_path<E, 0>();
    add_path<E, 1>();
    add_path<E, 2>();
    add_path<E, 3>();
    std::string type = E::name;
    add("BM_Vector" + type + "Encode_Window", encode_vector<E>);
    add("BM_Vector" + type + "Decode_Window", decode_vector<E>);
}

int register_all() {
    add("BM_ArrayMemcpy", BM_ArrayMemcpy);
    add("BM_ArraySwapCopy", BM_ArraySwapCopy);
    add_type<LongElements>();
    add_type<IntElements>();
    return 0;
}

[[maybe_unused]] const int registered = register_all();

} // namespace
