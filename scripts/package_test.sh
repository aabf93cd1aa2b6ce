#!/bin/sh
# Builds the .deb with CPack (in ./build-deb) and tries it on this machine as an operator
# would: apt-get install, the service's user and data directory, the unit checked by
# systemd-analyze where it exists, `qorzl serve` from the installed files as the user qorzl
# with a telnet login, a port below 1024 with the unit's capability alone, then apt-get
# remove (the data kept) and purge (the data and the user gone). Needs root; skipped, saying
# so, without. Refuses to run where qorzl is installed by anyone but an earlier run of this
# test, whose leftovers it purges first; leaves the machine as it found it, also when a check
# fails.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
dir=/var/lib/qorzl
unit=/usr/lib/systemd/system/qorzl.service
# Present while this test's install is on the machine.
marker=/var/lib/qorzl-package-test

say() { echo "package test: $*"; }
fail() {
  echo "package test: FAIL: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  say "skipped: it installs the package, which needs root"
  exit 0
fi
scripts/deps.sh --test
for tool in apt-get dpkg-deb dpkg-query runuser expect telnet cpack; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/deps.sh --test installs it)"
done

known_to_dpkg() {
  status=$(dpkg-query -W -f='${db:Status-Status}' qorzl 2>/dev/null || true)
  [ -n "$status" ] && [ "$status" != not-installed ]
}
purge() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q qorzl >"$work/purge.log" 2>&1
}

work=$(mktemp -d /tmp/qorzl-package-test.XXXXXX)
chmod 0755 "$work"  # apt's own user reads the .deb from here
host_pid=""
launcher_pid=""
cleanup() {
  if [ -n "$launcher_pid" ]; then
    kill -TERM "${host_pid:-$launcher_pid}" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  if [ -e "$marker" ]; then
    purge || true
    # What a faulty package leaves behind was made by this test's install: none was there.
    rm -rf "$dir"
    if getent passwd qorzl >/dev/null; then userdel qorzl || true; fi
    if getent group qorzl >/dev/null; then groupdel qorzl || true; fi
    rm -f "$marker"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

if known_to_dpkg || [ -e "$dir" ] || getent passwd qorzl >/dev/null; then
  [ -e "$marker" ] || fail "qorzl is installed here, or $dir or the user qorzl exists, and not" \
    "by this test, which would purge them: not run"
  say "purging what an earlier run left"
  purge || { cat "$work/purge.log"; fail "apt-get purge of the earlier install failed"; }
fi

say "building the package"
if [ -d build/web/node_modules ] && [ ! -d build-deb/web/node_modules ]; then
  mkdir -p build-deb
  cp -a build/web build-deb/
fi
cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORZL_TESTS=OFF -DQORZL_BENCH=OFF \
  >/dev/null
cmake --build build-deb -j "$jobs" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; fail "the build failed"; }
rm -f build-deb/qorzl_*.deb
(cd build-deb && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
set -- build-deb/qorzl_*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then fail "cpack made no single .deb: $*"; fi
cp "$1" "$work/"
deb="$work/$(basename "$1")"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser libc6 libsqlite3-0 libsodium23 libssh-4; do
  printf '%s\n' "$depends" | grep -q "\b$lib\b" || fail "Depends lacks $lib: $depends"
done

say "installing $(basename "$deb")"
: >"$marker"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get install failed"; }
grep -q "sysop's password is in $dir/sysop-password" "$work/install.log" ||
  { cat "$work/install.log"; fail "the install did not say where the sysop's password is"; }

/usr/bin/qorzl --version | grep -q "^qorzl [0-9]" || fail "qorzl --version: $(/usr/bin/qorzl --version 2>&1)"
home=$(getent passwd qorzl | cut -d: -f6)
uid=$(id -u qorzl)
[ "$home" = "$dir" ] || fail "the user qorzl's home is $home"
[ "$uid" -lt 1000 ] || fail "the user qorzl is no system user (uid $uid)"
getent group qorzl >/dev/null || fail "no group qorzl"
if [ ! -e "$dir/qorzl.conf" ]; then
  say "the install made no data directory; qorzl init as qorzl"
  runuser -u qorzl -- /usr/bin/qorzl init --dir "$dir"
fi
[ "$(stat -c '%a %U %G' "$dir")" = "700 qorzl qorzl" ] ||
  fail "$dir is $(stat -c '%a %U %G' "$dir")"
loose=$(find "$dir" -mindepth 1 \( ! -user qorzl -o -type f ! -perm 0600 -o -type d ! -perm 0700 \) \
  -printf '%p %m %u\n')
[ -z "$loose" ] || fail "files of $dir that are not the user qorzl's alone: $loose"
for f in qorzl.msg host.msg qorzl.conf; do
  cmp -s "/usr/share/qorzl/$f" "$dir/$f" || fail "/usr/share/qorzl/$f differs from what init wrote"
done
[ -f /usr/share/man/man1/qorzl.1.gz ] || fail "no manual page installed"
if command -v man >/dev/null 2>&1; then
  err=$(MANWIDTH=80 man --warnings -l /usr/share/man/man1/qorzl.1.gz 2>&1 >/dev/null)
  [ -z "$err" ] || fail "the installed manual page warns: $err"
fi
[ -f "$unit" ] || fail "no unit $unit"
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "systemd-analyze verify $unit"; }
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify warns"; }
  say "systemd-analyze verify: the unit is sound"
