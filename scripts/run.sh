#!/usr/bin/env bash
# Sets up the machine, builds everything and starts plimbar.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
exec "${PLIMBAR_BUILD_DIR:-$root/build}/bin/plimbar" "$@"
