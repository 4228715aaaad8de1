#!/usr/bin/env bash
# Links the Microsoft-ABI hosts of tests/msvc_host, one per default calling
# convention, and runs each under Wine beside the built Tarnel.dll and the
# Wine xvidcore.dll: each must get the expected result from every call.
# Usage: run_msvc_hosts.sh SOURCE_DIR PROGRAM_DIR WORK_DIR RUN_IN_WINE...
set -euo pipefail
root="$1" programs="$2" work="$3"
shift 3

"$root/tests/msvc_host/link_each_convention.sh" "$root" "$work"
cp "$programs/Tarnel.dll" "$programs/xvidcore.dll" "$work/"
failed=0
for convention in Gd Gz Gv Gr; do
  status=0
  "$@" "$work/host_$convention.exe" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "ok: the /$convention host runs"
  else
    echo "FAIL: the /$convention host exits with $status"
    failed=1
  fi
done
exit "$failed"
