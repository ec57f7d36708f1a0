#!/usr/bin/env bash
# Runs the WebSocket benchmark end to end and prints its Markdown tables and goals (for
# docs/performance.md), every row from one run: a bare echo server (the floor), `orlix serve`
# and a Bayeux server for Node (Faye, answering the same requests with replies of the same
# size), the echo and orlix with the allocation counter preloaded, the echo and orlix once more
# over TLS with a self-signed certificate made here; the servers pinned to SERVER_CPUS, the
# client processes one to a core of CLIENT_CPUS (bench/websocket/ws_bench.mjs, cases
# interleaved). Then fresh servers with their defaults for the many-pages part (MANY_PAGES,
# default 10,000), and the in-process session-index benchmark.
#
# Usage: bench/websocket_report.sh [--compare OTHER_BUILD] [build folder, default build/default]
#                                  [rounds, default 3] [seconds per case, default 2]
# With --compare, `orlix serve` of OTHER_BUILD (B) runs beside the build folder's (A): each of
# orlix's cases runs on both, one right after the other, and a table gives both as ratios to
# the echo of the same round and B's over A's, with their spread over the rounds.
# Environment: SERVER_CPUS (orlix's io, bus, main and pool threads) and CLIENT_CPUS (one client
# process each): by default the last ten cores this process may run on (its affinity), four
# for the servers and six for the clients, or half and half of fewer; MANY_PAGES (0 leaves that
# part out), IDLE_SECONDS, BENCH_CASES (see ws_bench.mjs), PAGE_LOAD (0 leaves the page's load
# out; PAGE_LOAD_ROUNDS, default 5).
# Needs the default targets built (orlix, ws_echo_server, alloc_count, dashboard_ui_bench),
# node, jq, openssl, taskset, and web/node_modules (npm ci in web/; Faye is a development
# dependency of the page, for its interoperability tests).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
other_build=
if [[ ${1:-} == --compare ]]; then
    other_build=$(cd "${2:?--compare needs a build folder}" && pwd)
    shift 2
fi
build=$(cd "${1:-$repo/build/default}" && pwd)
rounds=${2:-3}
seconds=${3:-2}

# "4-6,8" -> "4,5,6,8": one client process per core.
expand_cpus() {
    local out=() part
    IFS=, read -ra parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
    done
    local IFS=,
    echo "${out[*]}"
}

