#!/usr/bin/env bash
# tarnel remux against ffmpeg -c copy of the same elementary streams into
# the same container, and against tarnel decode of the same packet stream,
# in one run. Builds a release tool into build-bench-remux/ (or $BUILD_DIR),
# makes the clips with ffmpeg in it, runs each command RUNS times (default 7)
# in turn and prints median wall times and their ratios.
set -euo pipefail
# shellcheck source=SCRIPTDIR/bench-common.sh
source "$(dirname "$0")/bench-common.sh"
runs="${RUNS:-7}"

"$root/scripts/setup.sh"
configure_release -DTARNEL_BUILD_BENCH=OFF -DTARNEL_BUILD_GST=OFF
cmake --build "$build" -j 6 --target tarnel_cli
mkdir -p "$work"
make_clip "$work/hd_bframes_mp2.tpk" 1280x720 60 mp2 -c:v libxvid -q:v 4 -g 25 -bf 2
make_clip "$work/cif_mulaw.tpk" 352x288 120 mulaw -c:v libxvid -q:v 4 -g 25 -bf 0

printf "%-16s %-4s %10s %12s %12s %12s %14s\n" clip into "remux s" "ffmpeg s" "decode s" "ffmpeg/remux" "decode/remux"
for clip in hd_bframes_mp2 cif_mulaw; do
  case "$clip" in
    *mulaw) audio_in=(-f mulaw -ar 8000 -ac 1 -i "$work/$clip.audio") ;;
    *mp2) audio_in=(-f mp3 -i "$work/$clip.audio") ;;  # ffmpeg's MPEG audio demuxer reads every layer
  esac
  for container in mkv mov; do
    out="$work/out.$container"
    remux=() ffmpeg=() decode=()
    for ((run = 0; run < runs; ++run)); do
      remux+=("$(seconds "$tarnel" remux -q --audio copy "$work/$clip.tpk" -o "$out")")
      ffmpeg+=("$(seconds ff -f m4v -i "$work/$clip.m4v" "${audio_in[@]}" \
        -map 0 -map 1 -c copy "$out")")
      if [ "$container" = mkv ]; then
        decode+=("$(seconds "$tarnel" decode -q --threads 1 "$work/$clip.tpk" -o "$work/out.md5" -a "$work/out-audio.md5")")
      fi
    done
    r=$(printf '%s\n' "${remux[@]}" | median)
    f=$(printf '%s\n' "${ffmpeg[@]}" | median)
    if [ "$container" = mkv ]; then
      d=$(printf '%s\n' "${decode[@]}" | median)
      dr=$(echo "scale=1; $d / $r" | bc)
    else
      d="-" dr="-"
    fi
    printf "%-16s %-4s %10s %12s %12s %12s %14s\n" "$clip" "$container" "$r" "$f" "$d" \
      "$(echo "scale=2; $f / $r" | bc)" "$dr"
  done
done
echo "(median of $runs runs each, in turn; ffmpeg/remux >= 1 means remux is faster)"
