#!/usr/bin/env bash
# Builds a host of Tarnel.dll as a Microsoft-ABI toolchain does (clang-cl,
# lld-link, an import library made from src/tarnel.def by llvm-dlltool),
# once with each default calling convention a host may choose: cdecl /Gd,
# stdcall /Gz, vectorcall /Gv, fastcall /Gr. Each must link, and import
# the six functions under their plain names, as the DLL exports them.
# /arch:SSE2 is the Microsoft compiler's default; without SSE2 clang keeps
# cdecl under /Gr.
# The tools come from Debian's clang-tools-14, lld-14 and llvm-14; without
# them the test fails in CI (CI=true) and is skipped elsewhere.
# Usage: link_each_convention.sh SOURCE_DIR WORK_DIR
set -euo pipefail
root="$1" work="$2"
rm -rf "$work" && mkdir -p "$work"
cd "$work"

tool() {
  local name
  for name in "$1-14" "$1"; do
    command -v "$name" && return 0
  done
  return 1
}
if ! clang_cl=$(tool clang-cl) || ! lld_link=$(tool lld-link) || ! dlltool=$(tool llvm-dlltool) ||
   ! readobj=$(tool llvm-readobj); then
  echo "clang-cl, lld-link, llvm-dlltool or llvm-readobj missing (scripts/setup.sh installs them)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

"$dlltool" -m i386 -d "$root/src/tarnel.def" -l Tarnel.lib
expected="$(printf 'Tarnel.dll %s\n' ClearBuf Cleanup Create Decode Initial Release | LC_ALL=C sort)"
failed=0
for convention in Gd Gz Gv Gr; do
  if ! "$clang_cl" --target=i686-pc-windows-msvc /nologo /Zl /GS- /W4 /WX /arch:SSE2 "/$convention" \
         /I "$root/include" /c "/Fohost_$convention.obj" -- "$root/tests/msvc_host/host.c" ||
     ! "$lld_link" /nologo /nodefaultlib /entry:hostEntry /subsystem:console \
         "/out:host_$convention.exe" "host_$convention.obj" Tarnel.lib; then
    echo "FAIL: /$convention does not link"
    failed=1
    continue
  fi
  imported="$("$readobj" --coff-imports "host_$convention.exe" |
    awk '/Name: / && !dll { dll = $2 } /Symbol: / { print dll, $2 }' | LC_ALL=C sort)"
  if [ "$imported" != "$expected" ]; then
    echo "FAIL: /$convention imports"
    echo "$imported"
    failed=1
    continue
  fi
  echo "ok: /$convention links and imports the six functions from Tarnel.dll"
done
exit "$failed"
