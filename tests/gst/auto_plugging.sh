#!/usr/bin/env bash
# gst-discoverer-1.0 and gst-play-1.0 open packet stream files by
# themselves: the discoverer reports the duration, seekable: yes and the
# streams the file has; gst-play-1.0 (into clock-synchronised fakesinks)
# plays each to its end; a pipeline with both pads linked ends on a file
# without audio.
# Usage: auto_plugging.sh TOOL SOURCE_DIR WORK_DIR
set -euo pipefail
tool="$1" root="$2" work="$3"
fixtures="$root/tests/fixtures"
rm -rf "$work" && mkdir -p "$work" && cd "$work"

"$tool" pack -q --video "$fixtures/video/xvid_352x288.m4v" -o video_only.tpk
"$tool" pack -q --video "$fixtures/video/xvid_1280x720.m4v" --audio "$fixtures/audio/mulaw_8k.ulaw" --codec mulaw \
  -o hd_mulaw.tpk
"$tool" pack -q --video "$fixtures/video/mpeg4_176x144_30000_1001.m4v" --fps 30000/1001 -o ntsc.tpk

failed=0
# discover FILE DURATION STREAMS...: the discoverer's duration and the kinds of streams, in order.
discover() {
  local file="$1" duration="$2"
  shift 2
  local report
  report="$(gst-discoverer-1.0 "$file")"
  local got_duration got_streams
  got_duration="$(sed -n 's/^ *Duration: //p' <<< "$report")"
  got_streams="$(grep -o -E '^ +(video|audio) #' <<< "$report" | tr -d ' #' | tr '\n' ' ')"
  if [ "$got_duration" != "$duration" ] || ! grep -q 'Seekable: yes' <<< "$report" || [ "$got_streams" != "$* " ]; then
    echo "FAIL gst-discoverer-1.0 $file: duration $got_duration, streams $got_streams"
    failed=1
  else
    echo "ok   gst-discoverer-1.0 $file: $duration, seekable, $*"
  fi
}
discover "$root/samples/sample_352x288_mulaw.tpk" 0:00:04.000000000 audio video
discover "$root/samples/sample_352x288_g721.tpk" 0:00:04.000000000 audio video
discover "$root/samples/sample_352x288_mp2.tpk" 0:00:04.032000000 audio video
# A file without audio gets an audio pad that ends at once (so that
# pipelines linked to it end), which the discoverer lists.
discover video_only.tpk 0:00:01.000000000 video audio
discover hd_mulaw.tpk 0:00:04.000000000 audio video
discover ntsc.tpk 0:00:03.003000000 video audio
# A file cut at its start (a copy begun inside a packet) opens too; this
# one's first bytes once made GStreamer take it for LRC subtitles.
tail -c +1001 "$root/samples/sample_352x288_g721.tpk" > cut_start.tpk
discover cut_start.tpk 0:00:03.960000000 audio video

# Both pads linked, the file without audio plays and ends.
if timeout 60 gst-launch-1.0 -q filesrc location=video_only.tpk ! tarnelparse ! tarneldec name=d \
  d.video ! queue ! videoconvert ! fakesink sync=true d.audio ! queue ! audioconvert ! fakesink sync=true; then
  echo "ok   both pads linked, no audio"
else
  echo "FAIL both pads linked, no audio"; failed=1
fi

for file in "$root/samples/sample_352x288_mulaw.tpk" video_only.tpk hd_mulaw.tpk ntsc.tpk cut_start.tpk; do
  if timeout 60 gst-play-1.0 --no-interactive --videosink="fakesink sync=true" --audiosink="fakesink sync=true" \
    "$file" > play.log 2>&1 && grep -q 'Reached end of play list' play.log; then
    echo "ok   gst-play-1.0 $file"
  else
    echo "FAIL gst-play-1.0 $file"; cat play.log; failed=1
  fi
done
exit $failed
