#!/bin/sh
# Builds the load generator in Release (./build-release) and runs it pinned to CORES (default
# 0-4: the servers on the first two, the clients on the rest); arguments go to qorzl_load,
# e.g. --transports telnet --users 1,100 (see qorzl_load --help). Prints one table.
# With --postgresql first, a throwaway PostgreSQL server (scripts/pg_test_server.sh, on
# PG_CORES, default 0-1: the servers' cores) holds the database of two more hosts, measured
# beside the SQLite host, and is removed at the end.
set -eu
cd "$(dirname "$0")/.."
cores=${CORES:-0-4}
jobs=${JOBS:-5}
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release --target qorzl_load qorzl_echo qorzl -j "$jobs" >/dev/null
if [ "${1:-}" != "--postgresql" ]; then
  exec taskset -c "$cores" build-release/bench/load/qorzl_load "$@"
fi
shift
pgdir=/tmp/qorzl-load-pg-$$
trap 'sh scripts/pg_test_server.sh stop "$pgdir"' EXIT INT TERM
server=$(taskset -c "${PG_CORES:-0-1}" sh scripts/pg_test_server.sh start "$pgdir")
psql "$server" -qc "CREATE DATABASE load" >/dev/null
taskset -c "$cores" build-release/bench/load/qorzl_load --db "host=$pgdir dbname=load user=qorzl" "$@"
