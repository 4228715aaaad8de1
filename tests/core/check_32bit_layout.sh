#!/usr/bin/env bash
# Compiles the library's layout assertions for a 32-bit target, where the
# output record must have its original offsets. Skipped (exit 77) where no
# 32-bit toolchain is installed.
set -euo pipefail
compiler="$1"
root="$2"
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'int main() { return 0; }' > "$probe/probe.cpp"
if ! "$compiler" -m32 "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  echo "no 32-bit toolchain: skipped"
  exit 77
fi
"$compiler" -m32 -std=c++17 -fsyntax-only -Wall -Wextra -I"$root/include" -I"$root/src" "$root/src/tarnel.cpp"
echo "32-bit layout assertions hold"
