#!/usr/bin/env bash
# The man page, made as debian/rules makes it, lists every subcommand with
# each option its --help gives, and exit status 3.
# Usage: man_page.sh TOOL SOURCE_DIR WORK_DIR
set -euo pipefail
tool="$1" root="$2" work="$3"
command -v help2man > /dev/null || { echo "help2man is not installed"; exit 77; }
rm -rf "$work" && mkdir -p "$work"
"$root/scripts/make-manpage.sh" "$tool" 0 "$work/tarnel.1"
MANWIDTH=200 man -l "$work/tarnel.1" 2> /dev/null | col -b > "$work/tarnel.txt"

failed=0
fail() { echo "FAIL: $*"; failed=1; }
exitStatus="$(awk '/^EXIT STATUS/ { inside = 1; next } /^[A-Z]/ { inside = 0 } inside' "$work/tarnel.txt" | tr -s ' \t\n' ' ')"
grep -qF "3 when done but damaged bytes were skipped" <<< "$exitStatus" || fail "EXIT STATUS does not list 3: $exitStatus"
subcommands="$("$tool" --help | awk '/^Subcommands:/ { inside = 1; next } inside && NF == 0 { exit } inside { print $1 }')"
[ "$(wc -w <<< "$subcommands")" -ge 6 ] || fail "too few subcommands read from --help: $subcommands"
for command in $subcommands; do
  # The page's section of this subcommand, up to the next one.
  section="$(awk -v title="tarnel $command" '$0 ~ "^   tarnel " { inside = ($1 " " $2 == title) || ($0 == "   " title) } inside' \
    "$work/tarnel.txt")"
  [ -n "$section" ] || { fail "no section for tarnel $command"; continue; }
  for option in $("$tool" "$command" --help | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u); do
    grep -qF -- "$option" <<< "$section" || fail "tarnel $command: $option is missing"
  done
done
[ "$failed" -eq 0 ] && echo "ok: $(wc -w <<< "$subcommands") subcommands"
exit "$failed"
