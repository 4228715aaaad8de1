# shellcheck shell=bash
# What the scripts/bench-*.sh share; they source it after `set -euo pipefail`.
# Sets root (the source tree), bench (the script's name, e.g. bench-decode),
# build ($BUILD_DIR, or build-<bench>/ in the tree), work (<build>/<bench>,
# where the clips go) and tarnel (the tool in build).
# shellcheck disable=SC2034  # the variables are for the scripts that source this
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="$(basename "$0" .sh)"
build="${BUILD_DIR:-$root/build-$bench}"
work="$build/$bench"
tarnel="$build/tools/tarnel/tarnel"

# configure_release CMAKE-OPTION...: a release tree in $build, without tests.
configure_release() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BUILD_TESTS=OFF "$@" >/dev/null
}

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }

# make_clip [--noise] TPK SIZE SECONDS AUDIO-CODEC VIDEO-OPTION...: TPK packed
# from SECONDS of testsrc2 at SIZE and 25 pictures a second, encoded with the
# VIDEO-OPTIONs into $work/NAME.m4v, and a 440 Hz tone in AUDIO-CODEC (mulaw,
# or mp2 at 16 kbit/s) in $work/NAME.audio, NAME being TPK's name without
# .tpk. --noise adds a little noise to the pictures, so that they cost what a
# camera's do. Does nothing when TPK is there.
make_clip() {
  local source_filter=""
  if [ "$1" = --noise ]; then
    source_filter=",noise=alls=6:allf=t"
    shift
  fi
  local tpk="$1" size="$2" seconds="$3" codec="$4"
  shift 4
  local name
  name="$(basename "$tpk" .tpk)"
  [ -f "$tpk" ] && return
  ff -f lavfi -i "testsrc2=size=$size:rate=25$source_filter" -t "$seconds" "$@" -f m4v "$work/$name.m4v"
  case "$codec" in
    mulaw) ff -f lavfi -i "sine=f=440:r=8000:d=$seconds" -f mulaw "$work/$name.audio" ;;
    mp2) ff -f lavfi -i "sine=f=440:r=16000:d=$seconds" -c:a mp2 -b:a 16k -f mp2 "$work/$name.audio" ;;
  esac
  "$tarnel" pack -q --video "$work/$name.m4v" --audio "$work/$name.audio" --codec "$codec" -o "$tpk"
}

# seconds COMMAND...: wall time of one run (4 decimals, cut off), output discarded.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "$bench: failed: $*" >&2; return 1; }
  end=$(date +%s%N)
  echo "scale=4; ($end - $start) / 1000000000" | bc
}

# median: the middle (the lower of two) of the numbers on stdin, which may
# stand several to a line.
median() { tr ' ' '\n' | sort -g | awk 'NF { v[++n] = $1 } END { print v[int((n + 1) / 2)] }'; }
