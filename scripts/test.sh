#!/usr/bin/env bash
# The test command: set-up (with what the tests add to serving's), configure, build and run
# every test, in the plain and the AddressSanitizer + UndefinedBehaviorSanitizer configurations.
# Usage: scripts/test.sh [preset...]     (default: default asan)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --tests

presets=("$@")
((${#presets[@]})) || presets=(default asan)
jobs=$(nproc)

# Each step's wall and CPU time, so that a slow run shows where its time went.
timed() {
  local TIMEFORMAT="== $1: %R s (CPU %U s user, %S s system)"
  shift
  time "$@"
}

for preset in "${presets[@]}"; do
  echo "== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  timed "${preset} build" cmake --build --preset "$preset" -j "$jobs"
  echo "== ${preset}: test"
  timed "${preset} tests" ctest --preset "$preset" -j "$jobs"
done
