#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libboost-dev libboost-thread-dev libboost-system-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  liblua5.4-dev pkgconf libssl-dev openssl nginx libcli11-dev libtomlplusplus-dev
  zlib1g-dev libbrotli-dev esbuild
  python3-prometheus-client
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The front end's tools count as present when on PATH, however they were installed.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
command -v chromium >/dev/null || missing+=(chromium)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

scripts_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$scripts_dir/check-node.sh"

# The front end's npm packages, exactly as locked.
web_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/web"
# (Again when the page's copied modules are gone: npm ci's postinstall step copies them.)
if [ ! -d "$web_dir/node_modules" ] || ! compgen -G "$web_dir/public/vendor/cometd-*/cometd.js" >/dev/null ||
   [ "$web_dir/package-lock.json" -nt "$web_dir/node_modules/.package-lock.json" ]; then
  echo "setup: npm ci in web/"
  (cd "$web_dir" && npm ci --no-audit --no-fund)
fi
