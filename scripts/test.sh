#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test:
#   native    Linux on this machine: the whole suite, GStreamer plugin included
#   windows   Tarnel.dll cross-built with MinGW-w64, tested under Wine
#   i386      Linux i386: the whole suite
#   tsan      the thread tests under ThreadSanitizer
#   sanitize  the whole suite under AddressSanitizer and UBSan
#   fuzz      every fuzzer over its corpus, then a short fresh run
#   memcheck  the core and video tests under valgrind memcheck
#   debs      the Debian packages: built, lintian-checked, installed, tested, purged
# Name some of them to run only those: scripts/test.sh native i386
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(native windows i386 tsan sanitize fuzz memcheck debs)

for step in "${steps[@]}"; do
  script="$root/scripts/test-$step.sh"
  [ -x "$script" ] || { echo "test.sh: no such step: $step" >&2; exit 2; }
  echo "=== $step"
  start=$SECONDS
  # Each step builds in its own folder; BUILD_DIR is for single steps only.
  env -u BUILD_DIR "$script"
  echo "=== $step passed in $((SECONDS - start)) s"
done
echo "=== all passed: ${steps[*]}"
