#!/usr/bin/env bash
# Builds the library, the thread tests and the parallel decoding test with
# gcc's ThreadSanitizer into build-tsan/ (or $BUILD_DIR) and runs them. Any
# race report fails the run.
# Extra arguments go to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-tsan}"
tests=(concurrent_decode_test instance_table_race_test parallel_decoding_test)

"$root/scripts/setup.sh" libtsan2
mkdir -p "$build"
export CC=gcc CXX=g++

# gcc 12's ThreadSanitizer cannot place its shadow memory when the kernel
# randomises mmap with more bits than it expects; with address-space
# randomisation off for our processes it can.
run=()
probe="$build/tsan_probe"
echo 'int main() { return 0; }' | g++ -x c++ -fsanitize=thread -o "$probe" -
if ! "$probe" >/dev/null 2>&1; then
  if setarch "$(uname -m)" -R "$probe" >/dev/null 2>&1; then
    echo "ThreadSanitizer needs address-space randomisation off here: running under setarch -R"
    run=(setarch "$(uname -m)" -R)
  else
    echo "ThreadSanitizer cannot run on this kernel: lower vm.mmap_rnd_bits to 28 (sysctl)" >&2
    "$probe"
    exit 1
  fi
fi

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
"${run[@]}" cmake -S "$root" -B "$build" -G Ninja -DTARNEL_SANITIZE_THREAD=ON \
  -DTARNEL_BUILD_TOOLS=OFF -DTARNEL_BUILD_BENCH=OFF "$@"
"${run[@]}" cmake --build "$build" -j "$(nproc)" --target "${tests[@]}"
"${run[@]}" ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$(nproc)" -R '^(ConcurrentDecode|InstanceTableRace|ParallelDecoding|Streams/ParallelDecoding)'
