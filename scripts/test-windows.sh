#!/usr/bin/env bash
# Windows i686: cross-builds Tarnel.dll and the test host with MinGW-w64,
# builds the Wine xvidcore.dll, and runs the Wine tests and the DLL's
# export and import table checks, in build-windows/ (or $BUILD_DIR).
# Extra arguments go to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-windows}"

# The posix thread model's compiler; Wine and winegcc for 32-bit programs;
# Debian's i386 libxvidcore behind the Wine xvidcore.dll.
"$root/scripts/setup.sh" g++-mingw-w64-i686-posix binutils-mingw-w64-i686 \
  wine wine32:i386 wine32-tools:i386 libwine-dev:i386 gcc-multilib libxvidcore-dev:i386
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-w64-mingw32.cmake" "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
