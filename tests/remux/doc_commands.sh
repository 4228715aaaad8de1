#!/usr/bin/env bash
# Runs the remux examples of docs/tool.md and the README in a scratch folder
# beside the samples: each command of a `sh` block must succeed, and each
# `$ ` command of a transcript block must print what the transcript shows.
# Usage: doc_commands.sh SOURCE_DIR WORK_DIR TOOL_DIR
set -euo pipefail
root="$1" work="$2" tool_dir="$3"
rm -rf "$work" && mkdir -p "$work"
ln -s "$root/samples" "$work/samples"
cd "$work"
export PATH="$tool_dir:$PATH"

# The code blocks of a document's remux section, as "sh<TAB>line" and
# "out<TAB>line" (transcripts).
blocks() {
  awk -v heading="$2" '
    /^#+ / { inside_section = index($0, heading) > 0; next }
    !inside_section { next }
    /^```/ { if (kind) kind = ""; else kind = ($0 ~ /^```sh/) ? "sh" : "out"; next }
    kind { print kind "\t" $0 }' "$1"
}

ran=0 failed=0
check() {  # DOCUMENT HEADING
  local kind line command="" expected="" actual
  finish_transcript() {
    [ -z "$command" ] && return
    actual=$(eval "$command" 2>&1 || true)
    if [ "$actual" != "$expected" ]; then
      echo "FAIL: $command"
      diff <(echo "$expected") <(echo "$actual") || true
      failed=$((failed + 1))
    fi
    ran=$((ran + 1))
    command="" expected=""
  }
  while IFS=$'\t' read -r kind line; do
    if [ "$kind" = sh ]; then
      finish_transcript
      [[ -z "$line" || "$line" == \#* ]] && continue
      if ! eval "$line" > /dev/null; then
        echo "FAIL (exit status): $line"
        failed=$((failed + 1))
      fi
      ran=$((ran + 1))
    elif [[ "$line" == '$ '* ]]; then
      finish_transcript
      command="${line#\$ }"
    else
      expected+="${expected:+$'\n'}$line"
    fi
  done < <(blocks "$1" "$2")
  finish_transcript
}

check "$root/docs/tool.md" "tarnel remux"
check "$root/README.md" "tarnel remux"
echo "$ran commands ran, $failed failed"
[ $ran -gt 0 ] && [ $failed -eq 0 ]
