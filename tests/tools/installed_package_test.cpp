// The installed package: `cmake --install` into a temporary prefix, then outside C
// programs built against it as users build them, through pkg-config (corvus.pc for the
// shared library, corvus-static.pc for the archive) and through find_package
// (corvus::corvus, corvus::corvus_static), with -Wall -Wextra -Werror, plain and with
// sanitizers. Each build makes whole calls: the generated stub to the generated skeleton
// through the in-process pair, and over UDP to a server in a child process.
#include "tests/support/child_process.h"
#include "tests/support/elf_reader.h"
#include "tests/support/private_namespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace corvus::tools_test {
namespace {

using test::run_program;
using test::run_result;

// The outside project: greet.x, the procedures and the two programs (tests/idl/package).
const std::string kProject = CORVUS_SOURCE_DIR "/tests/idl/package";

enum class Tool { PkgConfig, FindPackage };

struct OutsideBuild {
    const char *name;
    Tool tool;
    bool static_link;
    const char *sanitize; // as -fsanitize= takes it; empty for none
};

void PrintTo(const OutsideBuild &build, std::ostream *out) {
    *out << build.name;
}

std::string case_name(const ::testing::TestParamInfo<OutsideBuild> &info) {
    return info.param.name;
}

class InstalledPackage : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef CORVUS_SANITIZED
        GTEST_SKIP() << "an outside program cannot load the sanitized shared library first; "
                        "the optimised build tests the package";
#endif
        char pattern[] = "/tmp/corvus-install-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        run_result installed = run_program(
            {CORVUS_CMAKE_COMMAND, "--install", CORVUS_BUILD_DIR, "--prefix", prefix()}, 60000);
        ASSERT_EQ(installed.status, 0) << installed.output;
    }
    void TearDown() override {
        if (!dir_.empty())
            run_program({"/bin/rm", "-rf", dir_});
    }
    std::string prefix() const {
        return dir_ + "/prefix";
    }
    run_result shell(const std::string &command) {
        return run_program({"/bin/sh", "-c", command}, 180000);
    }
    std::string dir_;
};

// The installed tools find the installed library from where they lie, whatever the
// prefix: nothing in the environment points at it.
TEST_F(InstalledPackage, InstalledToolsStartWithoutLibraryPath) {
    for (const char *tool : {"corvus-portmapper", "corvus-info", "corvus-idl"}) {
        run_result r = run_program(
            {"/usr/bin/env", "-u", "LD_LIBRARY_PATH", prefix() + "/bin/" + tool, "--version"});
        EXPECT_EQ(r.status, 0) << tool << ": " << r.output;
        EXPECT_EQ(r.output.rfind(std::string(tool) + " ", 0), 0u) << r.output;
    }
}

TEST_F(InstalledPackage, HeadersLibrariesToolsAndPackageFilesAreInstalled) {
    for (const char *file : {"include/corvus/corvus.h",
                             "include/corvus/identity.h",
                             "lib/libcorvus.so.1",
                             "lib/libcorvus.a",
                             "lib/pkgconfig/corvus.pc",
                             "lib/pkgconfig/corvus-static.pc",
                             "lib/cmake/corvus/corvusConfig.cmake",
                             "bin/corvus-portmapper",
                             "bin/corvus-info",
                             "bin/corvus-idl",
                             "share/man/man1/corvus-idl.1",
                             "share/man/man1/corvus-info.1",
                             "share/man/man3/corvus.3",
                             "share/man/man8/corvus-portmapper.8",
                             "include/corvus/testing.h",
                             "lib/libcorvus-testing.a",
                             "lib/pkgconfig/corvus-testing.pc",
                             "share/man/man3/corvus-testing.3",
                             "share/man/man3/corvus-tls.3",
                             "share/man/man7/corvus-tls.7"})
        EXPECT_EQ(::access((prefix() + "/" + file).c_str(), F_OK), 0) << file;
}

