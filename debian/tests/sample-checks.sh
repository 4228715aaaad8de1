# Sourced by the tests, which run in the source tree: the bundled mu-law
# sample and what decoding it must give, checked against the references
# the build's own tests use (ffmpeg's decode of the sample's video and of
# its mu-law audio).
set -euo pipefail
sample=samples/sample_352x288_mulaw.tpk
sample_width=352
sample_height=288
work="${AUTOPKGTEST_TMP:-$(mktemp -d)}"

reference_picture_md5s() {
  awk -F', *' '!/^#/ { print $NF }' tests/fixtures/video/sample_352x288.framemd5
}

md5_of() { md5sum < "$1" | cut -d' ' -f1; }

fail() { echo "FAIL: $*" >&2; exit 1; }

# expect_pictures FILE: raw I420, every picture of the sample in turn.
expect_pictures() {
  local parts="$work/pictures.$$"
  rm -rf "$parts" && mkdir "$parts"
  split -b $((sample_width * sample_height * 3 / 2)) -d -a 4 "$1" "$parts/"
  [ "$(cd "$parts" && md5sum -- * | cut -d' ' -f1)" = "$(reference_picture_md5s)" ] ||
    fail "$1: pictures differ from the reference"
  rm -rf "$parts"
}

# expect_last_picture FILE: raw I420, the sample's last picture alone.
expect_last_picture() {
  [ "$(md5_of "$1")" = "$(reference_picture_md5s | tail -n 1)" ] || fail "$1: last picture differs from the reference"
}

# expect_pcm FILE: s16le, all of the sample's audio.
expect_pcm() {
  cmp -s "$1" tests/fixtures/audio/mulaw_8k.ref.s16 || fail "$1: PCM differs from the reference"
}

# expect_packaged FILE PACKAGE: FILE, symbolic links resolved, is PACKAGE's.
expect_packaged() {
  local owner
  owner="$(dpkg-query -S "$(readlink -f "$1")" | cut -d: -f1)" || fail "$1 belongs to no package"
  [ "$owner" = "$2" ] || fail "$1 belongs to $owner, not $2"
}
