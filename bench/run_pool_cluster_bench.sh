#!/usr/bin/env bash
# A pooled agent whose members are on two nodes, against the same pool in one process: P humans
# (a message about once a second each) against a pooled key with 1, 2 and 4 members, each taking
# D ms per reply and answering one message at a time. Two layouts, interleaved in each round:
#   alone  one halyx without a cluster, every member and human on it
#   two    two nodes and nats-server; the humans and the members spread over both nodes in turn
#          (with 2 members one is on each node), so each session's member may be on either
# Prints the exchanges per second each pool size sustains and their latency.
# Usage: bench/run_pool_cluster_bench.sh [rounds] [pairs] [reply_ms] [seconds]
# HALYX_BENCH_CORES="S L" puts every server (nodes, nats-server) on core S and the load and user
# service on core L (default "0 1").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=${1:-2}; pairs=${2:-60}; reply_ms=${3:-50}; seconds=${4:-10}
read -r server_core load_core <<<"${HALYX_BENCH_CORES:-0 1}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx halyx-dev-ums pairs >/dev/null
bin="$root/build/bench"
work=$(mktemp -d)
pids=()
# Last started, first stopped: the nodes before nats-server.
stop_all() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done
  pids=()
}
ums_pid=""
trap 'stop_all; [ -n "$ums_pid" ] && kill "$ums_pid" 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/channels"
printf 'moderator: {enabled: true, strategy: direct}\nsecretary: {enabled: false}\n' >"$work/channels/default.yaml"
"$bin/bench/pairs" --write-users "$work/users.yaml" --pairs "$pairs"
ums=$(free_port)
(cd "$work" && exec taskset -c "$load_core" "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & ums_pid=$!
wait_port "$ums"

# run LAYOUT MEMBERS: starts the layout's servers, runs the load, prints its line.
run() {
  local layout=$1 members=$2 count=1 nats="" ports=() server_pids=() cluster=""
  rm -rf "$work/data" "$work"/logs* "$work/nats"
  if [ "$layout" = two ]; then
    count=2
    nats=$(free_port "$ums")
    taskset -c "$server_core" nats-server -js -a 127.0.0.1 -p "$nats" -sd "$work/nats" >/dev/null 2>&1 & pids+=($!)
    server_pids+=(--server-pid "$!")
    wait_port "$nats"
  fi
  for n in $(seq "$count"); do
    local port
    port=$(free_port "$ums" "$nats" "${ports[@]}")
    ports+=("$port")
    [ -n "$nats" ] && cluster="cluster: {name: poolbench, node_id: n$n, nats_url: \"nats://127.0.0.1:$nats\"}"
    printf 'port: %s\nums: http://127.0.0.1:%s\napi_keys: [{key: bench_load_key, pool: true}]\nchannel_config_dir: channels\nlogging: {path: logs-n%s}\n%s\n' \
      "$port" "$ums" "$n" "$cluster" >"$work/n$n.yaml"
    (cd "$work" && exec taskset -c "$server_core" "$bin/halyx" -c "n$n.yaml" >/dev/null 2>&1) & pids+=($!)
    server_pids+=(--server-pid "$!")
    wait_port "$port"
  done
  local list
  list=$(IFS=,; echo "${ports[*]}")
  taskset -c "$load_core" "$bin/bench/pairs" "${server_pids[@]}" --seconds "$seconds" --mode halyx --port "${ports[0]}" \
    --human-ports "$list" --agent-ports "$list" --ums-port "$ums" --pairs "$pairs" --agents "$members" \
    --reply-ms "$reply_ms" >"$work/out" || true
  stop_all
  awk -v l="$layout" -v m="$members" '{for (i = 1; i < NF; i++) v[$i] = $(i + 1)}
    END {printf "  %-5s %d members: %.1f exchanges/s (sent %d, finished %d, held %d), latency p50 %.0f ms, p99 %.0f ms\n",
         l, m, v["exchanges_per_second"], v["sent"], v["finished"], v["holds"], v["latency_ms_p50"], v["p99"]}' "$work/out"
}

echo "pooled agent, $pairs humans (about $pairs messages a second offered), $reply_ms ms per reply, $seconds s a run:"
for r in $(seq "$rounds"); do
  echo "round $r"
  for members in 1 2 4; do
    run alone "$members"
    run two "$members"
  done
done
