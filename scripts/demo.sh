#!/usr/bin/env bash
# Installs what is missing, builds, and decodes the bundled sample into
# build/sample.y4m (pictures) and build/sample.wav (sound).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

"$root/scripts/build.sh" "$@"
"$build/tools/tarnel/tarnel" decode "$root/samples/sample_352x288_mulaw.tpk" \
  -o "$build/sample.y4m" -a "$build/sample.wav"
