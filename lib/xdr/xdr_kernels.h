// Kernels that move a run of XDR units between a stream's window and an array of
// scalar elements: the work of xdr_array and xdr_vector when their element filter is one
// of the library's single-unit filters.
//
// Each kernel produces exactly what the element filter produces one element at a time:
// 32-bit elements are byte-swapped; 16-bit ones are widened with their sign (or with
// zeros) to a unit and narrowed back to the unit's low 16 bits; booleans become the
// unit 1 when non-zero and are decoded as 1 from any non-zero unit.
//
// One set of kernels per instruction level. The library is built for the baseline of its
// processor family, so the level is chosen at run time, once, on first use: the best the
// processor and its operating system support, or the one the environment variable
// CORVUS_XDR_KERNEL names (c, ssse3, avx2, avx512; a level the processor lacks gives
// the best one below it). force_kernel_level overrides both, for tests and benchmarks.
#ifndef CORVUS_XDR_KERNELS_H
#define CORVUS_XDR_KERNELS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvus {

// Every kernel takes the destination, the source and the number of elements (which is
// also the number of units). The two ranges must not overlap; callers whose ranges do
// use the plain kernels, which move one element after another as the filters would.
using unit_kernel = void (*)(char *to, const char *from, size_t count);

struct unit_kernels {
    unit_kernel swap32;         // 32-bit elements to units and back
    unit_kernel widen_signed;   // 16-bit signed elements to units
    unit_kernel widen_unsigned; // 16-bit unsigned elements to units
    unit_kernel narrow;         // units to 16-bit elements, low 16 bits
    unit_kernel encode_bool;    // rpc_bool elements to units 0 or 1
    unit_kernel decode_bool;    // units to rpc_bool elements 0 or 1
};

enum class kernel_level : int8_t {
    automatic = -1, // as the processor and CORVUS_XDR_KERNEL say
    c = 0,          // plain C, for every processor
    ssse3 = 1,      // x86: 128-bit byte shuffles
    avx2 = 2,       // x86: 256-bit
    avx512 = 3,     // x86: 512-bit with masks (AVX-512 F, BW and VL)
};
inline constexpr int kKernelLevels = 4;

extern const unit_kernels plain_unit_kernels;
#if defined(__x86_64__) || defined(__i386__)
extern const unit_kernels ssse3_unit_kernels;
extern const unit_kernels avx2_unit_kernels;
extern const unit_kernels avx512_unit_kernels;
#endif

// Whether this processor (and its operating system) can run a level.
bool kernel_level_supported(kernel_level level);

// Makes every later run use level (automatic: the choice made on first use); false,
// and nothing changed, when the processor cannot run it.
bool force_kernel_level(kernel_level level);

// The level in use (choosing it if nothing has run yet).
kernel_level active_kernel_level();

// "c", "ssse3", "avx2", "avx512" or "automatic".
const char *kernel_level_name(kernel_level level);

namespace detail {
// The kernels in use; null until the first run chooses them. Constant-initialised, so
// the library has no constructor for it.
extern constinit std::atomic<const unit_kernels *> active_kernels;
const unit_kernels &choose_kernels();
} // namespace detail

// The kernels in use: one load once they are chosen.
inline const unit_kernels &active_unit_kernels() {
    const unit_kernels *chosen = detail::active_kernels.load(std::memory_order_acquire);
    return chosen ? *chosen : detail::choose_kernels();
}

} // namespace corvus

#endif
