#!/usr/bin/env bash
# Compares two halyx binaries under paired traffic by running them at the same time: both servers
# on core 0, each with its own load of P pairs from core 1. The machine's speed drifts by tens of
# percent within a minute, which one-after-the-other runs cannot tell from a change in the code;
# servers running side by side see the same drift. Each round runs twice, with either binary
# started first, and prints both servers' CPU per delivery (by thread, too) and B/A.
# Usage: bench/run_pairs_ab.sh BINARY_A BINARY_B [rounds] [pairs] [seconds]
# The same binary twice compares two configurations: CONFIG_A and CONFIG_B are more lines for
# each side's halyx.yaml, where @PORT@ becomes a free port (METRICS_B=on is short for a /metrics
# listener on B, scraped every second as Prometheus would). SERVER_CPU and LOAD_CPU choose the
# cores (0 and 1 by default); HALYX_BENCH_CORES="S L" sets both at once, as the other benchmarks take it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
a=$(realpath "$1"); b=$(realpath "$2"); rounds=${3:-3}; pairs=${4:-500}; seconds=${5:-10}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx-dev-ums pairs >/dev/null
bin="$root/build/bench"
read -r server_cpu load_cpu <<<"${HALYX_BENCH_CORES:-${SERVER_CPU:-0} ${LOAD_CPU:-1}}"
config_a=${CONFIG_A:-}; config_b=${CONFIG_B:-}
[[ "${METRICS_B:-}" == on ]] && config_b+=$'metrics: {listen: "127.0.0.1:@PORT@"}\n'
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

mkdir -p "$work/channels"
printf 'moderator: {enabled: true, strategy: direct}\nsecretary: {enabled: false}\n' >"$work/channels/default.yaml"
"$bin/bench/pairs" --write-users "$work/users.yaml" --pairs "$pairs"
ums=$(free_port)
(cd "$work" && exec taskset -c "$load_cpu" "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids=($!)
wait_port "$ums"

perDelivery() { sed 's/.*server_cpu_us_per_delivery //' "$1"; }
# Scrapes /metrics on the port every second until killed.
scrape() { while sleep 1; do curl -s -o /dev/null "http://127.0.0.1:$1/metrics" || true; done; }
# One side-by-side run: $1 and $2 are the binaries, in the order they start, $3 and $4 their
# configuration lines.
duel() {
  local servers=() ports=() loads=() scrapers=() port dir k extra metrics
  for k in 0 1; do
    dir="$work/server$k"; rm -rf "$dir"; mkdir -p "$dir"; cp -r "$work/channels" "$dir/"
    port=$(free_port "$ums" "${ports[@]}"); ports+=("$port")
    metrics=$(free_port "$ums" "${ports[@]}"); extra="${@:k+3:1}"
    printf 'port: %s\nums: http://127.0.0.1:%s\napi_keys: [bench_load_key]\nchannel_config_dir: channels\nlogging: {path: logs}\n%s' \
      "$port" "$ums" "${extra//@PORT@/$metrics}" >"$dir/halyx.yaml"
    (cd "$dir" && exec taskset -c "$server_cpu" "${@:k+1:1}" -c halyx.yaml >/dev/null 2>&1) & servers+=($!)
    wait_port "$port"
    if [[ "$extra" == *"metrics:"* ]]; then
      wait_port "$metrics"
      scrape "$metrics" & scrapers+=($!); pids+=($!)
    fi
  done
  for k in 0 1; do
    taskset -c "$load_cpu" "$bin/bench/pairs" --server-pid "${servers[k]}" --seconds "$seconds" --mode halyx \
      --port "${ports[k]}" --ums-port "$ums" --pairs "$pairs" >"$work/out$k" & loads+=($!)
  done
  wait "${loads[@]}"
  for k in "${scrapers[@]}"; do kill "$k"; wait "$k" 2>/dev/null || true; done
  kill "${servers[@]}"; wait "${servers[@]}" 2>/dev/null || true
  for k in 0 1; do
    extra="${@:k+3:1}"
    printf '  %s%s: %s us per delivery (%s)\n' "$(basename "${@:k+1:1}")" "${extra:+ with ${extra%%$'\n'*}}" \
      "$(perDelivery "$work/out$k")" \
      "$(grep -o 'io [0-9.]* log-gzip [0-9.]* log-writer [0-9.]*' "$work/out$k")"
  done
}
ratios=""
for round in $(seq "$rounds"); do
  echo "round $round, A started first:"; duel "$a" "$b" "$config_a" "$config_b"
  r1=$(awk -v x="$(perDelivery "$work/out0")" -v y="$(perDelivery "$work/out1")" 'BEGIN {print y / x}')
  echo "round $round, B started first:"; duel "$b" "$a" "$config_b" "$config_a"
  r2=$(awk -v x="$(perDelivery "$work/out1")" -v y="$(perDelivery "$work/out0")" 'BEGIN {print y / x}')
  printf 'round %d: B/A %.3f and %.3f\n' "$round" "$r1" "$r2"
  ratios+="$r1 $r2 "
done
printf 'median B/A %.3f\n' "$(echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print (v[int((NR+1)/2)] + v[int(NR/2)+1]) / 2}')"
