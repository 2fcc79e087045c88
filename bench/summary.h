// The summary table: each row a library path beside its bare baseline, measured in the
// same run, with the ratio and the figure the path aims at.
#ifndef CORVUS_BENCH_SUMMARY_H
#define CORVUS_BENCH_SUMMARY_H

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>

namespace corvus::bench {

// The result kept for each benchmark: the median of the repetitions when there were
// several, else the last run.
using Results = std::map<std::string, benchmark::BenchmarkReporter::Run>;

// Writes the table (Markdown) for the rows whose benchmarks ran, then the array tables.
void write_summary(std::ostream &out, const Results &results);

// The array tables alone: each array row as ratios to memcpy of the same wire bytes and
// to the byte-swapping copy of the same units, one column per path and kernel level.
void write_array_summary(std::ostream &out, const Results &results);

} // namespace corvus::bench

#endif
