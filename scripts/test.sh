#!/usr/bin/env bash
# Sets up the machine, checks the formatting, builds everything and runs every test; ends with
# CTest's summary and the list of skipped tests with the reason each gave.
# PLIMBAR_SKIP_FUZZ=1 leaves out the short fuzzer runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

# Formatting: every tracked C++ file as .clang-format has it; any drift fails the run.
cd "$root"
if ! git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror; then
  echo "test: the files above differ from .clang-format; run clang-format -i on them" >&2
  exit 1
fi
# Each layer of app/src sees only its own folders and those below it through its include path;
# a relative include could step around that, so there are none.
if git grep -n '#include "\.\./' -- 'app/*.cpp' 'app/*.hpp'; then
  echo "test: relative includes above step around the layers of app/src" >&2
  exit 1
fi

bash "$root/scripts/build.sh"
build=${PLIMBAR_BUILD_DIR:-$root/build}

# A short bounded run of each fuzzer, in a clang build of its own.
if [ "${PLIMBAR_SKIP_FUZZ:-0}" != 1 ]; then
  bash "$root/scripts/fuzz.sh" 30
fi

cd "$build"
export QT_QPA_PLATFORM=offscreen
rc=0
ctest --output-on-failure --timeout 600 -j "$(nproc)" || rc=$?

# Every test that skipped itself, with the message it gave (GoogleTest prints "<file>:<line>:
# Skipped" and then the message before its "[  SKIPPED ]" line).
echo
echo "Skipped tests:"
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; in_reason = 0; next }
  in_reason && /^\[  SKIPPED \]/ { in_reason = 0 }
  in_reason && NF { reason = reason (reason == "" ? "" : " ") $0 }
  /: Skipped$/ { in_reason = 1; next }
  /^\[  SKIPPED \] / && name != "" { printf "  %s: %s\n", name, (reason == "" ? "(no reason given)" : reason); name = "" }
' Testing/Temporary/LastTest.log | sort -u | { grep . || echo "  none"; }
exit $rc
