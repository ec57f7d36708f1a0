#!/usr/bin/env bash
# The main job: install what is missing for building and serving, build what serving needs
# (the program, the module, the page, its manual page and shell completion), and start the
# dashboard host. The tests and benchmarks, and what they need, are scripts/test.sh's.
#
# The host writes into the project it serves (its run history, the layouts saved in the page),
# so the demo is served from a copy in the user's data folder, made on the first run and never
# overwritten: the checkout stays as it is. A project you name (--project, ORLIX_PROJECT, or
# `project` in the config file serve reads) is served where it is.
#
# orlix runs in the folder run.sh was started in, so that relative paths among the arguments
# (--script hello.lua, --config, --token-file) name what they name there.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd -P)"
(
  cd "$repo"
  scripts/setup.sh
  # The suites need libraries that only scripts/test.sh installs: without them the build folder
  # is configured without its tests (scripts/test.sh configures them back in).
  suites=OFF
  pkg-config --exists gtest gmock benchmark && suites=ON
  cmake --preset default -DDASHBOARD_UI_BUILD_TESTS="$suites" \
    -DDASHBOARD_UI_BUILD_BENCH="$suites" >/dev/null
  cmake --build --preset default --target serving -j "$(nproc)"
)

# How to run this build's orlix by name, unless that is what PATH already finds. A PATH entry
# brings the manual page along (man looks beside each bin/ for share/man/).
program="$repo/build/default/bin/orlix"
found="$(command -v orlix 2>/dev/null || true)"
if [[ -z "$found" || "$(readlink -f "$found")" != "$program" ]]; then
  cat >&2 <<HINT
run.sh: to run orlix by name (and read \`man orlix\`), put its folder on PATH, in ~/.bashrc:
  export PATH="${program%/orlix}:\$PATH"
  source "${program%/bin/orlix}/share/bash-completion/completions/orlix"   # the completion
HINT
fi

# Whether the command line, the environment or the config file names a project.
names_a_project() {
  local config="${ORLIX_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/orlix/config.toml}" previous=""
  for arg in "$@"; do
    case "$arg" in
      --project | --project=*) return 0 ;;
      --config=*) config="${arg#--config=}" ;;
    esac
    [[ "$previous" == --config ]] && config="$arg"
    previous="$arg"
  done
  [[ -n "${ORLIX_PROJECT:-}" ]] && return 0
  [[ -f "$config" ]] && grep -qE '^[[:space:]]*project[[:space:]]*=' "$config"
}

project=()
if ! names_a_project "$@"; then
  demo="${XDG_DATA_HOME:-$HOME/.local/share}/orlix/demo"
  if [[ ! -e "$demo" ]]; then
    mkdir -p "$(dirname "$demo")"
    cp -R "$repo/build/default/demo/project" "$demo.partial.$$"
    mv "$demo.partial.$$" "$demo"
  fi
  project=(--project "$demo")
fi
exec "$program" serve "${project[@]}" "$@"
