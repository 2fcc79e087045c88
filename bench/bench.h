// What the benchmark files share: how a benchmark is registered, whether this is a
// one-iteration smoke run, and the summary rows that pair each library path with its
// bare baseline.
//
// A benchmark file defines its functions and registers them with CORVUS_BENCH; the
// main program (bench_main.cpp) registers them with Google Benchmark, gives every one a
// single iteration under --smoke, and prints the summary table of summary.cpp after the
// run. Benchmarks that open sockets are registered only inside a private network
// namespace.
#ifndef CORVUS_BENCH_BENCH_H
#define CORVUS_BENCH_BENCH_H

#include <benchmark/benchmark.h>

#include <string>

namespace corvus::bench {

// Whether a benchmark sends traffic, and so runs only in a private network namespace.
enum class Needs { nothing, network };

// Settings of a benchmark (arguments, timing); a smoke run keeps them but makes one
// iteration.
using Configure = void (*)(benchmark::internal::Benchmark *);

struct Entry {
    const char *name;
    void (*function)(benchmark::State &);
    Needs needs;
    Configure configure;
};

// Keeps an entry for the main program; returns a value for a static initialiser.
int add(const Entry &entry);

// True under --smoke: one iteration per benchmark, shortest windows and counts.
bool smoke();

// The folder for the round-trip samples (--samples=DIR), empty when none are wanted.
const std::string &samples_folder();

} // namespace corvus::bench

#define CORVUS_BENCH(function, ...)                                                                \
    [[maybe_unused]] static const int function##_entry =                                           \
        corvus::bench::add({#function, function, __VA_ARGS__})

#endif
