"""The Debian packages built for Debian 13 (`scripts/build-deb.sh trixie DIR`),
installed with apt in a fresh trixie root (roots.Root) next to Debian's cron,
against a private journald of trixie's systemd (257):

- a cron job's output arrives through /usr/sbin/sendmail as one journal entry
  with every field;
- quillpost-run writes a failed job's output as one entry with its exit status;
- the installed programs name their own functions in a fatal stop's stack
  trace, and their source files and lines in a failure event's frames sent to
  a loopback receiver (tests/e2e/receiver.py);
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
import shutil
import sys
import unittest

sys.dont_write_bytecode = True
from fixtures import CRON_SENT_DATE_FIELD, cron_entry  # noqa: E402
from receiver import Receiver  # noqa: E402
from roots import NotServed, Root  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEBS = os.environ.get("QUILLPOST_DEB_DIR", "")
# What the autopkgtest's private journal needs of the source tree, for the
# runs outside autopkgtest.
SCRIPTS = ("with-private-journal.sh", "start-journald.sh", "private-mount-namespace.sh")

# Runs chrooted in the root, where the packages and cron are installed: runs
# cron in the foreground under a private journald until the job's mail has
# arrived, and runs the installed programs once each. Leaves what they printed
# in the root's /qp for the test to read.
IN_ROOT = r"""
set -eu
export DEBIAN_FRONTEND=noninteractive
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
apt-get install -y -q --no-install-recommends autopkgtest >/qp/apt.log 2>&1
autopkgtest /qp/source/quillpost_*.dsc /qp/debs/*.deb -- null >/qp/autopkgtest.log 2>&1 \
  && echo 0 >/qp/autopkgtest-status || echo $? >/qp/autopkgtest-status
"""


@unittest.skipUnless(DEBS, "QUILLPOST_DEB_DIR names no directory of trixie-built packages")
class TrixiePackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.root = Root.make("trixie")
        except NotServed:
            raise unittest.SkipTest("the archive does not serve trixie")
        try:
            cls.qp = cls.root.path / "qp"
            debs = pathlib.Path(DEBS).resolve()
            for name, files in (("source", [*debs.glob("quillpost_*.dsc"),
                                            *debs.glob("quillpost_*.tar.*")]),
                                ("debs", [*debs.glob("quillpost_*.deb"),
                                          *debs.glob("quillpost-mta_*_all.deb")]),
                                ("scripts", [ROOT / "scripts" / name for name in SCRIPTS])):
                (cls.qp / name).mkdir(parents=True)
                for path in files:
                    shutil.copy2(path, cls.qp / name)
            cls.root.install_debs(sorted((cls.qp / "debs").iterdir()), also=["cron"])
            (cls.root.path / "etc" / "cron.d" / "quillpost-test").write_text(
                'MAILTO=root\n* * * * * root printf "cron job output\\nsecond line\\n"\n')
            config = cls.qp / "home" / ".config" / "brindle" / "quillpost.toml"
            config.parent.mkdir(parents=True)
            config.write_text("[destinations\n")
            with Receiver() as service:
                cls.result = cls.root.run_in(["env", f"DSN={service.dsn()}", "/bin/bash", "-c",
                                              IN_ROOT], capture_output=True, text=True, timeout=900)
                cls.requests = service.wait_for(1, timeout=2) if cls.result.returncode == 0 else []
        except BaseException:
            cls.root.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.root.remove()

    def setUp(self):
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

    def test_fatal_stop_names_main(self):
        self.assertEqual(self.read("fatal-status").strip(), "2")
        text = self.read("fatal.txt")
        self.assertIn("\npanic: While parsing config: toml: ", text)
        self.assertIn("\n 1# main in /usr/bin/quillpost\n", text)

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
