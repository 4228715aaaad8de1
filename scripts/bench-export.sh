#!/usr/bin/env bash
# The cost of a cut near the end of a long file against the whole remux:
# tarnel remux --from/--to reads only packet headers and the heads of their
# video up to the I-VOP before the cut. Builds a release tool into
# build-bench-export/ (or $BUILD_DIR), makes 40 s clips with ffmpeg, runs
# each command RUNS times (default 7) in turn and prints median wall times:
# the whole remux, a 1 s cut at the start and one at the end; the end cut's
# ratio to the whole remux, with and without the start of tarnel-remux
# (loading FFmpeg's libraries, timed as `tarnel remux --help`), which every
# remux pays alike; and what reaching the end adds to a cut (end less start).
set -euo pipefail
# shellcheck source=SCRIPTDIR/bench-common.sh
source "$(dirname "$0")/bench-common.sh"
runs="${RUNS:-7}"

"$root/scripts/setup.sh"
configure_release -DTARNEL_BUILD_BENCH=OFF -DTARNEL_BUILD_GST=OFF -DTARNEL_BUILD_PYTHON=OFF
cmake --build "$build" -j 4 --target tarnel_cli
mkdir -p "$work"
make_clip "$work/hd_bframes_mp2.tpk" 1280x720 40 mp2 -c:v libxvid -q:v 4 -g 25 -bf 2
make_clip "$work/cif_mulaw.tpk" 352x288 40 mulaw -c:v libxvid -q:v 4 -g 25 -bf 0

starts=()
for _ in $(seq "$runs"); do starts+=("$(seconds "$tarnel" remux --help)"); done
start=$(printf '%s\n' "${starts[@]}" | median)
echo "start of tarnel-remux: $start s"
printf "%-16s %-4s %9s %11s %11s %10s %18s %12s\n" clip into "whole s" "start cut s" "end cut s" "end/whole" \
  "without the start" "end-start s"
for clip in hd_bframes_mp2 cif_mulaw; do
  for container in mp4 mkv; do
    whole=() first=() last=()
    for _ in $(seq "$runs"); do
      whole+=("$(seconds "$tarnel" remux -q "$work/$clip.tpk" -o "$work/whole.$container")")
      first+=("$(seconds "$tarnel" remux -q "$work/$clip.tpk" -o "$work/first.$container" --from 0.7 --to 1.7)")
      last+=("$(seconds "$tarnel" remux -q "$work/$clip.tpk" -o "$work/last.$container" --from 38.7 --to 39.7)")
    done
    w=$(printf '%s\n' "${whole[@]}" | median)
    f=$(printf '%s\n' "${first[@]}" | median)
    l=$(printf '%s\n' "${last[@]}" | median)
    printf "%-16s %-4s %9s %11s %11s %10.3f %18.3f %12.4f\n" "$clip" "$container" "$w" "$f" "$l" \
      "$(echo "scale=6; $l / $w" | bc)" "$(echo "scale=6; ($l - $start) / ($w - $start)" | bc)" \
      "$(echo "scale=6; $l - $f" | bc)"
  done
done
