#!/usr/bin/env bash
# gst-launch-1.0: filesrc ! tarnelparse ! tarneldec to filesink on both pads
# (and on each pad alone) gives what tarnel decode gives.
# Usage: launch_equals_tool.sh TOOL SOURCE_DIR WORK_DIR
set -euo pipefail
tool="$1" root="$2" work="$3"
rm -rf "$work" && mkdir -p "$work"

"$tool" pack -q --video "$root/tests/fixtures/video/xvid_352x288.m4v" \
  --audio "$root/tests/fixtures/audio/g721_sine440.g726" --codec g721 --tag ms -o "$work/bframes.tpk"

md5() { md5sum < "$1" | cut -d' ' -f1; }
failed=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then echo "FAIL $1: tool $2, gst-launch $3"; failed=1; else echo "ok   $1"; fi
}

for stream in "$root"/samples/sample_352x288_{mulaw,g721,mp2}.tpk "$work/bframes.tpk"; do
  name="$(basename "$stream" .tpk)"
  "$tool" decode -q "$stream" -o "$work/$name.md5"
  video="$(sed -n 's/^video md5 //p' "$work/$name.md5")"
  audio="$(sed -n 's/^audio md5 //p' "$work/$name.md5")"

  gst-launch-1.0 -q filesrc location="$stream" ! tarnelparse ! tarneldec name=d \
    d.video ! queue ! filesink location="$work/$name.yuv" \
    d.audio ! queue ! filesink location="$work/$name.raw"
  check "$name pictures" "$video" "$(md5 "$work/$name.yuv")"
  check "$name audio" "$audio" "$(md5 "$work/$name.raw")"

  # Either pad may be left unlinked.
  gst-launch-1.0 -q filesrc location="$stream" ! tarnelparse ! tarneldec name=d \
    d.video ! filesink location="$work/$name.video-only.yuv"
  check "$name pictures, audio unlinked" "$video" "$(md5 "$work/$name.video-only.yuv")"
  gst-launch-1.0 -q filesrc location="$stream" ! tarnelparse ! tarneldec name=d \
    d.audio ! filesink location="$work/$name.audio-only.raw"
  check "$name audio, video unlinked" "$audio" "$(md5 "$work/$name.audio-only.raw")"
done
exit $failed
