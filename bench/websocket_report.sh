#!/usr/bin/env bash
# Runs the WebSocket benchmark end to end and prints its Markdown table and goal ratios (for
# docs/performance.md): a bare echo server (the floor) and `orlix serve`, each once in the
# clear and once over TLS with a self-signed certificate made here, all with the allocation
# counter preloaded, driven by bench/websocket/ws_bench.mjs with the cases interleaved; then
# the in-process session-index benchmark.
#
# Usage: bench/websocket_report.sh [build folder, default build/default] [rounds, default 3]
#                                  [seconds per case, default 2]
# Needs the default targets built (orlix, ws_echo_server, alloc_count, dashboard_ui_bench),
# node, jq, openssl, and web/node_modules (npm ci in web/).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build/default}" && pwd)
rounds=${2:-3}
seconds=${3:-2}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# 1,000 busy pages plus 1,000 idle ones are a socket each, in the client and in the server.
wanted=8192
hard=$(ulimit -Hn)
if [[ $hard != unlimited && $hard -lt $wanted ]]; then
    echo "The descriptor hard limit is $hard, below $wanted: the 1,000-page cases may fail." >&2
    wanted=$hard
fi
ulimit -n "$wanted"

wait_for_line() {  # file pattern
    for _ in $(seq 200); do
        if grep -q "$2" "$1" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    echo "no '$2' in $1:" >&2
    cat "$1" >&2
    return 1
}

# One certificate for both TLS servers, trusted by the client through its own copy.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/openssl.err" ||
    { cat "$work/openssl.err" >&2; exit 1; }
tls_files=(--certfile "$work/cert.pem" --keyfile "$work/key.pem")

preload=$build/lib/liballoc_count.so
start_echo() {  # name [TLS flags...]: starts the echo server; sets started_pid
    local name=$1
    shift
    ALLOC_COUNT_FILE=$work/$name.count LD_PRELOAD=$preload \
        "$build/bin/ws_echo_server" "$@" >"$work/$name.out" 2>&1 &
    pids+=($!)
    started_pid=$!
}
start_orlix() {  # name [TLS flags...]: starts `orlix serve`; sets started_pid
    local name=$1
    shift
    ALLOC_COUNT_FILE=$work/$name.count LD_PRELOAD=$preload \
        "$build/bin/orlix" serve --port 0 --no-browser --token-file "$work/token" "$@" \
        >"$work/$name.out" 2>&1 &
    pids+=($!)
    started_pid=$!
}
echo_port_of() { wait_for_line "$work/$1.out" '^port ' && awk '/^port /{print $2}' "$work/$1.out"; }
orlix_url_of() {
    wait_for_line "$work/$1.out" 'dashboard: http' &&
        grep -o 'dashboard: http[^ ]*' "$work/$1.out" | head -1 | cut -d' ' -f2
}

head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/token"
chmod 600 "$work/token"
start_echo echo
echo_pid=$started_pid
start_orlix orlix
orlix_pid=$started_pid
start_echo echo-tls "${tls_files[@]}"
echo_tls_pid=$started_pid
start_orlix orlix-tls "${tls_files[@]}"
orlix_tls_pid=$started_pid
echo_port=$(echo_port_of echo)
orlix_url=$(orlix_url_of orlix)
echo_tls_port=$(echo_port_of echo-tls)
orlix_tls_url=$(orlix_url_of orlix-tls)
if [[ $orlix_tls_url != https://* ]]; then
    echo "orlix serve with a certificate gave '$orlix_tls_url', not an https link" >&2
    exit 1
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
ECHO_PORT=$echo_port ORLIX_URL=$orlix_url ECHO_PID=$echo_pid ORLIX_PID=$orlix_pid \
    ECHO_TLS_PORT=$echo_tls_port ORLIX_TLS_URL=$orlix_tls_url ECHO_TLS_PID=$echo_tls_pid \
    ORLIX_TLS_PID=$orlix_tls_pid TLS_CA=$work/cert.pem ALLOC_DIR=$work \
    node "$repo/bench/websocket/ws_bench.mjs" "$repo/web" "$work/results.json" "$rounds" "$seconds"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

"$build/bin/dashboard_ui_bench" --benchmark_filter='^SessionIndex/' --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_out="$work/index.json" \
    --benchmark_out_format=json >/dev/null
session_ratio=$(jq '[.benchmarks[] | select(.run_type == "aggregate" and .aggregate_name == "median")
                     | {key: .run_name, value: .cpu_time}] | from_entries
                    | .["SessionIndex/1000"] / .["SessionIndex/1"]' "$work/index.json")

node "$repo/bench/websocket/ws_report.mjs" "$work/results.json" "$load_before" "$load_after" "$session_ratio"
