#!/usr/bin/env bash
# Runs inside the throw-away root that scripts/package-test builds (an
# overlay of the machine's own root, chrooted into). Installs, reinstalls,
# upgrades, removes and purges the package and checks the system after each
# step. Never run this on a real system.
#
# Environment: DEB1 DEB2 (package files), V1 V2 (their versions), PG_PORT
# (PostgreSQL superuser "postgres" on 127.0.0.1, database "orvane" exists),
# API_PORT (free loopback port), PKG_SRC (packaging/ of the source tree).
set -euo pipefail

: "${DEB1:?}" "${DEB2:?}" "${V1:?}" "${V2:?}" "${PG_PORT:?}" "${API_PORT:?}" "${PKG_SRC:?}"

if [[ ! -e /run/orvane-pkgtest-root ]]; then
  echo "in-root.sh: not inside the package-test root; refusing to run" >&2
  exit 2
fi

STEP=setup
fail() {
  echo "FAIL [$STEP]: $*" >&2
  exit 1
}
step() {
  STEP=$1
  echo "== $STEP (at ${SECONDS}s)"
}

# --- stand-ins ------------------------------------------------------------
# The maintainer scripts act on systemd only when it runs; claim it does and
# record what they ask of systemctl.
STANDIN=/run/pkgtest/bin
SYSTEMCTL_LOG=/run/pkgtest/systemctl.log
mkdir -p "$STANDIN" /run/systemd/system
WANTS=/etc/systemd/system/multi-user.target.wants
cat >"$STANDIN/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>$SYSTEMCTL_LOG
for last; do :; done
case " \$* " in
*" --root="*) exec /usr/bin/systemctl "\$@" ;;  # offline enabling works for real
*" is-enabled "*)
  if [ -L "$WANTS/\$last" ]; then echo enabled; exit 0; fi
  echo disabled; exit 1 ;;
*" is-active "*) exit 3 ;;
esac
exit 0
EOF
chmod 0755 "$STANDIN/systemctl"
DPKG_PATH=$STANDIN:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The service itself sees the plain system path.
SERVICE_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

dpkg_run() {
  : >"$SYSTEMCTL_LOG"
  # stdin from /dev/null: a conffile prompt would fail the step.
  PATH=$DPKG_PATH DEBIAN_FRONTEND=noninteractive dpkg "$@" </dev/null >/run/pkgtest/dpkg.out 2>&1 ||
    { cat /run/pkgtest/dpkg.out >&2; fail "dpkg $*"; }
}

expect_systemctl() {  # the state-changing calls the scripts made, in order
  local want got
  want=$(printf '%s\n' "$@")
  # Queries, offline enabling and deb-systemd-helper's own reloads left out.
  got=$(grep -v -e ' is-enabled ' -e ' is-active ' -e '^--root=' -e '^daemon-reload$' "$SYSTEMCTL_LOG" || true)
  [[ $got == "$want" ]] || fail "systemctl calls: want
$want
got
$got
dpkg said:
$(cat /run/pkgtest/dpkg.out)"
}

check_enabled() {  # check_enabled UNIT yes|no
  local link=$WANTS/$1
  if [[ $2 == yes ]]; then
    [[ $(readlink "$link") == "/lib/systemd/system/$1" ]] || fail "$1 is not enabled"
  else
    [[ ! -e $link && ! -L $link ]] || fail "$1 is enabled"
  fi
}

# --- checks ---------------------------------------------------------------
# check_path TYPE MODE OWNER GROUP PATH  (TYPE f or d; mode in octal)
check_path() {
  local type=$1 mode=$2 owner=$3 group=$4 path=$5 got
  case $type in
    f) [[ -f $path && ! -L $path ]] || fail "missing file $path" ;;
    d) [[ -d $path && ! -L $path ]] || fail "missing folder $path" ;;
  esac
  got=$(stat -c '%a %U %G' "$path")
  [[ $got == "$mode $owner $group" ]] || fail "$path: want $mode $owner $group, got $got"
}

absent() {
  local p
  for p in "$@"; do
    [[ ! -e $p && ! -L $p ]] || fail "$p should not exist"
  done
}

same_file() {
  cmp -s "$1" "$2" || fail "$2 differs from $1"
}

dpkg_status() {
  dpkg-query -W -f='${db:Status-Abbrev}${Version}' orvane 2>/dev/null || true
}

