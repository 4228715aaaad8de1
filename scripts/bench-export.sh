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
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench-export}"
runs="${RUNS:-7}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARNEL_BUILD_TESTS=OFF -DTARNEL_BUILD_BENCH=OFF -DTARNEL_BUILD_GST=OFF -DTARNEL_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j 4 --target tarnel_cli
tarnel="$build/tools/tarnel/tarnel"
work="$build/bench-export"
mkdir -p "$work"
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }

# make_clip NAME SIZE AUDIO-CODEC VIDEO-OPTIONS...: a 40 s NAME.tpk.
make_clip() {
  local name="$1" size="$2" codec="$3"
  shift 3
  [ -f "$work/$name.tpk" ] && return
  ff -f lavfi -i "testsrc2=size=$size:rate=25" -t 40 "$@" -f m4v "$work/$name.m4v"
  case "$codec" in
    mulaw) ff -f lavfi -i "sine=f=440:r=8000:d=40" -f mulaw "$work/$name.audio" ;;
    mp2) ff -f lavfi -i "sine=f=440:r=16000:d=40" -c:a mp2 -b:a 16k -f mp2 "$work/$name.audio" ;;
  esac
  "$tarnel" pack -q --video "$work/$name.m4v" --audio "$work/$name.audio" --codec "$codec" -o "$work/$name.tpk"
}
make_clip hd_bframes_mp2 1280x720 mp2 -c:v libxvid -q:v 4 -g 25 -bf 2
make_clip cif_mulaw 352x288 mulaw -c:v libxvid -q:v 4 -g 25 -bf 0

seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "bench-export: failed: $*" >&2; return 1; }
  end=$(date +%s%N)
  echo "scale=4; ($end - $start) / 1000000000" | bc
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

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
