#!/usr/bin/env bash
# Runs every gst-launch-1.0 pipeline shown in docs/gstreamer.md and the
# README, in a scratch folder beside the samples, headless: the automatic
# video and audio sinks become clock-synchronised fakesinks. A pipeline
# whose elements are not installed is skipped; each one that runs must end
# cleanly and write every file it names.
# Usage: readme_pipelines.sh SOURCE_DIR WORK_DIR
set -euo pipefail
root="$1" work="$2"
rm -rf "$work" && mkdir -p "$work"
ln -s "$root/samples" "$work/samples"
cd "$work"

# The lines of shell code blocks, continuation lines joined, that start gst-launch-1.0.
pipelines() {
  awk '/^```/ { inside = !inside; next }
       inside { if (sub(/\\$/, "")) { line = line $0; next } line = line $0; print line; line = "" }' "$@" |
    grep '^gst-launch-1.0 ' | sort -u
}

# Element names: the first word of every link of the pipeline.
elements() {
  tr '!' '\n' <<< "${1#gst-launch-1.0}" | awk '{ for (i = 1; i <= NF; i++) if ($i !~ /^-/) { print $i; break } }' |
    grep -v -e '/' -e '\.$' -e '^[a-z0-9_]*\.[a-z0-9_%]*$' | sort -u
}

ran=0 skipped=0 failed=0
while IFS= read -r pipeline; do
  missing=()
  for element in $(elements "$pipeline"); do
    gst-inspect-1.0 "$element" > /dev/null 2>&1 || missing+=("$element")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "skip (no ${missing[*]}): $pipeline"
    skipped=$((skipped + 1))
    continue
  fi
  headless="${pipeline//autovideosink/fakesink sync=true}"
  headless="${headless//autoaudiosink/fakesink sync=true}"
  outputs=$(grep -o 'filesink location=[^ ]*' <<< "$headless" | cut -d= -f2 || true)
  rm -f $(sed 's/%02d/*/' <<< "$outputs")
  if ! eval "timeout 60 ${headless/gst-launch-1.0/gst-launch-1.0 -q}"; then
    echo "FAIL (exit status): $pipeline"
    failed=$((failed + 1))
    continue
  fi
  for output in $outputs; do
    first="$(printf "$output" 0)"  # multifilesink's first file
    if [ ! -s "$first" ]; then
      echo "FAIL (no $first): $pipeline"
      failed=$((failed + 1))
    fi
  done
  ran=$((ran + 1))
  echo "ok: $pipeline"
done < <(pipelines "$root/docs/gstreamer.md" "$root/README.md")

echo "$ran pipelines ran, $skipped skipped, $failed failed"
[ $ran -gt 0 ] && [ $failed -eq 0 ]
