// The AVX-512 kernels (F, BW and VL): 512-bit byte shuffles, sixteen units a register,
// and the last, partial register loaded and stored under a mask, so short runs need no
// other path. Masked-off lanes are neither read nor written, and cannot fault.
#if defined(__x86_64__) || defined(__i386__)

#include "lib/xdr/xdr_kernels.h"

#include <immintrin.h>

#include <cstdint>

#define CORVUS_AVX512 [[gnu::target("avx512f,avx512bw,avx512vl")]]

namespace corvus {
namespace {

// The byte order within each 32-bit lane, reversed. (Only the zeroing forms of the
// intrinsics are used here: the others start from an undefined register, which gcc 12
// reports as uninitialised.)
alignas(64) constexpr uint8_t kReversedLanes[64] = {
    3,  2,  1,  0,  7, 6, 5,  4,  11, 10, 9, 8, 15, 14, 13, 12, 3,  2,  1,  0,  7, 6,
    5,  4,  11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1,  0,  7,  6,  5,  4,  11, 10, 9, 8,
    15, 14, 13, 12, 3, 2, 1,  0,  7,  6,  5, 4, 11, 10, 9,  8,  15, 14, 13, 12,
};

CORVUS_AVX512 inline __m512i swap_lanes(__m512i v) {
    return _mm512_shuffle_epi8(v, _mm512_load_si512(kReversedLanes));
}

// The mask of the first n of 16 lanes (n <= 16).
CORVUS_AVX512 inline __mmask16 first(size_t n) {
    return static_cast<__mmask16>((1u << n) - 1u);
}

// ---- Sixteen elements, all or the first few under a mask ----

CORVUS_AVX512 inline void swap16(char *to, const char *from, __mmask16 m) {
    __m512i units = _mm512_maskz_loadu_epi32(m, from);
    _mm512_mask_storeu_epi32(to, m, swap_lanes(units));
}

CORVUS_AVX512 inline void widen_signed16(char *to, const char *from, __mmask16 m) {
    __m256i halves = _mm256_maskz_loadu_epi16(m, from);
    _mm512_mask_storeu_epi32(to, m, swap_lanes(_mm512_maskz_cvtepi16_epi32(m, halves)));
}

CORVUS_AVX512 inline void widen_unsigned16(char *to, const char *from, __mmask16 m) {
    __m256i halves = _mm256_maskz_loadu_epi16(m, from);
    _mm512_mask_storeu_epi32(to, m, swap_lanes(_mm512_maskz_cvtepu16_epi32(m, halves)));
}

// The unit byte-swapped, then its low 16 bits stored.
CORVUS_AVX512 inline void narrow16(char *to, const char *from, __mmask16 m) {
    __m512i units = _mm512_maskz_loadu_epi32(m, from);
    _mm512_mask_cvtepi32_storeu_epi16(to, m, swap_lanes(units));
}

CORVUS_AVX512 inline void encode_bool16(char *to, const char *from, __mmask16 m) {
    __m256i halves = _mm256_maskz_loadu_epi16(m, from);
    __mmask16 set = _mm256_test_epi16_mask(halves, halves);
    _mm512_mask_storeu_epi32(to, m, _mm512_maskz_mov_epi32(set, _mm512_set1_epi32(0x01000000)));
}

CORVUS_AVX512 inline void decode_bool16(char *to, const char *from, __mmask16 m) {
    __m512i units = _mm512_maskz_loadu_epi32(m, from);
    __mmask16 set = _mm512_test_epi32_mask(units, units);
    _mm256_mask_storeu_epi16(to, m, _mm256_maskz_mov_epi16(set, _mm256_set1_epi16(1)));
}

template <void (*Step)(char *, const char *, __mmask16)>
CORVUS_AVX512 inline void run(char *to, const char *from, size_t count, size_t to_size,
                              size_t from_size) {
    const __mmask16 all = 0xFFFF;
    size_t i = 0;
    // A long run first stores the elements up to the next boundary of a whole register,
    // so that no later store straddles two cache lines.
    const size_t width = 16 * to_size;
    const size_t misalignment = reinterpret_cast<uintptr_t>(to) % width;
    if (count >= 32 && misalignment != 0 && misalignment % to_size == 0) {
        i = (width - misalignment) / to_size;
        Step(to, from, first(i));
    }
    for (; i + 64 <= count; i += 64) {
        Step(to + to_size * i, from + from_size * i, all);
        Step(to + to_size * (i + 16), from + from_size * (i + 16), all);
        Step(to + to_size * (i + 32), from + from_size * (i + 32), all);
        Step(to + to_size * (i + 48), from + from_size * (i + 48), all);
    }
    for (; i + 16 <= count; i += 16)
        Step(to + to_size * i, from + from_size * i, all);
    if (i < count)
        Step(to + to_size * i, from + from_size * i, first(count - i));
}

CORVUS_AVX512 void avx512_swap32(char *to, const char *from, size_t count) {
    run<swap16>(to, from, count, 4, 4);
}
CORVUS_AVX512 void avx512_widen_signed(char *to, const char *from, size_t count) {
    run<widen_signed16>(to, from, count, 4, 2);
}
CORVUS_AVX512 void avx512_widen_unsigned(char *to, const char *from, size_t count) {
    run<widen_unsigned16>(to, from, count, 4, 2);
}
CORVUS_AVX512 void avx512_narrow(char *to, const char *from, size_t count) {
    run<narrow16>(to, from, count, 2, 4);
}
CORVUS_AVX512 void avx512_encode_bool(char *to, const char *from, size_t count) {
    run<encode_bool16>(to, from, count, 4, 2);
}
CORVUS_AVX512 void avx512_decode_bool(char *to, const char *from, size_t count) {
    run<decode_bool16>(to, from, count, 2, 4);
}

} // namespace

const unit_kernels avx512_unit_kernels = {
    avx512_swap32, avx512_widen_signed, avx512_widen_unsigned,
    avx512_narrow, avx512_encode_bool,  avx512_decode_bool,
};

} // namespace corvus

#endif
