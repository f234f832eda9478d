#!/usr/bin/env bash
# Run by scripts/package-test inside a private mount namespace (unshare -m):
# builds the throw-away root (overlay of / with its writable layer on a tmpfs
# in $T), runs in-root.sh chrooted into it, then audits what the steps left
# in the writable layer.
set -euo pipefail

: "${T:?}" "${PKG_SRC:?}"
# Mounting here would mount on the machine itself.
if [[ -z ${HOST_MNTNS:-} || $(readlink /proc/self/ns/mnt) == "$HOST_MNTNS" ]]; then
  echo "in-namespace.sh: not in a private mount namespace; run scripts/package-test" >&2
  exit 2
fi

mount -t tmpfs -o mode=0755 pkgtest "$T"
mkdir "$T/upper" "$T/work" "$T/root"
mount -t overlay pkgtest -o "lowerdir=/,upperdir=$T/upper,workdir=$T/work" "$T/root"
R=$T/root
mount --rbind /dev "$R/dev"
mount -t proc proc "$R/proc"
mount --rbind /sys "$R/sys"
mount -t tmpfs -o mode=0755 run "$R/run"
mount -t tmpfs -o mode=1777 tmp "$R/tmp"
mkdir -p "$R/run/lock"
# This machine may forbid service starts (policy-rc.d answering 101); the
# fresh system of the test allows them, so the maintainer scripts' start and
# restart calls are seen.
if [[ -e $R/usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 0\n' >"$T/policy-rc.d"
  chmod 0755 "$T/policy-rc.d"
  mount --bind "$T/policy-rc.d" "$R/usr/sbin/policy-rc.d"
fi
touch "$R/run/orvane-pkgtest-root"
# The source tree (test scripts, built packages), read-only at the same path:
# the overlay shows only the root file system, and the tree may live on
# another one.
SRC_TREE=$(dirname "$PKG_SRC")
mkdir -p "$R$SRC_TREE"
mount --bind "$SRC_TREE" "$R$SRC_TREE"
mount -o remount,bind,ro "$R$SRC_TREE"

env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  DEB1="$DEB1" DEB2="$DEB2" V1="$V1" V2="$V2" PG_PORT="$PG_PORT" API_PORT="$API_PORT" \
  PKG_SRC="$PKG_SRC" chroot "$R" bash "$PKG_SRC/test/in-root.sh"

# Every entry of the writable layer must be an expected one, and folders
# copied up from the machine must have kept their owner and mode (the purge
# gives Postfix and Rspamd theirs back).
echo "== audit of what the steps left behind"
bad=0
cd "$T/upper"
while IFS= read -r -d "" p; do
  p=${p#./}
  if [[ -c $p ]] && [[ $(stat -c %t:%T "$p") == 0:0 ]]; then
    if grep -qxF "/$p" "$R/run/pkgtest/fresh-removed" 2>/dev/null; then continue; fi
    echo "deleted from the system: /$p" >&2
    bad=1
    continue
  fi
  if [[ $(stat -c %U:%G "$p") == *orvane* ]]; then
    echo "left owned by orvane: /$p" >&2
    bad=1
    continue
  fi
  if [[ -d $p ]]; then
    if [[ ! -d /$p ]]; then
      case /$p in
        /var/lib/sudo | /var/lib/sudo/*) ;; # sudo's lecture marks
        *) echo "new folder left: /$p" >&2; bad=1 ;;
      esac
    elif [[ $(stat -c '%a %U %G' "$p") != "$(stat -c '%a %U %G' "/$p")" ]]; then
      echo "folder changed: /$p $(stat -c '%a %U %G' "/$p") -> $(stat -c '%a %U %G' "$p")" >&2
      bad=1
    fi
    continue
  fi
  case /$p in
    # The account stays after purge (Debian practice).
    /etc/passwd | /etc/passwd- | /etc/group | /etc/group- | /etc/shadow | /etc/shadow- | \
      /etc/gshadow | /etc/gshadow- | /etc/.pwd.lock) ;;
    # The test's own stand-in for a configured Postfix.
    /etc/postfix/main.cf) ;;
    # dpkg's records and log.
    /var/lib/dpkg/* | /var/log/dpkg.log) ;;
    # man-db's index, which its trigger rebuilds for the package's man pages.
    /var/cache/man/*) ;;
    # sudo's lecture marks, and its mails about the refused attempts the
    # checks make on purpose (dropped into Postfix's maildrop).
    /var/lib/sudo/*) ;;
    /var/spool/postfix/maildrop/*) tr -c '[:print:]\n' . <"$p" | grep -q 'SECURITY information' ||
      { echo "unexpected mail left: /$p" >&2; bad=1; } ;;
    *) echo "file left: /$p" >&2; bad=1 ;;
  esac
done < <(find . -mindepth 1 -print0)
if [[ $bad -ne 0 ]]; then
  echo "FAIL [audit]: the steps left unexpected changes" >&2
  exit 1
fi
echo "== audit passed"