check_account() {
  local pw uid home shell
  pw=$(getent passwd orvane) || fail "no account orvane"
  IFS=: read -r _ _ uid _ _ home shell <<<"$pw"
  ((uid < 1000)) || fail "orvane is not a system account (uid $uid)"
  [[ $home == /var/lib/orvane ]] || fail "home of orvane is $home"
  [[ $shell == /usr/sbin/nologin ]] || fail "shell of orvane is $shell"
  getent group orvane >/dev/null || fail "no group orvane"
  [[ $(id -gn orvane) == orvane ]] || fail "primary group of orvane is $(id -gn orvane)"
  id -nG orvane | tr ' ' '\n' | grep -qx systemd-journal || fail "orvane is not in systemd-journal"
}

check_programs() {
  local p
  for p in orvane-api orvane-ctl orvane-scheduler; do
    check_path f 755 root root "/usr/bin/$p"
  done
  [[ $(/usr/bin/orvane-ctl version) == "$1" ]] || fail "orvane-ctl version is $(/usr/bin/orvane-ctl version), want $1"
  check_path f 755 root root "$HELPER"
  # Every library the programs need is there.
  ! ldd /usr/bin/orvane-api /usr/bin/orvane-ctl /usr/bin/orvane-scheduler "$HELPER" | grep -q 'not found' ||
    fail "unresolved libraries"
}

check_installed_files() {
  check_path f 644 root root /lib/systemd/system/orvane-api.service
  check_path f 644 root root /lib/systemd/system/orvane-scheduler.service
  check_path f 440 root root /etc/sudoers.d/orvane
  check_path f 644 root root /etc/rspamd/rspamd.local.lua
  check_path f 644 root root /usr/share/doc/orvane/copyright
  check_path f 644 root root /usr/share/doc/orvane/README.md
  check_path f 644 root root /etc/default/orvane
  same_file "$PKG_SRC/debian/orvane-api.service" /lib/systemd/system/orvane-api.service
  same_file "$PKG_SRC/debian/orvane-scheduler.service" /lib/systemd/system/orvane-scheduler.service
  same_file "$PKG_SRC/debian/sudoers" /etc/sudoers.d/orvane
  same_file "$PKG_SRC/rspamd/rspamd.local.lua" /etc/rspamd/rspamd.local.lua
  local c
  c=$(dpkg-query -W -f='${Conffiles}\n' orvane | awk 'NF {print $1}' | sort | tr '\n' ' ')
  [[ $c == "/etc/default/orvane /etc/rspamd/rspamd.local.lua /etc/sudoers.d/orvane " ]] ||
    fail "conffiles: $c"
}

check_folders() {
  check_path d 755 orvane orvane /etc/orvane
  check_path d 700 orvane orvane /etc/orvane/secret
  check_path d 2750 orvane _rspamd /etc/orvane/dkim
  check_path d 750 orvane orvane /etc/orvane/postfix.d
  check_path d 755 orvane orvane /etc/orvane/rspamd-maps
  check_path d 700 orvane orvane /var/lib/orvane
  check_path d 750 orvane orvane /var/lib/orvane/quarantine
  check_path d 755 orvane orvane /etc/rspamd/local.d
  check_path d 755 orvane orvane /etc/rspamd/lua.local.d
  # Postfix's folder and main.cf stay root's: the service account changes
  # main.cf only through the helper.
  check_path d 755 root root /etc/postfix
  check_path f 644 root root /etc/postfix/main.cf
  ! runuser -u orvane -- test -w /etc/postfix || fail "orvane can write /etc/postfix"
  ! runuser -u orvane -- test -w /etc/postfix/main.cf || fail "orvane can write main.cf"
  [[ $(dpkg-statoverride --list /etc/rspamd/local.d) == "orvane orvane 755 /etc/rspamd/local.d" ]] ||
    fail "statoverride of /etc/rspamd/local.d: $(dpkg-statoverride --list /etc/rspamd/local.d || true)"
  if dpkg-statoverride --list /etc/postfix >/dev/null; then
    fail "statoverride of /etc/postfix: $(dpkg-statoverride --list /etc/postfix)"
  fi
}

