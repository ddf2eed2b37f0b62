#!/usr/bin/env bash
# Recording's cost as sessions grow, its memory, and its flushes to disk, for two release build
# trees (A, B: say main's and this one's) side by side, rounds interleaved:
#   growth  CPU µs per recorded message in each 1,000-message block of one 10,000-message session
#           against many 10-message sessions (bench/recording_bench growth);
#   memory  peak resident size while appending to a 200 MiB session file against a new one
#           (bench/recording_bench rss; A appends RSS_MESSAGES_A messages, default 20, since a
#           build that rewrites the file takes a second or more for each);
#   flushes fsync + fdatasync + syncfs per recorded message (human messages and joined replies)
#           of the server under paired load P (default 1,000), counted with strace.
# The server and the in-process benchmarks run on SERVER_CPU (default 2), the load and the dev
# user service on LOAD_CPU (default 3). Prints every run and the medians.
# Usage: bench/run_recording_bench.sh BUILD_A BUILD_B [rounds] [pairs] [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
a=$(realpath "$1"); b=$(realpath "$2"); rounds=${3:-3}; pairs=${4:-1000}; seconds=${5:-10}
server_cpu=${SERVER_CPU:-2}; load_cpu=${LOAD_CPU:-3}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
declare -A got
add() { got[$1]+="$2 "; }

# The server of build $1 under paired load, under strace: prints flushes per recorded message.
flushes() {
  local build=$1 port ums server
  rm -rf "$work/srv"; mkdir -p "$work/srv/channels"
  printf 'moderator: {enabled: true, strategy: direct}\nsecretary: {enabled: true}\n' >"$work/srv/channels/default.yaml"
  "$build/bench/pairs" --write-users "$work/srv/users.yaml" --pairs "$pairs"
  ums=$(free_port); port=$(free_port "$ums")
  (cd "$work/srv" && exec taskset -c "$load_cpu" "$build/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids=($!)
  printf 'port: %s\nums: http://127.0.0.1:%s\napi_keys: [bench_load_key]\nchannel_config_dir: channels\nlogging: {path: logs}\n' \
    "$port" "$ums" >"$work/srv/halyx.yaml"
  wait_port "$ums"
  (cd "$work/srv" && exec taskset -c "$server_cpu" strace -f --seccomp-bpf -qq -c -o "$work/strace" \
    -e trace=fsync,fdatasync,syncfs "$build/halyx" -c halyx.yaml >/dev/null 2>&1) & pids+=($!)
  wait_port "$port"
  server=$(pgrep -P "${pids[-1]}" -x halyx)
  taskset -c "$load_cpu" "$build/bench/pairs" --server-pid "$server" --seconds "$seconds" --mode halyx --port "$port" \
    --ums-port "$ums" --pairs "$pairs" >"$work/load" || true
  kill -TERM "$server"; wait "${pids[-1]}" 2>/dev/null || true
  kill "${pids[0]}" 2>/dev/null || true; wait "${pids[0]}" 2>/dev/null || true; pids=()
  local recorded=$(( $(sed -n 's/.* sent \([0-9]*\).*/\1/p' "$work/load") + $(sed -n 's/.* finished \([0-9]*\).*/\1/p' "$work/load") ))
  awk -v n="$recorded" '/fsync|fdatasync|syncfs/ {calls += $4} END {printf "%.3f %d %d\n", calls / n, calls, n}' "$work/strace"
}

for round in $(seq "$rounds"); do
  for side in A B; do
    build=$a; [ $side = B ] && build=$b
    echo "round $round $side ($build): growth"
    (cd "$work" && taskset -c "$server_cpu" "$build/bench/recording_bench" growth 10000) | grep -v channelConfigPath | tee "$work/growth"
    tenth=$(awk '$1 == 1 {print $2}' "$work/growth"); last=$(awk '$1 == 10 {print $2}' "$work/growth")
    add "growth $side" "$(awk -v x="$tenth" -v y="$last" 'BEGIN {print y / x}')"
    add "first block $side" "$tenth"; add "tenth block $side" "$last"
    n=2000; [ $side = A ] && n=${RSS_MESSAGES_A:-20}
    for mib in 0 200; do
      line=$(cd "$work" && taskset -c "$server_cpu" "$build/bench/recording_bench" rss "$mib" "$n" | grep -v channelConfigPath)
      echo "round $round $side: $line"
      add "peak $mib $side" "$(echo "$line" | sed 's/.*peak \([0-9.]*\) MiB.*/\1/')"
    done
    set -- $(flushes "$build")
    echo "round $round $side: flushes per recorded message $1 ($2 for $3 recorded)"
    add "flushes $side" "$1"
  done
done
for side in A B; do
  printf '%s: growth (10th block / 1st) median %s (%s us -> %s us per message); peak resident %s MiB on a new session, %s MiB on 200 MiB; flushes per recorded message %s\n' \
    "$side" "$(echo "${got[growth $side]}" | median)" "$(echo "${got[first block $side]}" | median)" \
    "$(echo "${got[tenth block $side]}" | median)" "$(echo "${got[peak 0 $side]}" | median)" \
    "$(echo "${got[peak 200 $side]}" | median)" "$(echo "${got[flushes $side]}" | median)"
done
