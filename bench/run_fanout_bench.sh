#!/usr/bin/env bash
# Fan-out from one agent to channels of 100 and 1,000 receivers: server CPU microseconds per
# delivered message for halyx and for the bare relay (peers/relay.cpp), server on core 0 and load
# generator on core 1, several rounds; prints each round and the median of the per-round ratios.
# Usage: bench/run_fanout_bench.sh [rounds]
# HALYX_BENCH_CORES="S L" puts the server on core S and the load on core L (default "0 1");
# HALYX_BIN runs another halyx binary (an older build, say) in place of build/bench/halyx.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=${1:-3}
read -r server_cpus load_cpus <<<"${HALYX_BENCH_CORES:-0 1}"; halyx_bin=${HALYX_BIN:-$root/build/bench/halyx}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx fanout relay >/dev/null
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

# Runs the load generator against the server just started; prints microseconds per delivery.
measure() {
  local port=$1 receivers=$2 messages=$3 rate=$4; shift 4
  taskset -c "$load_cpus" "$root/build/bench/bench/fanout" --port "$port" --server-pid "$server" --receivers "$receivers" \
    --messages "$messages" --rate "$rate" "$@" | tee -a "$work/out" >&2
  tail -1 "$work/out" | sed 's/.*server_cpu_us_per_delivery //'
}
stop() { kill "$server"; wait "$server" 2>/dev/null || true; server=""; rm -rf "$work/data" "$work/logs"; }

mkdir -p "$work/channels"
echo "moderator: {enabled: false}" >"$work/channels/default.yaml"
declare -A ratios
for round in $(seq "$rounds"); do
  for receivers in 100 1000; do
    # Agents may send 1,000 chat messages per 10 s: both runs stay inside one window.
    if [ "$receivers" = 100 ]; then messages=800; rate=90; else messages=400; rate=50; fi
    port=$(free_port)
    (cd "$work" && exec taskset -c "$server_cpus" "$root/build/bench/bench/relay" --port "$port") &
    server=$!; wait_port "$port"
    relay=$(measure "$port" "$receivers" "$messages" "$rate" --relay); stop

    port=$(free_port)
    cat >"$work/halyx.yaml" <<YAML
port: $port
ums: http://127.0.0.1:1
api_keys: [bench_load_key]
channel_config_dir: channels
logging: {path: logs}
# Every receiver connects with the one agent key.
limits: {connections_per_agent_key: 1100}
YAML
    (cd "$work" && exec taskset -c "$server_cpus" "$halyx_bin" -c halyx.yaml >/dev/null 2>&1) &
    server=$!; wait_port "$port"
    hub=$(measure "$port" "$receivers" "$messages" "$rate"); stop
    ratio=$(awk -v a="$hub" -v b="$relay" 'BEGIN {print a / b}')
    printf 'round %d receivers %d: halyx %.2f us, relay %.2f us, ratio %.2f\n' "$round" "$receivers" "$hub" "$relay" "$ratio"
    ratios[$receivers]+="$ratio "
  done
done
for receivers in 100 1000; do
  median=$(echo "${ratios[$receivers]}" | tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf 'receivers %d: median ratio halyx/relay %.2f\n' "$receivers" "$median"
done