# By default the last cores this process may use (the first ones of a machine are where the
# system and other work tend to run): four for the servers and six for the clients where
# there are ten, else half and half.
allowed=$(expand_cpus "$(awk '/^Cpus_allowed_list:/{print $2}' /proc/self/status)")
IFS=, read -ra allowed_cores <<<"$allowed"
count=${#allowed_cores[@]}
if ((count >= 10)); then
    last=("${allowed_cores[@]:count-10}")
    default_servers=("${last[@]:0:4}") default_clients=("${last[@]:4:6}")
else
    half=$((count / 2 > 0 ? count / 2 : 1))
    default_servers=("${allowed_cores[@]:0:half}") default_clients=("${allowed_cores[@]:half}")
    ((${#default_clients[@]} > 0)) || default_clients=("${default_servers[@]}")
fi
affinity="the last cores of this process's affinity, $(awk '/^Cpus_allowed_list:/{print $2}' /proc/self/status)"
origin_of() { if [[ -n $1 ]]; then echo "given by the caller"; else echo "$affinity"; fi; }
cpu_source="servers' cores $(origin_of "${SERVER_CPUS:-}"), clients' $(origin_of "${CLIENT_CPUS:-}")"
[[ -n ${SERVER_CPUS:-} || -n ${CLIENT_CPUS:-} ]] || cpu_source=$affinity
server_cpus=${SERVER_CPUS:-$(IFS=,; echo "${default_servers[*]}")}
client_cpus=${CLIENT_CPUS:-$(IFS=,; echo "${default_clients[*]}")}
many_pages=${MANY_PAGES:-10000}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

client_list=$(expand_cpus "$client_cpus")

# The many pages are a socket each in a client and in the server, and the server's default
# page bound fits itself to the limit: it needs 10,000 pages, the pending connections and a
# spare below it.
hard=$(ulimit -Hn)
wanted=$((many_pages + 1024))
if [[ $hard != unlimited && $hard -lt $wanted ]]; then
    echo "The descriptor hard limit is $hard, below $wanted: the many-pages part may fail." >&2
    wanted=$hard
fi
ulimit -Sn "$wanted"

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
# An array, not a function: $! must be the server itself, not a subshell around it.
pinned=(taskset -c "$server_cpus")
start_echo() {  # name counted|plain [TLS flags...]: starts the echo server; sets started_pid
    local name=$1 counted=$2
    shift 2
    if [[ $counted == counted ]]; then
        ALLOC_COUNT_FILE=$work/$name.count LD_PRELOAD=$preload "${pinned[@]}" "$build/bin/ws_echo_server" "$@" \
            >"$work/$name.out" 2>&1 &
    else
        "${pinned[@]}" "$build/bin/ws_echo_server" "$@" >"$work/$name.out" 2>&1 &
    fi
    pids+=($!)
    started_pid=$!
}
start_orlix() {  # name counted|plain [TLS flags...]: starts `orlix serve`; sets started_pid
    local name=$1 counted=$2
    shift 2
    local program=$build/bin/orlix
    if [[ $name == orlix-b* ]]; then program=$other_build/bin/orlix; fi
    local command=("$program" serve --port 0 --no-browser --token-file "$work/token" "$@")
    if [[ $counted == counted ]]; then
        ALLOC_COUNT_FILE=$work/$name.count LD_PRELOAD=$preload "${pinned[@]}" "${command[@]}" \
            >"$work/$name.out" 2>&1 &
    else
        "${pinned[@]}" "${command[@]}" >"$work/$name.out" 2>&1 &
    fi
    pids+=($!)
    started_pid=$!
}
start_faye() {  # name: starts the Node peer; sets started_pid
    "${pinned[@]}" node "$repo/bench/websocket/faye_server.mjs" "$repo/web" "$work/reply.json" \
        >"$work/$1.out" 2>&1 &
    pids+=($!)
    started_pid=$!
}
port_of() { wait_for_line "$work/$1.out" '^port ' && awk '/^port /{print $2}' "$work/$1.out"; }
orlix_url_of() {
    wait_for_line "$work/$1.out" 'dashboard: http' &&
        grep -o 'dashboard: http[^ ]*' "$work/$1.out" | head -1 | cut -d' ' -f2
}
bench() { taskset -c "$client_list" node "$repo/bench/websocket/ws_bench.mjs" "$@"; }

head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/token"
chmod 600 "$work/token"
start_echo echo counted
echo_pid=$started_pid
start_orlix orlix counted
orlix_pid=$started_pid
start_echo echo-tls counted "${tls_files[@]}"
echo_tls_pid=$started_pid
start_orlix orlix-tls counted "${tls_files[@]}"
orlix_tls_pid=$started_pid
echo_port=$(port_of echo)
orlix_url=$(orlix_url_of orlix)
echo_tls_port=$(port_of echo-tls)
orlix_tls_url=$(orlix_url_of orlix-tls)
if [[ $orlix_tls_url != https://* ]]; then
    echo "orlix serve with a certificate gave '$orlix_tls_url', not an https link" >&2
    exit 1
fi
# The second build of a comparison, both ways, counted as the first.
compare_env=()
if [[ -n $other_build ]]; then
    start_orlix orlix-b counted
    compare_env+=(ORLIX_B_PID=$started_pid ORLIX_B_URL=$(orlix_url_of orlix-b))
    start_orlix orlix-b-tls counted "${tls_files[@]}"
    compare_env+=(ORLIX_B_TLS_PID=$started_pid ORLIX_B_TLS_URL=$(orlix_url_of orlix-b-tls))
fi
# The peer answers with replies of the size of orlix's own.
CLIENT_CPUS=${client_list%%,*} ORLIX_URL=$orlix_url bench probe "$repo/web" "$work/reply.json"
start_faye faye
faye_pid=$started_pid
faye_port=$(port_of faye)

# Fresh servers with their defaults for the many-pages part, idle until then.
many_env=()
if [[ $many_pages -gt 0 ]]; then
    start_orlix orlix-many plain
    many_env+=(MANY_ORLIX_PID=$started_pid MANY_ORLIX_URL=$(orlix_url_of orlix-many))
    start_echo echo-many plain
    many_env+=(MANY_ECHO_PID=$started_pid MANY_ECHO_PORT=$(port_of echo-many))
    start_faye faye-many
    many_env+=(MANY_FAYE_PID=$started_pid MANY_FAYE_PORT=$(port_of faye-many))
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
(
    export CLIENT_CPUS="$client_list" ECHO_PORT="$echo_port" ORLIX_URL="$orlix_url" \
        FAYE_PORT="$faye_port" ECHO_PID="$echo_pid" ORLIX_PID="$orlix_pid" FAYE_PID="$faye_pid" \
        ECHO_TLS_PORT="$echo_tls_port" ORLIX_TLS_URL="$orlix_tls_url" \
        ECHO_TLS_PID="$echo_tls_pid" ORLIX_TLS_PID="$orlix_tls_pid" TLS_CA="$work/cert.pem" \
        ALLOC_DIR="$work" MANY_PAGES="$many_pages" "${many_env[@]}" "${compare_env[@]}"
    bench run "$repo/web" "$work/results.json" "$rounds" "$seconds"
)
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# What the many-pages server said about its page bound (nothing: it kept the default).
bound_line=$(grep -h 'descriptors: serving at most' "$work/orlix-many.out" 2>/dev/null | head -1 || true)

"$build/bin/dashboard_ui_bench" --benchmark_filter='^SessionIndex/' --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_out="$work/index.json" \
    --benchmark_out_format=json >/dev/null
session_ratio=$(jq '[.benchmarks[] | select(.run_type == "aggregate" and .aggregate_name == "median")
                     | {key: .run_name, value: .cpu_time}] | from_entries
                    | .["SessionIndex/1000"] / .["SessionIndex/1"]' "$work/index.json")

SERVER_CPUS=$server_cpus CLIENT_CPUS=$client_list CPU_SOURCE=$cpu_source BOUND_LINE=$bound_line \
    BUILD_A=$build BUILD_B=$other_build \
    node "$repo/bench/websocket/ws_report.mjs" "$work/results.json" "$load_before" "$load_after" \
    "$session_ratio"

# Loading the page from the same build, through a relay that adds a round trip (PAGE_LOAD=0
# leaves it out): its table and goals close the report.
if [[ ${PAGE_LOAD:-1} != 0 ]]; then
    echo
    echo "Loading the page:"
    echo
    node "$repo/bench/page_load.mjs" --orlix "$build/bin/orlix" --rounds "${PAGE_LOAD_ROUNDS:-5}"
fi
