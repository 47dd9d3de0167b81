"""The Debian packages built for Debian 13 (`scripts/build-deb.sh trixie DIR`),
installed with apt in a fresh trixie root next to Debian's cron: a cron job's
output arrives through /usr/sbin/sendmail as one journal entry with every
field, in a private journald of trixie's systemd (257).

Needs root and Debian's archive (the root and its packages come from there).
Skipped unless QUILLPOST_DEB_DIR names the directory that holds the packages,
and when the archive does not serve trixie."""

import json
import os
import pathlib
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEBS = os.environ.get("QUILLPOST_DEB_DIR", "")

# Runs in a private mount namespace: makes the root, installs the packages and
# cron, then runs cron in the foreground under a private journald until the
# job's mail has arrived, and prints the entries quillpost wrote as JSON.
IN_ROOT = r"""
set -eu
src=$1 debs=$2 root=$3
status=0
"$src/scripts/make-root.sh" trixie "$root" || status=$?
[ "$status" = 0 ] || exit "$status"
mkdir -p "$root/qp/debs" "$root/qp/scripts"
cp "$debs"/quillpost_*.deb "$debs"/quillpost-mta_*_all.deb "$root/qp/debs/"
cp "$src"/scripts/with-private-journal.sh "$src"/scripts/private-mount-namespace.sh "$root/qp/scripts/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
printf 'MAILTO=root\n* * * * * root printf "cron job output\\nsecond line\\n"\n' >"$root/qp/crontab"
chroot "$root" /bin/bash -c '
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
apt-get install -y -q ./qp/debs/*.deb cron >/qp/apt.log 2>&1 || { cat /qp/apt.log >&2; exit 1; }
cp /qp/crontab /etc/cron.d/quillpost-test
/qp/scripts/with-private-journal.sh bash -c "
  cron -f -L 0 &
  cron=\$!
  for _ in \$(seq 150); do
    journalctl -q -o json FROM=\"root (Cron Daemon)\" >/qp/entries.json
    [ -s /qp/entries.json ] && break
    sleep 0.5
  done
  kill \$cron
  journalctl --version | head -n 1 >/qp/journald-version
"
dpkg-query -W -f="\${Version}" quillpost >/qp/version
'
echo "$(cat "$root/qp/version")"
cat "$root/qp/journald-version"
cat "$root/qp/entries.json"
"""


@unittest.skipUnless(DEBS, "QUILLPOST_DEB_DIR names no directory of trixie-built packages")
class TrixiePackages(unittest.TestCase):
    def test_cron_mail_arrives_as_one_entry_with_every_field(self):
        with tempfile.TemporaryDirectory(dir="/var/tmp") as base:
            result = subprocess.run(
                [str(ROOT / "scripts" / "private-mount-namespace.sh"), "bash", "-c", IN_ROOT,
                 "in-root", str(ROOT), str(pathlib.Path(DEBS).resolve()), f"{base}/root"],
                capture_output=True, text=True, timeout=900)
        if result.returncode == 77:
            self.skipTest("the archive does not serve trixie")
        self.assertEqual(result.returncode, 0, result.stderr)
        version, journald, *lines = result.stdout.splitlines()
        self.assertRegex(journald, r"^systemd 257\b")
        entries = [json.loads(line) for line in lines if line.strip()]
        self.assertEqual(len(entries), 1, entries)
        entry = entries[0]
        want = {
            "MESSAGE": "cron job output\nsecond line",
            "PRIORITY": "6",
            "FROM": "root (Cron Daemon)",
            "TO": "root",
            "DESTINATION": "root",
            "QUILLPOST_VERSION": f"v{version}",
        }
        self.assertEqual({k: entry.get(k) for k in want}, want)
        self.assertRegex(entry.get("SUBJECT", ""), r"^Cron <root@[^>]+> printf ")
        self.assertRegex(entry.get("DATE", ""), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(entry.get("_COMM", "sendmail"), "sendmail")


if __name__ == "__main__":
    unittest.main()
