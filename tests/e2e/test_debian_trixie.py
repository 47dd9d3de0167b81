"""The Debian packages built for Debian 13 (`scripts/build-deb.sh trixie DIR`),
installed with apt in a fresh trixie root next to Debian's cron, against a
private journald of trixie's systemd (257):

- a cron job's output arrives through /usr/sbin/sendmail as one journal entry
  with every field;
- quillpost-run writes a failed job's output as one entry with its exit status;
- the installed programs name their own source files and lines: in a fatal
  stop's stack trace, and in a failure event's frames sent to a loopback
  receiver (tests/e2e/receiver.py);
- the source package's autopkgtest (debian/tests) passes, with the root as
  the testbed (autopkgtest's null runner).

Needs root and Debian's archive (the root and its packages come from there).
Skipped unless QUILLPOST_DEB_DIR names the directory that holds the packages
(and the source package: build-deb.sh leaves both there),
and when the archive does not serve trixie."""

import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from fixtures import CRON_SENT_DATE_FIELD, cron_entry  # noqa: E402
from receiver import Receiver  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEBS = os.environ.get("QUILLPOST_DEB_DIR", "")

# Runs in a private mount namespace: makes the root, installs the packages and
# cron, then runs cron in the foreground under a private journald until the
# job's mail has arrived, and runs the installed programs once each. Leaves
# what they printed in the root's /qp for the test to read.
IN_ROOT = r"""
set -eu
src=$1 debs=$2 root=$3 dsn=$4
status=0
"$src/scripts/make-root.sh" trixie "$root" || status=$?
[ "$status" = 0 ] || exit "$status"
mkdir -p "$root/qp/debs" "$root/qp/scripts" "$root/qp/home/.config/brindle"
cp "$debs"/quillpost_*.deb "$debs"/quillpost-mta_*_all.deb "$root/qp/debs/"
mkdir -p "$root/qp/source"
cp "$debs"/quillpost_*.dsc "$debs"/quillpost_*.tar.* "$root/qp/source/"
cp "$src"/scripts/with-private-journal.sh "$src"/scripts/start-journald.sh \
  "$src"/scripts/private-mount-namespace.sh "$root/qp/scripts/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
printf 'MAILTO=root\n* * * * * root printf "cron job output\\nsecond line\\n"\n' >"$root/qp/crontab"
printf '[destinations\n' >"$root/qp/home/.config/brindle/quillpost.toml"
chroot "$root" /usr/bin/env DSN="$dsn" /bin/bash -c '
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
  quillpost-run --monitor trixie-job -- sh -c \"echo job output; exit 3\" && echo 0 >/qp/run-status || echo \$? >/qp/run-status
  journalctl -q -o json SYSLOG_IDENTIFIER=quillpost-run >/qp/run-entries.json
  journalctl --version | head -n 1 >/qp/journald-version
"
# A fatal stop: the configuration file does not parse.
env -i PATH=/usr/bin:/bin HOME=/qp/home TZ=UTC quillpost </dev/null 2>/qp/fatal.txt && echo 0 >/qp/fatal-status || echo $? >/qp/fatal-status
# A failure event: empty input ("Error reading message from stdin"), with Sentry on.
env -i PATH=/usr/bin:/bin HOME=/nonexistent QUILLPOST_SENTRY__DSN="$DSN" quillpost root </dev/null 2>/dev/null || true
dpkg-query -W -f="\${Version}" quillpost >/qp/version
# The autopkgtest of the source package, with the null runner: the root is the testbed.
apt-get install -y -q --no-install-recommends autopkgtest >>/qp/apt.log 2>&1
autopkgtest /qp/source/quillpost_*.dsc /qp/debs/*.deb -- null >/qp/autopkgtest.log 2>&1 \
  && echo 0 >/qp/autopkgtest-status || echo $? >/qp/autopkgtest-status
'
"""


@unittest.skipUnless(DEBS, "QUILLPOST_DEB_DIR names no directory of trixie-built packages")
class TrixiePackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.TemporaryDirectory(dir="/var/tmp")
        root = pathlib.Path(cls.base.name) / "root"
        with Receiver() as service:
            result = subprocess.run(
                [str(ROOT / "scripts" / "private-mount-namespace.sh"), "bash", "-c", IN_ROOT,
                 "in-root", str(ROOT), str(pathlib.Path(DEBS).resolve()), str(root),
                 service.dsn()],
                capture_output=True, text=True, timeout=900)
            cls.requests = service.wait_for(1, timeout=2) if result.returncode == 0 else []
        cls.result = result
        cls.qp = root / "qp"

    @classmethod
    def tearDownClass(cls):
        cls.base.cleanup()

    def setUp(self):
        if self.result.returncode == 77:
            self.skipTest("the archive does not serve trixie")
        self.assertEqual(self.result.returncode, 0, self.result.stderr)

    def read(self, name):
        return (self.qp / name).read_text()

    def entries(self, name):
        return [json.loads(line) for line in self.read(name).splitlines() if line.strip()]

    def test_journald_is_trixies(self):
        self.assertRegex(self.read("journald-version"), r"^systemd 257\b")

    def test_cron_mail_arrives_as_one_entry_with_every_field(self):
        entries = self.entries("entries.json")
        self.assertEqual(len(entries), 1, entries)
        entry = entries[0]
        want = {**cron_entry("cron job output\nsecond line"), "PRIORITY": "6",
                "QUILLPOST_VERSION": f"v{self.read('version')}"}
        self.assertEqual({k: entry.get(k) for k in want}, want)
        self.assertRegex(entry.get("SUBJECT", ""), r"^Cron <root@[^>]+> printf ")
        self.assertRegex(entry.get("DATE", ""), CRON_SENT_DATE_FIELD)
        self.assertEqual(entry.get("QUILLPOST_FRONT_END"), "sendmail")

    def test_job_runner_writes_a_failed_job_as_one_entry(self):
        self.assertEqual(self.read("run-status").strip(), "3")
        entries = self.entries("run-entries.json")
        self.assertEqual(len(entries), 1, entries)
        want = {"MESSAGE": "job output\n", "QUILLPOST_MONITOR": "trixie-job",
                "QUILLPOST_EXIT_STATUS": "3", "PRIORITY": "3"}
        self.assertEqual({k: entries[0].get(k) for k in want}, want)

    def test_fatal_stop_names_main_and_a_line(self):
        self.assertEqual(self.read("fatal-status").strip(), "2")
        text = self.read("fatal.txt")
        self.assertIn("\npanic: While parsing config: toml: ", text)
        self.assertRegex(text, r"/cmd/quillpost/main\.cpp:[0-9]+")

    def test_autopkgtest_passes(self):
        self.assertEqual(self.read("autopkgtest-status").strip(), "0",
                         self.read("autopkgtest.log")[-3000:])
        self.assertRegex(self.read("autopkgtest.log"), r"(?m)^cron-mail +PASS")

    def test_failure_event_names_main_and_a_line(self):
        self.assertTrue(self.requests, "no failure event arrived")
        frames = self.requests[0].event()["exception"]["values"][-1]["stacktrace"]["frames"]
        main = [f for f in frames if f.get("function") == "main"]
        self.assertTrue(main, frames)
        self.assertTrue(main[0].get("abs_path", "").endswith("/cmd/quillpost/main.cpp"), main)
        self.assertGreater(main[0].get("lineno", 0), 0)


if __name__ == "__main__":
    unittest.main()
