#!/usr/bin/env bash
# tarneldemux: recordings to MP4 and Matroska without re-encoding. ffprobe
# must see the stream's codec, size, rate and picture count, and ffmpeg
# must decode them to the pictures of the elementary stream they were
# packed from (its .framemd5, made with xvidcore's IDCT) and the audio to
# what tarnel decode gives; tarnelg721dec gives the library's G.721 PCM.
# Usage: demux_records.sh TOOL SOURCE_DIR WORK_DIR
set -euo pipefail
tool="$1" root="$2" work="$3"
fixtures="$root/tests/fixtures"
rm -rf "$work" && mkdir -p "$work" && cd "$work"

failed=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected $2, got $3"; failed=1; else echo "ok   $1"; fi
}
pictures() { ffmpeg -v error -idct xvid -flags +bitexact -i "$1" -map 0:v -fps_mode passthrough -f framemd5 - |
  grep -v '^#' | awk -F', *' '{ print $6 }' | md5sum | cut -d' ' -f1; }
fixturePictures() { grep -v '^#' "$1" | awk -F', *' '{ print $6 }' | md5sum | cut -d' ' -f1; }
probe() { ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,sample_rate,nb_read_frames \
  -count_frames -of compact=p=0:nk=1 "$1" | tr '\n' ' '; }
toolAudio() { "$tool" decode -q "$1" -o tool.md5 && sed -n 's/^audio md5 //p' tool.md5; }

# A B-picture stream with one second of mu-law, to Matroska.
head -c 8000 "$fixtures/audio/mulaw_8k.ulaw" > second.ulaw
"$tool" pack -q --video "$fixtures/video/mpeg4_352x288.m4v" --audio second.ulaw --codec mulaw -o bframes.tpk
gst-launch-1.0 -q filesrc location=bframes.tpk ! tarnelparse ! tarneldemux name=d \
  matroskamux name=mux ! filesink location=bframes.mkv d.video ! queue ! mux.video_%u d.audio ! queue ! mux.audio_%u
check "bframes.mkv streams" "mpeg4|352|288|25/1|25 pcm_mulaw|8000|0/0|25 " "$(probe bframes.mkv)"
check "bframes.mkv pictures" "$(fixturePictures "$fixtures/video/mpeg4_352x288.framemd5")" "$(pictures bframes.mkv)"
check "bframes.mkv audio" "$(toolAudio bframes.tpk)" "$(ffmpeg -v error -i bframes.mkv -map 0:a -f s16le - | md5sum | cut -d' ' -f1)"

# The Layer II sample to MP4.
gst-launch-1.0 -q filesrc location="$root/samples/sample_352x288_mp2.tpk" ! tarnelparse ! tarneldemux name=d \
  mp4mux name=mux ! filesink location=mp2.mp4 d.video ! queue ! mux.video_%u d.audio ! queue ! mux.audio_%u
check "mp2.mp4 streams" "mpeg4|352|288|25/1|100 mp3|16000|0/0|56 " "$(probe mp2.mp4)"
check "mp2.mp4 pictures" "$(fixturePictures "$fixtures/video/sample_352x288.framemd5")" "$(pictures mp2.mp4)"

# A 29.97 fps stream whose VOL fixes no rate: the rate its pictures show.
"$tool" pack -q --video "$fixtures/video/mpeg4_176x144_30000_1001.m4v" --fps 30000/1001 -o ntsc.tpk
gst-launch-1.0 -q filesrc location=ntsc.tpk ! tarnelparse ! tarneldemux name=d \
  matroskamux name=mux ! filesink location=ntsc.mkv d.video ! queue ! mux.video_%u
check "ntsc.mkv streams" "mpeg4|176|144|30000/1001|90 " "$(probe ntsc.mkv)"
check "ntsc.mkv pictures" "$(fixturePictures "$fixtures/video/mpeg4_176x144_30000_1001.framemd5")" "$(pictures ntsc.mkv)"

# G.721 through tarnelg721dec.
gst-launch-1.0 -q filesrc location="$root/samples/sample_352x288_g721.tpk" ! tarnelparse ! tarneldemux name=d \
  d.audio ! tarnelg721dec ! filesink location=g721.raw
check "g721 PCM" "$(toolAudio "$root/samples/sample_352x288_g721.tpk")" "$(md5sum < g721.raw | cut -d' ' -f1)"
exit $failed
