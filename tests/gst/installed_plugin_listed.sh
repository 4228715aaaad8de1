#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that gst-inspect-1.0
# finds the typefinder and both elements there, with their ranks, classes,
# pads and properties.
# Usage: installed_plugin_listed.sh BUILD_DIR WORK_DIR LIBDIR
set -euo pipefail
build="$1" work="$2" libdir="$3"
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" > /dev/null

export GST_PLUGIN_PATH="$work/prefix/$libdir/gstreamer-1.0"
export GST_REGISTRY="$work/registry.bin"
failed=0
expect() {  # expect ELEMENT TEXT...
  local element="$1" output
  shift
  output="$(gst-inspect-1.0 "$element")"
  for text in "$@"; do
    grep -qF -- "$text" <<< "$output" || { echo "FAIL gst-inspect-1.0 $element lacks: $text"; failed=1; }
  done
}
expect tarnel "tarnelparse: Tarnel packet stream parser" "tarneldec: Tarnel media packet decoder" \
  "tarneldemux: Tarnel media packet demuxer" "tarnelg721dec: Tarnel G.721 decoder" \
  "tarnel-packets: tpk" "Filename                 $GST_PLUGIN_PATH/libgsttarnel.so" "Origin URL               Unknown package origin"
expect tarnelparse "Rank                     primary + 1 (257)" "Klass                    Codec/Parser" \
  "Doc-uri                  docs/gstreamer.md" "application/x-tarnel-stream" "application/x-tarnel-packet" "skipped-bytes"
expect tarneldec "Rank                     primary (256)" "Klass                    Codec/Demuxer/Decoder/Video/Audio" \
  "Doc-uri                  docs/gstreamer.md" "SRC template: 'video'" "SRC template: 'audio'" "Availability: Sometimes" \
  "format: I420" "width: [ 2, 8190, 2 ]" "height: [ 2, 8190, 2 ]" "format: S16LE" \
  "width " "height " "tag-unit " "rejected-packets " '(1): ms'
expect tarneldemux "Rank                     secondary (128)" "Klass                    Codec/Demuxer" \
  "video/mpeg" "mpegversion: 4" "systemstream: false" "audio/x-mulaw" "layer: 2" "audio/x-tarnel-g721"
expect tarnelg721dec "Klass                    Codec/Decoder/Audio" "audio/x-tarnel-g721" "format: S16LE"
[ $failed -eq 0 ] && echo "gst-inspect-1.0 finds tarnelparse and tarneldec in $GST_PLUGIN_PATH"
exit $failed