# Postfix finds nothing to warn about, sudo lists the helper, and the helper,
# run by orvane through sudo, refuses what could make the account root.
check_postfix() {
  local out before after
  # postfix check writes its warnings to a terminal only, and creates missing
  # queue folders, which go again afterwards.
  before=$(find /etc/postfix /var/spool/postfix /var/lib/postfix -type d | sort)
  out=$(cd / && script -qec "postfix check" /dev/null 2>&1 | tr -d '\r') || fail "postfix check: $out"
  after=$(find /etc/postfix /var/spool/postfix /var/lib/postfix -type d | sort)
  comm -13 <(echo "$before") <(echo "$after") | sort -r | xargs -r rmdir
  [[ -z $out ]] || fail "postfix check warns: $out"

  out=$(cd / && runuser -u orvane -- sudo -n -l 2>&1) || fail "sudo -n -l as orvane: $out"
  grep -qE "NOPASSWD: .*$HELPER\$" <<<"$out" || fail "sudo -l does not list $HELPER: $out"

  cp /etc/postfix/main.cf /run/pkgtest/main.cf.before
  local want
  refused() {  # refused TEXT ARG...: run as orvane through sudo, as the service would
    want="orvane-postconf: $1; main.cf not changed"
    shift
    out=$(cd / && runuser -u orvane -- env PATH=$SERVICE_PATH sudo -n "$HELPER" "$@" 2>&1) &&
      fail "$HELPER accepted $*: $out"
    [[ $out == "$want" ]] || fail "$HELPER $*: want $want, got $out"
  }
  refused '"daemon_directory" is not a parameter the mail configuration sets' daemon_directory=/tmp/pkgtest
  refused '"daemon_directory" is not a parameter the mail configuration sets' \
    myhostname=mx.pkgtest.example daemon_directory=/tmp/pkgtest
  refused 'the value of myhostname holds a control character' $'myhostname=mx.pkgtest.example\ndaemon_directory=/tmp/pkgtest'
  refused 'argument 1 is not name=value: "-c"' -c /tmp/pkgtest
  # Nor can orvane edit main.cf with postconf itself.
  if (cd / && runuser -u orvane -- postconf -e daemon_directory=/tmp/pkgtest) >/dev/null 2>&1; then
    fail "orvane ran postconf -e"
  fi
  same_file /run/pkgtest/main.cf.before /etc/postfix/main.cf
  [[ $(postconf -h daemon_directory) != /tmp/pkgtest ]] || fail "daemon_directory changed"
  check_path f 644 root root /etc/postfix/main.cf
}

HELPER=/usr/libexec/orvane/orvane-postconf

# The sudo rules allow exactly the commands the service runs, as it runs
# them ("sudo -n <name> ..." resolved through sudo's secure path).
check_sudo() {
  local out
  out=$(visudo -cf /etc/sudoers.d/orvane 2>&1) || fail "visudo: $out"
  out=$(visudo -c 2>&1) || fail "visudo (whole policy): $out"
  local allowed=("postfix reload" "systemctl reload rspamd.service" "systemctl restart rspamd.service")
  local denied=("postfix stop" "postfix reload -v" "postfix" "systemctl restart postfix.service"
    "systemctl stop rspamd.service" "systemctl reload rspamd.service extra" "systemctl reload rspamd"
    "postmap /etc/postfix/main.cf" "sh -c id" "apt-get update" "systemd-run id"
    "postconf -e daemon_directory=/tmp" "/usr/sbin/postconf -e myhostname=x")
  local c
  for c in "${allowed[@]}"; do
    # shellcheck disable=SC2086
    runuser -u orvane -- sudo -n -l $c >/dev/null 2>&1 || fail "sudo refuses orvane: $c"
  done
  for c in "${denied[@]}"; do
    # shellcheck disable=SC2086
    if runuser -u orvane -- sudo -n -l $c >/dev/null 2>&1; then fail "sudo allows orvane: $c"; fi
  done
  # Run for real: sudo lets each through (the command itself may fail here,
  # without a running Postfix or systemd).
  for c in "${allowed[@]}"; do
    # shellcheck disable=SC2086
    out=$(cd / && runuser -u orvane -- env PATH=$SERVICE_PATH sudo -n $c 2>&1) || true
    if grep -qiE 'password is required|not allowed|may not run|sorry' <<<"$out"; then
      fail "sudo -n $c as orvane: $out"
    fi
  done
  # Nobody else gains anything.
  if runuser -u nobody -- sudo -n -l postfix reload >/dev/null 2>&1; then fail "sudo allows nobody"; fi
}

