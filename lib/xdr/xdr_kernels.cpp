// The plain kernels, and the choice of a kernel level.
//
// The plain kernels move one element after another, each read before its unit is
// written, exactly as the element filters do; that keeps them right even when the two
// ranges overlap, which is why callers with overlapping ranges use them whatever the
// level.
#include "lib/xdr/xdr_kernels.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace corvus {
namespace {

inline uint32_t load32(const char *p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}
inline void store32(char *p, uint32_t value) {
    std::memcpy(p, &value, sizeof value);
}
inline uint16_t load16(const char *p) {
    uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}
inline void store16(char *p, uint16_t value) {
    std::memcpy(p, &value, sizeof value);
}

void plain_swap32(char *to, const char *from, size_t count) {
    for (size_t i = 0; i < count; ++i)
        store32(to + 4 * i, __builtin_bswap32(load32(from + 4 * i)));
}

void plain_widen_signed(char *to, const char *from, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        auto wide =
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(load16(from + 2 * i))));
        store32(to + 4 * i, __builtin_bswap32(wide));
    }
}

void plain_widen_unsigned(char *to, const char *from, size_t count) {
    for (size_t i = 0; i < count; ++i)
        store32(to + 4 * i, __builtin_bswap32(load16(from + 2 * i)));
}

void plain_narrow(char *to, const char *from, size_t count) {
    for (size_t i = 0; i < count; ++i)
        store16(to + 2 * i, static_cast<uint16_t>(__builtin_bswap32(load32(from + 4 * i))));
}

void plain_encode_bool(char *to, const char *from, size_t count) {
    for (size_t i = 0; i < count; ++i)
        store32(to + 4 * i, __builtin_bswap32(load16(from + 2 * i) != 0 ? 1u : 0u));
}

void plain_decode_bool(char *to, const char *from, size_t count) {
    for (size_t i = 0; i < count; ++i)
        store16(to + 2 * i, load32(from + 4 * i) != 0 ? 1 : 0);
}

// ---- What the processor can run ----

#if defined(__x86_64__) || defined(__i386__)

// The operating system saves the registers a level uses: bits of XCR0.
constexpr uint64_t kXmmYmmState = 0x6; // SSE and AVX state
constexpr uint64_t kZmmState = 0xE0;   // opmask and the upper 512-bit halves
uint64_t saved_register_state() {
    uint32_t low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<uint64_t>(high) << 32) | low;
}

// The highest level this processor runs, from cpuid (read here rather than through the
// compiler's run-time support, which would add a constructor to the library).
kernel_level processor_level() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return kernel_level::c;
    if (!(c & bit_SSSE3))
        return kernel_level::c;
    bool os_saves_avx = (c & bit_OSXSAVE) && (c & bit_AVX) &&
                        (saved_register_state() & kXmmYmmState) == kXmmYmmState;
    if (!os_saves_avx || !__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & bit_AVX2))
        return kernel_level::ssse3;
    bool avx512 = (b & bit_AVX512F) && (b & bit_AVX512BW) && (b & bit_AVX512VL) &&
                  (saved_register_state() & kZmmState) == kZmmState;
    return avx512 ? kernel_level::avx512 : kernel_level::avx2;
}

#else

kernel_level processor_level() {
    return kernel_level::c;
}

#endif

const unit_kernels *kernels_of(kernel_level level) {
    switch (level) {
#if defined(__x86_64__) || defined(__i386__)
    case kernel_level::ssse3:
        return &ssse3_unit_kernels;
    case kernel_level::avx2:
        return &avx2_unit_kernels;
    case kernel_level::avx512:
        return &avx512_unit_kernels;
#endif
    default:
        return &plain_unit_kernels;
    }
}

// The level CORVUS_XDR_KERNEL asks for; automatic when it is unset or names none.
kernel_level requested_level() {
    const char *setting = std::getenv("CORVUS_XDR_KERNEL");
    if (setting == nullptr)
        return kernel_level::automatic;
    for (int level = 0; level < kKernelLevels; ++level)
        if (std::strcmp(setting, kernel_level_name(static_cast<kernel_level>(level))) == 0)
            return static_cast<kernel_level>(level);
    return kernel_level::automatic;
}

// The level for the automatic choice: the processor's, or below it as the setting asks.
kernel_level automatic_level() {
    kernel_level best = processor_level();
    kernel_level requested = requested_level();
    if (requested != kernel_level::automatic && requested < best)
        return requested;
    return best;
}

} // namespace

const unit_kernels plain_unit_kernels = {
    plain_swap32, plain_widen_signed, plain_widen_unsigned,
    plain_narrow, plain_encode_bool,  plain_decode_bool,
};

namespace detail {

constinit std::atomic<const unit_kernels *> active_kernels{nullptr};

// Threads that get here at once all compute the same choice; the first store wins and a
// level forced meanwhile is kept.
const unit_kernels &choose_kernels() {
    const unit_kernels *chosen = kernels_of(automatic_level());
    const unit_kernels *expected = nullptr;
    if (!active_kernels.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel))
        return *expected;
    return *chosen;
}

} // namespace detail

bool kernel_level_supported(kernel_level level) {
    return level == kernel_level::automatic ||
           (level >= kernel_level::c && level <= processor_level());
}

bool force_kernel_level(kernel_level level) {
    if (!kernel_level_supported(level))
        return false;
    const unit_kernels *kernels =
        kernels_of(level == kernel_level::automatic ? automatic_level() : level);
    detail::active_kernels.store(kernels, std::memory_order_release);
    return true;
}

kernel_level active_kernel_level() {
    const unit_kernels *active = &active_unit_kernels();
    for (int level = static_cast<int>(processor_level()); level > 0; --level)
        if (active == kernels_of(static_cast<kernel_level>(level)))
            return static_cast<kernel_level>(level);
    return kernel_level::c;
}

const char *kernel_level_name(kernel_level level) {
    switch (level) {
    case kernel_level::c:
        return "c";
    case kernel_level::ssse3:
        return "ssse3";
    case kernel_level::avx2:
        return "avx2";
    case kernel_level::avx512:
        return "avx512";
    case kernel_level::automatic:
        break;
    }
    return "automatic";
}

} // namespace corvus
