#!/usr/bin/env bash
# Installs what is needed, builds quillpost, pipes a sample cron mail into it
# and shows the journal entry it wrote (in a private journal when no journal
# service runs on this machine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target quillpost

exec scripts/with-private-journal.sh bash -c '
cat <<MAIL | build/cmd/quillpost/quillpost root
From: root (Cron Daemon)
To: root
Subject: Cron <root@$(hostname)> /usr/local/bin/nightly-backup
Date: $(date -R)
Content-Type: text/plain; charset=UTF-8

nightly-backup: 1423 files, 2.1 GiB copied, 0 errors
MAIL
echo "quillpost exited with status $?"
sleep 0.3
journalctl -o verbose --no-pager -n 1 QUILLPOST_VERSION="$(cat build/version.txt)"
'
