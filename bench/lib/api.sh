# shellcheck shell=bash
# Shared set-up of the API benchmarks: a Release orvane-api against a
# throw-away PostgreSQL, inside a private mount namespace whose /etc/orvane
# and /var/lib/orvane are temp folders, with setup completed and the
# administrator signed in. Source after scripts/lib/services.sh; defines
# functions only.
#
#   api_build BUILD TARGET...   configure BUILD as Release and build TARGETs
#   api_start BUILD             services_begin + pg_start_temp + orvane-api;
#                               sets API_URL, API_PID, API_LOG
#   api_signin                  completes setup, signs in; sets API_COOKIE
#   api_curl ARGS...            curl with the session cookie and a time limit
#   wrk_report FILE [LABEL]     the figures of one wrk --latency run
#   loadavg                     the 1/5/15-minute load average

API_ADMIN_EMAIL=admin@example.com
API_ADMIN_PASSWORD=bench-password-0123

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

api_build() {
  local build=$1
  shift
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON >/dev/null
  ninja -C "$build" -j2 "$@" >/dev/null
}

# Postfix commands the domain routes run after a change; they must never
# reach the machine's own Postfix.
_api_stand_ins() {
  local dir=$1 name
  mkdir -p "$dir"
  for name in postmap postconf postfix sudo; do
    printf '#!/bin/sh\nexit 0\n' >"$dir/$name"
    chmod 0755 "$dir/$name"
  done
}

api_stop() {
  [[ -n ${API_PID:-} ]] || return 0
  kill -TERM "$API_PID" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$API_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$API_PID" 2>/dev/null || true
  wait "$API_PID" 2>/dev/null || true
}

api_start() {
  local build=$1 d
  if [[ $(id -u) -ne 0 ]]; then
    echo "api_start: needs root for a private mount namespace (unshare -m)" >&2
    return 1
  fi
  # Bind mounts need the mount points; creating them would change the
  # machine, so refuse instead.
  for d in /etc/orvane /var/lib/orvane; do
    if [[ ! -d $d ]]; then
      echo "api_start: $d is missing; it is needed as a mount point" >&2
      return 1
    fi
  done

  services_begin
  pg_start_temp
  mkdir -p "$SERVICES_DIR/etc" "$SERVICES_DIR/var"
  chmod 0755 "$SERVICES_DIR/etc" "$SERVICES_DIR/var"
  _api_stand_ins "$SERVICES_DIR/bin"

  local port
  port=$(free_port)
  API_URL="http://127.0.0.1:$port"
  API_LOG=$SERVICES_DIR/api.log
  # unshare and sh exec into orvane-api, so API_PID is the server itself and
  # the namespace (with its mounts) ends with it.
  ORVANE_API_LISTEN="127.0.0.1:$port" ORVANE_DB_URL="$ORVANE_TEST_PG" \
    PATH="$SERVICES_DIR/bin:$PATH" \
    unshare -m --propagation private sh -c \
    'mount --bind "$1" /etc/orvane && mount --bind "$2" /var/lib/orvane && exec "$3"' \
    sh "$SERVICES_DIR/etc" "$SERVICES_DIR/var" "$PWD/$build/orvane-api" 2>"$API_LOG" &
  API_PID=$!
  services_on_exit api_stop

  local i
  for ((i = 0; i < 200; i++)); do
    if curl -fs --max-time 1 "$API_URL/healthz" >/dev/null 2>&1; then
      return 0
    fi
    if ! kill -0 "$API_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "api_start: orvane-api did not answer on $API_URL; its log:" >&2
  tail -n 20 "$API_LOG" >&2
  return 1
}

api_signin() {
  local body
  body=$(printf '{"admin_email":"%s","admin_password":"%s","fqdn":"mx.example.com","acme_email":"acme@example.com"}' \
    "$API_ADMIN_EMAIL" "$API_ADMIN_PASSWORD")
  curl -fsS --max-time 30 -H 'Content-Type: application/json' -d "$body" \
    "$API_URL/api/v1/setup/complete" >/dev/null
  body=$(printf '{"email":"%s","password":"%s"}' "$API_ADMIN_EMAIL" "$API_ADMIN_PASSWORD")
  local jar=$SERVICES_DIR/cookies
  curl -fsS --max-time 30 -c "$jar" -H 'Content-Type: application/json' -d "$body" \
    "$API_URL/api/v1/auth/login" >/dev/null
  local token
  token=$(awk '$6 == "orvane_session" {print $7}' "$jar")
  if [[ -z $token ]]; then
    echo "api_signin: no orvane_session cookie after sign-in" >&2
    return 1
  fi
  API_COOKIE="orvane_session=$token"
  # The benchmark is meaningless if the cookie is not accepted.
  api_curl -f -o /dev/null "$API_URL/api/v1/auth/me"
}

api_curl() {
  curl -sS --max-time 30 -H "Cookie: $API_COOKIE" "$@"
}

wrk_report() {
  local file=$1 label=${2:-}
  [[ -n $label ]] && echo "-- $label"
  cat "$file"
  awk '
    /Requests\/sec/            { rps = $2 }
    /Transfer\/sec/            { tps = $2 }
    $1 == "Latency" && NF >= 4 { avg = $2; sd = $3; max = $4 }
    $1 == "50%"                { p50 = $2 }
    $1 == "90%"                { p90 = $2 }
    $1 == "99%"                { p99 = $2 }
    /Non-2xx or 3xx/           { bad = $NF }
    /Socket errors/            { sock = $0; sub(/^ */, "", sock) }
    END {
      printf "requests/s: %s\n", rps
      printf "latency: avg %s, stdev %s, max %s; p50 %s, p90 %s, p99 %s\n", avg, sd, max, p50, p90, p99
      printf "transfer/s: %s\n", tps
      printf "non-2xx answers: %s\n", bad == "" ? 0 : bad
      if (sock != "") printf "%s\n", sock
    }' "$file"
}
