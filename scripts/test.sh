#!/bin/sh
# Installs what is missing, builds everything and runs every test, then does it all again
# under the sanitizers with the fuzz targets (scripts/sanitize.sh); then builds the .deb and
# tries it on this machine (scripts/package_test.sh, which needs root and skips without).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh --test
scripts/browser_deps.sh
scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j "$(nproc 2>/dev/null || echo 2)"
cd ..
scripts/sanitize.sh
scripts/package_test.sh
