#!/usr/bin/env bash
# Fuzzes one target for SECONDS (default 60), for a longer search than CI's:
#   scripts/fuzz.sh [SECONDS [FUZZER]]
# FUZZER is decode (the default), g721, mp2, tool_input, vol_scanner,
# tool_output, remux, python_arrays, parallel_decoding or gst_elements.
# Builds with clang and the sanitizers into build-fuzz/ (or $BUILD_DIR) and
# starts from the committed seeds; what it finds stays in
# build-fuzz/corpus/FUZZER, outside the repository's corpus.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
name="${2:-decode}"
build="${BUILD_DIR:-$root/build-fuzz}"

if [ ! -d "$root/fuzz/corpus/$name" ]; then
  echo "fuzz.sh: no fuzzer named $name" >&2
  exit 2
fi
"$root/scripts/setup.sh" clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DTARNEL_BUILD_FUZZ=ON -DTARNEL_SANITIZE=ON \
  -DTARNEL_BUILD_TESTS=OFF -DTARNEL_BUILD_TOOLS=ON -DTARNEL_BUILD_BENCH=OFF
cmake --build "$build" --target "${name}_fuzzer"

corpus="$build/corpus/$name"
mkdir -p "$corpus"
"$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus" "$root/fuzz/corpus/$name"
