#!/usr/bin/env bash
# Builds CORVUS and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target xdr_record_demo
./build/default/xdr_record_demo
