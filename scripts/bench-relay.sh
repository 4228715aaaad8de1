#!/usr/bin/env bash
# tarnel relay: the delay it adds over the camera's pace, the CPU it takes
# per 1280x720 stream, and eight streams at once, in one run. Builds a
# release tool and plugin into build-bench-relay/ (or $BUILD_DIR), makes a
# 1280x720 clip with ffmpeg, and runs scripts/bench_relay.py on it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench-relay}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BUILD_TESTS=OFF \
  -DTARNEL_BUILD_BENCH=OFF -DTARNEL_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j 6 --target tarnel_cli tarnel_relay gsttarnel
work="$build/bench-relay"
mkdir -p "$work"
clip="$work/hd_mp2.tpk"
if [ ! -f "$clip" ]; then
  ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
  ff -f lavfi -i "testsrc2=size=1280x720:rate=25" -t 30 -c:v libxvid -q:v 4 -g 25 -bf 0 -f m4v "$work/hd.m4v"
  ff -f lavfi -i "sine=f=440:r=16000:d=30" -c:a mp2 -b:a 16k -f mp2 "$work/hd.mp2"
  "$build/tools/tarnel/tarnel" pack -q --video "$work/hd.m4v" --audio "$work/hd.mp2" --codec mp2 -o "$clip"
fi
export GST_PLUGIN_PATH="$build/gst" GST_REGISTRY="$work/registry.bin"
/usr/bin/python3 "$root/scripts/bench_relay.py" "$build/tools/tarnel/tarnel" "$clip"
