#!/bin/sh
# The 3-hop onion route against the direct route through the entry node, in
# the mesh lab (five node programs in namespaces the bench makes and deletes;
# needs root). Each run measures both routes and prints the ratios onion /
# direct of goodput and CONNECT-to-first-byte; the summary gives min, median
# and max of those ratios over the runs. Works from any folder.
#   bench/mesh/onion_lab.sh [--runs N] [--mib N] [--probes N]
set -eu
runs=3
args=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --mib|--probes) args="$args $1 $2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--mib N] [--probes N]" >&2; exit 2 ;;
  esac
done
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default -j2 --target onion_lab_bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT INT TERM
i=1
while [ "$i" -le "$runs" ]; do
  echo "== run $i"
  # shellcheck disable=SC2086
  "$root/build/default/bench/mesh/onion_lab_bench" $args | tee -a "$out"
  i=$((i + 1))
done
summary() {
  grep "^$1 " "$out" | awk '{ print $NF }' | sort -g | awk -v name="$1" '
    { v[NR] = $1 }
    END { if (NR) printf "%s ratio onion/direct over %d runs: min %.3f median %.3f max %.3f\n", name, NR, v[1], v[int((NR + 1) / 2)], v[NR] }'
}
summary goodput_mbit
summary first_byte_ms
