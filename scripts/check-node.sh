#!/usr/bin/env bash
# Checks that the Node.js on PATH is recent enough for the page's tools (npm ci, the
# page's tests); says what to do when it is not. Exit code 1 then.
set -euo pipefail

required=20
if ! command -v node >/dev/null; then
  echo "setup: Node.js is missing; install Node.js ${required} or later and run this again." >&2
  exit 1
fi
version="$(node --version 2>/dev/null || true)"
major="${version#v}"
major="${major%%.*}"
if ! [[ "$major" =~ ^[0-9]+$ ]] || ((major < required)); then
  cat >&2 <<MESSAGE
setup: Node.js ${version:-(unknown version)} is too old: the page's tools need Node.js ${required} or later.
  Debian 12's own nodejs package is 18. Install Node.js ${required} or later (from Debian's
  backports, or the packages the Node.js project publishes for Debian), make sure \`node\`
  on PATH is that one (\`node --version\`), and run this again.
MESSAGE
  exit 1
fi
