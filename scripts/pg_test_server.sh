#!/bin/sh
# Starts or stops the PostgreSQL server the tests use: a throwaway cluster in DIR, reached only
# through a Unix socket in DIR, run as an unprivileged user (this user, or as root the system
# user qorzl-pgtest, made here when missing). Never touches a server installed by hand.
#   pg_test_server.sh start DIR   initdb into DIR (emptied first) and start; prints the conninfo
#   pg_test_server.sh stop DIR    stop the server and remove DIR
#   pg_test_server.sh halt DIR immediate|fast
#                                 stop the server in that pg_ctl mode, keeping its data
#   pg_test_server.sh resume DIR  start a halted server again on its data (recovering it after
#                                 an immediate stop)
# Clients connect as the cluster's superuser "qorzl" with host=DIR dbname=postgres.
set -eu

usage() {
  echo "usage: $0 start|stop|resume DIR, or $0 halt DIR immediate|fast" >&2
  exit 2
}
[ $# -ge 2 ] || usage
action=$1
dir=$2
mode=
case $action in
  halt)
    [ $# -eq 3 ] || usage
    mode=$3
    case $mode in immediate|fast) ;; *) usage ;; esac
    ;;
  *) [ $# -eq 2 ] || usage ;;
esac
case $dir in
  /*) ;;
  *) dir="$(pwd)/$dir" ;;
esac

bindir=${QORZL_PG_BINDIR:-}
if [ -z "$bindir" ]; then
  for v in 17 16 15; do
    if [ -x "/usr/lib/postgresql/$v/bin/initdb" ]; then
      bindir=/usr/lib/postgresql/$v/bin
      break
    fi
  done
fi
if [ -z "$bindir" ] || [ ! -x "$bindir/pg_ctl" ]; then
  echo "$0: no PostgreSQL server programs found; install postgresql-15 (scripts/deps.sh --test)" >&2
  exit 1
fi

# The server's own files, apart from the socket, live below DIR in data/.
data=$dir/data
owner=$(id -un)
as_owner() { "$@"; }
if [ "$(id -u)" -eq 0 ]; then
  owner=qorzl-pgtest
  if ! id "$owner" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$owner"
  fi
  as_owner() { runuser -u "$owner" -- "$@"; }
fi

stop() {
  if [ -f "$data/postmaster.pid" ]; then
    # Immediate: the cluster is thrown away, so nothing needs to reach its disk.
    as_owner "$bindir/pg_ctl" -D "$data" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

case $action in
  start)
    # A socket path longer than the kernel's limit (107 bytes) cannot be bound.
    if [ ${#dir} -gt 90 ]; then
      echo "$0: $dir is too long for a Unix socket path; use a shorter directory" >&2
      exit 1
    fi
    stop  # what an interrupted run left behind
    mkdir -p "$dir"
    chmod 700 "$dir"
    [ "$owner" = "$(id -un)" ] || chown "$owner" "$dir"
    as_owner "$bindir/initdb" -D "$data" -U qorzl --auth=trust -E UTF8 --locale=C.UTF-8 \
      --no-sync >"$dir/initdb.log" 2>&1 || {
      cat "$dir/initdb.log" >&2
      exit 1
    }
    # No TCP at all; the socket in DIR only. The cluster is thrown away after the run, so it
    # need not survive a crash of the machine (fsync off); a commit still waits for its WAL
    # write as on any server (synchronous_commit stays on). The timeouts make a lost or hung
    # client fail rather than hold a test.
    cat >>"$data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$dir'
unix_socket_permissions = 0700
port = 5432
fsync = off
full_page_writes = off
max_connections = 200
shared_buffers = 32MB
idle_in_transaction_session_timeout = '120s'
log_min_messages = warning
EOF
    as_owner "$bindir/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 120 start >/dev/null || {
      cat "$dir/server.log" >&2
      exit 1
    }
    echo "host=$dir dbname=postgres user=qorzl"
    ;;
  stop)
    stop
    ;;
  halt)
    as_owner "$bindir/pg_ctl" -D "$data" -m "$mode" -w -t 60 stop >/dev/null
    ;;
  resume)
    as_owner "$bindir/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 120 start >/dev/null || {
      cat "$dir/server.log" >&2
      exit 1
    }
    ;;
  *)
    usage
    ;;
esac
