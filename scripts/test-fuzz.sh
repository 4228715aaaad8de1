#!/usr/bin/env bash
# Builds every fuzzer with clang (libFuzzer, ASan, UBSan) into build-fuzz/
# (or $BUILD_DIR), runs each over its committed corpus in fuzz/corpus/, then
# fuzzes each afresh for FUZZ_SECONDS (default 20). New inputs go to a
# scratch folder, never into the committed corpus. Fails on any finding.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-20}"
fuzzers=(decode g721 mp2 tool_input vol_scanner tool_output remux python_arrays parallel_decoding gst_elements)

"$root/scripts/setup.sh" clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DTARNEL_BUILD_FUZZ=ON -DTARNEL_SANITIZE=ON \
  -DTARNEL_BUILD_TESTS=OFF -DTARNEL_BUILD_TOOLS=ON -DTARNEL_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target "${fuzzers[@]/%/_fuzzer}"

scratch="$build/fuzz-scratch"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The front ends' fuzzers write their outputs in folders under TMPDIR.
export TMPDIR="$scratch/tmp"
rm -rf "$TMPDIR" && mkdir -p "$TMPDIR"
failed=0
for name in "${fuzzers[@]}"; do
  fuzzer="$build/fuzz/${name}_fuzzer"
  corpus="$root/fuzz/corpus/$name"
  rm -rf "${scratch:?}/$name" && mkdir -p "$scratch/$name"
  log="$scratch/$name.log"
  options=(-rss_limit_mb=2048 -timeout=60 -max_len=65536 -artifact_prefix="$scratch/$name-" -print_final_stats=1)
  if "$fuzzer" "${options[@]}" -runs=0 "$corpus" > "$log" 2>&1 &&
     "$fuzzer" "${options[@]}" -max_total_time="$seconds" "$scratch/$name" "$corpus" >> "$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
    echo "$name: corpus of $(ls "$corpus" | wc -l) passed, ${runs:-?} fresh runs in ${seconds} s, nothing found"
  else
    echo "$name: FAILED, see $log"
    tail -n 40 "$log"
    failed=1
  fi
done
exit "$failed"
