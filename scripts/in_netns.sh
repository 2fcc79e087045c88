#!/usr/bin/env bash
# Runs a command inside a private network namespace with only loopback up, so that
# tests never touch the machine's real network.
set -euo pipefail
if [ "${CORVUS_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
if [ "$(id -u)" -eq 0 ]; then flags=(-n); else flags=(-r -n); fi
exec unshare "${flags[@]}" env CORVUS_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' bash "$@"
