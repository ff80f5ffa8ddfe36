#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test; ends with CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build=${PLIMBAR_BUILD_DIR:-$root/build}

# A short bounded run of each fuzzer, in a clang build of its own.
if [ "${PLIMBAR_SKIP_FUZZ:-0}" != 1 ]; then
  bash "$root/scripts/fuzz.sh" 30
fi

cd "$build"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure --timeout 600 -j "$(nproc)"
