// A plain C program linked to CORVUS the simplest way: `cc main.c part.c libcorvus.a`
// with nothing added, or the same with libcorvus.so. Its part that refers to every name
// the library exports (so that the static link pulls in the whole library) links with
// the C compiler alone, so it needs no C++ run time; that part, which includes
// <corvus/identity.h>, gets CORVUS's identity queries, while the part that includes only
// <unistd.h> keeps the C library's.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using corvus::test::run_program;
using corvus::test::run_result;

struct Linked {
    const char *name;
    const char *library; // the archive or the shared library, named on the command line
};

void PrintTo(const Linked &linked, std::ostream *out) {
    *out << linked.name;
}

std::string case_name(const ::testing::TestParamInfo<Linked> &info) {
    return info.param.name;
}

// every_export.h: CORVUS_EVERY_FUNCTION(F) and CORVUS_EVERY_DATUM(D), from the table.
std::string every_export_header() {
    std::ifstream table(CORVUS_EXPORT_TABLE);
    std::string functions, data, line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, ordinal, family, kind;
        if (!(fields >> name >> ordinal >> family >> kind) || name[0] == '#')
            continue;
        bool datum = kind != "func"; // data, or thread-data (one copy per thread)
        (datum ? data : functions) +=
            " \\\n    " + std::string(datum ? "D" : "F") + "(" + name + ")";
    }
    return "#define CORVUS_EVERY_FUNCTION(F)" + functions + "\n#define CORVUS_EVERY_DATUM(D)" +
           data + "\n";
}

class PlainCProgram : public ::testing::TestWithParam<Linked> {
  protected:
    void SetUp() override {
#ifdef CORVUS_SANITIZED
        GTEST_SKIP() << "the sanitized library's objects need the sanitizers' run times; the "
                        "optimised build tests plain links";
#endif
        char pattern[] = "/tmp/corvus-link-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ / "every_export.h") << every_export_header();
    }
    void TearDown() override {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_P(PlainCProgram, LinksWithNothingAddedAndKeepsTheCLibrarysIdentity) {
    const std::string program = (dir_ / "program").string();
    std::string command = "cc -std=c11 -Wall -Wextra -Werror -I" CORVUS_SOURCE_DIR
                          "/include -I" CORVUS_SOURCE_DIR " -I" +
                          dir_.string();
    for (const char *source : {"linked_host_part.c", "linked_library_part.c", "plus_one.c"})
        command += std::string(" " CORVUS_SOURCE_DIR "/tests/c/") + source;
    command += std::string(" ") + GetParam().library + " -o " + program;
    run_result built = run_program({"/bin/sh", "-c", command}, 60000);
    ASSERT_EQ(built.status, 0) << built.output;
    EXPECT_EQ(built.output, "");
    run_result ran = run_program({"/usr/bin/env", "HOSTNAME=corvus-test-name",
                                  "LD_LIBRARY_PATH=" CORVUS_BUILD_DIR, program});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output, "C library: the identity functions are the system's\n"
                          "CORVUS: host corvus-test-name\n"
                          "call: 42\n");
}

INSTANTIATE_TEST_SUITE_P(Libraries, PlainCProgram,
                         ::testing::Values(Linked{"Archive", CORVUS_STATIC_LIBRARY},
                                           Linked{"SharedLibrary", CORVUS_SHARED_LIBRARY}),
                         case_name);

} // namespace
