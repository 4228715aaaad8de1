#!/usr/bin/env bash
# Runs every gst-launch-1.0 pipeline shown in docs/gstreamer.md and the
# README, in a scratch folder beside the samples, headless: the automatic
# video and audio sinks become clock-synchronised fakesinks. A pipeline
# whose elements are not installed is skipped; each one that runs must end
# cleanly and write every file it names. Each pipeline on a sample runs
# again on two streams of the sample's audio codec that the tool packs:
# 1280x720 pictures (made with ffmpeg) and 29.97 fps.
# Usage: readme_pipelines.sh SOURCE_DIR WORK_DIR TOOL
set -euo pipefail
root="$1" work="$2" tool="$3"
rm -rf "$work" && mkdir -p "$work"
ln -s "$root/samples" "$work/samples"
cd "$work"

# STREAM_CODEC.tpk for STREAM in hd, ntsc: audio cut to the pictures' length.
ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -t 2 -c:v mpeg4 -q:v 6 -f m4v hd.m4v
fixtures="$root/tests/fixtures"
# NAME:FIXTURE:BYTES FOR 2 S:BYTES FOR 3 S (whole Layer II frames)
for codec in mulaw:mulaw_8k.ulaw:16000:24000 g721:g721_sine440.g726:8000:12000 mp2:mp2_16k.mp2:4032:6048; do
  IFS=: read -r name audio twoSeconds threeSeconds <<< "$codec"
  head -c "$twoSeconds" "$fixtures/audio/$audio" > "hd.$name"
  head -c "$threeSeconds" "$fixtures/audio/$audio" > "ntsc.$name"
  "$tool" pack -q --video hd.m4v --audio "hd.$name" --codec "$name" --tag ms -o "hd_$name.tpk"
  "$tool" pack -q --video "$fixtures/video/mpeg4_176x144_30000_1001.m4v" --fps 30000/1001 --audio "ntsc.$name" \
    --codec "$name" --tag ms -o "ntsc_$name.tpk"
done

# The lines of shell code blocks, continuation lines joined, that start gst-launch-1.0.
pipelines() {
  awk '/^```/ { inside = !inside; next }
       inside { if (sub(/\\$/, "")) { line = line $0; next } line = line $0; print line; line = "" }' "$@" |
    grep '^gst-launch-1.0 ' | sort -u
}

# Element names: the first word of every link of the pipeline.
elements() {
  tr '!' '\n' <<< "${1#gst-launch-1.0}" | awk '{ for (i = 1; i <= NF; i++) if ($i !~ /^-/) { print $i; break } }' |
    grep -v -e '/' -e '\.$' -e '^[a-z0-9_]*\.[a-z0-9_%]*$' | sort -u
}

ran=0 skipped=0 failed=0
while IFS= read -r pipeline; do
  missing=()
  for element in $(elements "$pipeline"); do
    gst-inspect-1.0 "$element" > /dev/null 2>&1 || missing+=("$element")
  done
  if [ ${#missing[@]} -gt 0 ] && [ "${CI:-}" = true ]; then
    echo "FAIL (no ${missing[*]}, which scripts/setup.sh installs): $pipeline"
    failed=$((failed + 1))
    continue
  elif [ ${#missing[@]} -gt 0 ]; then
    echo "skip (no ${missing[*]}): $pipeline"
    skipped=$((skipped + 1))
    continue
  fi
  headless="${pipeline//autovideosink/fakesink sync=true}"
  headless="${headless//autoaudiosink/fakesink sync=true}"
  sample=$(grep -o 'samples/sample_352x288_[a-z0-9]*\.tpk' <<< "$headless" | head -1 || true)
  codec=$(sed 's/.*_//; s/\.tpk//' <<< "$sample")
  for stream in "$sample" ${sample:+hd_$codec.tpk ntsc_$codec.tpk}; do
    run="${headless//$sample/$stream}"
    outputs=$(grep -o 'filesink location=[^ ]*' <<< "$run" | cut -d= -f2 || true)
    rm -f $(sed 's/%02d/*/' <<< "$outputs")
    if ! eval "timeout 60 ${run/gst-launch-1.0/gst-launch-1.0 -q}"; then
      echo "FAIL (exit status, $stream): $pipeline"
      failed=$((failed + 1))
      continue
    fi
    for output in $outputs; do
      first="$(printf "$output" 0)"  # multifilesink's first file
      if [ ! -s "$first" ]; then
        echo "FAIL (no $first, $stream): $pipeline"
        failed=$((failed + 1))
      fi
    done
  done
  ran=$((ran + 1))
  echo "ok: $pipeline"
done < <(pipelines "$root/docs/gstreamer.md" "$root/README.md")

echo "$ran pipelines ran, $skipped skipped, $failed failed"
[ $ran -gt 0 ] && [ $failed -eq 0 ]
