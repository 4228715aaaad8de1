#!/usr/bin/env bash
# Runs every "$ command" example of docs/tool.md and of the README's tool
# section, in order, in a scratch folder that sees the repository's samples/
# and tests/, with the built tool as `tarnel`. An example must print exactly
# the lines the docs show, in order (standard output and error together);
# where a line "..." (indented or not) stands for lines left out, each line
# shown must be a line of what it prints. An example that shows no output
# must exit with 0.
# Usage: doc_examples.sh TOOL SOURCE_DIR WORK_DIR
set -euo pipefail
tool="$1" root="$2" work="$3"
rm -rf "$work" && mkdir -p "$work/bin"
ln -s "$tool" "$work/bin/tarnel"
export PATH="$work/bin:$PATH"

# The README's tool section: from "## The tool" to the next "## ".
readme_section() { awk '/^## / { inside = ($0 == "## The tool") } inside' "$root/README.md"; }

# Examples as records: "C<TAB>command", then "O<TAB>line" per shown line and
# "E<TAB>" for each "..." among them.
examples() {
  awk '/^```/ { inside = !inside; command = ""; next }
       !inside { next }
       /^\$ / { command = substr($0, 3); pending = (command ~ /\\$/); if (!pending) print "C\t" command; next }
       pending { sub(/^ +/, " "); command = substr(command, 1, length(command) - 1) $0;
                 pending = (command ~ /\\$/); if (!pending) print "C\t" command; next }
       command != "" && /^ *\.\.\.$/ { print "E\t"; next }
       command != "" { print "O\t" $0 }'
}

failed=0 ran=0
check() {  # name, then the examples on standard input
  local name="$1" dir="$work/$1" command="" output="" status=0 expected=() elided=0
  mkdir -p "$dir" && ln -s "$root/samples" "$dir/samples" && ln -s "$root/tests" "$dir/tests"
  finish() {
    [ -z "$command" ] && return 0
    ran=$((ran + 1))
    if [ ${#expected[@]} -eq 0 ] && [ "$status" -ne 0 ]; then
      echo "FAIL ($name, exit $status): $command"; head -20 <<< "$output" | sed 's/^/  /'; failed=$((failed + 1))
    fi
    if [ "$elided" -eq 0 ] && [ ${#expected[@]} -gt 0 ]; then
      if [ "$(printf '%s\n' "${expected[@]}")" != "$output" ]; then
        echo "FAIL ($name): $command"; echo "  shows (<) and prints (>):"
        diff <(printf '%s\n' "${expected[@]}") <(printf '%s\n' "$output") | sed 's/^/    /' || true
        failed=$((failed + 1))
      fi
      return 0
    fi
    for line in "${expected[@]}"; do
      if ! grep -qxF -- "$line" <<< "$output"; then
        echo "FAIL ($name): $command"; echo "  shows: $line"; echo "  printed:"; head -20 <<< "$output" | sed 's/^/    /'
        failed=$((failed + 1))
      fi
    done
  }
  while IFS=$'\t' read -r kind text; do
    if [ "$kind" = C ]; then
      finish
      command="$text" expected=() elided=0
      status=0
      output=$(cd "$dir" && bash -o pipefail -c "$command" 2>&1 < /dev/null) || status=$?
    elif [ "$kind" = E ]; then
      elided=1
    else
      expected+=("$text")
    fi
  done
  finish
}

check tool_md < <(examples < "$root/docs/tool.md")
check readme < <(readme_section | examples)
echo "$ran examples ran, $failed failed"
[ "$ran" -gt 0 ] && [ "$failed" -eq 0 ]
