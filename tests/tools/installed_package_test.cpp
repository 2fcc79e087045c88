// The installed package: `cmake --install` into a temporary prefix, then an outside
// program built against it with pkg-config and with find_package, as a user would.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace corvus::tools_test {
namespace {

using test::run_program;
using test::run_result;

const char kOutsideProgram[] = R"(#include <corvus/corvus.h>
#include <stdio.h>

int main(void) {
    char buffer[8];
    xdr_stream s;
    int32_t out = 0x01020304, in = 0;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    if (!xdr_long(&s, &out))
        return 1;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_DECODE);
    if (!xdr_long(&s, &in) || in != out)
        return 1;
    printf("round trip %08lx\n", (unsigned long)in);
    return 0;
}
)";

const char kOutsideProject[] = R"(cmake_minimum_required(VERSION 3.21)
project(outside C)
find_package(corvus 1 REQUIRED)
add_executable(app_shared ../app.c)
target_link_libraries(app_shared PRIVATE corvus::corvus)
add_executable(app_static ../app.c)
target_link_libraries(app_static PRIVATE corvus::corvus_static)
)";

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
            {CORVUS_CMAKE_COMMAND, "--install", CORVUS_BUILD_DIR, "--prefix", dir_ + "/prefix"},
            60000);
        ASSERT_EQ(installed.status, 0) << installed.output;
        std::ofstream(dir_ + "/app.c") << kOutsideProgram;
    }
    void TearDown() override {
        if (!dir_.empty())
            run_program({"/bin/rm", "-rf", dir_});
    }
    run_result shell(const std::string &command) {
        return run_program({"/bin/sh", "-c", command}, 120000);
    }
    std::string dir_;
};

TEST_F(InstalledPackage, HeadersLibrariesToolsAndPackageFilesAreInstalled) {
    for (const char *file :
         {"include/corvus/corvus.h", "include/corvus/identity.h", "lib/libcorvus.so.1",
          "lib/libcorvus.a", "lib/pkgconfig/corvus.pc", "lib/cmake/corvus/corvusConfig.cmake",
          "bin/corvus-portmapper", "bin/corvus-info", "include/corvus/testing.h",
          "lib/libcorvus-testing.a", "lib/pkgconfig/corvus-testing.pc",
          "share/man/man3/corvus-testing.3"})
        EXPECT_EQ(::access((dir_ + "/prefix/" + file).c_str(), F_OK), 0) << file;
}

TEST_F(InstalledPackage, AnOutsideProgramBuildsWithPkgConfig) {
    run_result built = shell("cd " + dir_ + " && PKG_CONFIG_PATH=" + dir_ +
                             "/prefix/lib/pkgconfig && export PKG_CONFIG_PATH && cc app.c"
                             " $(pkg-config --cflags --libs corvus) -o app");
    ASSERT_EQ(built.status, 0) << built.output;
    run_result ran = shell("LD_LIBRARY_PATH=" + dir_ + "/prefix/lib " + dir_ + "/app");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output, "round trip 01020304\n");
}

TEST_F(InstalledPackage, AnOutsideProjectBuildsWithFindPackageSharedAndStatic) {
    run_program({"/bin/mkdir", dir_ + "/project"});
    std::ofstream(dir_ + "/project/CMakeLists.txt") << kOutsideProject;
    run_result built = shell(std::string(CORVUS_CMAKE_COMMAND) + " -S " + dir_ + "/project -B " +
                             dir_ + "/project/build -DCMAKE_PREFIX_PATH=" + dir_ + "/prefix && " +
                             CORVUS_CMAKE_COMMAND + " --build " + dir_ + "/project/build");
    ASSERT_EQ(built.status, 0) << built.output;
    for (const char *app : {"app_shared", "app_static"}) {
        run_result ran = run_program({dir_ + "/project/build/" + app});
        EXPECT_EQ(ran.status, 0) << app;
        EXPECT_EQ(ran.output, "round trip 01020304\n") << app;
    }
}

} // namespace
} // namespace corvus::tools_test
