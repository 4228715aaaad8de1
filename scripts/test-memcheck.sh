#!/usr/bin/env bash
# Builds the core and video tests into build-memcheck/ (or $BUILD_DIR) and
# runs each once under valgrind memcheck. Any error or leak fails the run,
# except xvidcore's internal uninitialised-value reports, which
# tests/robustness/xvidcore.supp names.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-memcheck}"
tests=(api_test packet_audio_test video_test audio_streams_test media_decoder_xvid_test
  vol_scanner_test traced_alloc_test)

"$root/scripts/setup.sh" valgrind
cmake -S "$root" -B "$build" -G Ninja -DTARNEL_BUILD_BENCH=OFF -DTARNEL_BUILD_TOOLS=OFF
cmake --build "$build" -j "$(nproc)" --target "${tests[@]}"

logs="$build/memcheck"
mkdir -p "$logs"
pids=()
for name in "${tests[@]}"; do
  valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible \
    --suppressions="$root/tests/robustness/xvidcore.supp" \
    "$build/tests/$name" > "$logs/$name.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!tests[@]}"; do
  name=${tests[$i]}
  if wait "${pids[$i]}"; then
    echo "$name: $(grep -o 'ERROR SUMMARY: .*' "$logs/$name.log")"
  else
    echo "$name: FAILED, see $logs/$name.log"
    grep -E '^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|[0-9,]+ bytes in)' "$logs/$name.log" | head -20
    tail -n 20 "$logs/$name.log"
    failed=1
  fi
done
exit "$failed"
