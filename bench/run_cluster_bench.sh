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
# 1 (CORES below moves them). Prints each run: deliveries made, round trip p50/p99, server CPU per delivery summed over
# every process, and each process's share (nodes first, nats-server last).
#   Usage: bench/run_cluster_bench.sh [rounds] [seconds] [pairs]
#
# Capacity: the paired load stepped up (each human sends a message a second: P pairs are P
# exchanges a second) until p99 passes 50 ms or a reply is missed, for one process, a one-node
# cluster and three nodes; prints each step and the last that passed. Every run on a cluster also
# prints the messages nats-server received per exchange (its /varz in_msgs over the load) and its
# CPU per message received.
#   Usage: bench/run_cluster_bench.sh capacity [seconds] [first pairs] [step] [layouts]
# CORES="A B C" (default "0 1 0"): the first node on A, the load generator and the user service
# on B, nats-server and the other nodes on C; with six or more cores give each its own by
# changing these three. BIN=dir runs the binaries of another build (no build is made).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode=rounds
if [ "${1:-}" = capacity ]; then
  mode=capacity
  shift
fi
rounds=${1:-3}
seconds=${2:-10}
pairs=${3:-200}
read -r core_node core_load core_rest <<<"${CORES:-0 1 0}"
if [ "$mode" = capacity ]; then
  rounds=1
  seconds=${1:-10}
  first=${2:-500}
  step=${3:-500}
  layouts=${4:-alone one three}
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
"$root/scripts/setup" >/dev/null
if [ -z "${BIN:-}" ]; then
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
  cmake --build "$root/build/bench" --target halyx halyx-dev-ums pairs >/dev/null
fi
bin="$(cd "${BIN:-$root/build/bench}" && pwd)"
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
  (cd "$work" && exec taskset -c "$core_load" "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids+=($!)
  wait_port "$ums"
  if [ "$layout" != alone ]; then
    nats=$(free_port "$ums")
    monitor=$(free_port "$ums" "$nats")
    taskset -c "$core_rest" nats-server -js -a 127.0.0.1 -p "$nats" -m "$monitor" -sd "$work/nats" >/dev/null 2>&1 & pids+=($!)
    nats_pid=$!
    wait_port "$nats"
    wait_port "$monitor"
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
    local core=$core_node
    [ "$n" -gt 1 ] && core=$core_rest
    (cd "$work" && exec taskset -c "$core" "$bin/halyx" -c "n$n.yaml" >/dev/null 2>&1) & pids+=($!)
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
  local status=0 out monitor_args=()
  [ -n "$nats" ] && monitor_args=(--nats-monitor "$monitor")
  out=$(taskset -c "$core_load" "$bin/bench/pairs" --port "${ports[0]}" --human-ports "$humans" --agent-port "$agent" \
    --ums-port "$ums" --pairs "$pairs" --seconds "$seconds" "${pid_args[@]}" "${monitor_args[@]}") || status=$?
  echo "$out"
  [ "$status" -eq 0 ] || echo "(not every reply came back)"
  stop_all
  return "$status"
}

# Steps the pairs up from `first` until p99 passes 50 ms or a reply is missed.
capacity() {
  local layout=$1 count=$2 passed=0 line p99
  for ((pairs = first; ; pairs += step)); do
    if ! line=$(run "$layout" "$count"); then
      echo "$line"
      break
    fi
    echo "$line"
    p99=$(sed -n 's/.* p99 \([0-9.]*\) .*/\1/p' <<<"$line")
    awk -v p="${p99:-1e9}" 'BEGIN { exit !(p > 50) }' && break
    passed=$pairs
  done
  echo "capacity $layout: $passed exchanges/s with p99 <= 50 ms and every reply back"
}

if [ "$mode" = capacity ]; then
  echo "capacity: $seconds s a step from $first pairs by $step; node $core_node, load $core_load, nats and other nodes $core_rest"
  for layout in $layouts; do
    case $layout in
      alone | one) capacity "$layout" 1 ;;
      three) capacity three 3 ;;
      across) capacity across 2 ;;
    esac
  done
  exit 0
fi

for r in $(seq "$rounds"); do
  echo "round $r: P = $pairs, $seconds s"
  run alone 1 || true
  run one 1 || true
  run three 3 || true
  run across 2 || true
done
