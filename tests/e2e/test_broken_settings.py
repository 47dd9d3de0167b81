"""A broken configuration file through every program: quillpost under its
own name stops with status 2 before reading the mail, as it always has; the
sendmail front end stores the mail with the built-in defaults, the job runner
runs the job and the unit reporter reports, each after a line that names the
file. None of them aborts, whatever the file holds."""

import os
import re
import shutil
import tempfile
import unittest

from harness import LINE, run

QUILLPOST = os.environ.get("QUILLPOST_BIN", "")
RUNNER = os.environ.get("QUILLPOST_RUN_BIN", "")
NOTIFY = os.environ.get("QUILLPOST_NOTIFY_BIN", "")

# Files that break the TOML reader, as an admin may leave them: a lone "[", a
# file cut short, a binary file, and inputs that once aborted the reader's own
# checks.
BROKEN = {
    "a lone bracket": b"[\n",
    "a bracket without a line end": b"[",
    "a table header cut short": b"[destinations\n",
    "a file cut short": b"[destinations]\njournal_ena",
    "a binary file": bytes(range(256)) * 4,
    "an array of tables opened twice": b"[[\n",
    "a bracket and a tab": b"[\t\n",
    "a dotted key left open": b"[a.\n",
    "a bracket, a zero byte and a carriage return": b"[\x00\r",
    "a bracket and a quote": b"[;e\"",
    "a time of day that is not one": b"a = 1958-05-27T)7:32:00Z\n",
}

MAIL = b"Subject: nightly\n\nbackup done\n"
CONFIG_PATH = "/etc/brindle/quillpost.toml"


def config_line(r):
    """The "Error reading configuration file" line of run `r`, or None."""
    for line in r.stderr_lines:
        if re.match("^" + LINE + re.escape(f"Error reading configuration file path={CONFIG_PATH} "),
                    line):
            return line
    return None


class BrokenSettings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="quillpost-broken-")
        os.chmod(cls.tree, 0o755)
        cls.sendmail = os.path.join(cls.tree, "sendmail")
        os.symlink(QUILLPOST, cls.sendmail)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree)

    def test_under_its_own_name_quillpost_stops_before_reading(self):
        for name, content in BROKEN.items():
            with self.subTest(name):
                r = run(["root"], MAIL, etc={"brindle/quillpost.toml": content})
                self.assertEqual(r.status, 2)
                self.assertIsNotNone(config_line(r), r.stderr_lines)
                self.assertIn("panic: While parsing config: toml: ", r.stderr.decode(errors="replace"))
                self.assertEqual(r.entries, [])

    def test_the_front_end_stores_the_mail_with_the_built_in_defaults(self):
        for name, content in BROKEN.items():
            with self.subTest(name):
                r = run(["-i", "root"], MAIL, binary=self.sendmail,
                        etc={"brindle/quillpost.toml": content})
                self.assertEqual(r.status, 0, r.stderr_lines)
                self.assertIsNotNone(config_line(r), r.stderr_lines)
                self.assertEqual(len(r.entries), 1)
                e = r.entries[0]
                self.assertEqual(e["MESSAGE"], b"backup done")
                self.assertTrue(e["QUILLPOST_STARTUP_ERROR"].startswith(
                    b"While parsing config: toml: "), e["QUILLPOST_STARTUP_ERROR"])

    def test_the_runner_runs_the_job(self):
        for name, content in BROKEN.items():
            with self.subTest(name):
                r = run(["--", "sh", "-c", "echo ran; exit 3"], b"", binary=RUNNER,
                        etc={"brindle/quillpost.toml": content})
                self.assertEqual((r.status, r.stdout), (3, b""), r.stderr_lines)
                self.assertIsNotNone(config_line(r), r.stderr_lines)
                self.assertEqual(len(r.entries), 1)
                e = r.entries[0]
                self.assertEqual(e["MESSAGE"], b"ran\n")
                self.assertEqual(e["QUILLPOST_EXIT_STATUS"], b"3")
                self.assertTrue(e["QUILLPOST_STARTUP_ERROR"].startswith(
                    b"While parsing config: toml: "))

    def test_the_reporter_reports(self):
        # A user's report: its storm state goes under XDG_RUNTIME_DIR, here the
        # run's own scratch directory. No manager answers systemctl here; the
        # report says so and goes out all the same.
        for name, content in BROKEN.items():
            with self.subTest(name):
                r = run(["--user", "failure", "backup.service"], b"", binary=NOTIFY,
                        env={"XDG_RUNTIME_DIR": "{tmp}", "USER": "ann"},
                        etc={"brindle/quillpost.toml": content})
                self.assertEqual(r.status, 0, r.stderr_lines)
                self.assertIsNotNone(config_line(r), r.stderr_lines)
                self.assertEqual(len(r.entries), 1)
                e = r.entries[0]
                self.assertEqual(e["UNIT"], b"backup.service")
                self.assertTrue(e["SUBJECT"].endswith(b" backup.service failed: result unknown"),
                                e["SUBJECT"])
                self.assertTrue(e["QUILLPOST_STARTUP_ERROR"].startswith(
                    b"While parsing config: toml: "))

    def test_a_directory_in_the_files_place_is_passed_over(self):
        r = run(["root"], MAIL, etc={"brindle/quillpost.toml": None})
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(r.entries[0]["MESSAGE"], b"backup done")


if __name__ == "__main__":
    unittest.main()
