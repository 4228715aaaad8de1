#!/usr/bin/env bash
# The committed samples must be what scripts/make_samples.sh makes with the
# current tool: a change to `pack` that alters them needs them rebuilt.
# Usage: samples_up_to_date.sh TOOL SOURCE-DIR WORK-DIR
set -euo pipefail
tool="$1" root="$2" work="$3"
rm -rf "$work"
mkdir -p "$work"
"$root/scripts/make_samples.sh" "$tool" "$work" 2>/dev/null
status=0
for sample in "$root"/samples/*.tpk; do
  if ! cmp -s "$sample" "$work/$(basename "$sample")"; then
    echo "samples/$(basename "$sample") differs from what make_samples.sh makes now; run it again" >&2
    status=1
  fi
done
[ "$(ls "$work" | wc -l)" -eq "$(ls "$root"/samples/*.tpk | wc -l)" ] || { echo "sample count differs" >&2; status=1; }
exit $status
