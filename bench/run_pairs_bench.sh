#!/usr/bin/env bash
# Paired traffic for P = 100 and 1,000: P humans each sending a chat message a second and an
# agent answering each with 5 streamed pieces and "finished" (one exchange: 7 deliveries). halyx
# (moderated channels, no secretary) against the bare relay and the Node hub in peers/; servers
# on core 0, the load generator (and the dev user service) on core 1. Prints every run and the
# median ratios of server CPU per delivered message.
#   Usage: bench/run_pairs_bench.sh [rounds] [seconds]
# PAIRS lists the values of P (default "100 1000"); HALYX_BENCH_CORES="S L" puts the servers on
# core S and the load on core L (default "0 1"); LOG_SPLIT sets halyx's log rotation size in
# bytes (default: the server's own); NODE=off leaves out the Node hub; HALYX_BIN runs another
# halyx binary (an older build, say) in place of build/bench/halyx.
# With RECORDING=on, each round also runs halyx with the secretary recording every channel and
# reports, beside the CPU per delivery and per exchange against the relay and halyx without
# recording: whether every delivery was made, the round trip's p99, the recording backlog the
# server logged, how long the stop took to drain it, and the largest -wal file seen (sampled
# every 0.2 s). The first round also counts the flushes to disk (fsync, fdatasync, syncfs) per
# recorded message in an extra run under strace.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=${1:-3}
seconds=${2:-10}
recording=${RECORDING:-off}
read -r server_cpus load_cpus <<<"${HALYX_BENCH_CORES:-0 1}"; log_split=${LOG_SPLIT:-}; halyx_bin=${HALYX_BIN:-}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
source "$root/bench/pairs_run.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx halyx-dev-ums pairs relay >/dev/null
bin="$root/build/bench"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
mkdir -p "$work/channels"

# Samples the size of the -wal file until stopped; the largest goes to $work/wal-max.
sample_wal() {
  local largest=0 size
  while :; do
    size=$(stat -c %s "$work/data/halyx.db-wal" 2>/dev/null || echo 0)
    [ "$size" -gt "$largest" ] && largest=$size && echo "$largest" >"$work/wal-max"
    sleep 0.2
  done
}

declare -A ratios
add() { ratios[$1]+="$2 "; }
for round in $(seq "$rounds"); do
  for pairs in ${PAIRS:-100 1000}; do
    port=$(free_port)
    taskset -c "$server_cpus" "$bin/bench/relay" --port "$port" & server=$!; pids=("$server"); wait_port "$port"
    measure --mode relay --port "$port" --pairs "$pairs"; relay=$(field server_cpu_us_per_delivery); stop

    node=$relay
    if [ "${NODE:-on}" != off ]; then
      port=$(free_port)
      taskset -c "$server_cpus" node "$root/bench/peers/node_hub.js" "$port" & server=$!; pids=("$server"); wait_port "$port"
      measure --mode node --port "$port" --pairs "$pairs"; node=$(field server_cpu_us_per_delivery); stop
    fi

    start_halyx false
    measure --mode halyx --port "$port" --ums-port "$ums" --pairs "$pairs"; hub=$(field server_cpu_us_per_delivery); stop
    printf 'round %d pairs %d: us per delivery halyx %.2f relay %.2f node %.2f; halyx/relay %.2f halyx/node %.2f\n' \
      "$round" "$pairs" "$hub" "$relay" "$node" "$(awk -v a="$hub" -v b="$relay" 'BEGIN {print a / b}')" \
      "$(awk -v a="$hub" -v b="$node" 'BEGIN {print a / b}')"
    add "relay $pairs" "$(awk -v a="$hub" -v b="$relay" 'BEGIN {print a / b}')"
    add "node $pairs" "$(awk -v a="$hub" -v b="$node" 'BEGIN {print a / b}')"
    [ "$recording" = on ] || continue

    start_halyx true
    rm -f "$work/wal-max"; sample_wal & sampler=$!
    measure --mode halyx --port "$port" --ums-port "$ums" --pairs "$pairs"
    kill "$sampler"; wait "$sampler" 2>/dev/null || true
    rec=$(field server_cpu_us_per_delivery); sent=$(field sent); deliveries=$(field deliveries); p99=$(field p99)
    started=$(date +%s.%N); kill -TERM "$server"; wait "$server" 2>/dev/null || true
    drained=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')
    backlog=$(server_log | sed -n 's/.*Secretary: \([0-9]*\) envelopes waiting to be recorded.*/\1/p' | sort -n | tail -1)
    wal=$(cat "$work/wal-max" 2>/dev/null || echo 0)
    stop
    perExchange() { awk -v u="$1" -v d="$deliveries" -v s="$sent" 'BEGIN {print u * d / s}'; }
    printf 'round %d pairs %d recording: deliveries %d of %d, p99 %.1f ms; us per delivery %.2f, per exchange %.1f (relay %.1f, halyx without recording %.1f); recording/relay %.2f, recording/halyx %.2f; largest backlog logged %s; stop drained in %.2f s; largest -wal %.1f MiB\n' \
      "$round" "$pairs" "$deliveries" $((sent * 7)) "$p99" "$rec" "$(perExchange "$rec")" "$(awk -v u="$relay" 'BEGIN {print u * 7}')" \
      "$(awk -v u="$hub" 'BEGIN {print u * 7}')" "$(awk -v a="$(perExchange "$rec")" -v b="$relay" 'BEGIN {print a / (b * 7)}')" \
      "$(awk -v a="$(perExchange "$rec")" -v b="$hub" 'BEGIN {print a / (b * 7)}')" "${backlog:-none}" "$drained" \
      "$(awk -v b="$wal" 'BEGIN {print b / 1048576}')"
    add "recording/relay $pairs" "$(awk -v a="$(perExchange "$rec")" -v b="$relay" 'BEGIN {print a / (b * 7)}')"
    add "recording p99 $pairs" "$p99"

    if [ "$round" = 1 ]; then
      start_halyx true strace -f --seccomp-bpf -qq -c -o "$work/strace" -e trace=fsync,fdatasync,syncfs
      measure --mode halyx --port "$port" --ums-port "$ums" --pairs "$pairs"
      sent=$(field sent); finished=$(field finished)
      kill -TERM "$server"; wait "${pids[-1]}" 2>/dev/null || true
      printf 'pairs %d recording, flushes to disk under strace: %s per recorded message (%d recorded)\n' "$pairs" \
        "$(awk -v n=$((sent + finished)) '/fsync|fdatasync|syncfs/ {printf "%s %s = %.3f; ", $NF, $4, $4 / n}' "$work/strace")" \
        $((sent + finished))
      stop
    fi
  done
done
median() { echo "$1" | tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for pairs in ${PAIRS:-100 1000}; do
  printf 'pairs %d: median halyx/relay %.2f, median halyx/node %.2f\n' "$pairs" "$(median "${ratios[relay $pairs]}")" \
    "$(median "${ratios[node $pairs]}")"
  [ "$recording" = on ] && printf 'pairs %d recording: median CPU per exchange recording/relay %.2f, median p99 %.1f ms\n' \
    "$pairs" "$(median "${ratios[recording/relay $pairs]}")" "$(median "${ratios[recording p99 $pairs]}")"
done
exit 0
