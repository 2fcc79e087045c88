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
guest=""
if lscpu | grep -q '^Hypervisor'; then guest=", a virtual machine"; fi
{
  echo "machine: $(uname -m), $(nproc) cores at" \
       "$(awk -F': *' '/^cpu MHz/ {printf "%.0f", $2; exit}' /proc/cpuinfo) MHz$guest," \
       "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
} | tee "$out/machine.txt"
scripts/in_netns.sh build/release/bench/corvus_bench --samples="$out" \
  --summary="$out/summary.md" --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@" \
  | tee "$out/console.txt"
# The plot needs every round-trip row of UDP, TCP and the in-process pair (six paths,
# each with its baseline); the TLS rows are in the table only.
if [ "$(ls "$out"/BM_RoundTrip{Udp,Tcp,Raw}*.dat 2>/dev/null | wc -l)" -eq 12 ]; then
  gnuplot -e "folder='$out'" bench/round_trips.gp |
    sed -e '0,/<title>/s|<title>[^<]*</title>|<title>Round trips on loopback</title>|' \
        -e '/<desc>/d' -e 's/gnuplot_/plot_/g' \
    > "$out/round_trips.svg"
  echo "plot: $out/round_trips.svg"
else
  echo "plot skipped: not every round-trip row ran"
fi
