#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test CORVUS.
#     scripts/setup.sh          what the build and the tests need
#     scripts/setup.sh bench    that, and what the benchmarks need: gnuplot for the plot of
#                               scripts/bench.sh, valgrind and perf for profiling
set -euo pipefail

packages=(cmake ninja-build make g++ gcc libgtest-dev libgmock-dev libbenchmark-dev
          clang-format binutils iproute2 util-linux pkg-config nftables
          clang libclang-rt-dev   # the fuzz targets: clang with libFuzzer and the sanitizers
          libssl-dev openssl)     # libcorvus-tls: OpenSSL 3, and its tool for the tests
# The suite checks the manual pages with groff (groff-base has it, as does groff).
command -v groff >/dev/null || packages+=(groff-base)
# The capture check decodes the port mapper's traffic with the distribution's packet
# decoder (its command-line program); the check skips where it is missing.
command -v tshark >/dev/null || packages+=(tshark)
if [ "${1:-}" = bench ]; then
  packages+=(gnuplot-nox valgrind linux-perf)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
