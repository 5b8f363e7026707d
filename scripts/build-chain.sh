#!/usr/bin/env bash
# build-chain.sh LOGDIR JOBS BUILD...: the builds of scripts/test.sh, one
# after the other, each writing LOGDIR/BUILD.log and then LOGDIR/BUILD.rc
# (its exit code, written when the build is over) and LOGDIR/BUILD.time
# (start and end, seconds since the epoch). After a failed build the rest
# are not started: their .rc says 125. BUILD is one of default, tsan, asan,
# fuzz.
set -uo pipefail
cd "$(dirname "$0")/.."
logdir=$1 jobs=$2
shift 2

build() {
  case $1 in
    # Without the benchmarks, which no stage runs; `cmake --preset default`
    # turns them on again for a developer's build.
    default) cmake --preset default -DQV_BUILD_BENCH=OFF >/dev/null &&
      cmake --build --preset default -j "$jobs" ;;
    # Only the concurrency tests (label tsan) and what they link.
    tsan) cmake --preset tsan >/dev/null &&
      cmake --build --preset tsan -j "$jobs" --target tsan_tests ;;
    # The same tests in the fuzz build (ASan, -O1), so that they reuse its
    # library objects; the fuzz targets then link the same objects.
    asan) cmake --preset fuzz >/dev/null &&
      cmake --build --preset fuzz -j "$jobs" --target tsan_tests ;;
    fuzz) cmake --preset fuzz >/dev/null &&
      cmake --build --preset fuzz -j "$jobs" ;;
    *) echo "unknown build $1"; return 2 ;;
  esac
}

failed=0
for b in "$@"; do
  if [ $failed -ne 0 ]; then
    echo 125 >"$logdir/$b.rc.tmp" && mv "$logdir/$b.rc.tmp" "$logdir/$b.rc"
    continue
  fi
  start=$(date +%s)
  build "$b" >"$logdir/$b.log" 2>&1
  rc=$?
  echo "$start $(date +%s)" >"$logdir/$b.time"
  # The .rc appears last and whole: the waiting side reads it as "done".
  echo $rc >"$logdir/$b.rc.tmp" && mv "$logdir/$b.rc.tmp" "$logdir/$b.rc"
  [ $rc -eq 0 ] || failed=1
done
