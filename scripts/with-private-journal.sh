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
# settings (such as RuntimeMaxFileSize=1G). journald starts as it does for the
# end-to-end tests (scripts/start-journald.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ -S /run/systemd/journal/socket ] && [ -z "${QUILLPOST_PRIVATE_JOURNAL:-}" ]; then
  exec "$@"
fi
if [ -z "${QUILLPOST_IN_NAMESPACE:-}" ]; then
  exec "$here/private-mount-namespace.sh" env QUILLPOST_IN_NAMESPACE=1 "$here/with-private-journal.sh" "$@"
fi
unset QUILLPOST_IN_NAMESPACE

. "$here/start-journald.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '[Journal]\nStorage=volatile\nReadKMsg=no\nForwardToSyslog=no\nForwardToWall=no\n%s\n' \
  "${QUILLPOST_JOURNALD_SETTINGS:-}" >"$work/journald.conf"
mkdir -p /run/systemd/journal /run/log
mount -t tmpfs tmpfs /run/systemd/journal
mount -t tmpfs tmpfs /run/log
mount --bind "$work/journald.conf" /etc/systemd/journald.conf
start_journald "$work/journald.log" || exit 1

status=0
"$@" || status=$?
kill "$journald_pid" 2>/dev/null || true
wait "$journald_pid" 2>/dev/null || true
exit "$status"
