#!/usr/bin/env bash
# Writes tarnel(1): help2man's page of `tarnel --help`, with every
# subcommand's own --help (its options and exit statuses) as a section of
# its own, and debian/tarnel.h2m's exit status and see-also text.
# Usage: make-manpage.sh TOOL VERSION OUT
set -euo pipefail
tool="$1" version="$2" out="$3"
root="$(cd "$(dirname "$0")/.." && pwd)"
include="$(mktemp)"
trap 'rm -f "$include"' EXIT

# The subcommands `tarnel --help` lists, one a line.
subcommands() { "$tool" --help | awk '/^Subcommands:/ { inside = 1; next } inside && NF == 0 { exit } inside { print $1 }'; }

# Help text as roff that keeps its layout: backslashes and hyphens escaped,
# no line taken for a request.
roffText() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^[.']/\\\\\\&&/"; }

{
  cat "$root/debian/tarnel.h2m"
  echo
  echo "[COMMANDS]"
  for command in $(subcommands); do
    echo ".SS \"tarnel $command\""
    echo ".nf"
    "$tool" "$command" --help | roffText
    echo ".fi"
  done
} > "$include"

help2man --no-info --version-string="$version" \
  --name="decode, inspect and build Tarnel media packet streams" \
  --include="$include" --output="$out" "$tool"
