#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each for a set time, starting from its
# seed corpus in fuzz/corpus/<target>/. New inputs go to a work corpus (build/fuzz/corpus/), never
# into the repository; a crash leaves its reproducer in build/fuzz/findings/<target>/.
#
#   fuzz/run.sh [SECONDS_PER_TARGET [JOBS [TARGET...]]]     (defaults: 300 s, 2 jobs, all)
#
# Further libFuzzer flags for every target may be given in FUZZ_FLAGS (e.g. "-max_len=1024", which
# lets a slow target run many more short inputs). Prints, per target, the last status line
# (executions, coverage as edges and features, corpus size, findings). Keep JOBS modest on a
# shared machine.
set -euo pipefail

seconds="${1:-300}"
jobs="${2:-2}"
shift $(( $# > 2 ? 2 : $# ))
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build/fuzz"

cmake --preset fuzz -S "$repo" >/dev/null
cmake --build --preset fuzz -j6 >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in "$repo"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/logs/$target.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  echo "== $target: ${seconds}s, $jobs jobs"
  # Fork mode keeps fuzzing past a finding (saved under findings/) until the time is up.
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
    "$build/bin/$target" -max_total_time="$seconds" -fork="$jobs" -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -timeout=30 -artifact_prefix="$findings/" ${FUZZ_FLAGS:-} \
    "$work" "$repo/fuzz/corpus/$target" >"$log" 2>&1 || true
  # The parent's status lines: "#EXECUTIONS: cov: EDGES ft: FEATURES corp: INPUTS ... crash: N".
  last="$(grep -E '^#[0-9]+: cov:' "$log" | tail -1 || true)"
  echo "   ${last:-no status line; see $log}"
  echo "   findings: $(ls "$findings" | wc -l) (in $findings)"
done
