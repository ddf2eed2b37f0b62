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
# on B, nats-server and the other nodes on C; CORES="A B C D E" puts the second node on D and the
# third on E, so that every process has a core of its own. BIN=dir runs the binaries of another
# build (no build is made).
#
# Old against new: rounds interleaved, one binary's run then the other's in each round (the first
# of each round alternating), the same load, so both see the machine's drift alike; prints each
# run and, per layout, the median of each figure and its spread over the rounds.
#   Usage: bench/run_cluster_bench.sh ab OLD_DIR NEW_DIR [rounds] [seconds] [pairs] [layouts]
# (OLD_DIR and NEW_DIR hold a halyx binary each; the load generator and the user service are this
# build's, the same for both.)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode=rounds
if [ "${1:-}" = capacity ]; then
  mode=capacity
  shift
elif [ "${1:-}" = ab ]; then
  mode=ab
  halyx_a="$(cd "$2" && pwd)/halyx"
  halyx_b="$(cd "$3" && pwd)/halyx"
  shift 3
  layouts=${4:-alone three}
fi
rounds=${1:-3}
seconds=${2:-10}
pairs=${3:-200}
read -r core_node core_load core_rest core_second core_third <<<"${CORES:-0 1 0}"
core_second=${core_second:-$core_rest}
core_third=${core_third:-$core_rest}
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
halyx="$bin/halyx"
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
    [ "$n" -eq 2 ] && core=$core_second
    [ "$n" -ge 3 ] && core=$core_third
    (cd "$work" && exec taskset -c "$core" "$halyx" -c "n$n.yaml" >/dev/null 2>&1) & pids+=($!)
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

# Nodes of each layout.
nodes_of() {
  case $1 in
    alone | one) echo 1 ;;
    three) echo 3 ;;
    across) echo 2 ;;
  esac
}

# The median and the half spread ((max - min) / 2 / median) over the lines on stdin of the
# figures that compare runs: rate, latency, CPU and context switches per delivery.
medians() {
  awk '{ for (i = 1; i + 1 <= NF; i += 2) if ($(i + 1) ~ /^[0-9.e+-]+$/ && $i ~ /^(exchanges_per_second|latency_ms_p50|p99|process[0-9]+_|load_cpu|server_cpu|nats_)/) { v[$i, ++n[$i]] = $(i + 1); if (!($i in seen)) { seen[$i] = 1; order[++k] = $i } } }
    END {
      for (j = 1; j <= k; j++) {
        f = order[j]; m = n[f]
        for (a = 1; a <= m; a++) x[a] = v[f, a]
        for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (x[b] < x[a]) { t = x[a]; x[a] = x[b]; x[b] = t }
        med = (m % 2) ? x[(m + 1) / 2] : (x[m / 2] + x[m / 2 + 1]) / 2
        spread = med != 0 ? (x[m] - x[1]) / med * 100 : 0
        printf " %s %.4g (±%.0f%%)", f, med, spread / 2
      }
      print ""
    }'
}

if [ "$mode" = ab ]; then
  echo "old $halyx_a against new $halyx_b: $rounds rounds, P = $pairs, $seconds s; cores node1 $core_node, load $core_load, nats $core_rest, node2 $core_second, node3 $core_third"
  for r in $(seq "$rounds"); do
    order="a b"
    [ $((r % 2)) -eq 0 ] && order="b a"
    for layout in $layouts; do
      for side in $order; do
        if [ "$side" = a ]; then halyx=$halyx_a; name=old; else halyx=$halyx_b; name=new; fi
        line=$(run "$layout" "$(nodes_of "$layout")" || true)
        echo "round $r $name $line"
        echo "$line" >>"$work/ab-$layout-$name"
      done
    done
  done
  for layout in $layouts; do
    for name in old new; do
      printf 'median %-7s %s:' "$layout" "$name"
      sed 's/^[a-z]* *//' "$work/ab-$layout-$name" | medians
    done
  done
  exit 0
fi

if [ "$mode" = capacity ]; then
  echo "capacity: $seconds s a step from $first pairs by $step; node $core_node, load $core_load, nats $core_rest, other nodes $core_second $core_third"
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
