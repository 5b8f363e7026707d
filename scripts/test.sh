#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test; then the
# concurrency-critical tests again under ThreadSanitizer and under
# AddressSanitizer, and the fuzz targets from their seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

# Web front end first: the desktop program embeds ui/dist when it exists at
# configure time, and the headless main-job test drives that page.
(cd ui && npm ci --no-audit --no-fund && npm run build)

# Let ccache hit across clones in different folders.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
# An empty cache can give no hit through ccache's preprocessed lookup, so
# the preprocessor pass it runs before each compile is wasted there: in
# depend mode each object is compiled once and stored for the direct
# lookups of later runs.
if [ -z "${CCACHE_DEPEND+set}" ] && command -v ccache >/dev/null &&
  [ "$(ccache --print-stats 2>/dev/null | awk '$1 == "files_in_cache" { print $2 }')" = 0 ]; then
  export CCACHE_DEPEND=1
fi

jobs=$(nproc)

# Time per stage, printed at the end.
stage_log=$(mktemp)
retry_log=$(mktemp)
stage_start=$SECONDS
stage_name=""
stage() {
  local now=$SECONDS
  [ -n "$stage_name" ] && printf '%-34s %5d s\n' "$stage_name" $((now - stage_start)) >>"$stage_log"
  stage_name=$1
  stage_start=$now
  [ -n "$stage_name" ] && echo "=== $stage_name"
  return 0
}

# Every test that needed a run again, with its stage: shown at the end of the
# run whatever its outcome, so that a retry is never silent.
summary() {
  local rc=$?
  # Whatever fails in here (a kill of a group that has already ended), the
  # summary is printed to its end.
  set +e
  [ -n "$ui_pid" ] && kill -- -"$ui_pid" 2>/dev/null
  stage ""
  echo "=== time per stage"
  cat "$stage_log"
  if [ -s "$retry_log" ]; then
    echo "=== tests run again after a failure (stage, test, failed runs)"
    sort "$retry_log" | uniq -c | awk '{ printf "%-14s %-70s %d\n", $2, $3, $1 }'
  fi
  rm -f "$stage_log" "$retry_log" "$ui_log"
  exit "$rc"
}
trap summary EXIT

