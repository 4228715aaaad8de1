#!/usr/bin/env bash
# The shared library exports exactly the six functions and CTarnel's copy
# assignment, and carries a versioned SONAME.
set -euo pipefail
library="$1"

actual="$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWwDdBbRr]$/ { print $3 }' | sed 's/@.*//' | sort)"
expected="$(printf '%s\n' ClearBuf Cleanup Create Decode Initial Release _ZN7CTarnelaSERKS_ | sort)"
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from the expected seven:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

soname="$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
if [[ ! "$soname" =~ ^libtarnel\.so\.[0-9]+$ ]]; then
  echo "unexpected SONAME: '$soname'"
  exit 1
fi
echo "exports and SONAME ($soname) as expected"
