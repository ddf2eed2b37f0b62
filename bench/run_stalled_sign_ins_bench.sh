#!/usr/bin/env bash
# A user service that never answers must hold up nothing else: with HOLD sign-ins waiting on
# it through the proxy, GET /login.html, a 1 MiB download and GET /api/sessions (a token
# verified moments before) are timed one by one (p50, p99, max), next to the same requests with
# nothing held. Goal: p99 <= 10 ms for each while the sign-ins are held. Server on core 0,
# load and user service on core 1. Usage: bench/run_stalled_sign_ins_bench.sh [hold] [samples]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
hold=${1:-1000}; samples=${2:-500}
source "$root/bench/ports.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx http_api stalled_sign_ins >/dev/null
bin="$root/build/bench"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

token=bench-token-0123456789abcdef
ums=$(free_port)
(exec taskset -c 1 "$bin/bench/stalled_sign_ins" ums "$ums" "$token") & pids+=($!)
wait_port "$ums"
"$bin/bench/http_api" seed "$work" >/dev/null 2>&1
mkdir -p "$work/data/uploads"
head -c $((1 << 20)) /dev/urandom >"$work/data/uploads/bench-1mib.pdf"
port=$(free_port "$ums")
printf 'port: %s\nums: http://127.0.0.1:%s\nlogging: {path: logs}\n' "$port" "$ums" >"$work/halyx.yaml"
(cd "$work" && exec taskset -c 0 "$bin/halyx" -c halyx.yaml >/dev/null 2>"$work/stderr.log") & server=$!; pids+=($server)
wait_port "$port"
taskset -c 1 "$bin/bench/stalled_sign_ins" probe "$port" "$ums" "$token" bench-1mib.pdf "$hold" "$samples"
