#!/bin/sh
# Fetches the page's npm packages at the versions web/package-lock.json pins into
# DEST/node_modules (default build/web); the build embeds them. Nothing is fetched at run time.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$root/build/web}"
mkdir -p "$dest"
if [ -f "$dest/node_modules/.package-lock.json" ] &&
  cmp -s "$root/web/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "the web page needs npm to fetch xterm.js: run scripts/deps.sh" >&2
  exit 1
fi
# npm trusts only the CAs node was built with; a machine whose egress goes through its own
# CA has it in the system's bundle, so that bundle is trusted too.
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r /etc/ssl/certs/ca-certificates.crt ]; then
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi
cp "$root/web/package.json" "$root/web/package-lock.json" "$dest/"
cd "$dest"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
