#!/usr/bin/env bash
# The committed Layer II cosine and power table must be exactly what its
# generator writes: regenerate it and compare byte for byte.
# Usage: math_tables_up_to_date.sh SOURCE-DIR WORK-FILE
set -euo pipefail
root="$1" work="$2"
"$root/scripts/gen_mp2_math_tables.sh" "$work"
if ! cmp -s "$work" "$root/src/audio/mp2_math_tables.h"; then
  echo "src/audio/mp2_math_tables.h differs from what scripts/gen_mp2_math_tables.sh writes" >&2
  exit 1
fi
