#!/usr/bin/env bash
# Installs what building and running quillpost need (scripts/setup.sh, not the
# test tools), builds quillpost, pipes a sample cron mail into it and shows the
# journal entry that this run wrote (in a private journal when no journal
# service runs on this machine). Exits non-zero when any step fails, with the
# failing step's own message.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The tests' build needs the test packages: the demo builds without them.
cmake -S . -B build -G Ninja -DQUILLPOST_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target quillpost

exec scripts/with-private-journal.sh \
  scripts/send-sample-mail.sh build/cmd/quillpost/quillpost build/version.txt
