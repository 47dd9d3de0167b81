#!/usr/bin/env bash
# Runs a command with a private systemd-journald when none serves this machine:
# in a mount namespace, /run/systemd/journal and /run/log become fresh tmpfs
# mounts and a volatile journald listens there for as long as the command runs.
#   scripts/with-private-journal.sh sh -c 'echo hi | logger --journald; journalctl -n 1'
# QUILLPOST_JOURNALD_SETTINGS adds lines to the private journald's [Journal]
# settings (such as RuntimeMaxFileSize=1G).
set -euo pipefail

if [ -S /run/systemd/journal/socket ] && [ -z "${QUILLPOST_PRIVATE_JOURNAL:-}" ]; then
  exec "$@"
fi
if [ -z "${QUILLPOST_IN_NAMESPACE:-}" ]; then
  export QUILLPOST_IN_NAMESPACE=1
  exec unshare -m --propagation private "$0" "$@"
fi

conf=$(mktemp)
printf '[Journal]\nStorage=volatile\nReadKMsg=no\nForwardToSyslog=no\nForwardToWall=no\n%s\n' \
  "${QUILLPOST_JOURNALD_SETTINGS:-}" > "$conf"
mkdir -p /run/systemd/journal /run/log
mount -t tmpfs tmpfs /run/systemd/journal
mount -t tmpfs tmpfs /run/log
mount --bind "$conf" /etc/systemd/journald.conf
/lib/systemd/systemd-journald 2>/dev/null &
journald=$!
for _ in $(seq 500); do [ -S /run/systemd/journal/socket ] && break; sleep 0.01; done
status=0
"$@" || status=$?
kill "$journald"
wait "$journald" 2>/dev/null || true
rm -f "$conf"
exit "$status"
