// The kernels that move arrays and vectors of the library's scalars, every level this
// processor runs: each case runs on a memory stream (the kernels) and on one that lends
// no window (element by element), and both must leave the same result, bytes, position,
// count and elements, with the whole buffer, with one that runs out part-way and with a
// count above the maximum. Record-marking streams, which lend their area in pieces, are
// compared with the element filter the library does not know for its own.
#include <corvus/corvus.h>

#include "tests/support/child_process.h"
#include "tests/support/test_streams.h"
#include "tests/support/unit_arrays.h"
#include "lib/xdr/xdr_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

using namespace corvus::test;
using corvus::kernel_level;

namespace {

constexpr kernel_level kLevels[] = {kernel_level::c, kernel_level::ssse3, kernel_level::avx2,
                                    kernel_level::avx512};
constexpr uint16_t kCounts[] = {0, 1, 3, 4, 7, 8, 15, 16, 17, 64, 1000};

// Units a decode must narrow exactly as the element filters do: signs, values beyond 16
// bits, and non-zero units that are not 1 for the booleans.
constexpr uint32_t kEdgeUnits[] = {0,          1,          0xFFFFFFFFu, 0x00008000u, 0xFFFF7FFFu,
                                   0x00010000, 0x12345678, 0x80000000u, 0x0000FFFFu, 0x00000002};

// The bytes of count elements: edge values first, then a mixed sequence.
std::vector<uint8_t> element_bytes(uint16_t count, uint16_t size) {
    std::vector<uint8_t> bytes(size_t{count} * size);
    uint32_t x = 0x9E3779B9u;
    for (size_t i = 0; i < bytes.size(); ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    // 16-bit edges: -1, -32768, 32767, 0; booleans see them as non-zero values.
    const uint8_t edges[] = {0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00};
    for (size_t i = 0; i < bytes.size() && i < sizeof edges; ++i)
        bytes[i] = edges[i];
    return bytes;
}

void put_unit(std::vector<uint8_t> &out, uint32_t unit) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(unit >> shift));
}

// A stream's bytes: the count unit (for arrays), then count units, edges first.
std::vector<uint8_t> wire_bytes(uint16_t count, bool with_count) {
    std::vector<uint8_t> out;
    if (with_count)
        put_unit(out, count);
    uint32_t x = 12345;
    for (uint16_t i = 0; i < count; ++i) {
        x = x * 2654435761u + 7;
        put_unit(out, i < std::size(kEdgeUnits) ? kEdgeUnits[i] : x);
    }
    return out;
}

class ForcedLevel {
  public:
    // False when the processor cannot run the level.
    bool force(kernel_level level) { return corvus::force_kernel_level(level); }
    ~ForcedLevel() { corvus::force_kernel_level(kernel_level::automatic); }
};

// ---- Memory streams: kernel level x filter x count ----

struct KernelCase {
    kernel_level level;
    unit_filter filter;
    uint16_t count;
};

void PrintTo(const KernelCase &c, std::ostream *out) {
    *out << corvus::kernel_level_name(c.level) << " " << info_of(c.filter).name << " " << c.count;
}

std::vector<KernelCase> kernel_cases() {
    std::vector<KernelCase> cases;
    for (kernel_level level : kLevels)
        for (int f = 0; f < kUnitFilters; ++f)
            for (uint16_t count : kCounts)
                cases.push_back({level, static_cast<unit_filter>(f), count});
    return cases;
}

std::string kernel_case_name(const ::testing::TestParamInfo<KernelCase> &info) {
    return std::string(corvus::kernel_level_name(info.param.level)) + "_" +
           info_of(info.param.filter).name + "_" + std::to_string(info.param.count);
}

class Kernels : public ::testing::TestWithParam<KernelCase> {
  protected:
    void SetUp() override {
        if (!forced_.force(GetParam().level))
            GTEST_SKIP() << "this processor does not run "
                         << corvus::kernel_level_name(GetParam().level);
        ASSERT_EQ(corvus::active_kernel_level(), GetParam().level);
    }

    // The case in each direction, call and room, two alignments each.
    std::vector<unit_case> cases() const {
        const KernelCase &k = GetParam();
        const uint16_t size = info_of(k.filter).size;
        std::vector<unit_case> all;
        for (xdr_direction direction : {XDR_DIR_ENCODE, XDR_DIR_DECODE})
            for (array_call call : {array_call::array, array_call::null_array, array_call::vector})
                for (int room = 0; room < 3; ++room)
                    for (uint8_t misalign : {0, 3}) {
                        bool counted = call != array_call::vector;
                        uint16_t whole = static_cast<uint16_t>((counted ? 4 : 0) + 4 * k.count);
                        unit_case c;
                        c.filter = k.filter;
                        c.direction = direction;
                        c.call = call;
                        c.count = k.count;
                        c.maximum = k.count;
                        c.capacity = static_cast<uint16_t>(whole + 8);
                        if (room == 1) // runs out in the middle of an element
                            c.capacity = static_cast<uint16_t>(whole / 2 + 2);
                        if (room == 2) { // a count above the maximum
                            if (!counted || k.count == 0)
                                continue;
                            c.maximum = static_cast<uint16_t>(k.count - 1);
                        }
                        c.misalign_stream = misalign;
                        c.misalign_elements = static_cast<uint8_t>(misalign ? 1 : 0);
                        c.bytes = direction == XDR_DIR_ENCODE ? element_bytes(k.count, size)
                                                              : wire_bytes(k.count, counted);
                        all.push_back(c);
                    }
        return all;
    }

