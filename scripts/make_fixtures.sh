#!/usr/bin/env bash
# Makes the test material under tests/fixtures/ with Debian's ffmpeg.
# The files it makes are committed, so the tests never need ffmpeg; run this
# again only to change the material. Needs: apt-get install ffmpeg.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
video="$root/tests/fixtures/video"
odd="$root/tests/fixtures/odd_size"
audio="$root/tests/fixtures/audio"
mkdir -p "$video" "$odd" "$audio"

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }

# One coded picture size per line, in stream order, as ffmpeg's parser
# splits the elementary stream (the first includes the stream headers).
picture_sizes() { ffprobe -v error -show_entries packet=size -of csv=p=0 "$1" > "${1%.m4v}.sizes"; }

# ffmpeg's own decode, with the IDCT that matches xvidcore's bit for bit:
# one md5 per picture, in output order, each with the time the stream gives
# it (pts in the demuxer's time base, which holds every VOP time of these
# streams exactly; no picture repeated or dropped for a constant rate).
picture_md5s() {
  ff -idct xvid -flags +bitexact -i "$1" -fps_mode passthrough -enc_time_base -1 \
    -f framemd5 -pix_fmt yuv420p "${1%.m4v}.framemd5"
}

# make_video NAME SIZE RATE FRAMES ENCODER-OPTIONS...
make_video() {
  local name="$1" size="$2" rate="$3" frames="$4"
  shift 4
  ff -f lavfi -i "testsrc2=size=$size:rate=$rate" -frames:v "$frames" "$@" -f m4v "$video/$name.m4v"
  picture_sizes "$video/$name.m4v"
  picture_md5s "$video/$name.m4v"
}

make_video mpeg4_352x288       352x288  25 25 -c:v mpeg4 -q:v 4 -g 12 -bf 2
make_video mpeg4_352x288_nob   352x288  25 25 -c:v mpeg4 -q:v 4 -g 12 -bf 0
make_video xvid_352x288        352x288  25 25 -c:v libxvid -q:v 4 -g 12 -bf 2
make_video xvid_352x288_nob    352x288  25 25 -c:v libxvid -q:v 4 -g 12 -bf 0
make_video mpeg4_1280x720_nob  1280x720 25 6  -c:v mpeg4 -q:v 8 -g 12 -bf 0
make_video xvid_1280x720       1280x720 25 6  -c:v libxvid -q:v 8 -g 12 -bf 2
make_video xvid_352x288_qpel   352x288  25 10 -c:v libxvid -q:v 6 -g 12 -bf 0 -flags +qpel
# The bundled sample's video: a few seconds, kept small.
make_video sample_352x288      352x288  25 100 -c:v libxvid -q:v 12 -g 25 -bf 0
# 29.97 pictures a second, three seconds with B-pictures: the VOL's time base
# is 30000 ticks and it fixes no rate (ffmpeg's encoder never does); the VOPs
# step by 1001 ticks.
make_video mpeg4_176x144_30000_1001 176x144 30000/1001 90 -c:v mpeg4 -q:v 8 -g 12 -bf 2
# A variable rate, as a phone or a capture card records: millisecond times
# with jitter and a stretch of dropped pictures, B-pictures, no fixed rate.
make_video mpeg4_176x144_vfr   176x144  30 70 -c:v mpeg4 -q:v 8 -g 12 -bf 1 \
  -vf "settb=1/1000,setpts='round(N*1000/30+7*mod(N\,3))/1000/TB',select='not(between(n\,20\,31))'" \
  -fps_mode passthrough -enc_time_base 1/1000

# A long GOP: 150 pictures from one I-VOP to the next, packed B-pictures.
make_video xvid_176x144_long_gop 176x144 25 300 -c:v libxvid -q:v 20 -g 150 -bf 2

# make_sized_video FOLDER WIDTH HEIGHT: three pictures of exactly that size
# (the test pattern scaled, as testsrc2 rounds odd sizes), named by it.
make_sized_video() {
  ff -f lavfi -i "testsrc2=size=384x320:rate=25" -vf "scale=$2:$3,format=yuv420p" -frames:v 3 \
    -c:v mpeg4 -q:v 8 -g 12 -bf 0 -f m4v "$1/mpeg4_$2x$3.m4v"
}
# The smallest picture and the widest the picture size rule takes, with
# ffmpeg's decode...
for size in "2 2" "8190 2"; do
  make_sized_video "$video" $size
  picture_sizes "$video/mpeg4_${size/ /x}.m4v"
  picture_md5s "$video/mpeg4_${size/ /x}.m4v"
done
# ...and sizes it refuses: odd, whose colour the library's pictures lack in
# part (an odd width, an odd height, both) or whole (one pixel high).
for size in "353 288" "352 287" "353 287" "1 1" "8191 1"; do make_sized_video "$odd" $size; done

# make_tone NAME RATE SECONDS EXPRESSION: a mono signal as raw s16le.
make_tone() {
  ff -f lavfi -i "aevalsrc=$4:s=$2:d=$3" -ac 1 -f s16le "$audio/$1.s16"
}

# G.711 mu-law, 8 kHz, and ffmpeg's decode of it.
make_tone tone_8k 8000 4 "0.5*sin(2*PI*440*t)+0.2*sin(2*PI*1250*t)"
ff -f s16le -ar 8000 -ac 1 -i "$audio/tone_8k.s16" -f mulaw "$audio/mulaw_8k.ulaw"
ff -f mulaw -ar 8000 -ac 1 -i "$audio/mulaw_8k.ulaw" -f s16le "$audio/mulaw_8k.ref.s16"

# G.721 = G.726 at 32 kbit/s, packed low nibble first (adpcm_g726le).
# A moderate 440 Hz sine for comparing with ffmpeg by signal-to-noise ratio,
# and a loud signal that reaches the 16-bit wrap, for a checksum only.
g726() {
  ff -f s16le -ar 8000 -ac 1 -i "$1" -c:a adpcm_g726le -b:a 32k -f g726le "$2"
}
g726_decode() {
  ff -f g726le -code_size 4 -sample_rate 8000 -i "$1" -f s16le "$2"
}
make_tone sine440_half 8000 4 "0.5*sin(2*PI*440*t)"
g726 "$audio/sine440_half.s16" "$audio/g721_sine440.g726"
g726_decode "$audio/g721_sine440.g726" "$audio/g721_sine440.ref.s16"
make_tone loud_8k 8000 2 "0.98*sin(2*PI*300*t)*sin(2*PI*3*t)+0.02*sin(2*PI*3100*t)"
g726 "$audio/loud_8k.s16" "$audio/g721_loud.g726"

# MPEG audio Layer II: 16 kHz mono at 16 kbit/s gives 144-byte frames.
make_tone tone_16k 16000 4 "0.3*sin(2*PI*440*t)+0.2*sin(2*PI*1000*t)+0.05*sin(2*PI*3300*t)"
ff -f s16le -ar 16000 -ac 1 -i "$audio/tone_16k.s16" -c:a mp2 -b:a 16k -f mp2 "$audio/mp2_16k.mp2"
ff -i "$audio/mp2_16k.mp2" -f s16le "$audio/mp2_16k.ref.s16"

# Only the coded audio and ffmpeg's decodes are kept.
rm -f "$audio"/tone_8k.s16 "$audio"/sine440_half.s16 "$audio"/loud_8k.s16 "$audio"/tone_16k.s16
