#!/usr/bin/env bash
# Builds the benchmark (release, with libavcodec's rows), runs every row in
# one process and prints Tarnel's rate against each peer's on the same bytes.
# Extra arguments go to the benchmark, e.g. --benchmark_filter=layer2.
# REPETITIONS (default 9) sets how many runs each row's median is taken over.
set -euo pipefail
# shellcheck source=SCRIPTDIR/bench-common.sh
source "$(dirname "$0")/bench-common.sh"
repetitions="${REPETITIONS:-9}"

"$root/scripts/setup.sh" libavcodec-dev
configure_release -DTARNEL_BUILD_TOOLS=OFF -DTARNEL_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)" --target tarnel_bench

csv="$build/bench-compare.csv"
# Repetitions of all rows run interleaved in random order, so a change in the
# machine's load falls on Tarnel and its peers alike.
"$build/bench/tarnel_bench" --benchmark_repetitions="$repetitions" --benchmark_min_time=0.2 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=csv "$@" >"$csv"

# Rows are "<group>/<decoder>", with "_median" after it when repeated;
# items/s is column 7 of the CSV.
awk -F, '
  NR > 1 && $1 !~ /_(mean|stddev|cv)"?$/ && ($1 ~ /_median"?$/ || '"$repetitions"' == 1) {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    split(name, part, "/"); group = part[1]; decoder = part[2]
    if (!(group in seen)) { seen[group] = 1; order[++groups] = group }
    rate[group, decoder] = $7
    if (decoder != "tarnel") peers[group] = peers[group] " " decoder
  }
  function human(x) {
    if (x >= 1e9) return sprintf("%.2fG", x / 1e9)
    if (x >= 1e6) return sprintf("%.2fM", x / 1e6)
    if (x >= 1e3) return sprintf("%.2fk", x / 1e3)
    return sprintf("%.1f", x)
  }
  END {
    printf "%-18s %-28s %12s %12s %7s\n", "row", "peer", "tarnel/s", "peer/s", "ratio"
    for (g = 1; g <= groups; ++g) {
      group = order[g]; ours = rate[group, "tarnel"]
      n = split(peers[group], list, " ")
      if (n == 0) printf "%-18s %-28s %12s %12s %7s\n", group, "-", human(ours), "-", "-"
      for (i = 1; i <= n; ++i) {
        theirs = rate[group, list[i]]
        ratio = (ours != "" && theirs > 0) ? sprintf("%.2f", ours / theirs) : "-"
        printf "%-18s %-28s %12s %12s %7s\n", group, list[i], human(ours), human(theirs), ratio
      }
    }
  }' "$csv" | { read -r header; echo "$header"; sort -s -k1,1; }
echo "(items/s: samples for mulaw and g721, frames for layer2, rows for layer2_synthesis,"
echo " pictures for video, packets for stream; median of $repetitions runs; raw figures in $csv)"