check_units() {
  local out
  out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
    /lib/systemd/system/orvane-api.service /lib/systemd/system/orvane-scheduler.service 2>&1) ||
    fail "systemd-analyze verify: $out"
  if grep -i 'orvane' <<<"$out"; then fail "systemd-analyze verify complains: $out"; fi
  local u
  for u in orvane-api orvane-scheduler; do
    grep -Eq '^User=orvane$' "/lib/systemd/system/$u.service" || fail "$u: not User=orvane"
    grep -Eq '^EnvironmentFile=-/etc/default/orvane$' "/lib/systemd/system/$u.service" ||
      fail "$u: no EnvironmentFile"
    # sudo and the setgid Postfix tools must keep working.
    if grep -Eq '^(NoNewPrivileges=(yes|true|1)|SystemCallFilter=|RestrictSUIDSGID=|PrivateDevices=|ProtectKernel|MemoryDenyWriteExecute=|LockPersonality=|RestrictNamespaces=|RestrictAddressFamilies=|RestrictRealtime=|ProtectClock=|ProtectHostname=|SystemCallArchitectures=|DynamicUser=)' \
      "/lib/systemd/system/$u.service"; then
      fail "$u: sets an option that implies NoNewPrivileges"
    fi
  done
}

# --- the service, run as the unit runs it ----------------------------------
API=http://127.0.0.1:$API_PORT
JAR=/run/pkgtest/cookies
API_PID=

