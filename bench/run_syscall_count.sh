#!/usr/bin/env bash
# Counts the server's system calls (sends, receives, event waits, log writes, futex wake-ups)
# over 4 s of steady load, per exchange of paired traffic or per delivery of fan-out, with perf's
# system-call trace points (the calls are counted in the kernel: the server runs at full speed).
# Usage: bench/run_syscall_count.sh pairs BINARY [pairs]       (default 1,000 pairs)
#        bench/run_syscall_count.sh fanout BINARY|relay [receivers]   (default 100)
# HALYX_BENCH_CORES="S L" puts the server on core S and the load on core L (default "0 1").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode=$1; target=$2
read -r server_cpu load_cpu <<<"${HALYX_BENCH_CORES:-0 1}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx-dev-ums pairs fanout relay >/dev/null
bin="$root/build/bench"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
mkdir -p "$work/s/channels"

# Starts halyx in $work/s with the configuration lines given; sets $server.
startHalyx() {
  printf 'port: %s\napi_keys: [bench_load_key]\nchannel_config_dir: channels\nlogging: {path: logs}\n%s' "$port" "$1" \
    >"$work/s/halyx.yaml"
  (cd "$work/s" && exec taskset -c "$server_cpu" "$(realpath "$target")" -c halyx.yaml >/dev/null 2>&1) &
  server=$!; pids+=("$server")
  wait_port "$port"
}
# Prints each call's count over 4 s divided by `units` (what the load makes in those 4 s).
count() {
  local units=$1 events=""
  for s in sendmsg sendto write writev recvmsg recvfrom read epoll_wait futex; do events+="syscalls:sys_enter_$s,"; done
  perf stat -e "${events%,}" -p "$server" -- sleep 4 2>&1 |
    awk -v u="$units" -v what="$what" '/syscalls:/ {gsub(",", "", $1); if ($1 + 0 > 0) printf "%-12s %7.3f per %s\n", substr($2, 20), $1 / u, what}'
}

if [ "$mode" = pairs ]; then
  pairs=${3:-1000}; what=exchange
  "$bin/bench/pairs" --write-users "$work/users.yaml" --pairs "$pairs"
  ums=$(free_port)
  (cd "$work" && exec taskset -c "$load_cpu" "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids+=($!)
  wait_port "$ums"
  printf 'moderator: {enabled: true, strategy: direct}\nsecretary: {enabled: false}\n' >"$work/s/channels/default.yaml"
  port=$(free_port "$ums")
  startHalyx "ums: http://127.0.0.1:$ums"$'\n'
  taskset -c "$load_cpu" "$bin/bench/pairs" --server-pid "$server" --seconds 14 --mode halyx --port "$port" \
    --ums-port "$ums" --pairs "$pairs" >"$work/out" & load=$!
  sleep 8  # sign-ins and joins done, traffic steady
  count $((4 * pairs))  # each human sends about one message a second
  wait "$load"
  sed 's/ latency_ms_p50.*//' "$work/out"
else
  receivers=${3:-100}; what=delivery
  if [ "$receivers" -le 100 ]; then messages=800; rate=90; else messages=400; rate=50; fi
  echo "moderator: {enabled: false}" >"$work/s/channels/default.yaml"
  port=$(free_port)
  relay=()
  if [ "$target" = relay ]; then
    (cd "$work" && exec taskset -c "$server_cpu" "$bin/bench/relay" --port "$port" >/dev/null 2>&1) & server=$!; pids+=($!)
    wait_port "$port"; relay=(--relay)
  else
    startHalyx "ums: http://127.0.0.1:1"$'\n'"limits: {connections_per_agent_key: $((receivers + 100))}"$'\n'
  fi
  taskset -c "$load_cpu" "$bin/bench/fanout" --port "$port" --server-pid "$server" --receivers "$receivers" \
    --messages "$messages" --rate "$rate" "${relay[@]}" >"$work/out" & load=$!
  sleep 5  # receivers joined, messages flowing
  count $((4 * receivers * ${rate%.*}))
  wait "$load"
  cat "$work/out"
fi