# The UI tests: store logic under Vitest, then the screens in headless
# Chromium against the mock account API; in a session of their own, so
# that a run that stops early stops them too.
#
# The screens' software renderer takes every core it is given for as long as
# a screen animates, and a browser run as root raises its drawing threads
# above everything else (nice -8). Beside a build (start_ui_tests pinned)
# they keep to the last two of our CPUs at our priority: measured on eight
# cores, a cold TSan build beside them took 217 s against 321, and the
# screens, whose waits are timed by the page, ran as long on two cores as on
# eight (the heaviest file: 66 s either way, 163 CPU-s against 322).
ui_pid=""
ui_log=""
start_ui_tests() {
  local wrap=()
  if [ "${1:-}" = pinned ]; then
    local cpus=() parts=() part i
    IFS=, read -ra parts <<<"$(taskset -cp $$ | sed 's/.*: //')"
    for part in "${parts[@]}"; do
      if [[ $part == *-* ]]; then
        for ((i = ${part%-*}; i <= ${part#*-}; i++)); do cpus+=("$i"); done
      else
        cpus+=("$part")
      fi
    done
    wrap=(taskset -c "${cpus[-2]},${cpus[-1]}")
    [ "$(id -u)" = 0 ] && wrap+=(setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice --)
  fi
  ui_log=$(mktemp)
  ui_start=$SECONDS
  setsid "${wrap[@]}" bash -c 'cd ui && npm test && npm run test:screens' >"$ui_log" 2>&1 &
  ui_pid=$!
}
wait_ui_tests() {
  local rc=0
  wait "$ui_pid" || rc=$?
  ui_pid=""
  echo "=== ui: tests"
  cat "$ui_log"
  printf '%-34s %5d s\n' "(ui: tests, from their start)" $((SECONDS - ui_start)) >>"$stage_log"
  return "$rc"
}

# ctest_once_more STAGE BUILD_DIR CTEST_ARGS...: runs ctest; a test that
# failed runs again, twice at most. Only for tests whose failures the
# machine can cause (real kernel TCP, scheduler timing on a shared machine);
# every retry is written down for the summary and for retry_verdict.
ctest_once_more() {
  local stage_id=$1 dir=$2
  shift 2
  local failed_list=$dir/Testing/Temporary/LastTestsFailed.log
  rm -f "$failed_list"
  ctest "$@" && return 0
  local attempt
  for attempt in 1 2; do
    [ -s "$failed_list" ] || return 1
    # A case's offloads-off form counts as the same test in a stage of its
    # own, so that one test failing in both forms fails the run.
    cut -d: -f2- "$failed_list" | awk -v s="$stage_id" \
      '{ if (sub(/\/offloads-off$/, "")) print s "-no-offload", $0; else print s, $0 }' >>"$retry_log"
    echo "=== $stage_id: running again ($attempt of 2): $(cut -d: -f2- "$failed_list" | tr '\n' ' ')"
    # --rerun-failed runs the list; ctest writes it again only when a test
    # fails, so it names exactly the ones left for the next attempt.
    ctest "$@" --rerun-failed && return 0
  done
  return 1
}

# A test that needed two retries in one stage, or a retry in two stages,
# fails the run: a fault that shows that often is the code's, not the
# machine's.
retry_verdict() {
  [ -s "$retry_log" ] || return 0
  local bad
  bad=$(awk '{ runs[$1 " " $2]++; if (!seen[$1 " " $2]++) stages[$2]++ }
    END {
      for (k in runs) if (runs[k] >= 2) { split(k, p, " "); print p[2] " failed twice in stage " p[1] }
      for (t in stages) if (stages[t] >= 2) print t " needed a retry in " stages[t] " stages"
    }' "$retry_log" | sort -u)
  if [ -n "$bad" ]; then
    echo "=== flaky tests fail the run:"
    echo "$bad"
    return 1
  fi
}

stage "default: configure and build"
# Without the benchmarks, which no stage runs; `cmake --preset default`
# turns them on again for a developer's build.
cmake --preset default -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build --preset default -j "$jobs"

# The web front end's tests (built above) need none of the C++ builds; their
# output is shown when they are waited for. With cores to spare they run
# beside the sanitizer stages, on two cores of their own. On a smaller
# machine they would starve beside a build, so they run beside the unit and
# lab tests, which leave the cores idle much of the time (two cores: about 7
# minutes less than after them).
[ "$jobs" -lt 4 ] && start_ui_tests

stage "default: unit tests"
ctest --preset default -j "$jobs" --timeout 600 -LE lab

# Lab tests run real kernel TCP against the stack in namespaces of their own
# and depend on scheduler timing on a shared machine: a failed one runs again.
# The TUN paths run twice, the second time with segmentation offloads forced
# off (per-packet I/O): those cases are named <case>/offloads-off.
stage "default: lab tests"
ctest_once_more lab build/default --preset default -j "$jobs" --timeout 300 -L lab

[ -n "$ui_log" ] || start_ui_tests pinned

# The concurrency tests (label tsan) under ThreadSanitizer; the build makes
# only those tests and what they link.
if [ "${QV_SKIP_TSAN:-0}" != "1" ]; then
  stage "tsan: build"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs" --target tsan_tests
  stage "tsan: tests"
  # Real sockets and timers slowed several times by the sanitizer, beside
  # the browsers of the UI tests: a failed test runs again, as in the lab
  # stage, and is named at the end.
  ctest_once_more tsan build/tsan --preset tsan -j "$jobs" --timeout 600
fi
# The same tests under AddressSanitizer and UBSan, built in the fuzz build
# (ASan, -O1) so that they reuse its library objects rather than a build of
# their own; the fuzz targets below then link the same objects.
if [ "${QV_SKIP_ASAN:-0}" != "1" ]; then
  stage "asan: build"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target tsan_tests
  stage "asan: tests"
  ctest_once_more asan build/fuzz --preset asan-concurrency -j "$jobs" --timeout 600
fi

# What is left of the UI tests, if anything.
stage "ui: tests, the rest"
wait_ui_tests

# Every fuzz target from its own seeds for a short while, in parallel; any
# crash, leak, sanitizer report or broken round trip fails the run.
if [ "${QV_SKIP_FUZZ:-0}" != "1" ]; then
  stage "fuzz: build and smoke"
  bash scripts/fuzz.sh smoke "${QV_FUZZ_SECONDS:-15}"
fi

stage ""
retry_verdict
