#!/usr/bin/env bash
# Recording's cost as a session grows, into PostgreSQL and into the files: CPU µs per recorded
# message in each 1,000-message block of one session of N messages (default 10,000) against as
# many messages in sessions of 10 (bench/recording_bench growth), each message a batch of its
# own; the PostgreSQL runs add the CPU of the PostgreSQL processes. A private PostgreSQL is
# started as the tests start theirs (bench/postgres.sh), with fresh databases for every run.
# Rounds alternate which backend goes first. Prints every run, then per backend the medians of
# the last block's cost over the first's (the 10,000th message against the 10th: at most 1.2).
#   Usage: bench/run_pg_growth_bench.sh [rounds] [messages]
# CORES="B P" puts the benchmark on core B and PostgreSQL on P (default "12 13").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=${1:-3}; total=${2:-10000}
read -r bench_cpu pg_cpu <<<"${CORES:-12 13}"
source "$root/bench/ports.sh"
source "$root/bench/postgres.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target recording_bench >/dev/null
bin="$root/build/bench"
work=$(mktemp -d)
trap 'stop_postgres; rm -rf "$work"' EXIT
start_postgres "$pg_cpu"
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
declare -A got
add() { got[$1]+="$2 "; }
run() {
  local backend=$1 round=$2 first last
  echo "round $round $backend:"
  if [ "$backend" = pg ]; then
    pg_database bench_long; pg_database bench_short
    (cd "$work" && HALYX_BENCH_PG="postgres://postgres@127.0.0.1:$pg_port/" HALYX_BENCH_PG_PID=$pg_pid \
      taskset -c "$bench_cpu" "$bin/bench/recording_bench" growth "$total") | grep -v channelConfigPath | tee "$work/growth"
  else
    (cd "$work" && taskset -c "$bench_cpu" "$bin/bench/recording_bench" growth "$total") | grep -v channelConfigPath | tee "$work/growth"
  fi
  first=$(awk '$1 == 1 {print $2}' "$work/growth"); last=$(awk -v n=$((total / 1000)) '$1 == n {print $2}' "$work/growth")
  add "growth $backend" "$(awk -v x="$first" -v y="$last" 'BEGIN {print y / x}')"
  add "first $backend" "$first"; add "last $backend" "$last"
  add "short $backend" "$(awk -v n=$((total / 1000)) '$1 == n {print $3}' "$work/growth")"
}
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then run file "$round"; run pg "$round"; else run pg "$round"; run file "$round"; fi
done
for backend in file pg; do
  printf '%s: last block / first block median %s (%s us -> %s us per message; sessions of 10: %s us)\n' "$backend" \
    "$(echo "${got[growth $backend]}" | median)" "$(echo "${got[first $backend]}" | median)" \
    "$(echo "${got[last $backend]}" | median)" "$(echo "${got[short $backend]}" | median)"
done
