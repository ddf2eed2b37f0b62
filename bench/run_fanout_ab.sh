#!/usr/bin/env bash
# Compares two halyx binaries under fan-out (one agent to a channel of R receivers) by running them
# at the same time: both servers on one core, each with its own load from another, so that the
# machine's drifting speed hits both alike. Each round runs twice, with either binary started
# first, and prints both servers' CPU per delivery and B/A. Either binary may be the word
# `relay`: the bare relay (bench/peers/relay.cpp) then runs in its place, so that halyx against
# the relay is measured side by side too.
# Usage: bench/run_fanout_ab.sh BINARY_A BINARY_B [rounds] [receivers]
# HALYX_BENCH_CORES="S L" puts the servers on core S and the loads on core L (default "0 1").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
side() { if [ "$1" = relay ]; then echo relay; else realpath "$1"; fi; }
a=$(side "$1"); b=$(side "$2"); rounds=${3:-3}; receivers=${4:-100}
read -r server_cpus load_cpus <<<"${HALYX_BENCH_CORES:-0 1}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target fanout relay >/dev/null
work=$(mktemp -d)
servers=()
trap 'for p in "${servers[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
# Agents may send 1,000 chat messages per 10 s: each run stays inside one window.
if [ "$receivers" -le 100 ]; then messages=800; rate=90; else messages=400; rate=50; fi

perDelivery() { tail -1 "$1" | sed 's/.*server_cpu_us_per_delivery //'; }
# One side-by-side run: $1 and $2 are the binaries, in the order they start.
duel() {
  local ports=() loads=() port dir k relayed=()
  servers=()
  for k in 0 1; do
    dir="$work/server$k"; rm -rf "$dir"; mkdir -p "$dir/channels"
    echo "moderator: {enabled: false}" >"$dir/channels/default.yaml"
    port=$(free_port "${ports[@]}"); ports+=("$port")
    printf 'port: %s\nums: http://127.0.0.1:1\napi_keys: [bench_load_key]\nchannel_config_dir: channels\nlogging: {path: logs}\nlimits: {connections_per_agent_key: %s}\n' \
      "$port" $((receivers + 100)) >"$dir/halyx.yaml"
    if [ "${@:k+1:1}" = relay ]; then
      (cd "$dir" && exec taskset -c "$server_cpus" "$root/build/bench/bench/relay" --port "$port" >/dev/null 2>&1) & servers+=($!)
      relayed+=(--relay)
    else
      (cd "$dir" && exec taskset -c "$server_cpus" "${@:k+1:1}" -c halyx.yaml >/dev/null 2>&1) & servers+=($!)
      relayed+=("")
    fi
    wait_port "$port"
  done
  for k in 0 1; do
    # shellcheck disable=SC2086 # an empty word stays out
    taskset -c "$load_cpus" "$root/build/bench/bench/fanout" --port "${ports[k]}" --server-pid "${servers[k]}" \
      --receivers "$receivers" --messages "$messages" --rate "$rate" ${relayed[k]} >"$work/out$k" 2>&1 & loads+=($!)
  done
  wait "${loads[@]}"
  kill "${servers[@]}"; wait "${servers[@]}" 2>/dev/null || true
  for k in 0 1; do printf '  %s: %s us per delivery\n' "$(basename "${@:k+1:1}")" "$(perDelivery "$work/out$k")"; done
}
ratios=""
for round in $(seq "$rounds"); do
  echo "round $round, A started first:"; duel "$a" "$b"
  r1=$(awk -v x="$(perDelivery "$work/out0")" -v y="$(perDelivery "$work/out1")" 'BEGIN {print y / x}')
  echo "round $round, B started first:"; duel "$b" "$a"
  r2=$(awk -v x="$(perDelivery "$work/out1")" -v y="$(perDelivery "$work/out0")" 'BEGIN {print y / x}')
  printf 'round %d: B/A %.3f and %.3f\n' "$round" "$r1" "$r2"
  ratios+="$r1 $r2 "
done
printf 'median B/A %.3f\n' "$(echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print (v[int((NR+1)/2)] + v[int(NR/2)+1]) / 2}')"
