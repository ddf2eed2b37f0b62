#!/usr/bin/env bash
# Compares two halyx binaries under the HTTP API load of run_api_bench.sh by running them at the
# same time: both servers on core 0, both loads from core 1, so the machine's drift (tens of
# percent within a minute on a shared host) falls on both alike. Prints each route's requests per
# second and server CPU per request for A and B, and B/A.
# Usage: bench/run_api_ab.sh BINARY_A BINARY_B [seconds] [connections]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
a=$(realpath "$1"); b=$(realpath "$2"); seconds=${3:-10}; conns=${4:-8}
source "$root/bench/ports.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx-dev-ums http_api >/dev/null
bin="$root/build/bench"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

"$bin/halyx-dev-ums" -u "$work/users.yaml" add-user --login bench --password bench >/dev/null
ums=$(free_port)
(cd "$work" && exec taskset -c 1 "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids+=($!)
wait_port "$ums"
ports=(); servers=(); tokens=()
for k in 0 1; do
  dir="$work/server$k"; mkdir -p "$dir"
  "$bin/bench/http_api" seed "$dir" >/dev/null 2>&1
  port=$(free_port "$ums" "${ports[@]}"); ports+=("$port")
  printf 'port: %s\nums: http://127.0.0.1:%s\nlogging: {path: logs}\n' "$port" "$ums" >"$dir/halyx.yaml"
  binary=$a; [ "$k" = 1 ] && binary=$b
  (cd "$dir" && exec taskset -c 0 "$binary" -c halyx.yaml >/dev/null 2>"$dir/stderr.log") & servers+=($!); pids+=($!)
  wait_port "$port"
  tokens+=("$(curl -s -X POST -d 'realm=halyx&login=bench&password=bench' "http://127.0.0.1:$port/api/um/login" |
    sed 's/.*"token":"\([^"]*\)".*/\1/')")
done
rate() { sed -n 's/.* \([0-9][0-9]*\) req\/s.*/\1/p' "$1"; }
# One route, both servers at once; $1 is the target, then headers ({T} stands for the token).
both() {
  local k out=() hs
  for k in 0 1; do
    hs=(); for h in "${@:2}"; do hs+=("${h//\{T\}/${tokens[$k]}}"); done
    taskset -c 1 "$bin/bench/http_api" load "${ports[$k]}" "${servers[$k]}" "$1" "$seconds" "$conns" "${hs[@]}" \
      >"$work/out$k" &
    out+=($!)
  done
  wait "${out[@]}"
  printf 'A %s\nB %s\n' "$(cat "$work/out0")" "$(cat "$work/out1")"
  awk -v a="$(rate "$work/out0")" -v b="$(rate "$work/out1")" 'BEGIN { printf "B/A requests per second: %.3f\n", b / a }'
}
both /css/index.css
both /api/sessions "Cookie: t={T}"
both /api/sessions/bench-session-7 "Cookie: t={T}"
both /api/sessions/bench-session-7 "Cookie: t={T}" "Accept-Language: zh-CN"
for k in 0 1; do
  taskset -c 1 "$bin/bench/http_api" transfer "${ports[$k]}" "${servers[$k]}" 5 20 | sed "s/^/$([ $k = 0 ] && echo A || echo B) /"
done
