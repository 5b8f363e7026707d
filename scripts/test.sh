#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test; then the
# concurrency-critical tests again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Web front end first: the desktop program embeds ui/dist when it exists at
# configure time, and the headless main-job test drives that page.
(cd ui && npm ci --no-audit --no-fund && npm run build)

# Let ccache hit across clones in different folders.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1

jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" --timeout 600 -LE lab
# Lab tests run real kernel TCP against the stack and depend on scheduler
# timing on a shared machine, so a failed lab test runs again before it counts.
ctest --preset default -j "$jobs" --timeout 300 -L lab --repeat until-pass:3
# The TUN paths again with segmentation offloads forced off (per-packet I/O).
QV_TUN_OFFLOAD=off ctest --preset default -j "$jobs" --timeout 300 -L lab --repeat until-pass:3 \
  -R '^(StackLabTest|LinuxWintunLab|AdapterLab|EngineLab|VpnLab)\.'

if [ "${QV_SKIP_TSAN:-0}" != "1" ]; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs" --target tsan_tests
  ctest --preset tsan -j "$jobs" --timeout 600
fi

# Every fuzz target from its own seeds for a short while, in parallel; any
# crash, leak, sanitizer report or broken round trip fails the run.
if [ "${QV_SKIP_FUZZ:-0}" != "1" ]; then
  bash scripts/fuzz.sh smoke "${QV_FUZZ_SECONDS:-15}"
fi

# Web front end (built above): store logic under Vitest, then the screens in
# headless Chromium against the mock account API.
(cd ui && npm test && npm run test:screens)
