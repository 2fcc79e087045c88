#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test CORVUS.
set -euo pipefail

packages=(cmake ninja-build g++ gcc libgtest-dev libgmock-dev libbenchmark-dev
          clang-format binutils iproute2 util-linux pkg-config nftables)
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
