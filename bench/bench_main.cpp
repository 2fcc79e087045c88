// The benchmark program: registers every benchmark, runs them, prints the summary.
//
//     corvus_bench [--smoke] [--samples=DIR] [--summary=FILE] [Google Benchmark flags]
//
// --smoke runs each benchmark for one iteration and fails (exit status 1) when one of
// them reports an error, so the test suite can keep them building and running without
// ever depending on the machine's speed. --samples writes the round-trip samples there
// for the plot; --summary writes the table to a file as well as to the standard output.
#include "bench/bench.h"
#include "bench/summary.h"
#include "tests/support/private_namespace.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <vector>

namespace corvus::bench {
namespace {

bool smoke_run = false;
std::string samples;

std::vector<Entry> &entries() {
    static std::vector<Entry> all;
    return all;
}

// Keeps each benchmark's result for the summary and counts the failed ones, while the
// console shows the usual report.
class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            keep(run);
        ConsoleReporter::ReportRuns(runs);
    }

    Results results;
    int errors = 0;

  private:
    void keep(const Run &run) {
        // A benchmark run for several arguments is kept once per argument.
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty())
            name += "/" + run.run_name.args;
        if (run.error_occurred) {
            ++errors;
            std::cerr << name << ": " << run.error_message << "\n";
        }
        if (run.run_type == Run::RT_Aggregate) {
            if (run.aggregate_name == "median") {
                results[name] = run;
                medians.insert(name);
            }
        } else if (!medians.count(name)) {
            results[name] = run;
        }
    }
    std::set<std::string> medians;
};

// Takes the program's own flags out of argv; the rest are Google Benchmark's.
void take_own_flags(int *argc, char **argv, std::string *summary_file) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--smoke") == 0)
            smoke_run = true;
        else if (std::strncmp(arg, "--samples=", 10) == 0)
            samples = arg + 10;
        else if (std::strncmp(arg, "--summary=", 10) == 0)
            *summary_file = arg + 10;
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    argv[kept] = nullptr;
}

void register_all() {
    bool network = test::in_private_namespace();
    if (!network)
        std::cerr << "not in a private network namespace: the benchmarks that send "
                     "traffic are left out (run them through scripts/in_netns.sh)\n";
    for (const Entry &entry : entries()) {
        if (entry.needs == Needs::network && !network)
            continue;
        benchmark::internal::Benchmark *b =
            benchmark::RegisterBenchmark(entry.name, entry.function);
        if (entry.configure)
            entry.configure(b);
        if (smoke_run)
            b->Iterations(1)->Repetitions(1);
    }
}

} // namespace

int add(const Entry &entry) {
    entries().push_back(entry);
    return static_cast<int>(entries().size());
}

bool smoke() {
    return smoke_run;
}

const std::string &samples_folder() {
    return samples;
}

} // namespace corvus::bench

int main(int argc, char **argv) {
    using namespace corvus::bench;
    std::string summary_file;
    take_own_flags(&argc, argv, &summary_file);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    register_all();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    if (!smoke_run) {
        std::cout << "\n";
        write_summary(std::cout, collector.results);
    }
    if (!summary_file.empty()) {
        std::ofstream file(summary_file);
        write_summary(file, collector.results);
    }
    benchmark::Shutdown();
    return collector.errors == 0 ? 0 : 1;
}
