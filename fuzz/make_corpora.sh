#!/usr/bin/env bash
# Writes the fuzzers' seed corpora, fuzz/corpus/<fuzzer>/, from the committed
# samples and fixtures. The seeds are committed; run this again only to
# change them, with the tool built in build/ (or TARNEL naming it). Each
# seed is small: a few packets, frames or blocks. Inputs
# a fuzzer once failed on are kept beside them as found-*, and stay.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
corpus="$root/fuzz/corpus"
video="$root/tests/fixtures/video"
audio="$root/tests/fixtures/audio"
streams=(tool_input tool_output remux python_arrays)
mkdir -p "$corpus"/{decode,g721,mp2,vol_scanner,parallel_decoding,gst_elements} "${streams[@]/#/$corpus/}"
find "$corpus" -type f ! -name 'found-*' -delete

# bytes FILE OFFSET COUNT: a slice of a file.
bytes() { dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none; }
# be16 N: a 2-byte big-endian length, as the mp2 and VOL fuzzers read them.
be16() { printf "\\x$(printf %02x $(($1 >> 8)))\\x$(printf %02x $(($1 & 255)))"; }

# Packet streams: the first four packets of each sample.
for name in mulaw g721 mp2; do
  stream="$root/samples/sample_352x288_$name.tpk"
  for fuzzer in decode "${streams[@]}"; do bytes "$stream" 0 10000 > "$corpus/$fuzzer/sample_$name"; done
done
# For the front ends: odd picture sizes, size and audio codec changes, damage.
python3 "$root/fuzz/seed_streams.py" "$root" "${streams[@]/#/$corpus/}"
# Damaged ones for the recovery: a start inside a packet, and coded video
# (as good as noise to the framing) between packets and inside one.
mulaw="$root/samples/sample_352x288_mulaw.tpk"
noise="$video/xvid_1280x720.m4v"
bytes "$mulaw" 1000 9000 > "$corpus/tool_input/cut_start"
{ bytes "$mulaw" 0 5201; bytes "$noise" 5000 3000; bytes "$mulaw" 5201 5447; } > "$corpus/tool_input/noise_between"
{ bytes "$mulaw" 0 3000; bytes "$noise" 9000 2000; bytes "$mulaw" 5000 5000; } > "$corpus/tool_input/noise_inside"

# The parallel decoding: a first byte choosing threads and part size, then
# the recovery's streams and one with several I-VOPs and B-pictures to cut
# into parts.
for seed in "$corpus"/tool_input/*; do
  { printf '\x0a'; cat "$seed"; } > "$corpus/parallel_decoding/$(basename "$seed")"
done
# The GStreamer elements: the same streams, a first byte choosing the
# element (tarneldec, tarneldemux) and the size of appsrc's pieces.
choice=0
for seed in "$corpus"/tool_input/*; do
  { printf "\\x$(printf %02x $(( (choice % 2) | ((choice * 37 % 128) << 1) )))"; cat "$seed"; } \
    > "$corpus/gst_elements/$(basename "$seed")"
  choice=$((choice + 1))
done
packed="$(mktemp)"
"${TARNEL:-$root/build/tools/tarnel/tarnel}" pack -q --video "$video/mpeg4_176x144_30000_1001.m4v" -o "$packed"
{ printf '\x03'; bytes "$packed" 0 60000; } > "$corpus/parallel_decoding/b_pictures_four_gops"
rm -f "$packed"

# G.721: ten blocks of each fixture.
bytes "$audio/g721_sine440.g726" 0 1600 > "$corpus/g721/sine440"
bytes "$audio/g721_loud.g726" 4000 1600 > "$corpus/g721/loud"

# Layer II: whole frames, and frames cut into uneven pieces.
{ for i in 0 1 2 3; do be16 144; bytes "$audio/mp2_16k.mp2" $((i * 144)) 144; done; } > "$corpus/mp2/frames"
{ be16 100; bytes "$audio/mp2_16k.mp2" 0 100
  be16 232; bytes "$audio/mp2_16k.mp2" 100 232
  be16 3; bytes "$audio/mp2_16k.mp2" 332 3
  be16 97; bytes "$audio/mp2_16k.mp2" 335 97; } > "$corpus/mp2/pieces"

# Video payloads: the first pictures of a stream, each led by its length.
# video_seed NAME STREAM PICTURES
video_seed() {
  local offset=0 count=0 size
  { while read -r size && [ "$count" -lt "$3" ]; do
      be16 "$size"; bytes "$2" "$offset" "$size"
      offset=$((offset + size)); count=$((count + 1))
    done < "${2%.m4v}.sizes"; } > "$corpus/vol_scanner/$1"
}
video_seed xvid_352x288 "$video/xvid_352x288_nob.m4v" 3
video_seed mpeg4_352x288 "$video/mpeg4_352x288.m4v" 3
video_seed xvid_1280x720 "$video/xvid_1280x720.m4v" 2
