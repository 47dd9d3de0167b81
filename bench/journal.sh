#!/usr/bin/env bash
# Journal-only runs, whole processes side by side against a real journald:
#   1. a typical 1 KiB cron mail: quillpost vs `logger --journald` fed the same
#      fields vs /bin/true;
#   2. a 64 MiB body: quillpost vs logger --journald with a 64 MiB MESSAGE vs
#      cat of the same file through a pipe; with peak memory.
# Usage: bench/journal.sh [build dir] [runs]   (a private journald is started
# when none runs; set QUILLPOST_PRIVATE_JOURNAL=1 to force one.)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-30}
bin=$PWD/$build/cmd/quillpost/quillpost
[ -x "$bin" ] || { echo "build $bin first" >&2; exit 1; }
echo "loaded libraries:"; ldd "$bin" | sed 's/^/  /'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
body="backup: 1423 files examined, 12 changed, 2.1 GiB transferred in 00:03:12; snapshot rotated; no errors."
{
  printf 'From: root (Cron Daemon)\nTo: root\nSubject: Cron <root@host> /usr/local/bin/nightly-backup\n'
  printf 'Date: Tue, 1 Jul 2003 10:52:37 +0200\nContent-Type: text/plain; charset=UTF-8\n'
  printf 'X-Cron-Env: <SHELL=/bin/sh>\nX-Cron-Env: <HOME=/root>\nX-Cron-Env: <LOGNAME=root>\n\n'
  for i in 1 2 3 4 5 6; do echo "$body"; done
} > "$work/mail.txt"
{
  printf 'MESSAGE=%s\n' "$(for i in 1 2 3 4 5 6; do printf '%s ' "$body"; done)"
  printf 'PRIORITY=6\nFROM=root (Cron Daemon)\nTO=root\nSUBJECT=Cron <root@host> /usr/local/bin/nightly-backup\n'
  printf 'DATE=2003-07-01T10:52:37+02:00\nDESTINATION=root\nQUILLPOST_VERSION=v0.0.0\n'
} > "$work/fields.txt"
head -c $((64 << 20)) /dev/zero | tr '\0' 'q' > "$work/body64"
{ printf 'Subject: big\n\n'; cat "$work/body64"; } > "$work/mail64.txt"
{ printf 'MESSAGE='; cat "$work/body64"; printf '\nPRIORITY=6\n'; } > "$work/fields64.txt"
ls -l "$work"

cat > "$work/plan.json" <<JSON
[
 {"title": "typical 1 KiB cron mail", "commands": [
   {"name": "quillpost root", "argv": ["$bin", "root"], "stdin": "$work/mail.txt"},
   {"name": "logger --journald", "argv": ["logger", "--journald"], "stdin": "$work/fields.txt"},
   {"name": "/bin/true", "argv": ["/bin/true"], "stdin": "$work/mail.txt"}]},
 {"title": "64 MiB body through a pipe", "runs": 7, "commands": [
   {"name": "quillpost root", "argv": ["$bin", "root"], "stdin": "$work/mail64.txt", "pipe": true},
   {"name": "logger --journald (64 MiB MESSAGE)", "argv": ["logger", "--journald"], "stdin": "$work/fields64.txt", "pipe": true},
   {"name": "cat > /dev/null", "argv": ["cat"], "stdin": "$work/mail64.txt", "pipe": true}]}
]
JSON
QUILLPOST_PRIVATE_JOURNAL=${QUILLPOST_PRIVATE_JOURNAL:-} \
  scripts/with-private-journal.sh python3 bench/run_bench.py --runs "$runs" --plan "$work/plan.json"
