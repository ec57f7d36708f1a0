#!/usr/bin/env bash
# The main job: install what is missing, build, and start the dashboard host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ -x build/default/bin/orlix ]; then
  exec build/default/bin/orlix serve "$@"
fi
echo "run: the host program is not built yet; the libraries are in build/default/lib" >&2
exit 1
