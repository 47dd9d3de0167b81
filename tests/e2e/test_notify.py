"""The report of a failed systemd unit: quillpost-notify@.service and the
script it runs, notify-unit-failure, which writes a mail about the unit and
pipes it into quillpost. The script runs from a tree laid out as installed
(PREFIX/libexec/quillpost/notify-unit-failure beside PREFIX/bin/quillpost)."""

import datetime
import os
import pathlib
import shutil
import subprocess
import tempfile
import textwrap
import unittest

import harness
from harness import run

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = SOURCE / "packaging" / "systemd" / "notify-unit-failure"
UNIT = SOURCE / "packaging" / "systemd" / "quillpost-notify@.service"
HOST = os.uname().nodename
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def fake_command(path, text, status):
    """A stand-in for systemctl or journalctl: prints `text` with $1 in place
    of {first} and exits with `status`."""
    path.write_text("#!/bin/sh\n" + textwrap.dedent(text) + f"exit {status}\n")
    path.chmod(0o755)


class NotifyUnitFailure(unittest.TestCase):
    def setUp(self):
        self.tree = pathlib.Path(tempfile.mkdtemp(prefix="quillpost-notify-"))
        self.addCleanup(shutil.rmtree, self.tree)
        os.chmod(self.tree, 0o755)
        (self.tree / "libexec" / "quillpost").mkdir(parents=True)
        (self.tree / "bin").mkdir()
        self.script = self.tree / "libexec" / "quillpost" / "notify-unit-failure"
        shutil.copy(SCRIPT, self.script)
        os.symlink(harness.QUILLPOST, self.tree / "bin" / "quillpost")
        self.fakes = self.tree / "fakes"
        self.fakes.mkdir()

    def report(self, r):
        """The one entry the script sent, with the run's checks."""
        self.assertEqual((r.status, r.stdout, r.stderr), (0, b"", b""))
        reports = [e for e in r.entries if "SUBJECT" in e]
        self.assertEqual(len(reports), 1, r.entries)
        e = reports[0]
        self.assertEqual(e["FROM"], b"root (systemd)")
        self.assertEqual(e["TO"], b"root")
        self.assertEqual(e["DESTINATION"], b"root")
        self.assertEqual(e["PRIORITY"], b"6")
        sent = datetime.datetime.fromisoformat(e["DATE"].decode())
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertLess(abs((now - sent).total_seconds()), 120)
        return e

    def test_without_systemd_as_pid_1_the_errors_are_the_report(self):
        if os.path.exists("/run/systemd/system"):
            self.skipTest("systemd runs this machine: systemctl would answer")
        r = run(["backup.service"], binary=str(self.script))
        e = self.report(r)
        self.assertEqual(e["SUBJECT"].decode(),
                         f"backup.service on {HOST}: state unknown (systemctl show gave no answer)")
        body = e["MESSAGE"].decode()
        self.assertTrue(body.startswith("$ systemctl status --full --no-pager backup.service\n"), body)
        self.assertIn("System has not been booted with systemd as init system (PID 1).", body)
        self.assertIn("(systemctl exited with status 1)", body)
        self.assertIn("\n\n$ journalctl -u backup.service -n 50 --no-pager\n", body)
        self.assertTrue(body.endswith("-- No entries --"), body)

    def test_a_failed_unit_with_its_status_and_journal_lines(self):
        fake_command(self.fakes / "systemctl", """\
            case $1 in
              show) printf 'Result=exit-code\\nActiveState=failed\\nSubState=failed\\n'; exit 0 ;;
            esac
            echo "x backup.service - Nightly backup"
            echo "     Active: failed (Result: exit-code) since Tue 2026-12-15 10:00:00 UTC"
            """, 3)
        seed = ("printf 'MESSAGE=backup: disk full\\nOBJECT_SYSTEMD_UNIT=backup.service\\n' "
                "| logger --journald; "
                "for i in $(seq 500); do journalctl -q OBJECT_SYSTEMD_UNIT=backup.service "
                "| grep -q . && break; sleep 0.01; done; exec \"$0\" \"$@\"")
        r = run(["-c", seed, str(self.script), "backup.service"], binary="/bin/sh",
                env={"PATH": f"{self.fakes}:{SYSTEM_PATH}"})
        e = self.report(r)
        self.assertEqual(e["SUBJECT"].decode(),
                         f"backup.service on {HOST}: failed/failed, result exit-code")
        body = e["MESSAGE"].decode()
        self.assertIn("$ systemctl status --full --no-pager backup.service\n"
                      "x backup.service - Nightly backup\n"
                      "     Active: failed (Result: exit-code) since Tue 2026-12-15 10:00:00 UTC\n"
                      "\n$ journalctl -u backup.service -n 50 --no-pager\n", body)
        # Status 3 is what systemctl status says of a failed unit: no note.
        self.assertNotIn("exited with status", body)
        self.assertRegex(body, r"\n\S.* backup: disk full$")

    def test_failing_commands_still_give_a_report_with_their_errors(self):
        for name in ("systemctl", "journalctl"):
            fake_command(self.fakes / name, f"""\
                echo "{name}: Failed to connect to bus: No such file or directory" >&2
                """, 1)
        r = run(["db.service"], binary=str(self.script),
                env={"PATH": f"{self.fakes}:{SYSTEM_PATH}"})
        e = self.report(r)
        self.assertEqual(e["SUBJECT"].decode(),
                         f"db.service on {HOST}: state unknown (systemctl show gave no answer)")
        self.assertEqual(e["MESSAGE"].decode(),
                         "$ systemctl status --full --no-pager db.service\n"
                         "systemctl: Failed to connect to bus: No such file or directory\n"
                         "(systemctl exited with status 1)\n"
                         "\n"
                         "$ journalctl -u db.service -n 50 --no-pager\n"
                         "journalctl: Failed to connect to bus: No such file or directory\n"
                         "(journalctl exited with status 1)")

    def test_a_unit_name_cannot_add_header_fields(self):
        fake_command(self.fakes / "systemctl", "", 1)
        fake_command(self.fakes / "journalctl", "", 0)
        r = run(["evil\nFrom: attacker\n\nbody.service"], binary=str(self.script),
                env={"PATH": f"{self.fakes}:{SYSTEM_PATH}"})
        e = self.report(r)
        self.assertEqual(e["SUBJECT"].decode(),
                         f"evil From: attacker  body.service on {HOST}: "
                         "state unknown (systemctl show gave no answer)")

    def test_wrong_command_line(self):
        for args in ([], [""], ["a.service", "b.service"]):
            with self.subTest(args=args):
                r = run(args, binary=str(self.script))
                self.assertEqual(r.status, 2)
                self.assertEqual(r.stderr, b"usage: notify-unit-failure UNIT\n")
                self.assertEqual(r.entries, [])


