#!/usr/bin/env bash
# Linux i386: builds the library, the tool and the tests with the i686
# toolchain file into build-i386/ (or $BUILD_DIR) and runs the whole test
# suite. Extra arguments go to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$root/build-i386}"

"$root/scripts/setup.sh" g++-multilib libcli11-dev \
  libxvidcore-dev:i386 libgtest-dev:i386 libgmock-dev:i386 \
  libsndfile1-dev:i386 libpng-dev:i386 libmd-dev:i386 \
  libavformat-dev:i386 libavcodec-dev:i386
"$root/scripts/build.sh" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-linux-gnu.cmake" "$@"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
