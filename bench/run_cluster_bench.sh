#!/usr/bin/env bash
# Paired traffic against several nodes: P humans each sending a chat message a second and one
# agent answering each with 5 streamed pieces and "finished" (7 deliveries an exchange), with no
# recording (RECORDING=on: every channel recorded, through the record stream on a cluster), in
# four layouts:
#   alone    one halyx without a cluster (the default)
#   one      one node of a cluster (nats-server beside it): everyone on the same node
#   three    three nodes, the humans spread over them, the agent on the first: two thirds of the
#            exchanges cross nodes
#   across   two nodes, every human on the second and the agent on the first: every exchange
#            crosses
# Servers (every node and nats-server) share core 0, the load generator and the user service core
# 1. Prints each run: deliveries made, round trip p50/p99, server CPU per delivery summed over
# every process, and each process's share (nodes first, nats-server last).
#   Usage: bench/run_cluster_bench.sh [rounds] [seconds] [pairs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=${1:-3}
seconds=${2:-10}
pairs=${3:-200}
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
trap 'stop_all; rm -rf "$work"' EXIT

# run LAYOUT NODES: starts the user service, nats-server (unless alone) and NODES halyx nodes,
# runs the load and prints its line.
run() {
  local layout=$1 count=$2 ums nats="" node_pids=() ports=() cluster=""
  rm -rf "$work/data" "$work"/logs* "$work/nats"
  mkdir -p "$work/channels"
  local recording=false
  [ "${RECORDING:-off}" = on ] && recording=true
  printf 'moderator: {enabled: true, strategy: direct}\nsecretary: {enabled: %s}\n' "$recording" >"$work/channels/default.yaml"
  ums=$(free_port)
  "$bin/bench/pairs" --write-users "$work/users.yaml" --pairs "$pairs"
  (cd "$work" && exec taskset -c 1 "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids+=($!)
  wait_port "$ums"
  if [ "$layout" != alone ]; then
    nats=$(free_port "$ums")
    taskset -c 0 nats-server -js -a 127.0.0.1 -p "$nats" -sd "$work/nats" >/dev/null 2>&1 & pids+=($!)
    nats_pid=$!
    wait_port "$nats"
  fi
  for n in $(seq "$count"); do
    local port
    port=$(free_port "$ums" "$nats" "${ports[@]}")
    ports+=("$port")
    [ -n "$nats" ] && cluster="cluster: {name: bench, node_id: n$n, nats_url: \"nats://127.0.0.1:$nats\"}"
    cat >"$work/n$n.yaml" <<YAML
port: $port
ums: http://127.0.0.1:$ums
api_keys: [bench_load_key]
channel_config_dir: channels
logging: {path: logs-n$n}
$cluster
YAML
    (cd "$work" && exec taskset -c 0 "$bin/halyx" -c "n$n.yaml" >/dev/null 2>&1) & pids+=($!)
    node_pids+=($!)
    wait_port "$port"
  done
  local humans agent=${ports[0]}
  case $layout in
    across) humans=${ports[1]} ;;
    *) humans=$(IFS=,; echo "${ports[*]}") ;;
  esac
  local pid_args=()
  for p in "${node_pids[@]}"; do pid_args+=(--server-pid "$p"); done
  [ -n "$nats" ] && pid_args+=(--server-pid "$nats_pid")
  printf '%-7s ' "$layout"
  taskset -c 1 "$bin/bench/pairs" --port "${ports[0]}" --human-ports "$humans" --agent-port "$agent" \
    --ums-port "$ums" --pairs "$pairs" --seconds "$seconds" "${pid_args[@]}" || echo "(not every reply came back)"
  stop_all
}

for r in $(seq "$rounds"); do
  echo "round $r: P = $pairs, $seconds s"
  run alone 1
  run one 1
  run three 3
  run across 2
done
