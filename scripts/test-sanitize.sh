#!/usr/bin/env bash
# Builds every test with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ (or $BUILD_DIR) and runs the whole suite. Any report fails
# the run: UBSan halts on its first finding, LeakSanitizer checks every test.
# The allocation failure tests are left out of this build: they replace
# malloc, as the sanitizers do.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-sanitize}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DTARNEL_SANITIZE=ON -DTARNEL_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
