#!/bin/sh
# Builds the load generator in Release (./build-release) and runs it pinned to CORES (default
# 0-4: the servers on the first two, the clients on the rest); arguments go to qorzl_load,
# e.g. --transports telnet --users 1,100 (see qorzl_load --help). Prints one table.
set -eu
cd "$(dirname "$0")/.."
cores=${CORES:-0-4}
jobs=${JOBS:-5}
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release --target qorzl_load qorzl_echo qorzl -j "$jobs" >/dev/null
exec taskset -c "$cores" build-release/bench/load/qorzl_load "$@"
