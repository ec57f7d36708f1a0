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

for preset in "${presets[@]}"; do
  echo "== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== ${preset}: test"
  ctest --preset "$preset" -j "$jobs"
done
