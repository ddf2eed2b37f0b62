#!/usr/bin/env bash
# Profiles the server under fan-out (one agent to a channel of R receivers) with perf: 5 s of
# steady load, call graphs from DWARF. Prints the split by thread and library and the hottest
# user-space functions, and keeps the recording for `perf report -i FILE`.
# Usage: bench/run_fanout_profile.sh BINARY|relay [receivers] [file]   (default 100, fanout.perf.data)
# HALYX_BENCH_CORES="S L" puts the server on core S and the load on core L (default "0 1").
# PERF_FREQ sets the sampling rate (default 10,000 a second; higher rates add more to the server's CPU).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target=$1; receivers=${2:-100}; file=$(realpath -m "${3:-fanout.perf.data}")
read -r server_cpu load_cpu <<<"${HALYX_BENCH_CORES:-0 1}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target fanout relay >/dev/null
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
if [ "$receivers" -le 100 ]; then messages=800; rate=90; else messages=400; rate=50; fi
port=$(free_port)
relay=()
if [ "$target" = relay ]; then
  (cd "$work" && exec taskset -c "$server_cpu" "$root/build/bench/bench/relay" --port "$port" >/dev/null 2>&1) &
  relay=(--relay)
else
  mkdir -p "$work/channels"
  echo "moderator: {enabled: false}" >"$work/channels/default.yaml"
  printf 'port: %s\nums: http://127.0.0.1:1\napi_keys: [bench_load_key]\nchannel_config_dir: channels\nlogging: {path: logs}\nlimits: {connections_per_agent_key: %s}\n' \
    "$port" $((receivers + 100)) >"$work/halyx.yaml"
  (cd "$work" && exec taskset -c "$server_cpu" "$(realpath "$target")" -c halyx.yaml >/dev/null 2>&1) &
fi
server=$!
wait_port "$port"
taskset -c "$load_cpu" "$root/build/bench/bench/fanout" --port "$port" --server-pid "$server" --receivers "$receivers" \
  --messages "$messages" --rate "$rate" "${relay[@]}" >"$work/out" 2>&1 &
load=$!
sleep 2  # receivers joined, messages flowing
perf record -q -F "${PERF_FREQ:-10000}" --call-graph dwarf,16384 -o "$file" -p "$server" -- sleep 5 >/dev/null 2>&1
wait "$load"
tail -1 "$work/out"
echo "samples by thread and library:"
perf report -i "$file" -n --no-children --sort comm,dso --stdio -g none 2>/dev/null | grep '%' | head -12
echo "hottest user-space functions:"
perf report -i "$file" -n --no-children --sort dso,sym --stdio -g none 2>/dev/null | grep '%' | grep -v '\[k\]' | head -25 |
  cut -c1-160
