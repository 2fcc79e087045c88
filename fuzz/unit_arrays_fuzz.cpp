// Arrays and vectors of the library's single-unit scalars, both paths against each
// other: every input runs once through the kernels (at the kernel level it picks, among
// those this processor runs) and once element by element, on a memory stream (against a
// memory stream that lends no window) or on a record-marking stream with small areas,
// scripted reads and failing writes (against a wrapper of the element filter that the
// library does not know for its own). The result, the stream's bytes and position, the
// count and every element byte (a guard beyond them included) must agree, and nothing
// may stay allocated.
//
// Input: a byte for the kernel level, a byte for the filter, a byte of flags (direction
// in bits 0-1, the call in bits 2-3, a record stream in bit 4, misalignments in bits 5-7),
// words for the count, the maximum and the memory stream's room; for a record stream a
// word for the area, a word for the fragment size, a byte n and n + 1 read sizes, a byte
// for the first failing write; the rest is the elements (encoding) or the stream's bytes
// (decoding).
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "tests/support/unit_arrays.h"
#include "lib/xdr/xdr_kernels.h"

namespace corvus::fuzz {
namespace {

constexpr uint16_t kMostElements = 4096;

// The level the byte names, counted among those this processor runs.
kernel_level level_of(uint8_t byte) {
    int supported = 0;
    while (supported < kKernelLevels &&
           kernel_level_supported(static_cast<kernel_level>(supported)))
        ++supported;
    return static_cast<kernel_level>(byte % supported);
}

// The case the control bytes describe; *record: whether it runs on a record stream.
test::unit_case case_of(ControlBytes &control, bool *record) {
    test::unit_case c;
    uint8_t flags = control.byte();
    *record = (flags & 0x10) != 0;
    c.direction = static_cast<xdr_direction>(flags & 3);
    c.call = static_cast<test::array_call>((flags >> 2) % 3);
    c.misalign_stream = static_cast<uint8_t>((flags >> 5) & 3);
    c.misalign_elements = static_cast<uint8_t>(flags >> 7);
    c.count = static_cast<uint16_t>(control.word() % kMostElements);
    c.maximum = static_cast<uint16_t>(control.word() % kMostElements);
    c.capacity = static_cast<uint16_t>(control.word() % (XDRMEM_MAX_SIZE + 1));
    if (*record) {
        c.record_area = control.word();
        c.fragment_size = static_cast<uint16_t>(control.word() % 1024);
        c.read_sizes.resize(control.byte() % 8 + 1);
        for (uint16_t &read : c.read_sizes)
            read = control.byte();
        c.failing_write = control.byte() % 8;
    }
    return c;
}

} // namespace

int fuzz_unit_arrays(const uint8_t *data, size_t size) {
    ControlBytes control(data, size);
    kernel_level level = level_of(control.byte());
    auto filter = static_cast<test::unit_filter>(control.byte() % test::kUnitFilters);
    bool record = false;
    test::unit_case c = case_of(control, &record);
    c.filter = filter;
    c.bytes.assign(control.rest(), control.rest() + std::min(control.rest_size(), kMaxStreamInput));
    const std::string text = input_text(data, size);

    FakePlatform fake;
    struct Forced {
        explicit Forced(kernel_level level) { FUZZ_CHECK(force_kernel_level(level)); }
        ~Forced() { force_kernel_level(kernel_level::automatic); }
    };
    test::unit_outcome kernels;
    {
        Forced forced(level);
        kernels = record ? test::run_on_record(c, true) : test::run_on_memory(c, true);
    }
    test::unit_outcome reference =
        record ? test::run_on_record(c, false) : test::run_on_memory(c, false);
    FUZZ_CHECK_DETAIL(kernels == reference, std::string(kernel_level_name(level)) + " " +
                                                test::name_of(c) + ": " +
                                                test::difference(kernels, reference) + "\n" + text);
    check_heap_clear(fake, "after the runs");
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_unit_arrays)
