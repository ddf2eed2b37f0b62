#!/usr/bin/env bash
# Connections per second and memory per idle connection for the hub, with API keys.
# The server runs on core 0 and the load generator on core 1. Usage: bench/run_hub_bench.sh [count] [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
count=${1:-5000}
rounds=${2:-3}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx loadgen >/dev/null
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
for round in $(seq "$rounds"); do
  port=$(free_port)
  cat >"$work/halyx.yaml" <<YAML
port: $port
ums: http://127.0.0.1:1
api_keys: [bench_load_key]
logging: {path: logs}
YAML
  (cd "$work" && exec taskset -c 0 "$root/build/bench/halyx" -c halyx.yaml >/dev/null 2>&1) &
  server=$!
  wait_port "$port"
  echo "round $round:"
  taskset -c 1 "$root/build/bench/bench/loadgen" --port "$port" --key bench_load_key --count "$count" --concurrency 64 --server-pid "$server"
  kill "$server"; wait "$server" 2>/dev/null || true
  rm -rf "$work/data" "$work/logs"
done
