#!/usr/bin/env bash
# Capacity of a cluster as it is deployed on several hosts: three nats-servers in a JetStream
# cluster (the record stream and the buckets with three copies), N halyx nodes each on a core of
# its own, and the paired load (P humans each sending a chat message a second, answered with 5
# streamed pieces and "finished": 7 deliveries an exchange) against a pooled agent of 3 members
# spread over the nodes in turn, the humans too. For each node count and each recording (off,
# or on: every channel recorded through the record stream), the load is stepped up (doubled from
# FIRST, then halved back towards the last that passed) until p99 passes 50 ms or a reply is
# missed; prints every step with the CPU per delivery of each process (the nodes first, then the
# three nats-servers) and the most exchanges per second that passed.
#   Usage: bench/run_hosts_bench.sh [seconds] [first pairs] [node counts] [recordings]
#   (defaults: 5, 500, "1 2 3", "off on")
# Cores: NODE_CORES="1 2 3" (node k on the k-th; more nodes than cores share them round),
# NATS_CORES="12" (the three nats-servers over these), LOAD_CORES="13 14" (a load process on
# each, the humans split between them; the user service on the first): one load process drives
# about 20,000 exchanges a second, not enough for three nodes. PERF=DIR records a perf profile (call graphs) of every node of the last
# run at each node count into DIR/perf-<nodes>-<recording>-n<k>.data. BIN=dir runs the binaries
# of another build (no build is made). STEPS="P1 P2 ..." runs those loads once each instead of
# searching (with PERF, each profiled). KEEP_LOGS=DIR keeps each run's node and nats-server logs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=${1:-5}
first=${2:-500}
counts=${3:-1 2 3}
recordings=${4:-off on}
read -r -a node_cores <<<"${NODE_CORES:-1 2 3}"
nats_cores=$(tr ' ' ',' <<<"${NATS_CORES:-12}")
read -r -a load_cores <<<"${LOAD_CORES:-13 14}"
load_core=${load_cores[0]}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
if [ -z "${BIN:-}" ]; then
  "$root/scripts/setup" >/dev/null
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
  cmake --build "$root/build/bench" --target halyx halyx-dev-ums pairs >/dev/null
fi
bin="$(cd "${BIN:-$root/build/bench}" && pwd)"
work=$(mktemp -d)
pids=()
# Last started, first stopped: the nodes before the nats-servers.
stop_all() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 1' TERM INT

# Starts the three nats-servers on loopback, routed to each other; their client URLs in
# nats_urls, their pids in nats_pids. Waits until JetStream has formed on every one.
start_nats() {
  local client=() route=() monitor=() taken=("$@")
  for i in 0 1 2; do
    client+=("$(free_port "${taken[@]}")"); taken+=("${client[i]}")
    route+=("$(free_port "${taken[@]}")"); taken+=("${route[i]}")
    monitor+=("$(free_port "${taken[@]}")"); taken+=("${monitor[i]}")
  done
  nats_urls="" nats_pids=()
  for i in 0 1 2; do
    local routes=""
    for j in 0 1 2; do [ "$j" -ne "$i" ] && routes+="\"nats-route://127.0.0.1:${route[j]}\", "; done
    cat >"$work/nats$i.conf" <<CONF
server_name: s$i
listen: "127.0.0.1:${client[i]}"
http: "127.0.0.1:${monitor[i]}"
jetstream { store_dir: "$work/nats$i" }
cluster { name: bench, listen: "127.0.0.1:${route[i]}", routes: [${routes%, }] }
CONF
    taskset -c "$nats_cores" nats-server -c "$work/nats$i.conf" >"$work/nats$i.log" 2>&1 & pids+=($!)
    nats_pids+=($!)
    nats_urls+="nats://127.0.0.1:${client[i]}, "
  done
  nats_urls="[${nats_urls%, }]"
  for i in 0 1 2; do
    for _ in $(seq 300); do
      curl -sf "http://127.0.0.1:${monitor[i]}/healthz" >/dev/null 2>&1 && break
      sleep 0.1
    done
  done
}

