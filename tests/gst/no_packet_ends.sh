#!/usr/bin/env bash
# gst-launch-1.0 itself ends, in an error, on a stream without a packet
# (empty, zeros, text), from a file and from a pipe, through tarneldemux
# into matroskamux, run after run. An error posted while gst-launch-1.0 is
# still inside its state change is lost to it, and it waits for ever: that
# hang came in a few runs in a hundred, so each case runs twenty times.
# Usage: no_packet_ends.sh WORK_DIR
set -euo pipefail
work="$1"
rm -rf "$work" && mkdir -p "$work"
: > "$work/empty.tpk"
head -c 4096 /dev/zero > "$work/zeros.tpk"
printf 'hello, world\n' > "$work/text.tpk"

runs=20
failed=0
for name in empty zeros text; do
  file="$work/$name.tpk"
  for source in "filesrc location=$file" "fdsrc fd=0"; do
    for ((run = 0; run < runs; run++)); do
      status=0
      # shellcheck disable=SC2086 # the source is an element and its property
      timeout 20 gst-launch-1.0 -q $source ! tarnelparse ! tarneldemux ! matroskamux ! fakesink \
        < "$file" > "$work/log" 2>&1 || status=$?
      if [ "$status" -ne 1 ] || ! grep -q "^ERROR: from element" "$work/log"; then
        echo "FAIL: $name from ${source%% *}, run $run: status $status (124: it hung)"
        cat "$work/log"
        failed=1
      fi
    done
  done
done
[ "$failed" -eq 0 ] && echo "ok: every run ended in an error"
exit "$failed"
