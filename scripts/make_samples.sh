#!/usr/bin/env bash
# Builds the bundled sample packet streams, samples/*.tpk, with the built
# `tarnel pack` from the committed fixtures: the same four seconds of
# 352x288 video with each of the three audio codecs.
# Usage: scripts/make_samples.sh [path/to/tarnel [output-dir]]
#   (tool default: $BUILD_DIR or build; output default: samples/)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
tool="${1:-${BUILD_DIR:-$root/build}/tools/tarnel/tarnel}"
fixtures="$root/tests/fixtures"
samples="${2:-$root/samples}"

if [ ! -x "$tool" ]; then
  echo "make_samples.sh: no tarnel tool at $tool; build it first or pass its path" >&2
  exit 1
fi
mkdir -p "$samples"

video="$fixtures/video/sample_352x288.m4v"
pack() {  # pack NAME CODEC AUDIO [OPTIONS...]
  local name="$1" codec="$2" audio="$3"
  shift 3
  "$tool" pack --video "$video" --audio "$fixtures/audio/$audio" --codec "$codec" "$@" -o "$samples/$name.tpk"
}

pack sample_352x288_mulaw mulaw mulaw_8k.ulaw
# The G.721 sample uses the prefixed chunk layout and millisecond tags, so
# the samples show both layouts and both tag styles.
pack sample_352x288_g721 g721 g721_sine440.g726 --prefixed --tag ms
pack sample_352x288_mp2 mp2 mp2_16k.mp2
