// The SSSE3 kernels: 128-bit byte shuffles, four units a register.
//
// Every function here carries the target attribute, so the instructions it allows stay
// inside these functions and the rest of the library keeps the baseline instruction set.
// A run whose length is not a whole number of registers ends with one register laid over
// the last elements again (the ranges do not overlap, so writing a unit twice writes the
// same bytes); runs shorter than a register go one element at a time. Unlike the wider
// kernels these do not align their stores first: at 16 bytes a register, stores aligned
// at the price of loads that are not came out slower on the processors measured.
#if defined(__x86_64__) || defined(__i386__)

#include "lib/xdr/xdr_kernels.h"

#include <immintrin.h>

#define CORVUS_SSSE3 [[gnu::target("ssse3")]]

namespace corvus {
namespace {

CORVUS_SSSE3 inline __m128i load(const char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
CORVUS_SSSE3 inline void store(char *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}
CORVUS_SSSE3 inline __m128i load_half(const char *p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}
CORVUS_SSSE3 inline void store_half(char *p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
}

// Reverses the bytes of each 32-bit lane.
CORVUS_SSSE3 inline __m128i swap_lanes(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

// ---- One register's worth: 4 elements ----

CORVUS_SSSE3 inline void swap4(char *to, const char *from) {
    store(to, swap_lanes(load(from)));
}

CORVUS_SSSE3 inline void widen_signed4(char *to, const char *from) {
    __m128i halves = load_half(from);
    store(to, swap_lanes(_mm_srai_epi32(_mm_unpacklo_epi16(halves, halves), 16)));
}

// Each unit's bytes: two zeros, then the element's high and low byte.
CORVUS_SSSE3 inline void widen_unsigned4(char *to, const char *from) {
    const __m128i order = _mm_setr_epi8(-1, -1, 1, 0, -1, -1, 3, 2, -1, -1, 5, 4, -1, -1, 7, 6);
    store(to, _mm_shuffle_epi8(load_half(from), order));
}

// The low 16 bits of each unit are its bytes 3 and 2.
CORVUS_SSSE3 inline void narrow4(char *to, const char *from) {
    const __m128i order = _mm_setr_epi8(3, 2, 7, 6, 11, 10, 15, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    store_half(to, _mm_shuffle_epi8(load(from), order));
}

// 1 where the element is non-zero, as the unit 00 00 00 01.
CORVUS_SSSE3 inline void encode_bool4(char *to, const char *from) {
    __m128i wide = _mm_unpacklo_epi16(load_half(from), _mm_setzero_si128());
    __m128i zero = _mm_cmpeq_epi32(wide, _mm_setzero_si128());
    store(to, _mm_andnot_si128(zero, _mm_set1_epi32(0x01000000)));
}

CORVUS_SSSE3 inline void decode_bool4(char *to, const char *from) {
    __m128i zero = _mm_cmpeq_epi32(load(from), _mm_setzero_si128());
    __m128i ones = _mm_andnot_si128(zero, _mm_set1_epi32(1));
    store_half(to, _mm_packs_epi32(ones, ones));
}

// Runs step over count elements, four at a time, the last four laid over the end; from
// and to advance by the element and unit sizes of the step. Fewer than four go through
// the plain kernel.
template <void (*Step)(char *, const char *)>
CORVUS_SSSE3 inline void run(char *to, const char *from, size_t count, size_t to_size,
                             size_t from_size, unit_kernel plain) {
    if (count < 4)
        return plain(to, from, count);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        Step(to + to_size * i, from + from_size * i);
        Step(to + to_size * (i + 4), from + from_size * (i + 4));
        Step(to + to_size * (i + 8), from + from_size * (i + 8));
        Step(to + to_size * (i + 12), from + from_size * (i + 12));
    }
    for (; i + 4 <= count; i += 4)
        Step(to + to_size * i, from + from_size * i);
    if (i < count)
        Step(to + to_size * (count - 4), from + from_size * (count - 4));
}

CORVUS_SSSE3 void ssse3_swap32(char *to, const char *from, size_t count) {
    run<swap4>(to, from, count, 4, 4, plain_unit_kernels.swap32);
}
CORVUS_SSSE3 void ssse3_widen_signed(char *to, const char *from, size_t count) {
    run<widen_signed4>(to, from, count, 4, 2, plain_unit_kernels.widen_signed);
}
CORVUS_SSSE3 void ssse3_widen_unsigned(char *to, const char *from, size_t count) {
    run<widen_unsigned4>(to, from, count, 4, 2, plain_unit_kernels.widen_unsigned);
}
CORVUS_SSSE3 void ssse3_narrow(char *to, const char *from, size_t count) {
    run<narrow4>(to, from, count, 2, 4, plain_unit_kernels.narrow);
}
CORVUS_SSSE3 void ssse3_encode_bool(char *to, const char *from, size_t count) {
    run<encode_bool4>(to, from, count, 4, 2, plain_unit_kernels.encode_bool);
}
CORVUS_SSSE3 void ssse3_decode_bool(char *to, const char *from, size_t count) {
    run<decode_bool4>(to, from, count, 2, 4, plain_unit_kernels.decode_bool);
}

} // namespace

const unit_kernels ssse3_unit_kernels = {
    ssse3_swap32, ssse3_widen_signed, ssse3_widen_unsigned,
    ssse3_narrow, ssse3_encode_bool,  ssse3_decode_bool,
};

} // namespace corvus

#endif
