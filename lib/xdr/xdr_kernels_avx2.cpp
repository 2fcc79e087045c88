// The AVX2 kernels: 256-bit byte shuffles, eight units a register.
//
// As in the SSSE3 file, every function carries the target attribute, and a run ends
// with one register laid over its last elements. Runs shorter than a register go
// through the SSSE3 kernels, which every AVX2 processor runs.
#if defined(__x86_64__) || defined(__i386__)

#include "lib/xdr/xdr_kernels.h"

#include <immintrin.h>

#include <cstdint>

#define CORVUS_AVX2 [[gnu::target("avx2")]]

namespace corvus {
namespace {

CORVUS_AVX2 inline __m256i load(const char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
CORVUS_AVX2 inline void store(char *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}
CORVUS_AVX2 inline __m128i load128(const char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
CORVUS_AVX2 inline void store128(char *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

CORVUS_AVX2 inline __m256i swap_lanes(__m256i v) {
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3,
                                           2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(v, order);
}

// ---- One register's worth: 8 elements ----

CORVUS_AVX2 inline void swap8(char *to, const char *from) {
    store(to, swap_lanes(load(from)));
}

CORVUS_AVX2 inline void widen_signed8(char *to, const char *from) {
    store(to, swap_lanes(_mm256_cvtepi16_epi32(load128(from))));
}

CORVUS_AVX2 inline void widen_unsigned8(char *to, const char *from) {
    store(to, swap_lanes(_mm256_cvtepu16_epi32(load128(from))));
}

// Bytes 3 and 2 of each unit to the low half of each 128-bit lane, then the two lanes'
// low halves together.
CORVUS_AVX2 inline void narrow8(char *to, const char *from) {
    const __m256i order =
        _mm256_setr_epi8(3, 2, 7, 6, 11, 10, 15, 14, -1, -1, -1, -1, -1, -1, -1, -1, 3, 2, 7, 6, 11,
                         10, 15, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    __m256i halves = _mm256_shuffle_epi8(load(from), order);
    store128(to, _mm256_castsi256_si128(_mm256_permute4x64_epi64(halves, 0x08)));
}

CORVUS_AVX2 inline void encode_bool8(char *to, const char *from) {
    __m256i wide = _mm256_cvtepu16_epi32(load128(from));
    __m256i zero = _mm256_cmpeq_epi32(wide, _mm256_setzero_si256());
    store(to, _mm256_andnot_si256(zero, _mm256_set1_epi32(0x01000000)));
}

// 0 or 1 per unit, packed to 16 bits within each lane, the lanes' results together.
CORVUS_AVX2 inline void decode_bool8(char *to, const char *from) {
    __m256i zero = _mm256_cmpeq_epi32(load(from), _mm256_setzero_si256());
    __m256i ones = _mm256_andnot_si256(zero, _mm256_set1_epi32(1));
    __m256i packed = _mm256_packs_epi32(ones, ones);
    store128(to, _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
}

template <void (*Step)(char *, const char *)>
CORVUS_AVX2 inline void run(char *to, const char *from, size_t count, size_t to_size,
                            size_t from_size, unit_kernel shorter) {
    if (count < 8)
        return shorter(to, from, count);
    size_t i = 0;
    // A long run starts with one register at its start and goes on from the first element
    // whose store is aligned to a whole register, so that no later store straddles two
    // cache lines; the elements in between are written twice, with the same bytes.
    const size_t width = 8 * to_size;
    const size_t misalignment = reinterpret_cast<uintptr_t>(to) % width;
    if (count >= 32 && misalignment != 0 && misalignment % to_size == 0) {
        Step(to, from);
        i = (width - misalignment) / to_size;
    }
    for (; i + 32 <= count; i += 32) {
        Step(to + to_size * i, from + from_size * i);
        Step(to + to_size * (i + 8), from + from_size * (i + 8));
        Step(to + to_size * (i + 16), from + from_size * (i + 16));
        Step(to + to_size * (i + 24), from + from_size * (i + 24));
    }
    for (; i + 8 <= count; i += 8)
        Step(to + to_size * i, from + from_size * i);
    if (i < count)
        Step(to + to_size * (count - 8), from + from_size * (count - 8));
}

CORVUS_AVX2 void avx2_swap32(char *to, const char *from, size_t count) {
    run<swap8>(to, from, count, 4, 4, ssse3_unit_kernels.swap32);
}
CORVUS_AVX2 void avx2_widen_signed(char *to, const char *from, size_t count) {
    run<widen_signed8>(to, from, count, 4, 2, ssse3_unit_kernels.widen_signed);
}
CORVUS_AVX2 void avx2_widen_unsigned(char *to, const char *from, size_t count) {
    run<widen_unsigned8>(to, from, count, 4, 2, ssse3_unit_kernels.widen_unsigned);
}
CORVUS_AVX2 void avx2_narrow(char *to, const char *from, size_t count) {
    run<narrow8>(to, from, count, 2, 4, ssse3_unit_kernels.narrow);
}
CORVUS_AVX2 void avx2_encode_bool(char *to, const char *from, size_t count) {
    run<encode_bool8>(to, from, count, 4, 2, ssse3_unit_kernels.encode_bool);
}
CORVUS_AVX2 void avx2_decode_bool(char *to, const char *from, size_t count) {
    run<decode_bool8>(to, from, count, 2, 4, ssse3_unit_kernels.decode_bool);
}

} // namespace

const unit_kernels avx2_unit_kernels = {
    avx2_swap32, avx2_widen_signed, avx2_widen_unsigned,
    avx2_narrow, avx2_encode_bool,  avx2_decode_bool,
};

} // namespace corvus

#endif
