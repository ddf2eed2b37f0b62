#!/usr/bin/env bash
# The HTTP API under load: requests per second and server CPU per request for the session list
# and one session's history of a user with 100 sessions of 200 messages, next to a static web
# file served by the same server; then 5 MiB uploads and downloads. Server on core 0, load on
# core 1. Usage: bench/run_api_bench.sh [seconds] [connections] [rounds]
# BACKENDS="file pg" runs a server of each backend at once (the same seeded data: the pg one gets
# it by `halyx import`, into a private PostgreSQL started as the tests start theirs, see
# bench/postgres.sh) and loads each route on one then the other, the order swapped every round,
# so the machine's drift falls on both; the pg lines add the PostgreSQL processes' CPU per
# request, and the script checks that both give the same session list and history, byte for
# byte. CORES="S P L" puts the servers on core S, PostgreSQL on P and the load on L (default
# "0 1 1").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=${1:-10}; conns=${2:-8}; rounds=${3:-1}
backends=${BACKENDS:-file}
read -r server_cpu pg_cpu load_cpu <<<"${CORES:-0 1 1}"
source "$root/bench/ports.sh"
source "$root/bench/postgres.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx halyx-dev-ums http_api >/dev/null
bin="$root/build/bench"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; stop_postgres; rm -rf "$work"' EXIT

"$bin/halyx-dev-ums" -u "$work/users.yaml" add-user --login bench --password bench >/dev/null
ums=$(free_port)
(cd "$work" && exec taskset -c "$load_cpu" "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids+=($!)
wait_port "$ums"
[[ " $backends " == *" pg "* ]] && start_postgres "$pg_cpu"
# user_1's sessions as files under $1/data; the seed's log lines go to a file.
seed() { "$bin/bench/http_api" seed "$1" >"$work/seed.log" 2>&1 || { cat "$work/seed.log" >&2; return 1; }; }
# One seed for every backend, so that their answers can be compared.
seed "$work/seed"
declare -A port server token
for backend in $backends; do
  dir="$work/$backend"; mkdir -p "$dir"
  port[$backend]=$(free_port "$ums" "${port[@]}")
  printf 'port: %s\nums: http://127.0.0.1:%s\nlogging: {path: logs}\n' "${port[$backend]}" "$ums" >"$dir/halyx.yaml"
  if [ "$backend" = pg ]; then
    pg_yaml bench_api >>"$dir/halyx.yaml"; pg_database bench_api
    (cd "$dir" && "$bin/halyx" -c halyx.yaml import --from "$work/seed/data" >"$dir/import.log" 2>&1) ||
      { cat "$dir/import.log" >&2; exit 1; }
  else
    cp -a "$work/seed/data" "$dir/data"
  fi
  (cd "$dir" && exec taskset -c "$server_cpu" "$bin/halyx" -c halyx.yaml >/dev/null 2>"$dir/stderr.log") & server[$backend]=$!
  pids+=("${server[$backend]}")
  wait_port "${port[$backend]}"
  token[$backend]=$(curl -s -X POST -d 'realm=halyx&login=bench&password=bench' \
    "http://127.0.0.1:${port[$backend]}/api/um/login" | sed 's/.*"token":"\([^"]*\)".*/\1/')
done
# One route against one backend; $2 is the target, then headers ({T} stands for the token). The
# pg lines add the PostgreSQL processes' CPU per request.
run() {
  local backend=$1 hs=() h t0 line requests
  for h in "${@:3}"; do hs+=("${h//\{T\}/${token[$backend]}}"); done
  t0=$(pg_cpu_ticks 2>/dev/null || echo 0)
  line=$(taskset -c "$load_cpu" "$bin/bench/http_api" load "${port[$backend]}" "${server[$backend]}" "$2" "$seconds" \
    "$conns" "${hs[@]}") || true
  if [ "$backend" = pg ]; then
    requests=$(echo "$line" | sed -n 's/.*(\([0-9]*\) requests.*/\1/p')
    line+=$(awk -v t=$(($(pg_cpu_ticks) - t0)) -v hz="$(getconf CLK_TCK)" -v n="${requests:-0}" \
      'BEGIN {printf "  + %.1f us PostgreSQL CPU per request", n ? t * 1e6 / hz / n : 0}')
  fi
  [[ "${*:3}" == *Accept-Language:* ]] && line+="  (${*: -1})"
  [ "$backends" = file ] && echo "$line" || echo "$backend $line"
}
# The API handlers write their plain log lines to standard error, which goes to a file here.
for round in $(seq "$rounds"); do
  order=$backends; [ $((round % 2)) = 0 ] && order=$(echo "$backends" | tr ' ' '\n' | tac | tr '\n' ' ')
  [ "$rounds" -gt 1 ] && echo "round $round"
  for target in /css/index.css /api/sessions /api/sessions/bench-session-7 zh; do
    for backend in $order; do
      case $target in
        /css/index.css) run "$backend" /css/index.css ;;
        zh) run "$backend" /api/sessions/bench-session-7 "Cookie: t={T}" "Accept-Language: zh-CN" ;;
        *) run "$backend" "$target" "Cookie: t={T}" ;;
      esac
    done
  done
done
# Both backends give the same answers for the same data.
if [ "$backends" != file ]; then
  for target in /api/sessions /api/sessions/bench-session-7; do
    for backend in $backends; do
      curl -s -H "Cookie: t=${token[$backend]}" "http://127.0.0.1:${port[$backend]}$target" >"$work/answer-$backend"
    done
    same=yes; for backend in $backends; do cmp -s "$work/answer-file" "$work/answer-$backend" || same=no; done
    [ "$same" = no ] && [ -n "${KEEP_ANSWERS:-}" ] && cp "$work"/answer-* "$KEEP_ANSWERS/"
    echo "$target: the same answer from every backend: $same ($(wc -c <"$work/answer-file") bytes)"
  done
fi
for backend in $backends; do
  taskset -c "$load_cpu" "$bin/bench/http_api" transfer "${port[$backend]}" "${server[$backend]}" 5 20 |
    if [ "$backends" = file ]; then cat; else sed "s/^/$backend /"; fi
done
