#!/usr/bin/env bash
# Sentry delivery, whole processes side by side: a run of quillpost with a DSN
# that points at a local receiver answering 200 (journal switched off, so only
# the delivery is measured) vs `sentry-cli send-event -m` to the same receiver.
# Medians of hyperfine runs; target: quillpost <= 0.5 x sentry-cli.
# Usage: bench/sentry.sh [build dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-30}
bin=$PWD/$build/cmd/quillpost/quillpost
[ -x "$bin" ] || { echo "build $bin first" >&2; exit 1; }
cli=$(scripts/setup-sentry-cli.sh)
[ -n "$cli" ] || { echo "sentry-cli could not be installed" >&2; exit 1; }

work=$(mktemp -d)
receiver_pid=
cleanup() {
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null && wait "$receiver_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

body="backup: 1423 files examined, 12 changed, 2.1 GiB transferred in 00:03:12; snapshot rotated; no errors."
{
  printf 'From: root (Cron Daemon)\nTo: root\nSubject: Cron <root@host> /usr/local/bin/nightly-backup\n'
  printf 'Date: Tue, 1 Jul 2003 10:52:37 +0200\n\n'
  for i in 1 2 3 4 5 6; do echo "$body"; done
} > "$work/mail.txt"
message=$(for i in 1 2 3 4 5 6; do printf '%s ' "$body"; done)

# The receiver: 127.0.0.1 only, answering 200 to everything, until killed.
PYTHONDONTWRITEBYTECODE=1 python3 - "$work/port" <<'PY' &
import pathlib, signal, sys, threading
sys.path.insert(0, "tests/e2e")
from receiver import Receiver
service = Receiver().start()
pathlib.Path(sys.argv[1]).write_text(str(service.port))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
threading.Event().wait()
PY
receiver_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
dsn="http://pub@127.0.0.1:$(cat "$work/port")/1"

export HOME=$work SENTRY_DSN=$dsn QUILLPOST_SENTRY__DSN=$dsn \
  QUILLPOST_DESTINATIONS__SENTRY_ENABLED=true QUILLPOST_DESTINATIONS__JOURNAL_ENABLED=false
# Both must deliver, or the comparison means nothing.
"$bin" root < "$work/mail.txt"
"$cli" send-event -m "$message" > /dev/null

# hyperfine 1.15 has no --input: both commands run under its shell, whose own
# start-up it measures and subtracts.
hyperfine --warmup 3 --runs "$runs" --export-json "$work/times.json" \
  -n "quillpost root (message event)" "'$bin' root < '$work/mail.txt'" \
  -n "sentry-cli send-event -m" "'$cli' send-event -m '$message' > /dev/null"

python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
ours, peer = (r["median"] for r in results)
print(f"medians: quillpost {ours * 1000:.1f} ms, sentry-cli {peer * 1000:.1f} ms, "
      f"ratio {ours / peer:.2f} (target <= 0.50)")
PY