    ForcedLevel forced_;
};

TEST_P(Kernels, GiveWhatTheElementFilterGives) {
    for (const unit_case &c : cases()) {
        SCOPED_TRACE(name_of(c) + " in " + std::to_string(c.capacity) + " bytes, maximum " +
                     std::to_string(c.maximum) + ", misaligned by " +
                     std::to_string(c.misalign_stream));
        EXPECT_EQ(difference(run_on_memory(c, true), run_on_memory(c, false)), "");
    }
}

// The whole run goes through one window, and no element through a stream operation.
TEST_P(Kernels, TakeOneWindowForTheWholeVector) {
    const KernelCase &k = GetParam();
    if (k.count == 0)
        return;
    const uint16_t size = info_of(k.filter).size;
    std::vector<uint8_t> elements = element_bytes(k.count, size);
    std::vector<char> buffer(4 * k.count);
    for (xdr_direction direction : {XDR_DIR_ENCODE, XDR_DIR_DECODE}) {
        stream_probe probe;
        xdr_stream s;
        probed_xdrmem_create(&s, buffer.data(), static_cast<uint16_t>(buffer.size()), direction,
                             &probe);
        ASSERT_EQ(xdr_vector(&s, reinterpret_cast<char *>(elements.data()), k.count, size,
                             info_of(k.filter).filter),
                  1);
        EXPECT_EQ(probe.window_requests, std::vector<int16_t>{static_cast<int16_t>(4 * k.count)});
        EXPECT_EQ(probe.get_long + probe.put_long, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, Kernels, ::testing::ValuesIn(kernel_cases()), kernel_case_name);

// ---- Ranges that overlap: the stream's buffer is the array ----

class LevelOnly : public ::testing::TestWithParam<kernel_level> {
  protected:
    void SetUp() override {
        if (!forced_.force(GetParam()))
            GTEST_SKIP() << "this processor does not run " << corvus::kernel_level_name(GetParam());
    }
    ForcedLevel forced_;
};

std::string level_name(const ::testing::TestParamInfo<kernel_level> &info) {
    return corvus::kernel_level_name(info.param);
}

// A caller encoding or decoding in place gets what the element filter, one element after
// another, leaves there: the 16-bit encode overwrites elements it has yet to read.
TEST_P(LevelOnly, ArraysInTheStreamsOwnBufferMoveElementAfterElement) {
    for (int f = 0; f < kUnitFilters; ++f) {
        const unit_filter_info &info = info_of(static_cast<unit_filter>(f));
        for (xdr_direction direction : {XDR_DIR_ENCODE, XDR_DIR_DECODE}) {
            SCOPED_TRACE(std::string(info.name) + (direction ? " decode" : " encode"));
            const uint16_t count = 100;
            std::vector<uint8_t> start = element_bytes(2 * count, 4);
            auto run = [&](memory_stream_creator create) {
                std::vector<uint8_t> bytes = start;
                char *buffer = reinterpret_cast<char *>(bytes.data());
                xdr_stream s;
                create(&s, buffer, static_cast<uint16_t>(bytes.size()), direction);
                rpc_bool ok = xdr_vector(&s, buffer, count, info.size, info.filter);
                return std::make_pair(ok, bytes);
            };
            EXPECT_EQ(run(xdrmem_create), run(windowless_xdrmem_create));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelOnly, ::testing::ValuesIn(kLevels), level_name);

// ---- Record-marking streams: windows in pieces ----

struct RecordCase {
    kernel_level level;
    unit_filter filter;
};

void PrintTo(const RecordCase &c, std::ostream *out) {
    *out << corvus::kernel_level_name(c.level) << " " << info_of(c.filter).name;
}

std::vector<RecordCase> record_cases() {
    std::vector<RecordCase> cases;
    for (kernel_level level : kLevels)
        for (int f = 0; f < kUnitFilters; ++f)
            cases.push_back({level, static_cast<unit_filter>(f)});
    return cases;
}

std::string record_case_name(const ::testing::TestParamInfo<RecordCase> &info) {
    return std::string(corvus::kernel_level_name(info.param.level)) + "_" +
           info_of(info.param.filter).name;
}

class RecordKernels : public ::testing::TestWithParam<RecordCase> {
  protected:
    void SetUp() override {
        if (!forced_.force(GetParam().level))
            GTEST_SKIP() << "this processor does not run "
                         << corvus::kernel_level_name(GetParam().level);
    }
    ForcedLevel forced_;
};

// Areas of 100 bytes (the smallest) and 8000, runs that fill them several times over,
// fragments that end inside a unit, reads of a few bytes, and writes that fail.
TEST_P(RecordKernels, GiveWhatTheElementFilterGives) {
    const RecordCase &r = GetParam();
    const uint16_t size = info_of(r.filter).size;
    for (uint16_t area : {100, 8000})
        for (uint16_t count : {1, 23, 24, 25, 1000, 2100})
            for (array_call call : {array_call::array, array_call::vector}) {
                unit_case c;
                c.filter = r.filter;
                c.call = call;
                c.count = count;
                c.maximum = count;
                c.record_area = area;
                c.direction = XDR_DIR_ENCODE;
                c.bytes = element_bytes(count, size);
                for (int failing : {0, 2, 5}) {
                    c.failing_write = failing;
                    SCOPED_TRACE(name_of(c) + " area " + std::to_string(area) +
                                 ", writes fail from " + std::to_string(failing));
                    EXPECT_EQ(difference(run_on_record(c, true), run_on_record(c, false)), "");
                }
                c.direction = XDR_DIR_DECODE;
                c.bytes = wire_bytes(count, call != array_call::vector);
                c.bytes.resize(c.bytes.size() - (count % 3)); // some end short of the run
                for (uint16_t fragment : {0, 6, 97, 400})
                    for (const std::vector<uint16_t> &reads :
                         {std::vector<uint16_t>{4096}, {1, 3, 7}, {50}}) {
                        c.fragment_size = fragment;
                        c.read_sizes = reads;
                        SCOPED_TRACE(name_of(c) + " area " + std::to_string(area) +
                                     ", fragments of " + std::to_string(fragment) + ", reads of " +
                                     std::to_string(reads[0]));
                        EXPECT_EQ(difference(run_on_record(c, true), run_on_record(c, false)), "");
                    }
            }
}

INSTANTIATE_TEST_SUITE_P(Levels, RecordKernels, ::testing::ValuesIn(record_cases()),
                         record_case_name);

// ---- Choosing the level ----

TEST(KernelLevel, AutomaticIsTheBestThisProcessorRuns) {
    ForcedLevel forced;
    ASSERT_TRUE(forced.force(kernel_level::automatic));
    kernel_level chosen = corvus::active_kernel_level();
    EXPECT_TRUE(corvus::kernel_level_supported(chosen));
    if (std::getenv("CORVUS_XDR_KERNEL") != nullptr)
        return;
    for (kernel_level level : kLevels) {
        if (corvus::kernel_level_supported(level)) {
            EXPECT_GE(chosen, level);
        }
    }
}

TEST(KernelLevel, CLevelRunsEverywhere) {
    EXPECT_TRUE(corvus::kernel_level_supported(kernel_level::c));
    ForcedLevel forced;
    EXPECT_TRUE(forced.force(kernel_level::c));
    EXPECT_EQ(corvus::active_kernel_level(), kernel_level::c);
}

// Run by SettingChoosesTheLevel in a process of its own; skipped otherwise.
TEST(KernelLevel, ReportsTheLevelInUse) {
    if (std::getenv("CORVUS_TEST_REPORT_KERNEL") == nullptr)
        GTEST_SKIP() << "run by KernelLevel.SettingChoosesTheLevel";
    std::printf("kernel level: %s\n", corvus::kernel_level_name(corvus::active_kernel_level()));
}

// CORVUS_XDR_KERNEL, read when the first array chooses: a level this processor runs is
// taken, one above what it runs gives the best it has, a name it does not know is ignored.
TEST(KernelLevel, SettingChoosesTheLevel) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto best = [] {
        kernel_level top = kernel_level::c;
        for (kernel_level level : kLevels)
            if (corvus::kernel_level_supported(level))
                top = level;
        return top;
    }();
    struct Setting {
        const char *value;
        kernel_level expected;
    };
    std::vector<Setting> settings = {{"c", kernel_level::c}, {"turbo", best}};
    for (kernel_level level : kLevels)
        settings.push_back({corvus::kernel_level_name(level), std::min(level, best)});
    for (const Setting &setting : settings) {
        SCOPED_TRACE(setting.value);
        run_result ran = run_program({"/usr/bin/env", "CORVUS_TEST_REPORT_KERNEL=1",
                                      std::string("CORVUS_XDR_KERNEL=") + setting.value, self,
                                      "--gtest_filter=KernelLevel.ReportsTheLevelInUse"});
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_NE(ran.output.find(std::string("kernel level: ") +
                                  corvus::kernel_level_name(setting.expected) + "\n"),
                  std::string::npos)
            << ran.output;
    }
}

} // namespace
