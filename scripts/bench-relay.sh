#!/usr/bin/env bash
# tarnel relay: the delay it adds over the camera's pace, the CPU it takes
# per 1280x720 stream, and eight streams at once, in one run. Builds a
# release tool and plugin into build-bench-relay/ (or $BUILD_DIR), makes a
# 1280x720 clip with ffmpeg, and runs scripts/bench_relay.py on it.
set -euo pipefail
# shellcheck source=SCRIPTDIR/bench-common.sh
source "$(dirname "$0")/bench-common.sh"

"$root/scripts/setup.sh"
configure_release -DTARNEL_BUILD_BENCH=OFF -DTARNEL_BUILD_PYTHON=OFF
cmake --build "$build" -j 6 --target tarnel_cli tarnel_relay gsttarnel
mkdir -p "$work"
clip="$work/hd_mp2.tpk"
make_clip "$clip" 1280x720 30 mp2 -c:v libxvid -q:v 4 -g 25 -bf 0
export GST_PLUGIN_PATH="$build/gst" GST_REGISTRY="$work/registry.bin"
/usr/bin/python3 "$root/scripts/bench_relay.py" "$tarnel" "$clip"
