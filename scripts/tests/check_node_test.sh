#!/usr/bin/env bash
# The set-up's Node.js check, against stand-in `node` programs of several versions.
set -euo pipefail
check="$(cd "$(dirname "$0")/.." && pwd)/check-node.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0

# expect VERSION EXIT_CODE [TEXT]: check-node.sh with a `node` that prints VERSION.
expect() {
  local version="$1" code="$2" text="${3:-}"
  printf '#!/bin/sh\necho %s\n' "$version" >"$scratch/node"
  chmod +x "$scratch/node"
  local output status=0
  output="$(PATH="$scratch:$PATH" bash "$check" 2>&1)" || status=$?
  if [ "$status" -ne "$code" ] || { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$output"; }; then
    echo "FAIL: node $version: exit $status (wanted $code), output: $output"
    failures=$((failures + 1))
  else
    echo "ok: node $version: exit $status"
  fi
}

expect v18.19.0 1 "Node.js v18.19.0 is too old: the page's tools need Node.js 20 or later"
expect v8.0.0 1 "too old"
expect garbage 1 "too old"
expect v20.0.0 0
expect v22.11.0 0
expect v100.1.2 0
exit "$((failures > 0))"
