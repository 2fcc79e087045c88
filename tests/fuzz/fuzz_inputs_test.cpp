// Every seed and every regression input of the fuzz targets, run through the same
// target functions the fuzzer calls, in this build. A regression input is one that once
// showed a fault (fuzz/regressions/<target>/); the seeds (fuzz/corpus/<target>/) are the
// well-formed messages the fuzzer starts from.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using corvus::fuzz::FuzzFinding;
using corvus::fuzz::FuzzTarget;
using corvus::fuzz::kFuzzTargets;

// Turns each input file on disk into a test of its own, named after its target, kind and file
// name. The files are gathered by all_inputs(), and each test reads its file and hands the bytes
// to the target's run function. While a test runs, a handler turns a finding into an exception, so
// it becomes an ordinary failure that names the file. A target without files would simply produce
// no tests, so a separate test demands seeds for each target.
struct FuzzInput {
    const FuzzTarget *target;
    std::string kind; // "corpus" or "regressions"
    fs::path path;
};

void PrintTo(const FuzzInput &input, std::ostream *out) {
    *out << input.path.string();
}

std::vector<FuzzInput> all_inputs() {
    std::vector<FuzzInput> inputs;
    for (const FuzzTarget &target : kFuzzTargets) {
        for (const char *kind : {"corpus", "regressions"}) {
            fs::path folder = fs::path(CORVUS_FUZZ_INPUTS) / kind / target.name;
            // A target may lack either folder, and iterating over a missing one would throw.
            if (!fs::is_directory(folder))
                continue;
            std::vector<fs::path> files;
            for (const fs::directory_entry &entry : fs::directory_iterator(folder))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            // Directory iteration has no specified order; sorting keeps the order of the tests the
            // same from run to run.
            std::sort(files.begin(), files.end());
            for (const fs::path &file : files)
                inputs.push_back({&target, kind, file});
        }
    }
    return inputs;
}

std::vector<uint8_t> contents_of(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Declared noreturn: the exception unwinds out of the target's run function to the catch in the
// test body.
[[noreturn]] void throw_finding(const std::string &text) {
    throw FuzzFinding{text};
}

class FuzzInputs : public ::testing::TestWithParam<FuzzInput> {
  protected:
    // The handler outlives a single test, so the former one is kept here and put back in TearDown.
    void SetUp() override { previous_ = corvus::fuzz::set_finding_handler(throw_finding); }
    void TearDown() override { corvus::fuzz::set_finding_handler(previous_); }

  private:
    corvus::fuzz::finding_handler previous_ = nullptr;
};

TEST_P(FuzzInputs, RunsWithoutFinding) {
    const FuzzInput &input = GetParam();
    std::vector<uint8_t> bytes = contents_of(input.path);
    try {
        input.target->run(bytes.data(), bytes.size());
    } catch (const FuzzFinding &finding) {
        ADD_FAILURE() << input.path.string() << ": " << finding.text;
    }
}

// Every target has seeds: the fuzzer starts from well-formed messages.
TEST(FuzzCorpus, EveryTargetHasSeeds) {
    std::vector<FuzzInput> inputs = all_inputs();
    for (const FuzzTarget &target : kFuzzTargets)
        EXPECT_TRUE(std::any_of(inputs.begin(), inputs.end(), [&](const FuzzInput &input) {
            // Comparing addresses works because all_inputs() stores pointers to the elements of
            // this same array.
            return input.target == &target && input.kind == "corpus";
        })) << target.name;
}

std::string input_name(const ::testing::TestParamInfo<FuzzInput> &info) {
    std::string name = std::string(info.param.target->name) + "_" + info.param.kind + "_" +
                       info.param.path.filename().string();
    // GoogleTest accepts only letters, digits and underscores in a test name, so "a-1.bin" becomes
    // "a_1_bin". The names must also stay distinct after this replacement.
    std::replace_if(
        name.begin(), name.end(),
        [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzInputs, ::testing::ValuesIn(all_inputs()), input_name);

} // namespace
