#!/usr/bin/env bash
# Linux on this machine: installs what is missing, builds into build/ (or
# $BUILD_DIR) and runs the whole test suite. Extra arguments go to CMake.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

"$root/scripts/build.sh" "$@"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
