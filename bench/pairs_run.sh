# Helpers for running halyx under the paired load (sourced, not run), shared by
# bench/run_pairs_bench.sh and scripts/sanitize. The caller sets:
#   bin      the build tree holding halyx, halyx-dev-ums and bench/pairs
#   work     a scratch folder, with an empty channels/ in it
#   pairs    P, the number of human/agent pairs
#   seconds  how long one load run sends
#   pids     an array; started processes are added to it (the caller's EXIT trap kills them)
# and may set server_cpus and load_cpus (taskset lists; default: server on core 0, load tool and
# dev user service on core 1), halyx_bin (the server binary; default $bin/halyx), log_split (the
# log rotation size in bytes; default the server's) and server_output (where the server's stdout
# and stderr go; default /dev/null) and halyx_extra (more halyx.yaml lines, a database: section say).
# start_halyx sets port, ums and server.

# One load run against the server just started (pid $server); the pairs tool's line stays in
# $work/last and goes to stderr.
measure() {
  taskset -c "${load_cpus:-1}" "$bin/bench/pairs" --server-pid "$server" --seconds "$seconds" "$@" | tee "$work/last" >&2
}
field() { sed -n "s/.* $1 \([^ ]*\).*/\1/p" "$work/last"; }
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; pids=(); rm -rf "$work/data" "$work/logs"; }

# Starts halyx (recording on or off, optionally under a wrapper command) with the dev user service.
start_halyx() {
  local secretary=$1; shift
  printf 'moderator: {enabled: true, strategy: direct}\nsecretary: {enabled: %s}\n' "$secretary" >"$work/channels/default.yaml"
  port=$(free_port); ums=$(free_port "$port")
  "$bin/bench/pairs" --write-users "$work/users.yaml" --pairs "$pairs"
  (cd "$work" && exec taskset -c "${load_cpus:-1}" "$bin/halyx-dev-ums" -u users.yaml serve -p "$ums" >/dev/null 2>&1) & pids=($!)
  cat >"$work/halyx.yaml" <<YAML
port: $port
ums: http://127.0.0.1:$ums
api_keys: [bench_load_key]
channel_config_dir: channels
logging: {path: logs${log_split:+, split: $log_split}}
${halyx_extra:-}
YAML
  wait_port "$ums"
  (cd "$work" && exec taskset -c "${server_cpus:-0}" "$@" "${halyx_bin:-$bin/halyx}" -c halyx.yaml >"${server_output:-/dev/null}" 2>&1) &
  server=$!; pids+=("$server")
  wait_port "$port"
  # Under a wrapper, the server is the wrapper's child.
  [ $# -gt 0 ] && server=$(pgrep -P "$server" -x halyx || echo "$server")
  return 0
}
server_log() { cat "$work"/logs/log 2>/dev/null; zcat -f "$work"/logs/*.gz 2>/dev/null; true; }