else
  say "no systemd-analyze here: the unit was not verified"
fi
if [ -x /usr/bin/deb-systemd-helper ]; then
  [ -L /etc/systemd/system/multi-user.target.wants/qorzl.service ] ||
    fail "the service was not enabled on install"
fi
if [ -d /run/systemd/system ]; then
  # The install started it; this test serves the same directory itself, so it stops it.
  n=0
  until systemctl is-active --quiet qorzl; do
    n=$((n + 1))
    [ $n -le 120 ] || fail "the service did not start: $(systemctl status qorzl 2>&1 | tail -n 20)"
    sleep 0.5
  done
  systemctl stop qorzl
fi

log="$work/console"
# Starts `qorzl serve` on the data directory with its telnet on the address $1, through the
# launcher that the other words make (they run it as the user qorzl); the console goes to
# $log. The shell prints its pid and becomes the host, so the stop signal reaches the host
# itself, not the launcher.
start_host() {
  at=$1
  shift
  "$@" sh -c 'echo "$$"; exec "$@"' sh /usr/bin/qorzl serve --dir "$dir" --telnet "$at" \
    --ssh 127.0.0.1:0 --web 127.0.0.1:0 --log-format json >"$log" 2>"$work/serve.err" &
  launcher_pid=$!
}
# Waits (up to a minute) for a console line holding the text: 0 once there, 1 when the host
# has ended without it.
wait_for() {
  n=0
  until grep -q -F -e "$1" "$log"; do
    kill -0 "$launcher_pid" 2>/dev/null || return 1
    n=$((n + 1))
    [ $n -le 600 ] || { cat "$log" "$work/serve.err"; fail "no console line \"$1\" in a minute"; }
    sleep 0.1
  done
}
# After start_host: the host listening, its pid in host_pid and its telnet port in port.
listening() {
  wait_for '"text":"listening on telnet 127.0.0.1:' ||
    { cat "$log" "$work/serve.err"; fail "the host did not start"; }
  host_pid=$(head -n 1 "$log")
  port=$(sed -n 's/^{"time":"[^"]*","text":"listening on telnet 127\.0\.0\.1:\([0-9]*\)"}$/\1/p' "$log")
  [ -n "$port" ] || { cat "$log"; fail "no telnet port in the console"; }
}
# After start_host, once the host has ended by itself.
reap() {
  wait "$launcher_pid" || true
  launcher_pid=""
}
# Stops the host with SIGTERM, as systemd does: it must end cleanly, every console line one
# JSON object.
stop_host() {
  kill -TERM "$host_pid"
  rc=0
  wait "$launcher_pid" || rc=$?
  host_pid=""
  launcher_pid=""
  [ "$rc" -eq 0 ] || { cat "$log" "$work/serve.err"; fail "qorzl serve ended with status $rc"; }
  grep -q -F '"text":"shutdown complete"' "$log" || { cat "$log"; fail "no clean shutdown"; }
  not_json=$(tail -n +2 "$log" |
    grep -v -x -E '\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z","text":"([^"\\]|\\.)*"\}' || true)
  [ -z "$not_json" ] || fail "console lines that are not one JSON object each: $not_json"
}

