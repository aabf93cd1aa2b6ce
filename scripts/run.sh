#!/bin/sh
# Installs what is missing, builds qorzl, makes ./data on the first run and starts the host.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh qorzl
dir="${QORZL_DIR:-./data}"
if [ ! -d "$dir" ]; then
  build/tools/qorzl init --dir "$dir"
fi
exec build/tools/qorzl serve --dir "$dir" "$@"
