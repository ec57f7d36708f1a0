#!/usr/bin/env bash
# The main job builds what serving needs and nothing else: scripts/run.sh builds the
# `serving` target, and that target's commands (all of them, as from a clean build folder)
# make the program, the module, the page, the manual page and the completion, but no test,
# benchmark or fuzz target.
# Usage: serving_target_test.sh BUILD_DIR NINJA
set -euo pipefail
build_dir="$1"
ninja="$2"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

grep -qE -- '--target serving( |$)' "$repo/scripts/run.sh" || fail "scripts/run.sh does not build the serving target"

commands="$("$ninja" -C "$build_dir" -t commands serving)"
for wanted in 'bin/orlix' 'lib/libdashboard_ui.so' 'www' 'share/man/man1/orlix.1' \
  'share/bash-completion/completions/orlix'; do
  grep -qF -- "$wanted" <<<"$commands" || fail "no command makes $wanted"
done
unwanted="$(grep -E -- '(/tests?/|/bench/|/fuzz/|_test(\.dir)?/|_bench|_fuzz|gtest|benchmark)' <<<"$commands" || true)"
[ -z "$unwanted" ] || fail "the serving target builds more than serving needs:
$(head -5 <<<"$unwanted")"
echo "serving: $(wc -l <<<"$commands") commands"
exit "$((failures > 0))"
