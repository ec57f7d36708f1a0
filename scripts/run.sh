#!/usr/bin/env bash
# The main job: install what is missing, build what serving needs, and start the dashboard
# host. The tests and benchmarks are built by scripts/test.sh, not here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target serving -j "$(nproc)"
exec build/default/bin/orlix serve "$@"
