#!/bin/sh
# Whole-process speed and peak memory of the mail intake on a 256 MiB body,
# side by side with cat copying the same file through a pipe.
#   bench/mail/run.sh [BUILD_DIR]        (default: build)
# Needs hyperfine and GNU time (/usr/bin/time). Prints medians, the ratio to
# cat, and peak memory against the limit of 1.1 x body + 16 MiB.
set -eu
build=${1:-build}
driver=$build/bench/mail/bench_mail_stdin
[ -x "$driver" ] || { echo "no $driver: build the target bench_mail_stdin" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mail=$dir/mail.eml
body_mib=256
python3 - "$mail" "$body_mib" <<'PY'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
header = b"From: root (Cron Daemon)\nTo: root\nSubject: big\nDate: Sun, 1 Mar 2026 14:05:09 +0100\n\n"
line = b"rsync: sent 1,234,567 bytes  received 8,901 bytes  total size 42\n"
size = mib << 20
with open(path, "wb") as f:
    f.write(header)
    f.write((line * (size // len(line) + 1))[:size])
PY

hyperfine --warmup 1 --runs 10 --export-json "$dir/times.json" \
  -n cat "cat $mail | cat > /dev/null" \
  -n intake-pipe "cat $mail | $driver" \
  -n intake-file "$driver < $mail" > "$dir/hyperfine.txt"
python3 - "$dir/times.json" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
cat = results["cat"]
for name, median in results.items():
    print(f"{name:12s} median {median * 1000:8.1f} ms   {cat / median:5.2f} x the speed of cat")
PY

body_kib=$((body_mib * 1024))
limit_kib=$((body_kib * 11 / 10 + 16 * 1024))
for how in pipe file; do
  if [ $how = pipe ]; then
    peak=$(cat "$mail" | /usr/bin/time -f %M "$driver" 2>&1 >/dev/null)
  else
    peak=$(/usr/bin/time -f %M "$driver" < "$mail" 2>&1 >/dev/null)
  fi
  echo "peak memory from a $how: $peak KiB (limit $limit_kib KiB, body $body_kib KiB)"
done
