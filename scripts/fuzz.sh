#!/usr/bin/env bash
# Builds the fuzz configuration (clang, libFuzzer, AddressSanitizer + UndefinedBehavior-
# Sanitizer) and runs every fuzz target for a bounded time, several at once. Any finding
# (a crash, a sanitizer report, a failed check, a leak, an input that runs too long)
# fails the run; its input is left in build/fuzz/runs/<target>/.
#
#   CORVUS_FUZZ_SECONDS   seconds per target (default 30)
#   CORVUS_FUZZ_JOBS      targets run at once (default: the number of cores)
#   CORVUS_FUZZ_TARGETS   names of the targets to run (default: all), e.g. "callmsg xdrrec"
#
# Each target starts from its committed seeds (fuzz/corpus/<target>) and regression
# inputs (fuzz/regressions/<target>); what it finds new goes to build/fuzz/runs only.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${CORVUS_FUZZ_SECONDS:-30}
jobs=${CORVUS_FUZZ_JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

runs=build/fuzz/runs
rm -rf "$runs"
mkdir -p "$runs"
if [ -n "${CORVUS_FUZZ_TARGETS:-}" ]; then
  targets=${CORVUS_FUZZ_TARGETS}
else
  targets=$(cd build/fuzz/fuzz && ls -- *_fuzz | sed 's/_fuzz$//')
fi

run_target() {
  local name=$1 seconds=$2 runs=$3
  local dir=$runs/$name max_len=4096
  mkdir -p "$dir/corpus"
  case $name in xdrrec*) max_len=16384 ;; esac
  local inputs=("$dir/corpus")
  for folder in fuzz/corpus/$name fuzz/regressions/$name; do
    [ -d "$folder" ] && inputs+=("$folder")
  done
  local rc=0
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    timeout $((seconds + 120)) "build/fuzz/fuzz/${name}_fuzz" -max_total_time="$seconds" \
      -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/" "${inputs[@]}" >"$dir/log" 2>&1 || rc=$?
  local executions
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  if [ "$rc" -eq 0 ]; then
    printf 'fuzz: %-16s %12s executions, no finding\n' "$name" "${executions:-?}"
  else
    printf 'fuzz: %-16s FINDING (exit %d), see %s\n' "$name" "$rc" "$dir/log"
    grep -E 'fuzz finding|ERROR|SUMMARY|runtime error|Test unit written' "$dir/log" | head -n 8 \
      | sed 's/^/    /'
    return 1
  fi
}
export -f run_target

echo "== fuzz: $(echo "$targets" | wc -w) targets, ${seconds} s each, $jobs at a time"
if printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} "$seconds" "$runs"; then
  echo "== fuzz: no findings"
else
  echo "== fuzz: findings above"
  exit 1
fi
