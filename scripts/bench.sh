#!/usr/bin/env bash
# Builds CORVUS and its benchmarks in release mode, runs them inside a private network
# namespace and prints one summary table: each library path beside its bare baseline,
# measured in the same run, with the ratio. Also writes the table and a plot of the
# round-trip distributions into build/release/bench-results/ (bench/RESULTS.md holds
# a committed run). Extra arguments go to the benchmark program (Google Benchmark
# flags, e.g. --benchmark_filter=RoundTrip).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
cmake --preset release >/dev/null
cmake --build --preset release --target corvus_bench -j "$(nproc)"
out=build/release/bench-results
mkdir -p "$out"
rm -f "$out"/*.dat
{
  echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores," \
       "$(uname -sr)"
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
} | tee "$out/machine.txt"
scripts/in_netns.sh build/release/bench/corvus_bench --samples="$out" \
  --summary="$out/summary.md" --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@" \
  | tee "$out/console.txt"
if ls "$out"/*.dat >/dev/null 2>&1; then
  gnuplot -e "folder='$out'" bench/round_trips.gp > "$out/round_trips.svg"
  echo "plot: $out/round_trips.svg"
fi
