#!/bin/sh
# Installs the browser test's npm packages (playwright-core, which drives Debian's chromium)
# at the versions tests/browser/package-lock.json pins into tests/browser/node_modules; does
# nothing when they are there already. The host itself never needs them.
set -eu
dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
stamp="$dir/node_modules/.qorzl-package-lock.json"
if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "the browser test needs npm to fetch playwright-core: run scripts/deps.sh --test" >&2
  exit 1
fi
cd "$dir"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
