// What users compile of the library: its headers and every file corvus-idl writes,
// for the corpora of the language and the example, with and without a server main. Each
// compiles without a warning under -Wall -Wextra -Wpedantic -Werror, as C11 and as
// C++17, with gcc and with clang.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using corvus::test::run_program;
using corvus::test::run_result;

struct Compiler {
    const char *name;     // for the test's name
    const char *program;  // empty when the machine has none
    const char *standard; // -std=...
    bool as_cxx;          // compile .c files as C++
};

void PrintTo(const Compiler &compiler, std::ostream *out) {
    *out << compiler.name;
}

std::string case_name(const ::testing::TestParamInfo<Compiler> &info) {
    return info.param.name;
}

// The interface files whose output is compiled: each is written twice, the second time
// with the server's main.
const char *const kInterfaces[] = {CORVUS_IDL_CORPUS, CORVUS_IDL_CORPUS_EDGES,
                                   CORVUS_IDL_CORPUS_LIMITS, CORVUS_IDL_CORPUS_KERNELS,
                                   CORVUS_IDL_KV};

class WarningFree : public ::testing::TestWithParam<Compiler> {
  protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/corvus-warnings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const char *main_flag : {"", "--server-main"}) {
            fs::path out = dir_ / (*main_flag ? "with_main" : "plain");
            fs::create_directories(out);
            std::vector<std::string> argv = {CORVUS_IDL_PROGRAM, "-o", out.string()};
            if (*main_flag)
                argv.insert(argv.begin() + 1, main_flag);
            argv.insert(argv.end(), std::begin(kInterfaces), std::end(kInterfaces));
            run_result written = run_program(argv);
            ASSERT_EQ(written.status, 0) << written.output;
        }
        for (const char *header :
             {"corvus/corvus.h", "corvus/identity.h", "corvus/testing.h", "corvus/rpcb.h"})
            std::ofstream(dir_ / (fs::path(header).stem().string() + "_header.c"))
                << "#include <" << header << ">\n";
        // Each generated header alone.
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir_))
            if (entry.path().extension() == ".h")
                std::ofstream(entry.path().parent_path() /
                              (entry.path().stem().string() + "_alone.c"))
                    << "#include \"" << entry.path().filename().string() << "\"\n";
    }
    static void TearDownTestSuite() {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Every translation unit: the library's headers, each generated header alone and
    // each generated source file.
    static std::vector<fs::path> units() {
        std::vector<fs::path> found;
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir_))
            if (entry.path().extension() == ".c")
                found.push_back(entry.path());
        return found;
    }

    static fs::path dir_;
};

fs::path WarningFree::dir_;

TEST_P(WarningFree, HeadersAndGeneratedFilesCompileWithoutAWarning) {
    const Compiler &compiler = GetParam();
    if (*compiler.program == '\0')
        GTEST_SKIP() << "no " << compiler.name << " compiler on this machine";
    std::vector<fs::path> files = units();
    ASSERT_GT(files.size(), 20u);
    for (const fs::path &file : files) {
        std::vector<std::string> argv = {compiler.program,
                                         compiler.standard,
                                         "-Wall",
                                         "-Wextra",
                                         "-Wpedantic",
                                         "-Werror",
                                         "-fsyntax-only",
                                         "-I" CORVUS_SOURCE_DIR "/include",
                                         "-I" + file.parent_path().string()};
        if (compiler.as_cxx)
            argv.insert(argv.end(), {"-x", "c++"});
        argv.push_back(file.string());
        run_result compiled = run_program(argv, 60000);
        EXPECT_EQ(compiled.status, 0) << file << ":\n" << compiled.output;
        EXPECT_EQ(compiled.output, "") << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Compilers, WarningFree,
                         ::testing::Values(Compiler{"gcc_C11", CORVUS_GCC, "-std=c11", false},
                                           Compiler{"gcc_Cxx17", CORVUS_GXX, "-std=c++17", true},
                                           Compiler{"clang_C11", CORVUS_CLANG, "-std=c11", false},
                                           Compiler{"clang_Cxx17", CORVUS_CLANGXX, "-std=c++17",
                                                    true}),
                         case_name);

} // namespace
