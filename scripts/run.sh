#!/bin/sh
# Installs what is missing, builds qorzl, makes ./data on the first run and starts the host.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh qorzl
dir="${QORZL_DIR:-./data}"
if [ ! -d "$dir" ]; then
  build/tools/qorzl init --dir "$dir"
elif [ ! -e "$dir/ssh_host_ed25519_key" ] && { ! grep -q '^host_key' "$dir/qorzl.conf" ||
    grep -q '^host_key = "ssh_host_ed25519_key"' "$dir/qorzl.conf"; }; then
  # A directory made before the host served ssh gets its host key.
  build/tools/qorzl init --host-key --dir "$dir"
fi
exec build/tools/qorzl serve --dir "$dir" "$@"
