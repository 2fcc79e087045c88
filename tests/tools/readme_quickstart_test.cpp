// The README's code, as a new user meets it. The quick start: its files are taken from
// the README's blocks, the package is installed where the README says ($HOME/corvus,
// with HOME a temporary folder), and its run script builds the service and runs the port
// mapper, the server and the client in a namespace of their own. The excerpts: every
// line of a block marked as an excerpt of a file stands in that file, in that order, so
// an excerpt cannot drift from the code the build compiles.
#include "tests/support/child_process.h"
#include "tests/support/private_namespace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace corvus::tools_test {
namespace {

using test::run_program;
using test::run_result;

// The blocks announced by a line "<!-- KIND: NAME -->" and fenced by ``` lines, by NAME.
std::map<std::string, std::string> marked_blocks(const std::string &readme,
                                                 const std::string &kind) {
    std::map<std::string, std::string> files;
    const std::string marker = "<!-- " + kind + ": ";
    for (std::size_t at = readme.find(marker); at != std::string::npos;
         at = readme.find(marker, at + 1)) {
        std::size_t name_end = readme.find(" -->\n", at);
        if (name_end == std::string::npos)
            break;
        std::size_t fence = readme.find('\n', name_end + 5); // the end of the ``` line
        std::size_t end = fence == std::string::npos ? fence : readme.find("\n```\n", fence);
        if (end == std::string::npos)
            break;
        std::string name = readme.substr(at + marker.size(), name_end - at - marker.size());
        files[name] = readme.substr(fence + 1, end + 1 - (fence + 1));
    }
    return files;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ReadmeQuickStart : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef CORVUS_SANITIZED
        GTEST_SKIP() << "an outside program cannot load the sanitized shared library first; "
                        "the optimised build runs the quick start";
#endif
        char pattern[] = "/tmp/corvus-quickstart-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
    }
    void TearDown() override {
        if (!home_.empty())
            run_program({"/bin/rm", "-rf", home_});
    }
    std::string home_;
};

TEST_F(ReadmeQuickStart, TheReadmesFilesBuildAndTheClientIsAnswered) {
    std::map<std::string, std::string> files =
        marked_blocks(read_file(CORVUS_SOURCE_DIR "/README.md"), "quickstart");
    for (const char *name :
         {"greet.x", "CMakeLists.txt", "greet_server.c", "greet_client.c", "run.sh"})
        ASSERT_EQ(files.count(name), 1u) << "the README has no quick-start block " << name;
    if (!test::in_private_namespace())
        GTEST_SKIP() << "the quick start runs a port mapper: only inside a private namespace";

    run_result installed = run_program(
        {CORVUS_CMAKE_COMMAND, "--install", CORVUS_BUILD_DIR, "--prefix", home_ + "/corvus"},
        60000);
    ASSERT_EQ(installed.status, 0) << installed.output;
    std::string project = home_ + "/greet";
    ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
    for (const auto &[name, text] : files)
        std::ofstream(project + "/" + name) << text;

    run_result ran = run_program({"/usr/bin/env", "-u", "LD_LIBRARY_PATH", "HOME=" + home_,
                                  "/bin/sh", "-c", "cd " + project + " && sh -e run.sh"},
                                 180000);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("greet_server: serving program 536872823 version 1 on UDP port "),
              std::string::npos)
        << ran.output;
    EXPECT_NE(ran.output.find("\nhello, world\n"), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("warning"), std::string::npos) << ran.output;
}

// The README's TLS block as it stands: its openssl req commands make the certificates,
// and in a namespace of its own the example server that requires TLS answers the
// probe and the client with its certificate, from a folder where build/default is this
// build. The certificates are gone at its end.
TEST_F(ReadmeQuickStart, TheTlsCommandsMakeCertificatesAndTheClientCallsOverTls) {
    std::map<std::string, std::string> blocks =
        marked_blocks(read_file(CORVUS_SOURCE_DIR "/README.md"), "tls");
    ASSERT_EQ(blocks.count("run.sh"), 1u) << "the README has no TLS block run.sh";
    if (!test::in_private_namespace())
        GTEST_SKIP() << "the TLS block runs a port mapper: only inside a private namespace";
    ASSERT_EQ(::mkdir((home_ + "/build").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(CORVUS_BUILD_DIR, (home_ + "/build/default").c_str()), 0);
    std::ofstream(home_ + "/run.sh") << blocks["run.sh"];

    run_result ran = run_program({"/bin/sh", "-c", "cd " + home_ + " && sh -e run.sh 2>&1"}, 60000);
    EXPECT_EQ(ran.status, 0) << ran.output;
    for (const char *line :
         {"kv_server: TLS on TCP and TCP/IPv6, required: calls in clear are refused; client "
          "certificates of "
          "tls/ca.pem\n",
          ") and offers TLS (STARTTLS)\n", "kv_client: with 127.0.0.1, TLS is on: TLSv1.3",
          "kv_client over TCP with TLS:\n", "  KEYS       -> colour shape\n",
          ", certificate \"CN=alice\"\n"})
        EXPECT_NE(ran.output.find(line), std::string::npos) << line << "\n" << ran.output;
    EXPECT_NE(::access((home_ + "/tls").c_str(), F_OK), 0) << "the certificates are left";
}

// The lines of an excerpt, without their leading blanks; "..." stands for lines left out.
std::vector<std::string> excerpt_lines(const std::string &block) {
    std::vector<std::string> lines;
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);) {
        std::size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.substr(first) != "...")
            lines.push_back(line.substr(first));
    }
    return lines;
}

TEST(ReadmeExcerpts, EveryLineStandsInItsFileInOrder) {
    std::map<std::string, std::string> excerpts =
        marked_blocks(read_file(CORVUS_SOURCE_DIR "/README.md"), "excerpt");
    ASSERT_GE(excerpts.size(), 3u) << "the README's excerpts are not found";
    for (const auto &[file, block] : excerpts) {
        std::string source = read_file(std::string(CORVUS_SOURCE_DIR "/") + file);
        ASSERT_FALSE(source.empty()) << file;
        std::vector<std::string> file_lines = excerpt_lines(source);
        std::size_t at = 0;
        for (const std::string &line : excerpt_lines(block)) {
            while (at < file_lines.size() && file_lines[at] != line)
                ++at;
            EXPECT_LT(at, file_lines.size())
                << file << " has no line \"" << line << "\" after the excerpt's earlier ones";
            if (at == file_lines.size())
                break;
            ++at;
        }
    }
}

} // namespace
} // namespace corvus::tools_test
