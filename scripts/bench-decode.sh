#!/usr/bin/env bash
# tarnel decode on one long 1280x720 file: MD5 output against decoding to
# nothing, --threads N against one instance, and both against ffmpeg's own
# MPEG-4 decoder (-threads 1 and -threads N) on the same elementary stream.
# Builds a release tool into build-bench-decode/ (or $BUILD_DIR), makes the
# clips with ffmpeg in it, runs each command RUNS times (default 7) in turn
# and prints median wall times and their ratios. THREADS (default 8) is N.
set -euo pipefail
# shellcheck source=SCRIPTDIR/bench-common.sh
source "$(dirname "$0")/bench-common.sh"
runs="${RUNS:-7}"
threads="${THREADS:-8}"

"$root/scripts/setup.sh"
configure_release -DTARNEL_BUILD_BENCH=OFF -DTARNEL_BUILD_GST=OFF -DTARNEL_BUILD_PYTHON=OFF
cmake --build "$build" -j 6 --target tarnel_cli
mkdir -p "$work"
# 40 s of 1280x720, two B-pictures and an I-VOP every 25 or 250 pictures.
make_clip --noise "$work/gop25.tpk" 1280x720 40 mp2 -c:v libxvid -q:v 4 -g 25 -bf 2
make_clip --noise "$work/gop250.tpk" 1280x720 40 mp2 -c:v libxvid -q:v 4 -g 250 -bf 2
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for clip in gop25 gop250; do
  declare -A time=()
  rows=(none1 md5_1 noneN md5N ffmpeg1 ffmpegN)
  for ((run = 0; run < runs; ++run)); do
    # One run of every command in turn, so a change in the machine's load falls on all of them.
    time[none1]+=" $(seconds "$tarnel" decode -q --threads 1 "$work/$clip.tpk" -o /dev/null --format yuv)"
    time[md5_1]+=" $(seconds "$tarnel" decode -q --threads 1 "$work/$clip.tpk" -o "$work/out.md5")"
    time[noneN]+=" $(seconds "$tarnel" decode -q --threads "$threads" "$work/$clip.tpk" -o /dev/null --format yuv)"
    time[md5N]+=" $(seconds "$tarnel" decode -q --threads "$threads" "$work/$clip.tpk" -o "$work/out.md5")"
    time[ffmpeg1]+=" $(seconds ffmpeg -hide_banner -threads 1 -i "$work/$clip.m4v" -f null -)"
    time[ffmpegN]+=" $(seconds ffmpeg -hide_banner -threads "$threads" -i "$work/$clip.m4v" -f null -)"
  done
  declare -A med=()
  for row in "${rows[@]}"; do med[$row]=$(echo "${time[$row]}" | median); done
  echo
  echo "$clip: median of $runs runs, seconds (N = $threads threads)"
  printf "  %-44s %8.4f\n" "tarnel decode --threads 1, to nothing" "${med[none1]}" \
    "tarnel decode --threads 1 -o x.md5" "${med[md5_1]}" \
    "tarnel decode --threads N, to nothing" "${med[noneN]}" \
    "tarnel decode --threads N -o x.md5" "${med[md5N]}" \
    "ffmpeg -threads 1 -f null" "${med[ffmpeg1]}" \
    "ffmpeg -threads N -f null" "${med[ffmpegN]}"
  printf "  %-44s %8s\n" "md5 / nothing, one thread (speed)" "$(ratio "${med[none1]}" "${med[md5_1]}")" \
    "md5 / nothing, N threads (speed)" "$(ratio "${med[noneN]}" "${med[md5N]}")" \
    "N threads / one thread (speed-up)" "$(ratio "${med[none1]}" "${med[noneN]}")" \
    "tarnel N / ffmpeg N (speed)" "$(ratio "${med[ffmpegN]}" "${med[noneN]}")" \
    "tarnel 1 / ffmpeg 1 (speed)" "$(ratio "${med[ffmpeg1]}" "${med[none1]}")"
  unset time med
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
