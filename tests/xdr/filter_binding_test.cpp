// How xdr_vector and xdr_array know an element filter for one of the library's own: by
// its address, compared with names bound inside the library. A plain C program passing
// XDR_FILTER(xdr_long) gets the kernels (one window for the run) whether it links the
// archive or the shared library as a position-independent executable; one that defines
// its own xdr_long gets that function called for every element. A program linked without
// position independence passes the address of its own call stub for xdr_long, which
// could as well be a definition of its own: it gets the element filter, with the same
// bytes.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using corvus::test::run_program;
using corvus::test::run_result;

struct Build {
    const char *name;
    const char *flags;   // compiler flags
    const char *library; // the archive or the shared library
    const char *output;  // what the program prints
};

void PrintTo(const Build &build, std::ostream *out) {
    *out << build.name;
}

const char kOwnBytes[] = "windows 1 bytes 00000001 00000002 00000003 00000004\n";

const Build kBuilds[] = {
    {"ArchiveIntoAPositionIndependentProgram", "-fPIE -pie", CORVUS_STATIC_LIBRARY, kOwnBytes},
    {"ArchiveIntoAFixedAddressProgram", "-fno-pie -no-pie", CORVUS_STATIC_LIBRARY, kOwnBytes},
    {"SharedLibraryFromAPositionIndependentProgram", "-fPIE -pie", CORVUS_SHARED_LIBRARY,
     kOwnBytes},
    {"SharedLibraryFromAFixedAddressProgram", "-fno-pie -no-pie", CORVUS_SHARED_LIBRARY,
     "windows 0 bytes 00000001 00000002 00000003 00000004\n"},
    {"ProgramWithItsOwnXdrLong", "-fPIE -pie -DOWN_XDR_LONG", CORVUS_SHARED_LIBRARY,
     "windows 0 bytes 00000101 00000102 00000103 00000104\n"},
};

class FilterBinding : public ::testing::TestWithParam<Build> {
  protected:
    void SetUp() override {
#ifdef CORVUS_SANITIZED
        GTEST_SKIP() << "the sanitized library's objects need the sanitizers' run times";
#endif
        char pattern[] = "/tmp/corvus-binding-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_P(FilterBinding, DecidesWhoseFilterRuns) {
    const Build &build = GetParam();
    const std::string program = (dir_ / "program").string();
    std::string command = std::string("cc -std=c11 -Wall -Wextra -Werror ") + build.flags +
                          " -I" CORVUS_SOURCE_DIR "/include " CORVUS_SOURCE_DIR
                          "/tests/c/vector_of_longs.c " +
                          build.library + " -o " + program;
    run_result built = run_program({"/bin/sh", "-c", command}, 60000);
    ASSERT_EQ(built.status, 0) << built.output;
    run_result ran = run_program({"/usr/bin/env", "LD_LIBRARY_PATH=" CORVUS_BUILD_DIR, program});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output, build.output);
}

INSTANTIATE_TEST_SUITE_P(Links, FilterBinding, ::testing::ValuesIn(kBuilds),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
