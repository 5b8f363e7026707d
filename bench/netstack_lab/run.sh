#!/bin/sh
# Goodput of the user-space stack over a TUN device against kernel-to-kernel TCP
# over a veth pair, measured in the same run. Needs root (network namespaces).
# Works from any folder.
#   bench/netstack_lab/run.sh [--mib N] [--bbr] [--offload on|off|both] [--flows N|both]
#       [--direction to-stack|to-kernel|both]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
# Presets are found in the current folder.
cd "$root"
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default --target netstack_lab_bench >/dev/null
exec "$root/build/default/bench/netstack_lab/netstack_lab_bench" "$@"
