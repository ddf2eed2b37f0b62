#!/usr/bin/env bash
# The compare-and-swap round trips of floors shared through NATS (see bench/floor_cas.cpp): a
# fresh nats-server with JetStream on core 0, the two floor stores on core 1.
#   Usage: bench/run_floor_cas_bench.sh [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=${1:-2000}
source "$root/bench/ports.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target floor_cas >/dev/null
work=$(mktemp -d)
port=$(free_port)
taskset -c 0 nats-server -js -a 127.0.0.1 -p "$port" -sd "$work/nats" >/dev/null 2>&1 &
nats=$!
trap 'kill "$nats" 2>/dev/null || true; wait "$nats" 2>/dev/null || true; rm -rf "$work"' EXIT
wait_port "$port"
# Its log lines go to a file, shown only when it fails.
taskset -c 1 "$root/build/bench/bench/floor_cas" --nats "nats://127.0.0.1:$port" --rounds "$rounds" 2>"$work/log" ||
  { cat "$work/log" >&2; exit 1; }
