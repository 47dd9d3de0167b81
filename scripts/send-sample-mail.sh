#!/usr/bin/env bash
# Pipes a sample cron mail into quillpost and shows the journal entry that this
# run wrote, and no other:
#   scripts/send-sample-mail.sh QUILLPOST VERSION_FILE
# The entry is looked up by the sending process's id, quillpost's version and
# the time the run began, so an entry from an earlier run is never shown.
# Needs a journal service (scripts/with-private-journal.sh starts one). Exits 1
# when quillpost fails or when no entry of this run arrives within 5 seconds.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: scripts/send-sample-mail.sh QUILLPOST VERSION_FILE" >&2
  exit 2
fi
bin=$1
version=$(head -n 1 "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/mail" <<MAIL
From: root (Cron Daemon)
To: root
Subject: Cron <root@$(hostname)> /usr/local/bin/nightly-backup
Date: $(date -R)
Content-Type: text/plain; charset=UTF-8

nightly-backup: 1423 files, 2.1 GiB copied, 0 errors
MAIL

start=$(date +%s.%N)
"$bin" root <"$work/mail" 2>"$work/stderr" &
pid=$!
status=0
wait "$pid" || status=$?
echo "quillpost exited with status $status"
cat "$work/stderr" >&2
[ "$status" = 0 ] || exit 1

for _ in $(seq 50); do
  entry=$(journalctl -q -o verbose --no-pager --since "@$start" _PID="$pid" QUILLPOST_VERSION="$version")
  if [ -n "$entry" ]; then
    printf '%s\n' "$entry"
    exit 0
  fi
  sleep 0.1
done
echo "send-sample-mail: no journal entry from this run (quillpost $version, process $pid) arrived" >&2
exit 1
