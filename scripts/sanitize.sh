#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan into build-asan/ and runs every test there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PLIMBAR_ASAN_BUILD_DIR:-$root/build-asan}
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLIMBAR_SANITIZE=ON \
  -DPLIMBAR_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
# Leaks inside system libraries are suppressed; the crash-report tests need the program's own
# signal handlers, not the sanitizer's.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp"
export ASAN_OPTIONS="handle_segv=0:handle_abort=0:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1"
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure --timeout 900 -j "$(nproc)"