# in_unit_fs UNIT CMD...: becomes CMD in a mount namespace laid out as the
# unit's ProtectSystem=strict lays it out: every mount read-only but /dev,
# /proc, /sys and the unit's ReadWritePaths= (a "-" one may be missing, any
# other must exist). The children sudo starts share it, as under systemd, so
# a path the service or those children write that the unit leaves out fails
# the checks.
in_unit_fs() {
  local unit=/lib/systemd/system/$1
  shift
  grep -qx 'ProtectSystem=strict' "$unit" || fail "$unit: not ProtectSystem=strict"
  local rw
  rw=$(sed -n 's/^ReadWritePaths=//p' "$unit" | tr ' ' '\n' | sed '/^$/d')
  # exec: the caller's process becomes the program (its pid is the one
  # signalled).
  exec unshare --mount --propagation private bash -c '
    set -euo pipefail
    writable=()
    for p in $1; do
      case $p in
        -*) p=${p#-}; [[ -e $p ]] || continue ;;
        *) [[ -e $p ]] || { echo "in_unit_fs: ReadWritePaths $p is missing" >&2; exit 1; } ;;
      esac
      # Recursive: mounts below a writable path (the source tree under /tmp,
      # say) stay visible, and are made read-only below like every other.
      mount --rbind "$p" "$p"
      writable+=("$p")
    done
    awk "{print \$5}" /proc/self/mountinfo | sort -u | while read -r m; do
      case $m in /dev | /dev/* | /proc | /proc/* | /sys | /sys/*) continue ;; esac
      # A mount hidden under a writable bind is no longer reachable by path.
      mountpoint -q "$m" || continue
      for p in "${writable[@]}"; do [[ $m == "$p" ]] && continue 2; done
      mount -o remount,bind,ro "$m"
    done
    shift
    exec "$@"' in_unit_fs "$rw" "$@"
}

start_api() {
  # As systemd would: the account, its groups, the environment file, the
  # unit's read-only file system.
  (
    cd /
    set -a
    # shellcheck disable=SC1091
    . /etc/default/orvane
    set +a
    in_unit_fs orvane-api.service \
      setpriv --reuid=orvane --regid=orvane --init-groups env PATH=$SERVICE_PATH /usr/bin/orvane-api
  ) >/run/pkgtest/api.log 2>&1 &
  API_PID=$!
  local i
  for ((i = 0; i < 100; i++)); do
    curl -fsS "$API/healthz" >/run/pkgtest/healthz 2>/dev/null && return 0
    kill -0 "$API_PID" 2>/dev/null || { cat /run/pkgtest/api.log >&2; fail "orvane-api exited"; }
    sleep 0.1
  done
  cat /run/pkgtest/api.log >&2
  fail "orvane-api did not answer /healthz"
}

stop_api() {
  kill -TERM "$API_PID"
  local rc=0
  wait "$API_PID" || rc=$?
  API_PID=
  ((rc == 0)) || { cat /run/pkgtest/api.log >&2; fail "orvane-api exited with $rc after SIGTERM"; }
  grep -q '"msg":"shutdown complete"' /run/pkgtest/api.log || fail "no orderly shutdown"
}

cleanup() {
  if [[ -n $API_PID ]]; then kill -KILL "$API_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT

# call METHOD PATH [BODY] -> prints "status body"; keeps cookies in $JAR.
call() {
  local args=(-sS -b "$JAR" -c "$JAR" -X "$1" -o /run/pkgtest/body -w '%{http_code}')
  [[ $# -ge 3 ]] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  local code
  code=$(curl "${args[@]}" "$API$2") || fail "curl $1 $2"
  echo "$code $(cat /run/pkgtest/body)"
}

expect() {  # expect STATUS METHOD PATH [BODY]; prints the body
  local want=$1 out
  shift
  out=$(call "$@")
  [[ ${out%% *} == "$want" ]] || fail "$1 $2: want $want, got $out"
  echo "${out#* }"
}

json_get() {  # json_get KEY < json
  python3 -c 'import json,sys; v=json.load(sys.stdin)[sys.argv[1]]; print(json.dumps(v) if not isinstance(v,str) else v)' "$1"
}

wait_for() {  # wait_for WHAT CMD...
  local what=$1 i
  shift
  for ((i = 0; i < 100; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  fail "timed out waiting for $what"
}

exercise_service() {
  local body
  start_api
  [[ $(cat /run/pkgtest/healthz) == "{\"status\":\"ok\",\"version\":\"$1\"}" ]] ||
    fail "healthz: $(cat /run/pkgtest/healthz)"
  grep -q '"msg":"database migrations applied"' /run/pkgtest/api.log || fail "no migrations"
  check_path f 600 orvane orvane /etc/orvane/secret/session.key
  check_path f 600 orvane orvane /etc/orvane/secret/portal-session.key

  expect 200 POST /api/v1/setup/complete \
    '{"admin_email":"admin@example.org","admin_password":"correct horse battery","fqdn":"mx.example.org","acme_email":"admin@example.org"}' >/dev/null
  check_path f 600 orvane orvane /var/lib/orvane/setup.json
  expect 200 POST /api/v1/auth/login '{"email":"admin@example.org","password":"correct horse battery"}' >/dev/null

  # Domain: the background Postfix run writes the maps and runs postmap as
  # the service account.
  body=$(expect 201 POST /api/v1/domains '{"name":"example.org","active":true}')
  local domain_id
  domain_id=$(json_get id <<<"$body")
  wait_for "the transport map" test -f /etc/orvane/postfix.d/transport.db
  grep -qx example.org /etc/orvane/postfix.d/relay_domains || fail "relay_domains lacks example.org"
  check_path f 640 orvane orvane /etc/orvane/postfix.d/relay_domains
  check_path f 640 orvane orvane /etc/orvane/postfix.d/transport

  # main.cf through the helper and sudo (the service is not root); main.cf
  # stays root's.
  body=$(expect 200 GET /api/v1/mail-config)
  body=$(python3 -c 'import json,sys; c=json.load(sys.stdin); c["hostname"]="mx.pkgtest.example"; print(json.dumps(c))' <<<"$body")
  body=$(expect 200 PUT /api/v1/mail-config "$body")
  [[ $(json_get postfix_changed <<<"$body") == *myhostname* ]] || fail "main.cf not changed: $body"
  [[ $(postconf -h myhostname) == mx.pkgtest.example ]] || fail "main.cf: myhostname is $(postconf -h myhostname)"
  check_path f 644 root root /etc/postfix/main.cf
  check_path d 755 root root /etc/postfix

  # Rspamd files into the foreign folders.
  expect 200 POST /api/v1/rspamd/regenerate >/dev/null
  check_path f 644 orvane orvane /etc/rspamd/local.d/redis.conf
  expect 201 POST /api/v1/mail/content-filters \
    '{"scope":"global","filter_type":"subject_keyword","pattern":"pkgtest","active":true}' >/dev/null
  check_path f 644 orvane orvane /etc/rspamd/lua.local.d/orvane_content_filters.lua

  # DKIM key: written by the service, readable by Rspamd's group only.
  expect 201 POST "/api/v1/domains/$domain_id/dkim" '{"selector":"pkg"}' >/dev/null
  wait_for "the DKIM key file" test -f /etc/orvane/dkim/example.org.pkg.key
  check_path f 640 orvane _rspamd /etc/orvane/dkim/example.org.pkg.key
  runuser -u _rspamd -- test -r /etc/orvane/dkim/example.org.pkg.key || fail "Rspamd cannot read the DKIM key"
  ! runuser -u nobody -- test -r /etc/orvane/dkim/example.org.pkg.key || fail "nobody can read the DKIM key"

  # Quarantine blob.
  local msg sha
  msg=$'From: a@example.org\r\nTo: b@example.org\r\nSubject: pkgtest\r\n\r\nbody\r\n'
  sha=$(printf '%s' "$msg" | sha256sum | cut -d' ' -f1)
  expect 201 POST /api/v1/quarantine \
    "{\"sender\":\"a@example.org\",\"recipient\":\"b@example.org\",\"body_b64\":\"$(printf '%s' "$msg" | base64 -w0)\"}" >/dev/null
  check_path f 600 orvane orvane "/var/lib/orvane/quarantine/$sha.eml"

  # orvane-ctl as the service account writes the authority it shares with
  # orvane-api.
  local out
  out=$(cd / && runuser -u orvane -- /usr/bin/orvane-ctl cluster-init) || fail "cluster-init: $out"
  check_path f 600 orvane orvane /etc/orvane/secret/cluster-ca.key
  check_path f 644 orvane orvane /etc/orvane/secret/cluster-ca.crt
  stop_api
}

# --- the steps ------------------------------------------------------------
step "fresh system"
# Test runs on this machine may leave empty mount points behind; a fresh
# system has none. Their removal is expected by the audit afterwards.
for d in /etc/orvane /var/lib/orvane; do
  if [[ -d $d ]] && rmdir "$d" 2>/dev/null; then echo "$d" >>/run/pkgtest/fresh-removed; fi
done
absent /usr/bin/orvane-api /etc/orvane /var/lib/orvane /etc/sudoers.d/orvane /etc/default/orvane
getent passwd orvane >/dev/null && fail "account orvane exists before install"
[[ -z $(dpkg_status) ]] || fail "orvane already known to dpkg: $(dpkg_status)"
# A configured Postfix: main.cf exists and the service must be able to edit it.
install -m 0644 /dev/null /etc/postfix/main.cf
# It already holds what the default mail configuration asks for, so the test
# changes one parameter: each postconf after a main.cf change waits until
# the file is 2 s old.
cat >/etc/postfix/main.cf <<'EOF'
compatibility_level = 3.6
myhostname = mail.localhost
mynetworks = 127.0.0.0/8
message_size_limit = 26214400
smtpd_recipient_limit = 50
smtpd_client_connection_rate_limit = 50
smtpd_client_message_rate_limit = 100
maximal_queue_lifetime = 259200s
smtpd_tls_security_level = may
smtp_tls_security_level = may
smtpd_tls_protocols = >=TLSv1.2
smtp_tls_protocols = >=TLSv1.2
EOF

step "install $V1"
dpkg_run -i "$DEB1"
[[ $(dpkg_status) == "ii $V1" ]] || fail "status $(dpkg_status)"
expect_systemctl "--system daemon-reload" "--quiet --system start orvane-api.service orvane-scheduler.service"
check_enabled orvane-api.service yes
check_enabled orvane-scheduler.service yes
check_account
check_programs "$V1"
check_installed_files
same_file "$PKG_SRC/debian/orvane.default" /etc/default/orvane
check_folders
check_sudo
check_postfix
check_units
dpkg-query -W -f='${Depends}\n' orvane | grep -q 'libpq5' || fail "Depends lacks libpq5"

step "Rspamd and Postfix installed after orvane (file triggers)"
# As postinst leaves things without Rspamd: the DKIM folder in the service
# account's group, no lua.local.d. (Re)installing Rspamd activates the
# trigger on /usr/bin/rspamd, which hands the folder to _rspamd.
chgrp orvane /etc/orvane/dkim
chmod 2750 /etc/orvane/dkim
rmdir /etc/rspamd/lua.local.d
PATH=$DPKG_PATH dpkg-trigger --no-await /usr/bin/rspamd
[[ $(dpkg_status) == "it $V1" ]] || fail "trigger not pending: $(dpkg_status)"
dpkg_run --triggers-only orvane
[[ $(dpkg_status) == "ii $V1" ]] || fail "status $(dpkg_status)"
# The same for Postfix: its folder and main.cf go back to root.
chgrp orvane /etc/postfix/main.cf
chmod g+w /etc/postfix/main.cf
PATH=$DPKG_PATH dpkg-trigger --no-await /usr/sbin/postconf
dpkg_run --triggers-only orvane
[[ $(dpkg_status) == "ii $V1" ]] || fail "status $(dpkg_status)"
expect_systemctl  # folders only; the services are left running
check_folders

step "run the service as orvane ($V1)"
cat >>/etc/default/orvane <<EOF
ORVANE_API_LISTEN=127.0.0.1:$API_PORT
ORVANE_DB_URL="host=127.0.0.1 port=$PG_PORT user=postgres dbname=orvane sslmode=disable"
EOF
cp /etc/default/orvane /run/pkgtest/default.edited
exercise_service "$V1"
# orvane-scheduler starts and stops cleanly with the same settings.
(
  cd /
  set -a
  # shellcheck disable=SC1091
  . /etc/default/orvane
  set +a
  in_unit_fs orvane-scheduler.service \
    setpriv --reuid=orvane --regid=orvane --init-groups env PATH=$SERVICE_PATH /usr/bin/orvane-scheduler
) >/run/pkgtest/scheduler.log 2>&1 &
SCHED=$!
wait_for "the scheduler" grep -q '"msg":"orvane-scheduler started"' /run/pkgtest/scheduler.log
sleep 0.5
kill -TERM "$SCHED"
wait "$SCHED" || fail "orvane-scheduler exited with $? after SIGTERM: $(cat /run/pkgtest/scheduler.log)"

step "reinstall $V1"
uid=$(id -u orvane)
dpkg_run -i "$DEB1"
[[ $(dpkg_status) == "ii $V1" ]] || fail "status $(dpkg_status)"
# Old postrm (upgrade), then new postinst.
expect_systemctl "--system daemon-reload" "--system daemon-reload" \
  "--quiet --system restart orvane-api.service orvane-scheduler.service"
[[ $(id -u orvane) == "$uid" ]] || fail "account recreated"
[[ $(getent passwd | grep -c '^orvane:') == 1 ]] || fail "account listed twice"
check_account
check_installed_files
check_folders
same_file /run/pkgtest/default.edited /etc/default/orvane
check_path f 600 orvane orvane /var/lib/orvane/setup.json

step "upgrade $V1 -> $V2"
# The administrator disabled the scheduler (what "systemctl disable" does):
# the upgrade keeps it so and restarts only the API.
rm "$WANTS/orvane-scheduler.service"
# What earlier versions left: Postfix's folder given to the service account's
# group through a dpkg-statoverride, main.cf group-writable. The upgrade
# hands both back to root (check_folders), main.cf's content unchanged.
dpkg-statoverride --add root orvane 0775 /etc/postfix
chown root:orvane /etc/postfix
chmod 0775 /etc/postfix
chgrp orvane /etc/postfix/main.cf
chmod g+w /etc/postfix/main.cf
cp /etc/postfix/main.cf /run/pkgtest/main.cf.kept
dpkg_run -i "$DEB2"
same_file /run/pkgtest/main.cf.kept /etc/postfix/main.cf
[[ $(dpkg_status) == "ii $V2" ]] || fail "status $(dpkg_status)"
expect_systemctl "--system daemon-reload" "--system daemon-reload" "--quiet --system restart orvane-api.service"
check_enabled orvane-api.service yes
check_enabled orvane-scheduler.service no
check_programs "$V2"
check_installed_files
check_folders
check_sudo
check_postfix
same_file /run/pkgtest/default.edited /etc/default/orvane
# The new programs run on the kept state: secrets, setup, session.
start_api
[[ $(cat /run/pkgtest/healthz) == "{\"status\":\"ok\",\"version\":\"$V2\"}" ]] ||
  fail "healthz after upgrade: $(cat /run/pkgtest/healthz)"
expect 200 GET /api/v1/auth/me >/dev/null
[[ $(expect 200 GET /api/v1/domains | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))') == 1 ]] ||
  fail "domains lost"
stop_api

step "backup ($V2)"
# As root, with the service's database settings.
settings() {
  set -a
  # shellcheck disable=SC1091
  . /etc/default/orvane
  set +a
}
BACKUP=/run/pkgtest/backup
out=$(cd / && settings && /usr/bin/orvane-ctl backup "$BACKUP" 2>&1) || fail "backup: $out"
check_path d 700 root root "$BACKUP"
check_path f 600 root root "$BACKUP/manifest.json"
grep -q '"path": "/etc/orvane/dkim/example.org.pkg.key"' "$BACKUP/manifest.json" || fail "DKIM key not in the backup"
grep -q '"path": "/var/lib/orvane/setup.json"' "$BACKUP/manifest.json" || fail "setup.json not in the backup"

step "remove"
dpkg_run -r orvane
[[ $(dpkg_status) == "rc $V2" ]] || fail "status $(dpkg_status)"
expect_systemctl "stop orvane-api.service orvane-scheduler.service" "--system daemon-reload"
absent /usr/bin/orvane-api /usr/bin/orvane-ctl /usr/bin/orvane-scheduler "$HELPER" /usr/libexec/orvane \
  /lib/systemd/system/orvane-api.service /lib/systemd/system/orvane-scheduler.service \
  /usr/share/doc/orvane
# Configuration, data and the account stay until purge.
same_file /run/pkgtest/default.edited /etc/default/orvane
check_path f 440 root root /etc/sudoers.d/orvane
check_path f 644 root root /etc/rspamd/rspamd.local.lua
check_folders
check_path f 600 orvane orvane /var/lib/orvane/setup.json
check_account

step "purge"
dpkg_run -P orvane
[[ -z $(dpkg_status) ]] || fail "status after purge: $(dpkg_status)"
expect_systemctl "--system daemon-reload"
check_enabled orvane-api.service no
absent /etc/systemd/system/orvane-api.service /etc/systemd/system/orvane-scheduler.service
absent /etc/default/orvane /etc/sudoers.d/orvane /etc/rspamd/rspamd.local.lua \
  /etc/orvane /var/lib/orvane /etc/rspamd/lua.local.d /etc/rspamd/local.d/redis.conf \
  /etc/postfix/main.cf.tmp
dpkg-statoverride --list /etc/rspamd/local.d >/dev/null && fail "statoverride of local.d left"
dpkg-statoverride --list /etc/postfix >/dev/null && fail "statoverride of /etc/postfix left"
check_path d 755 root root /etc/postfix
check_path f 644 root root /etc/postfix/main.cf
[[ $(postconf -h myhostname) == mx.pkgtest.example ]] || fail "main.cf content lost"
# The account stays on purge (files it owned may remain elsewhere).
check_account
# And its sudo rule went with the package.
if runuser -u orvane -- sudo -n -l postfix reload >/dev/null 2>&1; then fail "sudo rule left"; fi

step "restore on a fresh install ($V1)"
# A new database, the package installed afresh, its service started once
# (migrations, new session keys): what a rebuilt node looks like.
"/usr/bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres \
  -c "DROP DATABASE orvane" -c "CREATE DATABASE orvane" >/dev/null || fail "new database"
dpkg_run -i "$DEB1"
cp /run/pkgtest/default.edited /etc/default/orvane
start_api
stop_api
absent /var/lib/orvane/setup.json
: >"$SYSTEMCTL_LOG"
out=$(cd / && settings && PATH=$DPKG_PATH /usr/bin/orvane-ctl restore "$BACKUP" 2>&1) || fail "restore: $out"
grep -q '^started orvane-api and orvane-scheduler$' <<<"$out" || fail "restore did not start the services: $out"
got=$(cat "$SYSTEMCTL_LOG")
[[ $got == "stop orvane-api.service orvane-scheduler.service
start orvane-api.service orvane-scheduler.service" ]] || fail "systemctl calls of restore: $got"
check_folders
check_path f 600 orvane orvane /var/lib/orvane/setup.json
check_path f 640 orvane _rspamd /etc/orvane/dkim/example.org.pkg.key
check_path f 600 orvane orvane /etc/orvane/secret/cluster-ca.key
# A second restore would replace a set-up node: refused without --force.
if out=$(cd / && settings && PATH=$DPKG_PATH /usr/bin/orvane-ctl restore "$BACKUP" 2>&1); then
  fail "second restore without --force: $out"
fi
grep -q 'already holds Orvane data' <<<"$out" || fail "second restore: $out"
rm -f "$JAR"
start_api
expect 200 POST /api/v1/auth/login '{"email":"admin@example.org","password":"correct horse battery"}' >/dev/null
expect 200 GET /api/v1/domains | grep -q '"name":"example.org"' || fail "restored domain missing"
stop_api

step "purge after the restore"
dpkg_run -P orvane
absent /etc/orvane /var/lib/orvane /etc/default/orvane

echo "== all package steps passed"
