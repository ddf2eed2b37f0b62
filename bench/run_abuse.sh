#!/usr/bin/env bash
# Runs bench/abuse against a release build of halyx on this machine and prints, after each
# hostile loop, the server's resident size and the bytes under its data directory.
# Usage: bench/run_abuse.sh [BINARY] [loops]   (loops: a comma-separated list, default all)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/ports.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx halyx-dev-ums pairs abuse >/dev/null
bin="$root/build/bench"
server=$(realpath "${1:-$bin/halyx}")
loops=${2:-channel-names,human-names,connections,history,joins,pieces}
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

mkdir -p "$work/channels"
printf 'moderator: {enabled: true, strategy: direct}\nsecretary: {enabled: true, compression_threshold: 100000000}\n' \
  >"$work/channels/default.yaml"
"$bin/bench/pairs" --write-users "$work/users.yaml" --pairs 2
ums=$(free_port)
(cd "$work" && exec "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids+=($!)
wait_port "$ums"
port=$(free_port "$ums")
printf 'port: %s\nums: http://127.0.0.1:%s\napi_keys: [bench_load_key]\nchannel_config_dir: channels\nlogging: {path: logs}\n' \
  "$port" "$ums" >"$work/halyx.yaml"
(cd "$work" && exec "$server" -c halyx.yaml >/dev/null 2>&1) & pids+=($!)
wait_port "$port"
"$bin/bench/abuse" --port "$port" --ums-port "$ums" --server-pid "${pids[1]}" --data "$work/data" --loops "$loops"
