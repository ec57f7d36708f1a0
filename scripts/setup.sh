#!/usr/bin/env bash
# Installs what is missing: the Debian packages that building and serving need, then the page's
# npm packages exactly as locked. With --tests (scripts/test.sh), also what the tests add: the
# compilers' sanitizer runtimes, a faster linker (mold; the build uses it when present), the
# test and benchmark libraries, Chromium, nginx (the proxy tests start their own; it is never
# left running as a service), the monitoring test's Prometheus client, and the page's test tools.
# Usage: scripts/setup.sh [--tests]
set -euo pipefail

with_tests=false
case "${1:-}" in
  "") ;;
  --tests) with_tests=true ;;
  *)
    echo "usage: scripts/setup.sh [--tests]" >&2
    exit 2
    ;;
esac

serving_packages=(
  cmake ninja-build g++ pkgconf
  libboost-dev libboost-thread-dev libboost-system-dev
  nlohmann-json3-dev liblua5.4-dev libssl-dev libcli11-dev libtomlplusplus-dev
  zlib1g-dev libbrotli-dev esbuild
)
test_packages=(
  clang libclang-rt-14-dev mold
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl nginx python3-prometheus-client
)

packages=("${serving_packages[@]}")
"$with_tests" && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The front end's tools count as present when on PATH, however they were installed.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if "$with_tests"; then
  command -v chromium >/dev/null || missing+=(chromium)
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# Debian starts a package's service as it installs it: nginx would serve its default site on
# port 80. A policy-rc.d that refuses every start holds it back during the install (one the
# machine already has is left as it is), and systemd is told not to start it at boot either.
# (SETUP_SYSTEM_ROOT: a folder that stands for / in the set-up's own test.)
system_root="${SETUP_SYSTEM_ROOT:-}"
policy="$system_root/usr/sbin/policy-rc.d"
placed_policy=false
remove_policy() {
  if "$placed_policy"; then
    "${sudo_cmd[@]}" rm -f "$policy"
  fi
}
trap remove_policy EXIT

installs_nginx() {
  local p
  for p in "${missing[@]}"; do
    [ "$p" = nginx ] && return 0
  done
  return 1
}

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if installs_nginx && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# setup.sh: no service starts while it installs packages.\nexit 101\n' |
      "${sudo_cmd[@]}" tee "$policy" >/dev/null
    placed_policy=true
    "${sudo_cmd[@]}" chmod 755 "$policy"
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  remove_policy
  placed_policy=false
  if installs_nginx && [ -d "$system_root/run/systemd/system" ]; then
    "${sudo_cmd[@]}" systemctl disable --now nginx.service
  fi
fi

scripts_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$scripts_dir/check-node.sh"

# The front end's npm packages, exactly as locked: serving needs the page's own modules only
# (npm ci's postinstall step copies them into public/vendor/), the tests the tools as well.
web_dir="$(cd "$scripts_dir/.." && pwd)/web"
needs_npm_ci() {
  [ ! -d "$web_dir/node_modules" ] && return 0
  compgen -G "$web_dir/public/vendor/cometd-*/cometd.js" >/dev/null || return 0
  [ "$web_dir/package-lock.json" -nt "$web_dir/node_modules/.package-lock.json" ] && return 0
  "$with_tests" || return 1
  # Whether every test tool is there (a set-up for serving leaves them out).
  (cd "$web_dir" && node -e '
    const fs = require("fs");
    const tools = Object.keys(require("./package.json").devDependencies ?? {});
    process.exit(tools.every((name) => fs.existsSync(`node_modules/${name}/package.json`)) ? 1 : 0);
  ')
}
if needs_npm_ci; then
  if "$with_tests"; then
    echo "setup: npm ci in web/"
    (cd "$web_dir" && npm ci --no-audit --no-fund)
  else
    echo "setup: npm ci --omit=dev in web/"
    (cd "$web_dir" && npm ci --omit=dev --no-audit --no-fund)
  fi
fi
