#!/usr/bin/env bash
# The main job: install what is missing, build what serving needs, and start the dashboard
# host. The tests and benchmarks are built by scripts/test.sh, not here.
#
# The host writes into the project it serves (its run history, the layouts saved in the page),
# so the demo is served from a copy in the user's data folder, made on the first run and never
# overwritten: the checkout stays as it is. A project you name (--project, ORLIX_PROJECT, or
# `project` in the config file serve reads) is served where it is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target serving -j "$(nproc)"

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
    cp -R build/default/demo/project "$demo.partial.$$"
    mv "$demo.partial.$$" "$demo"
  fi
  project=(--project "$demo")
fi
exec build/default/bin/orlix serve "${project[@]}" "$@"
