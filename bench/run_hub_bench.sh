#!/usr/bin/env bash
# Connections per second, connect latency and memory per idle connection for the hub (with an API
# key) and for the bare relay (peers/relay.cpp), in the same run: each round runs both, the one
# started first alternating, and prints the hub's figures against the relay's and the goals:
# connect p99 at most 2x p50, at least 0.8x the relay's connects per second, at most 6.5 KiB per
# idle connection. The server runs on server_cpus (default core 0) and the load generator on
# load_cpus (default core 1). Usage: [server_cpus=6 load_cpus=7] bench/run_hub_bench.sh [count] [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
count=${1:-5000}
rounds=${2:-3}
server_cpus=${server_cpus:-0}
load_cpus=${load_cpus:-1}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx loadgen relay >/dev/null
bin="$root/build/bench"
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

# One measurement of $1 (halyx or relay); the load generator's output goes to $work/$1.
measure() {
  local port
  port=$(free_port)
  if [ "$1" = halyx ]; then
    # One key for every connection: its limit of connections is raised to the count.
    cat >"$work/halyx.yaml" <<YAML
port: $port
ums: http://127.0.0.1:1
api_keys: [bench_load_key]
logging: {path: logs}
limits: {connections_per_agent_key: $count}
YAML
    (cd "$work" && exec taskset -c "$server_cpus" "$bin/halyx" -c halyx.yaml >/dev/null 2>&1) &
  else
    taskset -c "$server_cpus" "$bin/bench/relay" --port "$port" >/dev/null 2>&1 &
  fi
  server=$!
  wait_port "$port"
  taskset -c "$load_cpus" "$bin/bench/loadgen" --port "$port" --key bench_load_key --count "$count" --concurrency 64 \
    --server-pid "$server" --relay "$([ "$1" = relay ] && echo 1 || echo 0)" >"$work/$1"
  kill "$server"; wait "$server" 2>/dev/null || true
  server=""
  rm -rf "$work/data" "$work/logs"
}
field() { grep -o "$2 [0-9.e+-]*" "$work/$1" | head -1 | cut -d' ' -f2; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print (v[int((NR+1)/2)] + v[int(NR/2)+1]) / 2}'; }

rates="" steps="" floors="" kibs=""
for round in $(seq "$rounds"); do
  if ((round % 2)); then measure halyx; measure relay; else measure relay; measure halyx; fi
  for who in halyx relay; do
    printf 'round %d %-5s: %6.0f connects/s, connect ms p50 %5.2f p99 %5.2f max %5.2f, %.2f KiB per idle connection\n' \
      "$round" "$who" "$(field "$who" per_second)" "$(field "$who" p50)" "$(field "$who" p99)" "$(field "$who" max)" \
      "$(field "$who" per_connection_kib)"
  done
  rate=$(awk -v a="$(field halyx per_second)" -v b="$(field relay per_second)" 'BEGIN {print a / b}')
  step=$(awk -v a="$(field halyx p99)" -v b="$(field halyx p50)" 'BEGIN {print a / b}')
  # The relay's own tail shows what the machine adds: other work on the same cores delays a
  # few connects of any server by a scheduler slice.
  floor=$(awk -v a="$(field relay p99)" -v b="$(field relay p50)" 'BEGIN {print a / b}')
  kib=$(field halyx per_connection_kib)
  printf 'round %d: halyx/relay connects per second %.2f, p99/p50 halyx %.2f relay %.2f\n' "$round" "$rate" "$step" "$floor"
  rates+="$rate " steps+="$step " floors+="$floor " kibs+="$kib "
done
printf 'median: halyx/relay connects per second %.2f (goal >= 0.8), p99/p50 %.2f (goal <= 2; the relay %.2f), %.2f KiB per idle connection (goal <= 6.5)\n' \
  "$(echo "$rates" | median)" "$(echo "$steps" | median)" "$(echo "$floors" | median)" "$(echo "$kibs" | median)"
