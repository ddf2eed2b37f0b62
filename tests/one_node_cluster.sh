#!/usr/bin/env bash
# Runs integration tests with every server they start joined to a one-node cluster, through a
# nats-server of this run's own (on loopback, stopped at the end).
#   Usage: tests/one_node_cluster.sh INTEGRATION_TESTS [gtest options ...]
set -euo pipefail
tests=$1
shift
source "$(dirname "$0")/../bench/ports.sh"
work=$(mktemp -d)
port=$(free_port)
nats-server -js -a 127.0.0.1 -p "$port" -sd "$work/jetstream" >"$work/nats.log" 2>&1 &
nats=$!
trap 'kill "$nats" 2>/dev/null || true; wait "$nats" 2>/dev/null || true; rm -rf "$work"' EXIT
wait_port "$port"
HALYX_TEST_NATS_URL="nats://127.0.0.1:$port" "$tests" "$@"
