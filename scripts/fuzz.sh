#!/usr/bin/env bash
# Fuzz targets (fuzz/): build, seed and run them.
#   scripts/fuzz.sh TARGET SECONDS   one long run; its corpus grows in build/fuzz/corpus/TARGET
#   scripts/fuzz.sh all SECONDS      every target for SECONDS, in parallel, corpora kept
#   scripts/fuzz.sh smoke [SECONDS]  every target from its seeds only (default 15 s), in parallel;
#                                    fails on any crash, leak, sanitizer report or broken round trip
#   scripts/fuzz.sh list
# Findings land in build/fuzz/findings/TARGET-crash-* (rerun one: build/fuzz/fuzz/fuzz_TARGET FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/fuzz

usage() { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ $# -ge 1 ] || usage

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

build_all() {
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-$(nproc)}" >/dev/null
  rm -rf "$build/seeds"
  "$build/fuzz/fuzz_seeds" "$build/seeds" >/dev/null
}

targets() {
  for f in "$build"/fuzz/fuzz_*; do
    n=${f##*/fuzz_}
    [ "$n" = seeds ] || echo "$n"
  done
}

# run_one TARGET SECONDS CORPUS LOG
run_one() {
  local t=$1 secs=$2 corpus=$3 log=$4 dict=()
  mkdir -p "$corpus" "$build/findings"
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
  "$build/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t-" "${dict[@]}" \
    "$corpus" "$build/seeds/$t" >"$log" 2>&1
}

# One line per target: features, corpus size, runs.
summary() {
  local t=$1 log=$2 done_line
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  printf '%-22s %s\n' "$t" "${done_line:-no DONE line}"
}

run_many() {
  local secs=$1 mode=$2 logs=$build/logs failed=()
  mkdir -p "$logs"
  local jobs=${FUZZ_JOBS:-$(nproc)}
  export -f run_one
  export build root
  targets | xargs -P "$jobs" -I{} bash -c '
    t={}; secs='"$secs"'; mode='"$mode"'
    if [ "$mode" = smoke ]; then corpus=$(mktemp -d); else corpus=$build/corpus/$t; fi
    if run_one "$t" "$secs" "$corpus" "$build/logs/$t.log"; then echo ok > "$build/logs/$t.rc"; else echo failed > "$build/logs/$t.rc"; fi
    [ "$mode" = smoke ] && rm -rf "$corpus"; true'
  for t in $(targets); do
    summary "$t" "$logs/$t.log"
    if [ "$(cat "$logs/$t.rc")" != ok ]; then failed+=("$t"); fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    for t in "${failed[@]}"; do
      echo "=== fuzz_$t failed; end of its log:"
      grep -E 'ERROR|SUMMARY|round trip|runtime error|Test unit written|^ +#[0-9]+ ' "$logs/$t.log" | head -30
    done
    echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}"
    return 1
  fi
}

case $1 in
  list) build_all; targets ;;
  smoke) build_all; run_many "${2:-15}" smoke ;;
  all) [ $# -eq 2 ] || usage; build_all; run_many "$2" keep ;;
  *)
    [ $# -eq 2 ] || usage
    build_all
    [ -x "$build/fuzz/fuzz_$1" ] || { echo "no fuzz target $1; see: scripts/fuzz.sh list"; exit 2; }
    mkdir -p "$build/logs"
    rc=0
    run_one "$1" "$2" "$build/corpus/$1" "$build/logs/$1.log" || rc=$?
    summary "$1" "$build/logs/$1.log"
    [ $rc -eq 0 ] || grep -E 'ERROR|SUMMARY|round trip|runtime error|Test unit written' "$build/logs/$1.log"
    exit $rc
    ;;
esac