class OutsideProgram : public InstalledPackage, public ::testing::WithParamInterface<OutsideBuild> {
  protected:
    // Builds greet_inprocess and greet_udp; the folder that holds them.
    std::string build() {
        const OutsideBuild &b = GetParam();
        std::string sanitize = *b.sanitize ? std::string(" -fsanitize=") + b.sanitize : "";
        if (b.tool == Tool::FindPackage) {
            std::string out = dir_ + "/build";
            run_result built =
                shell(std::string(CORVUS_CMAKE_COMMAND) + " -S " + kProject + " -B " + out +
                      " -G Ninja -DCMAKE_PREFIX_PATH=" + prefix() +
                      " -DGREET_STATIC=" + (b.static_link ? "ON" : "OFF") +
                      " -DGREET_SANITIZE=" + b.sanitize + " && " + CORVUS_CMAKE_COMMAND +
                      " --build " + out + " --target greet_inprocess greet_udp");
            EXPECT_EQ(built.status, 0) << built.output;
            return out;
        }
        std::string package = b.static_link ? "corvus-static" : "corvus";
        std::string generated = dir_ + "/generated";
        std::string command = "export PKG_CONFIG_PATH=" + prefix() + "/lib/pkgconfig && mkdir " +
                              generated + " && " + prefix() + "/bin/corvus-idl -o " + generated +
                              " " + kProject + "/greet.x";
        for (const char *program : {"greet_inprocess", "greet_udp"})
            command += " && cc -std=c11 -Wall -Wextra -Werror" + sanitize + " -I" + generated +
                       " $(pkg-config --cflags " + package + ") " + kProject + "/" + program +
                       ".c " + generated + "/greet_xdr.c " + generated + "/greet_clnt.c " +
                       generated + "/greet_svc.c $(pkg-config --libs " + package + ")" +
                       run_path(package) + " -o " + dir_ + "/" + program;
        run_result built = shell(command);
        EXPECT_EQ(built.status, 0) << built.output;
        EXPECT_EQ(built.output, "");
        return dir_;
    }

    // What the README tells a user who installs to a prefix of their own: a program
    // linked with the shared library records where it is, so it starts without
    // LD_LIBRARY_PATH. (CMake records it by itself for find_package builds.)
    static std::string run_path(const std::string &package) {
        return package == "corvus" ? " -Wl,-rpath,$(pkg-config --variable=libdir corvus)" : "";
    }

    // A statically linked program needs no libcorvus.so; a shared one does.
    void expect_linked_as_asked(const std::string &program) {
        test::SharedObject linked = test::read_shared_object(program.c_str());
        ASSERT_EQ(linked.error, "") << program;
        bool needs_corvus =
            std::any_of(linked.needed.begin(), linked.needed.end(),
                        [](const std::string &name) { return name.rfind("libcorvus", 0) == 0; });
        EXPECT_EQ(needs_corvus, !GetParam().static_link) << program;
    }

    // Started as a user starts it: no LD_LIBRARY_PATH.
    run_result run(const std::string &program) {
        return run_program({"/usr/bin/env", "-u", "LD_LIBRARY_PATH", program}, 60000);
    }
};

TEST_P(OutsideProgram, BuildsWarningFreeAndCallsInProcessAndOverUdp) {
    std::string bin = build();
    if (HasFailure())
        return;
    expect_linked_as_asked(bin + "/greet_inprocess");
    run_result in_process = run(bin + "/greet_inprocess");
    EXPECT_EQ(in_process.status, 0) << in_process.output;
    EXPECT_EQ(in_process.output, "hello, world\n");
    if (!test::in_private_namespace())
        GTEST_SKIP() << "the UDP call runs only inside a private network namespace";
    run_result over_udp = run(bin + "/greet_udp");
    EXPECT_EQ(over_udp.status, 0) << over_udp.output;
    EXPECT_EQ(over_udp.output, "hello, udp\n");
}

// The static builds link the archive whole (corvus::corvus_static, corvus-static.pc), so
// that in an AddressSanitizer program the library's own xdr_* stand before the sanitizer
// run time's functions of those names. A program built with UndefinedBehaviorSanitizer
// alone uses the shared library as any other.
INSTANTIATE_TEST_SUITE_P(
    Builds, OutsideProgram,
    ::testing::Values(
        OutsideBuild{"PkgConfigShared", Tool::PkgConfig, false, ""},
        OutsideBuild{"PkgConfigStatic", Tool::PkgConfig, true, ""},
        OutsideBuild{"PkgConfigStaticAddressSanitizer", Tool::PkgConfig, true, "address"},
        OutsideBuild{"FindPackageShared", Tool::FindPackage, false, ""},
        OutsideBuild{"FindPackageStatic", Tool::FindPackage, true, ""},
        OutsideBuild{"FindPackageStaticAddressSanitizer", Tool::FindPackage, true, "address"},
        OutsideBuild{"FindPackageSharedUndefinedSanitizer", Tool::FindPackage, false, "undefined"}),
    case_name);

} // namespace
} // namespace corvus::tools_test
