#!/bin/sh
# Configures and builds qorzl in ./build; extra arguments name the targets to build.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  for t in "$@"; do cmake --build build --target "$t" -j "$jobs"; done
else
  cmake --build build -j "$jobs"
fi
