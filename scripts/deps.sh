#!/bin/sh
# Installs the Debian packages qorzl needs to build, test and run; does nothing when all are there.
set -eu

PACKAGES="build-essential cmake pkg-config libsqlite3-dev libsodium-dev libtelnet-dev \
libfmt-dev libtomlplusplus-dev libutf8proc-dev libcli11-dev libgtest-dev libgmock-dev \
libbenchmark-dev libssh-dev libssl-dev libwslay-dev libicu-dev libsimdjson-dev sqlite3 libpq-dev"
if [ "${1:-}" = "--test" ]; then
  # The browser test drives chromium (with a font for the terminal's text) from node; clang-14
  # and its runtimes build the fuzz targets; man renders the manual page, and CPack's .deb
  # needs file to find the program's libraries. The keyed files' tests run a throwaway
  # PostgreSQL server of their own (scripts/pg_test_server.sh).
  PACKAGES="$PACKAGES inetutils-telnet expect putty-tools openssh-client chromium fonts-dejavu-core \
clang-14 libclang-rt-14-dev man-db file postgresql-15"
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
# The build fetches the web page's xterm.js with npm; any npm on PATH will do.
if ! command -v npm >/dev/null 2>&1; then
  missing="$missing nodejs npm"
fi
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "qorzl needs these Debian packages:$missing" >&2
  echo "install them with: sudo apt-get install$missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