class NotifyUnit(unittest.TestCase):
    def test_systemd_analyze_verify(self):
        """systemd-analyze verify checks the unit's syntax, that its ExecStart
        program exists and is executable, and that its Documentation page
        exists. The unit names the installed paths, so the script and the
        manual page are laid over /usr in a private mount namespace."""
        with tempfile.TemporaryDirectory(prefix="quillpost-unit-") as tmp:
            os.chmod(tmp, 0o755)
            usr = pathlib.Path(tmp) / "usr"
            (usr / "libexec" / "quillpost").mkdir(parents=True)
            (usr / "share" / "man" / "man1").mkdir(parents=True)
            shutil.copy(SCRIPT, usr / "libexec" / "quillpost" / "notify-unit-failure")
            shutil.copy(SOURCE / "man" / "quillpost.1", usr / "share" / "man" / "man1")
            unit = pathlib.Path(tmp) / UNIT.name
            shutil.copy(UNIT, unit)
            script = (f"mount -t overlay overlay -o lowerdir={usr}:/usr /usr && "
                      f"exec systemd-analyze verify {unit}")
            r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                               capture_output=True, timeout=120)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_the_unit_runs_the_script_for_its_instance(self):
        lines = UNIT.read_text().splitlines()
        self.assertIn("Type=oneshot", lines)
        self.assertIn("ExecStart=/usr/libexec/quillpost/notify-unit-failure %i", lines)


if __name__ == "__main__":
    unittest.main()