# run NODES RECORDING PAIRS [PERF_PREFIX]: one run; prints its line; fails when a reply was missed.
run() {
  local count=$1 recording=$2 pairs=$3 profile=${4:-} ums ports=() node_pids=() perf_pids=()
  trap stop_all EXIT  # a run is a subshell of its own: its servers stop with it
  trap 'exit 1' TERM INT
  rm -rf "$work/data" "$work"/logs* "$work"/nats? "$work"/load* "$work"/ready* "$work/go"
  mkdir -p "$work/channels"
  local secretary=false
  [ "$recording" = on ] && secretary=true
  printf 'moderator: {enabled: true, strategy: direct}\nsecretary: {enabled: %s}\n' "$secretary" >"$work/channels/default.yaml"
  "$bin/bench/pairs" --write-users "$work/users.yaml" --pairs "$pairs"
  ums=$(free_port)
  (cd "$work" && exec taskset -c "$load_core" "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids+=($!)
  wait_port "$ums"
  start_nats "$ums"
  for n in $(seq "$count"); do
    local port
    port=$(free_port "$ums" "${ports[@]}")
    ports+=("$port")
    cat >"$work/n$n.yaml" <<YAML
port: $port
ums: http://127.0.0.1:$ums
api_keys: [{key: bench_load_key, pool: true}]
channel_config_dir: channels
logging: {path: logs-n$n}
cluster: {name: hosts, node_id: n$n, nats_url: $nats_urls}
YAML
    local core=${node_cores[$(((n - 1) % ${#node_cores[@]}))]}
    (cd "$work" && exec taskset -c "$core" "$bin/halyx" -c "n$n.yaml" >/dev/null 2>&1) & pids+=($!)
    node_pids+=($!)
    wait_port "$port"
  done
  local list pid_args=()
  list=$(IFS=,; echo "${ports[*]}")
  for p in "${node_pids[@]}" "${nats_pids[@]}"; do pid_args+=(--server-pid "$p"); done
  # The humans split over the load processes; the first connects the agents too.
  local status=0 k=0 each=$(((pairs + ${#load_cores[@]} - 1) / ${#load_cores[@]})) first_user=1 load_pids=()
  for core in "${load_cores[@]}"; do
    local n=$((pairs - first_user + 1 < each ? pairs - first_user + 1 : each)) agents=0
    [ "$k" -eq 0 ] && agents=3
    taskset -c "$core" "$bin/bench/pairs" --port "${ports[0]}" --human-ports "$list" --agent-ports "$list" \
      --agents "$agents" --ums-port "$ums" --pairs "$n" --first-user "$first_user" --connect-gap-ms 1 \
      --seconds "$seconds" "${pid_args[@]}" --ready-file "$work/ready$k" --go-file "$work/go" >"$work/load$k" &
    load_pids+=($!)
    first_user=$((first_user + n))
    k=$((k + 1))
  done
  # Every load process connected: their loads start together, so that their windows are one.
  for _ in $(seq 6000); do
    [ "$(ls "$work"/ready* 2>/dev/null | wc -l)" -eq "$k" ] && break
    sleep 0.05
  done
  touch "$work/go"
  if [ -n "$profile" ]; then  # the measured window only: from 2 s after the start
    sleep 2
    for n in $(seq "$count"); do
      perf record -g -o "$profile-n$n.data" -p "${node_pids[n - 1]}" -- sleep "$seconds" >/dev/null 2>&1 &
      perf_pids+=($!)
    done
  fi
  for p in "${load_pids[@]}"; do wait "$p" || status=1; done
  for p in "${perf_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  stop_all
  if [ -n "${KEEP_LOGS:-}" ]; then
    mkdir -p "$KEEP_LOGS/$count-$recording-$pairs"
    cp -r "$work"/logs-n* "$work"/nats?.log "$KEEP_LOGS/$count-$recording-$pairs/"
  fi
  combine "$work"/load*
  return "$status"
}

# One line from the load processes' lines (their windows are one): counts and rates added up,
# the worst p50 and p99 of any, and the CPU per delivery of each server process (the first load
# process measured it over its own deliveries) and of the load over every delivery.
combine() {
  awk '{ for (i = 1; i < NF; i++) v[FILENAME, $i] = $(i + 1); files[++n] = FILENAME }
    END {
      first = files[1]
      for (j = 1; j <= n; j++) {
        f = files[j]; sent += v[f, "sent"]; fin += v[f, "finished"]; d += v[f, "deliveries"]; x += v[f, "exchanges_per_second"]
        if (v[f, "p99"] > p99) p99 = v[f, "p99"]
        if (v[f, "latency_ms_p50"] > p50) p50 = v[f, "latency_ms_p50"]
        load += v[f, "load_cpu_us_per_delivery"] * v[f, "deliveries"]
      }
      scale = d > 0 ? v[first, "deliveries"] / d : 0
      printf "sent %d finished %d deliveries %d exchanges_per_second %.0f latency_ms_p50 %.2f p99 %.2f", sent, fin, d, x, p50, p99
      for (k = 1; (first, "process" k "_cpu_us_per_delivery") in v; k++)
        printf " process%d_cpu_us_per_delivery %.2f", k, v[first, "process" k "_cpu_us_per_delivery"] * scale
      printf " server_cpu_us_per_delivery %.2f load_cpu_us_per_delivery %.2f\n", v[first, "server_cpu_us_per_delivery"] * scale, (d > 0 ? load / d : 0)
    }' "$@"
}

p99_of() { sed -n 's/.* p99 \([0-9.]*\) .*/\1/p' <<<"$1"; }
passes() { awk -v p="${1:-1e9}" 'BEGIN { exit !(p <= 50) }'; }

# Doubles the pairs from `first` until a step fails, then bisects between the last that passed
# and the first that failed down to a tenth of the former. A step that fails is run once more
# and passes when either run does: other processes of this shared machine are not kept off
# these cores, and one of them taking a node's core for 50 ms is enough to fail a p99.
capacity() {
  local count=$1 recording=$2 lo=0 hi=0 pairs=$first line ok try
  while :; do
    ok=0
    for try in 1 2; do
      line=$(run "$count" "$recording" "$pairs") && passes "$(p99_of "$line")" && ok=1
      echo "  nodes $count recording $recording P $pairs $([ $ok = 1 ] && echo pass || echo FAIL): $line"
      [ $ok = 1 ] && break
    done
    if [ $ok = 1 ]; then lo=$pairs; else hi=$pairs; fi
    if [ "$hi" -eq 0 ]; then pairs=$((pairs * 2)); continue; fi
    [ $((hi - lo)) -le $(((lo > 0 ? lo : first) / 10)) ] && break
    pairs=$(((lo + hi) / 2))
    [ "$lo" -eq 0 ] && [ "$pairs" -lt 50 ] && break
  done
  echo "capacity nodes $count recording $recording: $lo exchanges/s with p99 <= 50 ms and every reply back"
  if [ -n "${PERF:-}" ] && [ "$lo" -gt 0 ]; then
    mkdir -p "$PERF"
    line=$(run "$count" "$recording" "$lo" "$PERF/perf-$count-$recording") || true
    echo "  profiled at P $lo: $line"
  fi
}

echo "hosts bench: $seconds s a step from $first pairs; nodes on cores ${node_cores[*]}, nats-servers on $nats_cores, load on ${load_cores[*]}"
for recording in $recordings; do
  for count in $counts; do
    if [ -z "${STEPS:-}" ]; then
      capacity "$count" "$recording"
      continue
    fi
    for pairs in $STEPS; do
      prefix=""
      [ -n "${PERF:-}" ] && mkdir -p "$PERF" && prefix="$PERF/perf-$count-$recording-$pairs"
      line=$(run "$count" "$recording" "$pairs" "$prefix") || true
      echo "  nodes $count recording $recording P $pairs: $line"
    done
  done
done
