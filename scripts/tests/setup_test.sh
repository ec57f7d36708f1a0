#!/usr/bin/env bash
# The set-up installs what serving needs, and the test toolchain only with --tests; nginx's
# install starts no service (a policy-rc.d refusing every start is in place while apt-get runs,
# removed after; one the machine has is kept) and systemd does not keep it enabled. Against
# stand-in dpkg-query (nothing installed), apt-get, systemctl, node and npm, with a scratch
# folder standing for /.
set -euo pipefail
setup="$(cd "$(dirname "$0")/.." && pwd)/setup.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

bin="$scratch/bin"
mkdir -p "$bin"
for tool in bash sh env grep cat tee chmod rm mkdir dirname id readlink; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
stand_in() {
  printf '#!/bin/sh\n%s\n' "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
stand_in dpkg-query 'exit 1'
stand_in sudo 'exec "$@"'
stand_in node 'if [ "$1" = --version ]; then echo v20.0.0; fi; exit 0'
stand_in npm 'exit 0'
stand_in systemctl 'echo "systemctl $*" >>"$SETUP_LOG"'
# apt-get notes its install list, and whether a service start would be refused meanwhile.
stand_in apt-get '[ "$1" = install ] || exit 0
refused=no
policy="$SETUP_SYSTEM_ROOT/usr/sbin/policy-rc.d"
if [ -x "$policy" ]; then "$policy" nginx start; [ $? -eq 101 ] && refused=yes; fi
echo "install $* starts-refused=$refused" >>"$SETUP_LOG"'

# run NAME [ARGS...]: the set-up in a fresh stand-in system; its log in $log.
run() {
  local name="$1"
  shift
  root="$scratch/$name"
  log="$root/log"
  mkdir -p "$root/usr/sbin"
  : >"$log"
  status=0
  env -i PATH="$bin" HOME="$root" SETUP_SYSTEM_ROOT="$root" SETUP_LOG="$log" \
    bash "$setup" "$@" >"$root/out" 2>&1 || status=$?
}
installs() { grep -q "^install .* $1 " "$log"; }

test_packages=(clang libclang-rt-14-dev mold libgtest-dev libgmock-dev libbenchmark-dev nginx
               python3-prometheus-client chromium)

run serving
[ "$status" -eq 0 ] || fail "serving: exit $status: $(cat "$root/out")"
for p in cmake g++ libboost-dev liblua5.4-dev libssl-dev esbuild; do
  installs "$p" || fail "serving: $p not installed"
done
for p in "${test_packages[@]}"; do
  installs "$p" && fail "serving: the test package $p installed"
done
grep -q systemctl "$log" && fail "serving: systemctl called: $(cat "$log")"

mkdir -p "$scratch/tests/run/systemd/system"
run tests --tests
[ "$status" -eq 0 ] || fail "tests: exit $status: $(cat "$root/out")"
for p in cmake "${test_packages[@]}"; do
  installs "$p" || fail "tests: $p not installed"
done
grep -q "starts-refused=yes" "$log" || fail "tests: services could start during the install"
[ -e "$root/usr/sbin/policy-rc.d" ] && fail "tests: the policy-rc.d was left behind"
grep -qx "systemctl disable --now nginx.service" "$log" || fail "tests: nginx left enabled"

run without-systemd --tests
grep -q systemctl "$log" && fail "without systemd: systemctl called"

mkdir -p "$scratch/kept/usr/sbin"
printf '#!/bin/sh\nexit 101\n# the machine'"'"'s own\n' >"$scratch/kept/usr/sbin/policy-rc.d"
chmod 755 "$scratch/kept/usr/sbin/policy-rc.d"
run kept --tests
grep -q "the machine's own" "$root/usr/sbin/policy-rc.d" 2>/dev/null ||
  fail "kept: the machine's policy-rc.d was not kept"

run bad --everything
[ "$status" -eq 2 ] || fail "an unknown argument: exit $status"

((failures == 0)) && echo "ok: the set-up installs by purpose, and nginx starts as no service"
exit "$((failures > 0))"
