#!/usr/bin/env bash
# Recording into PostgreSQL against the file backend under the paired load of
# bench/run_pairs_bench.sh (P humans each sending a chat message a second, an agent answering each
# with 5 streamed pieces and "finished": 7 deliveries an exchange), one node, every channel
# recorded. Each round runs both backends one after the other, the order swapped every round, on a
# fresh data directory and a fresh database of a private PostgreSQL this script starts (initdb and
# pg_ctl from `pg_config --bindir`, as the postgres user, a free port, a temporary directory,
# stopped at the end; see bench/postgres.sh). Prints per run: deliveries made of those due, the
# round trip's p50 and p99, CPU µs per exchange of halyx and of the PostgreSQL processes (counted
# from the load's start to the end of the server's stop, so the recording it drains on stop is
# in), how long the stop took, the messages the sessions hold (files or PostgreSQL) and, for
# PostgreSQL, its transactions and rows written per exchange; then the medians.
#   Usage: bench/run_pg_record_bench.sh [rounds] [seconds] [pairs]
# CORES="H P L" puts halyx on core H, PostgreSQL on P and the load with the dev user service on L
# (default "12 13 14"). PG_DURABLE=on runs PostgreSQL with fsync and synchronous commit (default
# off, as the tests run it). POOL sets database.pool (default the server's 8).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=${1:-3}; seconds=${2:-10}; pairs=${3:-1000}
read -r server_cpus pg_cpus load_cpus <<<"${CORES:-12 13 14}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
source "$root/bench/ports.sh"
source "$root/bench/pairs_run.sh"
source "$root/bench/postgres.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx halyx-dev-ums pairs >/dev/null
bin="$root/build/bench"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; stop_postgres; rm -rf "$work"' EXIT
mkdir -p "$work/channels"
start_postgres "$pg_cpus"
ticks_per_s=$(getconf CLK_TCK)
psql_count() {
  PGPASSWORD=$HALYX_BENCH_PG_PASSWORD "$pg_bin/psql" -qAt -h 127.0.0.1 -p "$pg_port" -U postgres -d "$1" -c "$2"
}

# Messages the session files under $1 hold.
file_count() {
  python3 -c 'import json, pathlib, sys
print(sum(len(json.loads(p.read_text())["messages"]) for p in pathlib.Path(sys.argv[1]).rglob("*.json")))' "$1"
}

declare -A got
add() { got[$1]+="$2 "; }
# One run of backend $1 (file or pg) in round $2.
run() {
  local backend=$1 round=$2 db="bench_$2" work_done t0 t1 started drained sent finished deliveries halyx_us pg_us stored=-
  halyx_extra=""
  if [ "$backend" = pg ]; then
    pg_database "$db"
    halyx_extra="$(pg_yaml "$db" "${POOL:-8}")"
  fi
  start_halyx true
  t0=$(pg_cpu_ticks)
  measure --mode halyx --port "$port" --ums-port "$ums" --pairs "$pairs" || true
  sent=$(field sent); finished=$(field finished); deliveries=$(field deliveries)
  halyx_us=$(awk -v u="$(field server_cpu_us_per_delivery)" -v d="$deliveries" -v s="$sent" 'BEGIN {print u * d / s}')
  started=$(date +%s.%N); kill -TERM "$server"; wait "$server" 2>/dev/null || true
  drained=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')
  t1=$t0; [ "$backend" = pg ] && t1=$(pg_cpu_ticks)
  pg_us=$(awk -v t=$((t1 - t0)) -v hz="$ticks_per_s" -v s="$sent" 'BEGIN {print t * 1e6 / hz / s}')
  work_done=""
  if [ "$backend" = pg ]; then
    stored=$(psql_count "$db" "SELECT count(*) FROM session_messages")
    # What PostgreSQL did for it, the server's start included (its backends report as they end).
    sleep 1
    work_done=$(psql_count "$db" "SELECT xact_commit, tup_inserted, tup_updated FROM pg_stat_database WHERE datname = '$db'" |
      awk -F'|' -v s="$sent" '{printf "; per exchange %.2f transactions, %.2f rows inserted, %.2f updated", $1 / s, $2 / s, $3 / s}')
  else stored=$(file_count "$work/data/messages"); fi
  stop
  printf 'round %d %-4s deliveries %d of %d, p50 %s ms, p99 %s ms; CPU us per exchange halyx %.1f + PostgreSQL %.1f = %.1f; stop drained in %.2f s; the sessions hold %s messages (%d human messages and replies finished in the window)%s\n' \
    "$round" "$backend" "$deliveries" $((sent * 7)) "$(field latency_ms_p50)" "$(field p99)" "$halyx_us" "$pg_us" \
    "$(awk -v a="$halyx_us" -v b="$pg_us" 'BEGIN {print a + b}')" "$drained" "$stored" $((sent + finished)) "$work_done"
  add "p99 $backend" "$(field p99)"; add "halyx $backend" "$halyx_us"; add "pg $backend" "$pg_us"
  add "total $backend" "$(awk -v a="$halyx_us" -v b="$pg_us" 'BEGIN {print a + b}')"
  add "missed $backend" $((sent * 7 - deliveries))
}

for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then run file "$round"; run pg "$round"; else run pg "$round"; run file "$round"; fi
done
median() { echo "$1" | tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for backend in file pg; do
  printf '%s: median p99 %s ms, median CPU us per exchange halyx %s + PostgreSQL %s = %s; deliveries missed per run: %s\n' \
    "$backend" "$(median "${got[p99 $backend]}")" "$(median "${got[halyx $backend]}")" "$(median "${got[pg $backend]}")" \
    "$(median "${got[total $backend]}")" "${got[missed $backend]}"
done
printf 'pg/file CPU per exchange (halyx + PostgreSQL): %.2f\n' \
  "$(awk -v a="$(median "${got[total pg]}")" -v b="$(median "${got[total file]}")" 'BEGIN {print a / b}')"
