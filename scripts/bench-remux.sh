#!/usr/bin/env bash
# tarnel remux against ffmpeg -c copy of the same elementary streams into
# the same container, and against tarnel decode of the same packet stream,
# in one run. Builds a release tool into build-bench-remux/ (or $BUILD_DIR),
# makes the clips with ffmpeg in it, runs each command RUNS times (default 7)
# in turn and prints median wall times and their ratios.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench-remux}"
runs="${RUNS:-7}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARNEL_BUILD_TESTS=OFF -DTARNEL_BUILD_BENCH=OFF -DTARNEL_BUILD_GST=OFF >/dev/null
cmake --build "$build" -j 6 --target tarnel_cli
tarnel="$build/tools/tarnel/tarnel"
work="$build/bench-remux"
mkdir -p "$work"
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }

# make_clip NAME SIZE SECONDS AUDIO-CODEC VIDEO-OPTIONS...: NAME.m4v, its
# audio (NAME.audio) and NAME.tpk packed from both.
make_clip() {
  local name="$1" size="$2" seconds="$3" codec="$4"
  shift 4
  [ -f "$work/$name.tpk" ] && return
  ff -f lavfi -i "testsrc2=size=$size:rate=25" -t "$seconds" "$@" -f m4v "$work/$name.m4v"
  case "$codec" in
    mulaw) ff -f lavfi -i "sine=f=440:r=8000:d=$seconds" -f mulaw "$work/$name.audio" ;;
    mp2) ff -f lavfi -i "sine=f=440:r=16000:d=$seconds" -c:a mp2 -b:a 16k -f mp2 "$work/$name.audio" ;;
  esac
  "$tarnel" pack -q --video "$work/$name.m4v" --audio "$work/$name.audio" --codec "$codec" -o "$work/$name.tpk"
}
make_clip hd_bframes_mp2 1280x720 60 mp2 -c:v libxvid -q:v 4 -g 25 -bf 2
make_clip cif_mulaw 352x288 120 mulaw -c:v libxvid -q:v 4 -g 25 -bf 0

# seconds COMMAND...: wall time of one run, output discarded.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "bench-remux: failed: $*" >&2; return 1; }
  end=$(date +%s%N)
  echo "scale=4; ($end - $start) / 1000000000" | bc
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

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
      ffmpeg+=("$(seconds ffmpeg -hide_banner -loglevel error -y -f m4v -i "$work/$clip.m4v" "${audio_in[@]}" \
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
