#!/usr/bin/env bash
# Builds the fuzzers with clang and the sanitizers, seeds a corpus with
# packets made from the fixtures, and fuzzes Decode for SECONDS (default 60).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$root/build-fuzz"

"$root/scripts/setup.sh" clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DTARNEL_BUILD_FUZZ=ON -DTARNEL_SANITIZE=ON \
  -DTARNEL_BUILD_TESTS=OFF -DTARNEL_BUILD_TOOLS=OFF -DTARNEL_BUILD_BENCH=OFF
cmake --build "$build" --target decode_fuzzer

corpus="$build/corpus"
mkdir -p "$corpus"
for stream in "$root"/samples/*.tpk; do
  [ -e "$stream" ] && head -c 65536 "$stream" > "$corpus/$(basename "$stream").seed"
done
"$build/fuzz/decode_fuzzer" -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=4096 "$corpus"
