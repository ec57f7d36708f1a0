#!/usr/bin/env bash
# Runs the round-trip benchmarks with repetitions interleaved at random and prints, per case,
# the medians over the repetitions and the module/floor ratios (latency: module over floor;
# throughput: floor over module, so above 1 means the module is slower either way).
#
# Usage: bench/round_trip_report.sh [build folder, default build/default] [extra benchmark flags]
set -euo pipefail

build=${1:-build/default}
shift || true
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$build/bin/dashboard_ui_bench" --benchmark_filter='^RoundTrip/' \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$out" --benchmark_out_format=json "$@" >/dev/null

jq -r '
  def median: sort | if length % 2 == 1 then .[length / 2 | floor]
                     else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  [.benchmarks[] | select(.run_type == "iteration")
   | {name: .run_name, req: .req_per_s, p50: .p50_us, p99: .p99_us}]
  | group_by(.name)
  | map({name: .[0].name | sub("/min_time.*"; ""),
         req: (map(.req) | median), p50: (map(.p50) | median), p99: (map(.p99) | median),
         n: length})
  | (map({key: .name, value: .}) | from_entries) as $by
  | (["case", "path", "req/s", "p50 us", "p99 us", "reps"] | @tsv),
    (.[] | [(.name | sub("RoundTrip/(module|floor)/"; "")), (.name | split("/")[1]),
            (.req | floor), (.p50 * 10 | round / 10), (.p99 * 10 | round / 10), .n] | @tsv),
    "",
    (["case", "throughput floor/module", "p50 module/floor", "p99 module/floor"] | @tsv),
    (.[] | select(.name | startswith("RoundTrip/module/"))
     | .name as $m | ($m | sub("/module/"; "/floor/")) as $f
     | select($by[$f] != null)
     | [($m | sub("RoundTrip/module/"; "")),
        ($by[$f].req / .req * 100 | round / 100),
        (.p50 / $by[$f].p50 * 100 | round / 100),
        (.p99 / $by[$f].p99 * 100 | round / 100)] | @tsv)
' "$out" | column -t -s $'\t'