say "qorzl serve as qorzl (runuser), a telnet login"
start_host 127.0.0.1:0 runuser -u qorzl --
listening
password=$(cat "$dir/sysop-password")
expect -f scripts/package_login.exp "$port" "$password" >"$work/login.log" 2>&1 ||
  { cat "$work/login.log" "$log"; fail "the telnet login"; }
wait_for '"text":"logoff \"Sysop\" from 127.0.0.1' || { cat "$log"; fail "no logoff line"; }
stop_host
! grep -q -F -e "$password" "$log" "$work/login.log" || fail "the password was shown"

# The unit gives the user qorzl this one capability, ambient and bounding, with no new
# privileges; setpriv gives the same where systemd does not run.
if command -v setpriv >/dev/null 2>&1; then
  for line in AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE \
      NoNewPrivileges=yes User=qorzl; do
    grep -q -x -F "$line" "$unit" || fail "$unit lacks $line"
  done
  low=""
  for p in 1023 1022 1021 1020 1019 1018 1017 1016; do
    start_host "127.0.0.1:$p" setpriv --reuid=qorzl --regid=qorzl --init-groups --no-new-privs \
      --inh-caps=+net_bind_service --ambient-caps=+net_bind_service \
      --bounding-set=-all,+net_bind_service
    if wait_for '"text":"listening on telnet 127.0.0.1:'; then
      low=$p
      break
    fi
    reap
    grep -q "Address already in use" "$work/serve.err" ||
      { cat "$log" "$work/serve.err"; fail "the host did not start on port $p"; }
  done
  [ -n "$low" ] || fail "no free port from 1016 to 1023"
  listening
  stop_host
  say "port $low below 1024: bound with the unit's capability alone"
  start_host "127.0.0.1:$low" runuser -u qorzl --
  if wait_for '"text":"listening on telnet'; then
    listening
    stop_host
    fail "the user qorzl bound port $low without the capability"
  fi
  reap
  grep -q "Permission denied" "$work/serve.err" ||
    { cat "$work/serve.err"; fail "port $low without the capability: not refused as expected"; }
else
  say "no setpriv here: a port below 1024 was not tried"
fi

say "apt-get remove keeps the data"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q qorzl >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "apt-get remove failed"; }
[ ! -e /usr/bin/qorzl ] || fail "/usr/bin/qorzl is still there after remove"
[ ! -e "$unit" ] || fail "$unit is still there after remove"
for f in qorzl.conf accounts.db qorzlcat.dat sysop-password; do
  [ -f "$dir/$f" ] || fail "remove took $dir/$f"
done
getent passwd qorzl >/dev/null || fail "remove took the user qorzl"

say "apt-get purge drops the data and the user"
purge || { cat "$work/purge.log"; fail "apt-get purge failed"; }
[ ! -e "$dir" ] || fail "$dir is still there after purge"
! getent passwd qorzl >/dev/null || fail "the user qorzl is still there after purge"
! getent group qorzl >/dev/null || fail "the group qorzl is still there after purge"
! known_to_dpkg || fail "dpkg still knows qorzl after purge"
[ ! -e /etc/systemd/system/multi-user.target.wants/qorzl.service ] ||
  fail "the service's link is still there after purge"
rm -f "$marker"
say "passed"
