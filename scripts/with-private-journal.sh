#!/usr/bin/env bash
# Runs a command with a private systemd-journald when none serves this machine:
# in a private mount namespace (scripts/private-mount-namespace.sh, which also
# works in a chroot), /run/systemd/journal and /run/log become fresh tmpfs
# mounts and a volatile journald listens there for as long as the command runs.
#   scripts/with-private-journal.sh sh -c 'echo MESSAGE=hi | logger --journald; journalctl -n 1'
# QUILLPOST_PRIVATE_JOURNAL=1 starts the private journald even when a journal
# service runs. When journald cannot start (it needs a cgroup hierarchy under
# /sys/fs/cgroup, for one), its own messages are shown, the command is not run
# and the exit status is 1; otherwise it is the command's.
# QUILLPOST_JOURNALD_SETTINGS adds lines to the private journald's [Journal]
# settings (such as RuntimeMaxFileSize=1G).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ -S /run/systemd/journal/socket ] && [ -z "${QUILLPOST_PRIVATE_JOURNAL:-}" ]; then
  exec "$@"
fi
if [ -z "${QUILLPOST_IN_NAMESPACE:-}" ]; then
  exec "$here/private-mount-namespace.sh" env QUILLPOST_IN_NAMESPACE=1 "$here/with-private-journal.sh" "$@"
fi
unset QUILLPOST_IN_NAMESPACE

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '[Journal]\nStorage=volatile\nReadKMsg=no\nForwardToSyslog=no\nForwardToWall=no\n%s\n' \
  "${QUILLPOST_JOURNALD_SETTINGS:-}" >"$work/journald.conf"
mkdir -p /run/systemd/journal /run/log
mount -t tmpfs tmpfs /run/systemd/journal
mount -t tmpfs tmpfs /run/log
mount --bind "$work/journald.conf" /etc/systemd/journald.conf

# journald writes its own messages to the kernel log unless told otherwise.
SYSTEMD_LOG_TARGET=console /lib/systemd/systemd-journald 2>"$work/journald.log" &
journald=$!

# journald binds its sockets before the rest of its start-up, so a socket may
# be left behind by one that then stopped. `journalctl --sync` is answered
# only once journald serves.
started=
for _ in $(seq 500); do
  kill -0 "$journald" 2>/dev/null || break
  if [ -S /run/systemd/journal/socket ] && timeout 10 journalctl --sync 2>/dev/null; then
    started=1
    break
  fi
  sleep 0.01
done
if [ -z "$started" ]; then
  if kill -0 "$journald" 2>/dev/null; then
    kill "$journald"
    wait "$journald" 2>/dev/null || true
    echo "with-private-journal: systemd-journald started but did not answer:" >&2
  else
    status=0
    wait "$journald" || status=$?
    echo "with-private-journal: systemd-journald could not start (exit status $status):" >&2
  fi
  sed 's/^/  /' "$work/journald.log" >&2
  exit 1
fi

status=0
"$@" || status=$?
kill "$journald" 2>/dev/null || true
wait "$journald" 2>/dev/null || true
exit "$status"
