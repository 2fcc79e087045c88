#!/usr/bin/env bash
# Builds CORVUS twice (optimised, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test in both builds inside a private network namespace; runs the test of
# clients on several threads in a ThreadSanitizer build of the library; then builds the
# benchmarks in release mode, and the fuzz targets, running each for a bounded time
# (CORVUS_FUZZ_SECONDS, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for preset in default asan; do
  echo "== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== test: $preset"
  scripts/in_netns.sh ctest --preset "$preset" -j "$jobs" --timeout 300
done
# Clients on several threads at once, under ThreadSanitizer: the library and that one test.
echo "== thread test: tsan"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 scripts/in_netns.sh build/tsan/corvus_thread_test
# The benchmarks' release build (scripts/bench.sh) must keep building too.
echo "== build: release"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target corvus_bench
echo "== fuzz"
scripts/fuzz.sh
