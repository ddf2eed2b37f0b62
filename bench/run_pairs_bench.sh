#!/usr/bin/env bash
# Paired traffic for P = 100 and 1,000: P humans each sending a chat message a second and an
# agent answering each with 5 streamed pieces and "finished". halyx (moderated channels, no
# secretary) against the bare relay and the Node hub in peers/; servers on core 0, the load
# generator (and the dev user service) on core 1. Prints every run and the median ratios of
# server CPU per delivered message.  Usage: bench/run_pairs_bench.sh [rounds] [seconds]
# With RECORDING=on, the secretary records every channel, and each halyx run also reports how
# often the hub waited for room in the recording queue and how long the stop took to drain it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=${1:-3}
seconds=${2:-10}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx halyx-dev-ums pairs relay >/dev/null
bin="$root/build/bench"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# One load run against the server just started (pid $server); prints its line and keeps it.
measure() {
  taskset -c 1 "$bin/bench/pairs" --server-pid "$server" --seconds "$seconds" "$@" | tee "$work/last" >&2
  sed 's/.*server_cpu_us_per_delivery //' "$work/last"
}
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; pids=(); rm -rf "$work/data" "$work/logs"; }

mkdir -p "$work/channels"
recording=${RECORDING:-off}
[ "$recording" = on ] && secretary=true || secretary=false
printf 'moderator: {enabled: true, strategy: direct}\nsecretary: {enabled: %s}\n' "$secretary" >"$work/channels/default.yaml"
# With recording on: how the secretary fared in the run just measured (call before stop).
recording_report() {
  [ "$recording" = on ] || return 0
  local waits started
  waits=$( (cat "$work"/logs/log 2>/dev/null; zcat -f "$work"/logs/*.gz 2>/dev/null) | grep -c "recording queue was full" || true)
  started=$(date +%s.%N); kill -TERM "$server"; wait "$server" 2>/dev/null || true
  printf 'recording pairs %d: hub waited for queue room %d times; stop drained the queue in %.2f s%s\n' "$1" "$waits" \
    "$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')" \
    "$(grep -q "still queued at the shutdown deadline" "$work"/logs/log 2>/dev/null && echo ' (deadline passed)')" >&2
}
declare -A relayRatios nodeRatios
for round in $(seq "$rounds"); do
  for pairs in 100 1000; do
    port=$(free_port)
    taskset -c 0 "$bin/bench/relay" --port "$port" & server=$!; pids=("$server"); wait_port "$port"
    relay=$(measure --mode relay --port "$port" --pairs "$pairs"); stop

    port=$(free_port)
    taskset -c 0 node "$root/bench/peers/node_hub.js" "$port" & server=$!; pids=("$server"); wait_port "$port"
    node=$(measure --mode node --port "$port" --pairs "$pairs"); stop

    port=$(free_port); ums=$(free_port "$port")
    "$bin/bench/pairs" --write-users "$work/users.yaml" --pairs "$pairs"
    (cd "$work" && exec taskset -c 1 "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids=($!)
    cat >"$work/halyx.yaml" <<YAML
port: $port
ums: http://127.0.0.1:$ums
api_keys: [bench_load_key]
channel_config_dir: channels
logging: {path: logs}
YAML
    wait_port "$ums"
    (cd "$work" && exec taskset -c 0 "$bin/halyx" -c halyx.yaml >/dev/null 2>&1) & server=$!; pids+=("$server"); wait_port "$port"
    hub=$(measure --mode halyx --port "$port" --ums-port "$ums" --pairs "$pairs"); recording_report "$pairs"; stop

    r=$(awk -v a="$hub" -v b="$relay" 'BEGIN {print a / b}'); n=$(awk -v a="$hub" -v b="$node" 'BEGIN {print a / b}')
    printf 'round %d pairs %d: us per delivery halyx %.2f relay %.2f node %.2f; halyx/relay %.2f halyx/node %.2f\n' \
      "$round" "$pairs" "$hub" "$relay" "$node" "$r" "$n"
    relayRatios[$pairs]+="$r "; nodeRatios[$pairs]+="$n "
  done
done
median() { echo "$1" | tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for pairs in 100 1000; do
  printf 'pairs %d: median halyx/relay %.2f, median halyx/node %.2f\n' "$pairs" "$(median "${relayRatios[$pairs]}")" \
    "$(median "${nodeRatios[$pairs]}")"
done
