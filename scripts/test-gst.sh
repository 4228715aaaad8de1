#!/usr/bin/env bash
# Builds the GStreamer plugin with the tool into build-gst/ (or $BUILD_DIR)
# and runs its tests and the tool's pack tests. Extra arguments go to
# CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-gst}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DTARNEL_BUILD_BENCH=OFF "$@"
grep -q '^TARNEL_GST_FOUND:INTERNAL=ON' "$build/CMakeCache.txt" || { echo "test-gst: GStreamer not found" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target gsttarnel tarnel_cli gst_test tool_test
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -R '^gst\.|^Pack\.'
