#!/usr/bin/env bash
# Journal-only runs, whole processes side by side against a real journald:
#   1. a typical 1 KiB cron mail: quillpost vs `logger --journald` fed the same
#      fields vs /bin/true;
#      and the same mail through the sendmail front end, as cron sends it
#      (target: at most 1.2 x quillpost);
#   2. a 64 MiB and a 256 MiB body: quillpost vs logger --journald with the
#      same MESSAGE vs cat of the same file through a pipe; with peak memory
#      (target: quillpost's at most 1.15 x body + 16 MiB: the body is held
#      once, and the entry is sent from it).
# Usage: bench/journal.sh [build dir] [runs]   (always against a private
# journald, whose journal files are raised to 1 GiB for the 256 MiB body.)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-30}
# A relative build directory is taken from the top of the source tree.
[[ $build = /* ]] || build=$PWD/$build
bin=$build/cmd/quillpost/quillpost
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
for mib in 64 256; do
  head -c $((mib << 20)) /dev/zero | tr '\0' 'q' > "$work/body$mib"
  { printf 'Subject: big\n\n'; cat "$work/body$mib"; } > "$work/mail$mib.txt"
  { printf 'MESSAGE='; cat "$work/body$mib"; printf '\nPRIORITY=6\n'; } > "$work/fields$mib.txt"
  rm "$work/body$mib"
done
ln -s "$bin" "$work/sendmail"
ls -l "$work"

cat > "$work/plan.json" <<JSON
[
 {"title": "typical 1 KiB cron mail", "commands": [
   {"name": "quillpost root", "argv": ["$bin", "root"], "stdin": "$work/mail.txt"},
   {"name": "sendmail -FCronDaemon -i ... root", "argv": ["$work/sendmail", "-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"], "stdin": "$work/mail.txt"},
   {"name": "logger --journald", "argv": ["logger", "--journald"], "stdin": "$work/fields.txt"},
   {"name": "/bin/true", "argv": ["/bin/true"], "stdin": "$work/mail.txt"}],
  "targets": [{"name": "sendmail -FCronDaemon -i ... root", "ratio": 1.2}]},
 {"title": "64 MiB body through a pipe", "runs": 7, "commands": [
   {"name": "quillpost root", "argv": ["$bin", "root"], "stdin": "$work/mail64.txt", "pipe": true},
   {"name": "logger --journald (64 MiB MESSAGE)", "argv": ["logger", "--journald"], "stdin": "$work/fields64.txt", "pipe": true},
   {"name": "cat > /dev/null", "argv": ["cat"], "stdin": "$work/mail64.txt", "pipe": true}],
  "targets": [{"name": "quillpost root", "rss_mib": $((64 * 115 / 100 + 16))}]},
 {"title": "256 MiB body through a pipe", "runs": 5, "commands": [
   {"name": "quillpost root", "argv": ["$bin", "root"], "stdin": "$work/mail256.txt", "pipe": true},
   {"name": "logger --journald (256 MiB MESSAGE)", "argv": ["logger", "--journald"], "stdin": "$work/fields256.txt", "pipe": true},
   {"name": "cat > /dev/null", "argv": ["cat"], "stdin": "$work/mail256.txt", "pipe": true}],
  "targets": [{"name": "quillpost root", "rss_mib": $((256 * 115 / 100 + 16))}]}
]
JSON
# A private journald, whose files take the 256 MiB body.
QUILLPOST_PRIVATE_JOURNAL=1 QUILLPOST_JOURNALD_SETTINGS=RuntimeMaxFileSize=1G \
  scripts/with-private-journal.sh python3 bench/run_bench.py --runs "$runs" --plan "$work/plan.json"
