# Port helpers shared by the benchmark scripts (sourced, not run).

# A port nothing listens on and not among the arguments (ports picked but not in use yet), below
# the kernel's range for outgoing connections: the thousands of client sockets a run leaves
# behind (some still in TIME_WAIT) take ports from that range, and a server started on one of
# them fails to listen.
free_port() {
  local low port
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  for _ in $(seq 100); do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && [[ " ${*} " != *" $port "* ]]; then
      echo "$port"
      return
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Waits up to 20 s for a server to listen on the port; fails when none does.
wait_port() {
  for _ in $(seq 200); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.1; done
  echo "nothing listens on port $1" >&2
  return 1
}
