# shellcheck shell=bash
# Small helpers to start throw-away local services for the tests and the
# run script. Source this file; it defines functions only.
#
#   services_begin              temp folder in $SERVICES_DIR, cleanup on exit/signal
#   services_on_exit CMD...     run CMD at cleanup (last registered runs first)
#   free_port                   print a TCP port nobody listens on at 127.0.0.1
#   run_as_service_user CMD...  run CMD as "postgres" when root, else as ourselves
#   pg_start_temp               PostgreSQL in $SERVICES_DIR/pg; exports ORVANE_TEST_PG
#   pg_init DIR / pg_start DIR PORT LISTEN / pg_stop DIR / pg_running DIR

PG_BIN=${ORVANE_PG_BIN:-/usr/lib/postgresql/15/bin}

_services_cleanups=()
_services_cleaned=0
SERVICES_DIR=

services_begin() {
  SERVICES_DIR=$(mktemp -d "${TMPDIR:-/tmp}/orvane-services.XXXXXX")
  chmod 0755 "$SERVICES_DIR"
  services_on_exit rm -rf "$SERVICES_DIR"
  trap services_cleanup EXIT
  trap 'services_cleanup; exit 130' INT
  trap 'services_cleanup; exit 143' TERM
}

# Registers a command (with its arguments) to run at cleanup.
services_on_exit() {
  local q
  printf -v q '%q ' "$@"
  _services_cleanups+=("$q")
}

services_cleanup() {
  [[ $_services_cleaned -eq 1 ]] && return 0
  _services_cleaned=1
  local i
  for ((i = ${#_services_cleanups[@]} - 1; i >= 0; i--)); do
    eval "${_services_cleanups[i]}" >/dev/null 2>&1 || true
  done
}

# Prints a port on 127.0.0.1 that nothing listens on right now.
free_port() {
  local port tries
  for ((tries = 0; tries < 200; tries++)); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "free_port: no free port found" >&2
  return 1
}

# PostgreSQL refuses to run as root, so root hands servers to the "postgres"
# account; anyone else runs them as themselves.
# Runs from "/" because the caller's folder may be closed to that account;
# pass absolute paths.
run_as_service_user() {
  if [[ $(id -u) -eq 0 ]]; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

service_user_owns() {
  if [[ $(id -u) -eq 0 ]]; then
    chown -R postgres:postgres "$@"
  fi
}

# pg_init DIR: a new cluster in DIR (which must be missing or empty), superuser
# "postgres", trust authentication for local connections only.
pg_init() {
  local dir=$1
  mkdir -p "$dir"
  chmod 0700 "$dir"
  service_user_owns "$dir"
  run_as_service_user "$PG_BIN/initdb" -D "$dir" -U postgres --auth=trust \
    -E UTF8 --locale=C.UTF-8 >"$dir.initdb.log" 2>&1 || {
    cat "$dir.initdb.log" >&2
    return 1
  }
  rm -f "$dir.initdb.log"
}

# pg_start DIR PORT LISTEN: starts the cluster in DIR with its Unix socket in
# DIR; LISTEN is the TCP address ("127.0.0.1", or "" for the socket only).
pg_start() {
  local dir=$1 port=$2 listen=$3
  run_as_service_user "$PG_BIN/pg_ctl" -D "$dir" -w -t 60 -l "$dir/server.log" \
    -o "-p $port -c listen_addresses='$listen' -c unix_socket_directories='$dir'" \
    start >/dev/null || {
    echo "pg_start: PostgreSQL in $dir did not start:" >&2
    tail -n 20 "$dir/server.log" >&2 2>/dev/null || true
    return 1
  }
}

pg_running() {
  run_as_service_user "$PG_BIN/pg_ctl" -D "$1" status >/dev/null 2>&1
}

pg_stop() {
  run_as_service_user "$PG_BIN/pg_ctl" -D "$1" -m immediate -w stop >/dev/null 2>&1 || true
}

# A throw-away PostgreSQL on a free loopback port, stopped and removed at
# cleanup. Sets PG_PORT and PG_DIR; exports ORVANE_TEST_PG.
pg_start_temp() {
  PG_DIR=$SERVICES_DIR/pg
  pg_init "$PG_DIR"
  services_on_exit pg_stop "$PG_DIR"
  local tries
  for ((tries = 0; tries < 5; tries++)); do
    PG_PORT=$(free_port)
    if pg_start "$PG_DIR" "$PG_PORT" 127.0.0.1 2>"$SERVICES_DIR/pg_start.err"; then
      export ORVANE_TEST_PG="host=127.0.0.1 port=$PG_PORT user=postgres dbname=postgres sslmode=disable"
      return 0
    fi
  done
  cat "$SERVICES_DIR/pg_start.err" >&2
  return 1
}
