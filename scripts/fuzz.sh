#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build=${PLIMBAR_FUZZ_BUILD_DIR:-$root/build-fuzz}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLIMBAR_FUZZ=ON -DPLIMBAR_TESTS=OFF -DPLIMBAR_BENCH=OFF >/dev/null
targets=$(cmake --build "$build" --target help | sed -n 's/^\(fuzz_[a-z0-9_]*\):.*/\1/p')
[ -n "$targets" ] || exit 0
cmake --build "$build" -j "$(nproc)" --target $targets
# Each target runs on its own core, as many at once as the machine has; the first failure
# prints its log and fails the run.
run_one() {
  t=$1
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  seeds=$(find "$root" -path "*/fuzz/corpus/$t" -type d -not -path "$build/*" | head -n 1)
  echo "fuzz: $t for ${seconds}s"
  # A run that grows past 2 GiB or spends 10 s on one input fails like a crash.
  "$build/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=0 "$corpus" ${seeds:+"$seeds"} \
    >"$build/$t.log" 2>&1 || { tail -n 40 "$build/$t.log"; echo "fuzz: $t found a failure"; return 1; }
}
export -f run_one
export root build seconds
printf '%s\n' $targets | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {}
