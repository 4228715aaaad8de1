#!/usr/bin/env bash
# The GStreamer plugin against GStreamer's own path for the same video,
# and against the tool, in one run. Builds a release plugin and tool into
# build-bench-gst/ (or $BUILD_DIR) and makes the clips with ffmpeg there.
#  - seeks: SEEKS (default 40) flushing key-unit seeks through playbin on a
#    60 s 1280x720 .tpk against the same video in Matroska (matroskademux !
#    avdec_mpeg4, as playbin plugs them), and accurate seeks in a 300-picture
#    group of pictures likewise;
#  - throughput: filesrc ! tarnelparse ! tarneldec into queues and
#    fakesinks, the same with no queues (fakesinks that do not wait for
#    preroll, so one thread runs the whole pipeline), and playbin into
#    fakesinks, against tarnel decode to raw I420 in /dev/null, on a 600 s
#    352x288 clip (long enough that start-up counts little).
# Each is run RUNS times (default 5) in turn; medians and their ratios, and
# the load average before and after, as the machine may be shared. Run it
# pinned (taskset -c 12,13 ./scripts/bench-gst.sh) to keep other work's
# scheduling out of the ratios.
set -euo pipefail
# shellcheck source=SCRIPTDIR/bench-common.sh
source "$(dirname "$0")/bench-common.sh"
runs="${RUNS:-5}"
seeks="${SEEKS:-40}"

"$root/scripts/setup.sh"
configure_release -DTARNEL_BUILD_BENCH=OFF
cmake --build "$build" -j 6 --target tarnel_cli gsttarnel
mkdir -p "$work"
# shellcheck disable=SC2046 # pkg-config gives several flags
cc -O2 -o "$work/gst_seek_bench" "$root/bench/gst_seek_bench.c" $(pkg-config --cflags --libs gstreamer-1.0)
export GST_PLUGIN_PATH="$build/gst" GST_REGISTRY="$work/registry.bin"

# make_clip_mkv NAME SIZE SECONDS VIDEO-OPTIONS...: NAME.m4v, NAME.tpk packed
# from it (with mu-law), and NAME.mkv holding the same video.
make_clip_mkv() {
  local name="$1" size="$2" seconds="$3"
  shift 3
  [ -f "$work/$name.mkv" ] && return
  make_clip "$work/$name.tpk" "$size" "$seconds" mulaw "$@"
  ff -f m4v -r 25 -i "$work/$name.m4v" -f mulaw -ar 8000 -ac 1 -i "$work/$name.audio" -map 0 -map 1 -c:v copy \
    -c:a pcm_mulaw "$work/$name.mkv"
}
make_clip_mkv hd_gop25 1280x720 60 -c:v libxvid -q:v 4 -g 25 -bf 0
make_clip_mkv hd_gop300 1280x720 60 -c:v libxvid -q:v 4 -g 300 -bf 0
make_clip_mkv cif 352x288 600 -c:v libxvid -q:v 4 -g 25 -bf 0

ratio() { echo "scale=2; $1 / $2" | bc; }
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

printf "%-34s %12s %12s %8s\n" "seeks ($seeks, ms in all)" ".tpk" ".mkv" "tpk/mkv"
for test in "hd_gop25 key" "hd_gop300 accurate"; do
  # shellcheck disable=SC2086 # a test is its words
  set -- $test
  tpk=() mkv=()
  for ((run = 0; run < runs; ++run)); do
    tpk+=("$("$work/gst_seek_bench" "$work/$1.tpk" "$seeks" "$2")")
    mkv+=("$("$work/gst_seek_bench" "$work/$1.mkv" "$seeks" "$2")")
  done
  t=$(printf '%s\n' "${tpk[@]}" | median)
  m=$(printf '%s\n' "${mkv[@]}" | median)
  printf "%-34s %12s %12s %8s\n" "$2 seeks, 1280x720, GOP ${1#hd_gop}" "$t" "$m" "$(ratio "$t" "$m")"
done

printf "\n%-34s %12s %12s %8s\n" "throughput (600 s 352x288, s)" "GStreamer" "tool" "tool/gst"
tool=() dec=() alone=() play=()
for ((run = 0; run < runs; ++run)); do
  tool+=("$(seconds "$tarnel" decode -q --threads 1 "$work/cif.tpk" -o /dev/null --format yuv)")
  dec+=("$(seconds gst-launch-1.0 -q filesrc location="$work/cif.tpk" ! tarnelparse ! tarneldec name=d \
    d.video ! queue ! fakesink d.audio ! queue ! fakesink)")
  alone+=("$(seconds gst-launch-1.0 -q filesrc location="$work/cif.tpk" ! tarnelparse ! tarneldec name=d \
    d.video ! fakesink async=false d.audio ! fakesink async=false)")
  play+=("$(seconds gst-play-1.0 --no-interactive -q --videosink=fakesink --audiosink=fakesink "$work/cif.tpk")")
done
t=$(printf '%s\n' "${tool[@]}" | median)
d=$(printf '%s\n' "${dec[@]}" | median)
a=$(printf '%s\n' "${alone[@]}" | median)
p=$(printf '%s\n' "${play[@]}" | median)
printf "%-34s %12s %12s %8s\n" "tarnelparse ! tarneldec, queues" "$d" "$t" "$(ratio "$t" "$d")"
printf "%-34s %12s %12s %8s\n" "tarnelparse ! tarneldec, no queue" "$a" "$t" "$(ratio "$t" "$a")"
printf "%-34s %12s %12s %8s\n" "playbin (gst-play-1.0)" "$p" "$t" "$(ratio "$t" "$p")"
echo "(median of $runs runs each, in turn; tpk/mkv <= 1 and tool/gst >= 1 mean the plugin is as fast or faster)"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
