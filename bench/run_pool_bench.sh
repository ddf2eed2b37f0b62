#!/usr/bin/env bash
# An agent that scales by running replicas: P humans (a message about once a second each) against
# a pooled agent key with 1, 2 and 4 members, each member taking D ms per reply and answering one
# message at a time. Prints the exchanges per second each pool size sustains and their latency.
# Usage: bench/run_pool_bench.sh [pairs] [reply_ms] [seconds]
# HALYX_BENCH_CORES="S L" puts the server on core S and the load on core L (default "0 1").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
pairs=${1:-60}; reply_ms=${2:-50}; seconds=${3:-10}
read -r server_core load_core <<<"${HALYX_BENCH_CORES:-0 1}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx halyx-dev-ums pairs >/dev/null
bin="$root/build/bench"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

mkdir -p "$work/channels"
printf 'moderator: {enabled: true, strategy: direct}\nsecretary: {enabled: false}\n' >"$work/channels/default.yaml"
"$bin/bench/pairs" --write-users "$work/users.yaml" --pairs "$pairs"
ums=$(free_port)
(cd "$work" && exec taskset -c "$load_core" "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids=($!)
wait_port "$ums"

echo "pooled agent, $pairs humans (about $pairs messages a second offered), $reply_ms ms per reply:"
for members in 1 2 4; do
  dir="$work/members$members"; mkdir -p "$dir"; cp -r "$work/channels" "$dir/"
  port=$(free_port "$ums")
  printf 'port: %s\nums: http://127.0.0.1:%s\napi_keys: [{key: bench_load_key, pool: true}]\nchannel_config_dir: channels\nlogging: {path: logs}\n' \
    "$port" "$ums" >"$dir/halyx.yaml"
  (cd "$dir" && exec taskset -c "$server_core" "$bin/halyx" -c halyx.yaml >/dev/null 2>&1) & server=$!
  wait_port "$port"
  taskset -c "$load_core" "$bin/bench/pairs" --server-pid "$server" --seconds "$seconds" --mode halyx --port "$port" \
    --ums-port "$ums" --pairs "$pairs" --agents "$members" --reply-ms "$reply_ms" >"$work/out" || true
  kill "$server"; wait "$server" 2>/dev/null || true
  awk -v m="$members" '{for (i = 1; i < NF; i++) v[$i] = $(i + 1)}
    END {printf "  %d members: %.1f exchanges/s (sent %d, finished %d, held %d), latency p50 %.0f ms, p99 %.0f ms\n",
         m, v["exchanges_per_second"], v["sent"], v["finished"], v["holds"], v["latency_ms_p50"], v["p99"]}' "$work/out"
done
