# A private PostgreSQL for the benchmark scripts (sourced, not run; needs bench/ports.sh), started
# as the tests start theirs: initdb and pg_ctl from `pg_config --bindir`, as the postgres user
# when run as root (initdb refuses root), in a temporary directory, on a free loopback port, never
# the system service. The caller's EXIT trap calls stop_postgres.
#   start_postgres CPUS      makes a directory under /tmp (the postgres user must reach it; removed
#                            by stop_postgres), starts the server pinned to the taskset list CPUS;
#                            sets pg_port, pg_pid, pg_dir and exports HALYX_BENCH_PG_PASSWORD,
#                            which pg_yaml's lines name.
#   pg_database NAME         drops and creates database NAME.
#   pg_cpu_ticks             CPU clock ticks (user + system) used so far by the postmaster and
#                            its children (backends, writers, WAL writer, checkpointer), those
#                            that ended included; 0 when no server runs.
#   pg_yaml NAME [POOL]      the halyx.yaml lines for database NAME.
# PG_DURABLE=on keeps PostgreSQL's own defaults (fsync, synchronous_commit on); by default it runs
# as the tests run it, nothing waiting for the disk, so the figures measure CPU, not this
# machine's shared disk.

pg_bin=$(pg_config --bindir 2>/dev/null || echo /usr/lib/postgresql/15/bin)
pg_dir=""; pg_pid=""; pg_port=""

pg_owner=(); [ "$(id -u)" = 0 ] && pg_owner=(runuser -u postgres --)
pg_as_owner() { "${pg_owner[@]}" "$@"; }

start_postgres() {
  local cpus=$1 options
  pg_dir=$(mktemp -d /tmp/halyx-bench-pg-XXXXXX)
  [ "$(id -u)" = 0 ] && chown postgres: "$pg_dir"
  export HALYX_BENCH_PG_PASSWORD=bench-$RANDOM$RANDOM
  echo "$HALYX_BENCH_PG_PASSWORD" >"$pg_dir/pwfile"
  [ "$(id -u)" = 0 ] && chown postgres: "$pg_dir/pwfile"
  pg_as_owner "$pg_bin/initdb" -D "$pg_dir/data" -U postgres --pwfile "$pg_dir/pwfile" -A scram-sha-256 -E UTF8 \
    --locale=C --no-sync --no-instructions >"$pg_dir/initdb.log" 2>&1
  options="-h 127.0.0.1 -k $pg_dir -c max_connections=200"
  [ "${PG_DURABLE:-off}" = on ] || options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  for _ in 1 2 3 4 5; do
    pg_port=$(free_port)
    # The postmaster and every process it forks inherit the affinity.
    if taskset -c "$cpus" "${pg_owner[@]}" "$pg_bin/pg_ctl" start -w -t 60 -D "$pg_dir/data" \
        -l "$pg_dir/server.log" -o "$options -p $pg_port" >/dev/null 2>&1; then
      pg_pid=$(head -1 "$pg_dir/data/postmaster.pid")
      return 0
    fi
  done
  echo "PostgreSQL did not start:" >&2; cat "$pg_dir/server.log" >&2
  return 1
}

pg_database() {
  PGOPTIONS="-c client_min_messages=warning" PGPASSWORD=$HALYX_BENCH_PG_PASSWORD \
    "$pg_bin/psql" -q -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres \
    -c "DROP DATABASE IF EXISTS \"$1\"" -c "CREATE DATABASE \"$1\"" >/dev/null
}

pg_yaml() {
  printf 'database: {url: "postgres://postgres@127.0.0.1:%s/%s", password: "${HALYX_BENCH_PG_PASSWORD}", pool: %s}\n' \
    "$pg_port" "$1" "${2:-8}"
}

pg_cpu_ticks() {
  local total=0 p stat rest
  [ -n "$pg_pid" ] || { echo 0; return; }
  for p in $pg_pid $(pgrep -P "$pg_pid"); do
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    rest=${stat##*) }
    set -- $rest
    total=$((total + ${12} + ${13}))
    # The postmaster's own count holds the children it has reaped (backends whose client left).
    [ "$p" = "$pg_pid" ] && total=$((total + ${14} + ${15}))
  done
  echo "$total"
}

stop_postgres() {
  [ -n "$pg_pid" ] && kill -QUIT "$pg_pid" 2>/dev/null || true
  for _ in $(seq 100); do [ -n "$pg_pid" ] && kill -0 "$pg_pid" 2>/dev/null || break; sleep 0.1; done
  pg_pid=""
  [ -n "$pg_dir" ] && rm -rf "$pg_dir"
  pg_dir=""
}
