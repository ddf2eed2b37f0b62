#!/usr/bin/env bash
# The HTTP API under load: requests per second and server CPU per request for the session list
# and one session's history of a user with 100 sessions of 200 messages, next to a static web
# file served by the same server; then 5 MiB uploads and downloads. Server on core 0, load on
# core 1. Usage: bench/run_api_bench.sh [seconds] [connections]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=${1:-10}; conns=${2:-8}
source "$root/bench/ports.sh"
"$root/scripts/setup" >/dev/null
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_BENCH=ON -DHALYX_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target halyx halyx-dev-ums http_api >/dev/null
bin="$root/build/bench"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

"$bin/halyx-dev-ums" -u "$work/users.yaml" add-user --login bench --password bench >/dev/null
ums=$(free_port)
(cd "$work" && exec taskset -c 1 "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids+=($!)
wait_port "$ums"
"$bin/bench/http_api" seed "$work"
port=$(free_port "$ums")
printf 'port: %s\nums: http://127.0.0.1:%s\nlogging: {path: logs}\n' "$port" "$ums" >"$work/halyx.yaml"
(cd "$work" && exec taskset -c 0 "$bin/halyx" -c halyx.yaml >/dev/null 2>"$work/stderr.log") & server=$!; pids+=($server)
wait_port "$port"
token=$(curl -s -X POST -d 'realm=halyx&login=bench&password=bench' "http://127.0.0.1:$port/api/um/login" |
  sed 's/.*"token":"\([^"]*\)".*/\1/')
run() { taskset -c 1 "$bin/bench/http_api" load "$port" "$server" "$1" "$seconds" "$conns" "${@:2}"; }
# The API handlers write their plain log lines to standard error, which goes to a file here.
run /css/index.css
run /api/sessions "Cookie: t=$token"
run /api/sessions/bench-session-7 "Cookie: t=$token"
run /api/sessions/bench-session-7 "Cookie: t=$token" "Accept-Language: zh-CN"
taskset -c 1 "$bin/bench/http_api" transfer "$port" "$server" 5 20
