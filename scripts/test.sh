#!/bin/sh
# Installs what is missing, builds everything and runs every test, then does it all again
# under the sanitizers with the fuzz targets (scripts/sanitize.sh); ends with ctest's summary.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh --test
scripts/browser_deps.sh
scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j "$(nproc 2>/dev/null || echo 2)"
cd ..
scripts/sanitize.sh
