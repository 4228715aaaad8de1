#!/usr/bin/env bash
# Tarnel.dll exports exactly the six functions and CTarnel's assignment
# under its Microsoft name, and it and the test host import system DLLs
# only: the runtime is linked in.
# Usage: check_dll_tables.sh OBJDUMP DLL [EXE...]
set -euo pipefail
objdump="$1"
dll="$2"
shift 2
status=0

exports="$("$objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)"
expected="$(printf '%s\n' Initial Create Decode ClearBuf Release Cleanup '??4CTarnel@@QAEAAV0@ABV0@@Z' | sort)"
if [ "$exports" != "$expected" ]; then
  echo "$dll: exports differ from the expected seven:"
  diff <(echo "$expected") <(echo "$exports") || true
  status=1
fi

for binary in "$dll" "$@"; do
  imports="$("$objdump" -p "$binary" | sed -n 's/^\s*DLL Name: //p' | sort -u)"
  unexpected="$(echo "$imports" | grep -vix -e KERNEL32.dll -e msvcrt.dll || true)"
  if [ -z "$imports" ] || [ -n "$unexpected" ]; then
    echo "$binary imports more than KERNEL32.dll and msvcrt.dll:"
    echo "$imports"
    status=1
  fi
done
[ $status -eq 0 ] && echo "export and import tables as expected"
exit $status
