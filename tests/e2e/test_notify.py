"""The report of a failed or recovered systemd unit: quillpost-notify@.service,
quillpost-notify-recovery@.service, their user-manager twins and the program
they run, tried under a booted systemd (booted.py: a Debian root with the
built quillpost installed, systemd as its PID 1). One container serves the
whole file; each test uses units of its own."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from booted import BootedSystem

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SYSTEMD = SOURCE / "packaging" / "systemd"
UNITS = ["quillpost-notify@.service", "quillpost-notify-recovery@.service"]
NOTIFY = os.environ.get("QUILLPOST_NOTIFY_BIN", "")
# The storm window the tests set, short enough to wait out.
WINDOW_SECONDS = 20

ATTACHED = "[Unit]\nOnFailure=quillpost-notify@%n.service\n"


class BootedNotify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = BootedSystem.start()
        try:
            cls.system.write("/etc/systemd/system/quillpost-notify@.service.d/window.conf",
                             f"[Service]\nEnvironment=QUILLPOST_NOTIFY_WINDOW={WINDOW_SECONDS}s\n")
            cls.host = cls.system.run(["cat", "/proc/sys/kernel/hostname"]).stdout.strip()
        except BaseException:
            cls.system.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.system.stop()

    # -- helpers -----------------------------------------------------------

    def add_unit(self, name, text, user=None):
        folder = (f"/home/{user}/.config/systemd/user" if user else "/etc/systemd/system")
        self.system.write(f"{folder}/{name}", text)
        if user:
            self.system.run(["chown", "-R", f"{user}:{user}", f"/home/{user}/.config"])
            # A manager that has just started may not answer on its bus yet.
            self.system.wait_for(f"{user}'s manager to reload", lambda: self.user_systemctl(
                user, "daemon-reload", check=False).returncode == 0)
        else:
            self.system.run(["systemctl", "daemon-reload"])

    def user_systemctl(self, user, *args, check=True):
        return self.system.run(["systemctl", "--user", "-M", f"{user}@", *args], check=check)

    def handler_runs(self, handler):
        """How many runs of `handler` the manager has finished, as its journal says."""
        ended = ("JOB_TYPE=start", "JOB_RESULT=done", "JOB_RESULT=failed")
        return len(self.system.entries(f"UNIT={handler}", *ended) +
                   self.system.entries(f"USER_UNIT={handler}", *ended))

    def start_and_wait(self, unit, handler, user=None):
        """Starts `unit` (expected to fail) and waits until `handler` has
        finished one more run."""
        before = self.handler_runs(handler)
        if user:
            self.user_systemctl(user, "start", unit, check=False)
        else:
            self.system.run(["systemctl", "start", unit], check=False)
        self.system.wait_for(f"a run of {handler}", lambda: self.handler_runs(handler) > before)

    def reports(self, unit, kind="failure"):
        return self.system.entries(f"QUILLPOST_REPORT={kind}", f"UNIT={unit}")

    def unit_lines(self, unit, body):
        """What a failed check on the report's log section needs to be read:
        the body, and the unit's lines as the journal holds them."""
        held = [{k: e.get(k) for k in ("__REALTIME_TIMESTAMP", "_SYSTEMD_UNIT",
                                        "_SYSTEMD_INVOCATION_ID", "_PID", "MESSAGE", "_COMM")}
                for e in self.system.entries(f"_SYSTEMD_UNIT={unit}") +
                self.system.entries("--grep", "line of")]
        started = self.system.run(["systemctl", "show", "--timestamp=us+utc", "-P",
                                   "InactiveExitTimestamp", unit], check=False).stdout
        return f"{body}\nrun began: {started}lines: {held}"

    # -- tests -------------------------------------------------------------

    def test_a_failed_service_is_reported_with_its_own_run_only(self):
        """Its subject names result and status; the body holds that run's
        lines, not the earlier run's, and a forged header line stays body text."""
        self.add_unit("nightly.service", ATTACHED + """\
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'if [ -e /run/nightly-ran ]; then echo second run; \\
  echo "Subject: forged"; echo .; echo "From: mallory"; exit 3; fi; \\
  echo first run; touch /run/nightly-ran'
""")
        self.system.run(["systemctl", "start", "nightly.service"])
        self.start_and_wait("nightly.service", "quillpost-notify@nightly.service.service")
        [report] = self.reports("nightly.service")
        invocation = self.system.run(["systemctl", "show", "-P", "InvocationID",
                                      "nightly.service"]).stdout.strip()
        subject = f"[{self.host}] nightly.service failed: exit-code, status 3"
        self.assertEqual({k: report.get(k) for k in (
            "SUBJECT", "UNIT", "UNIT_RESULT", "EXIT_CODE", "EXIT_STATUS", "INVOCATION_ID",
            "FOLDED_FAILURES", "FROM", "TO", "DESTINATION", "PRIORITY", "SYSLOG_IDENTIFIER")}, {
            "SUBJECT": subject, "UNIT": "nightly.service", "UNIT_RESULT": "exit-code",
            "EXIT_CODE": "exited", "EXIT_STATUS": "3", "INVOCATION_ID": invocation,
            "FOLDED_FAILURES": "0", "FROM": "root (systemd)", "TO": "root",
            "DESTINATION": "root", "PRIORITY": "3", "SYSLOG_IDENTIFIER": "quillpost-notify"})
        started = self.system.run(["systemctl", "show", "--timestamp=us+utc", "-P",
                                   "InactiveExitTimestamp", "nightly.service"]).stdout.strip()
        body = report["MESSAGE"]
        lines = body.splitlines()
        self.assertEqual(lines[:3], [subject, "",
                                     f"$ journalctl _SYSTEMD_INVOCATION_ID={invocation} + "
                                     f"_SYSTEMD_UNIT=nightly.service '--since={started}' "
                                     "-o short-iso --no-pager -q"],
                         self.unit_lines("nightly.service", body))
        logged = [line.split(": ", 1)[1] for line in lines[3:7]]
        self.assertEqual(logged, ["second run", "Subject: forged", ".", "From: mallory"])
        self.assertEqual(lines[7], "")  # the log is that run's, and only that run's
        self.assertIn("\n\n$ systemctl status --full --no-pager --lines=0 -- nightly.service\n"
                      "× nightly.service\n", body)
        self.assertRegex(body, r"\n\nAutomatic restarts: 0\nMain process started: .+\n"
                               r"Main process exited: .+\nState changed: .+$")
        # Every failure report, and only reports, by the journal's own fields.
        listed = self.system.entries("UNIT_RESULT=exit-code", "QUILLPOST_REPORT=failure")
        self.assertIn(subject, [e["SUBJECT"] for e in listed])
        # Failed units are listed with the errors, beside systemd's own "Failed
        # to start" line, and the subject is in the journal once: the
        # handler's own output stays empty.
        errors = self.system.run(["journalctl", "-p", "err", "-o", "cat", "--no-pager", "-q",
                                  "UNIT=nightly.service"]).stdout.splitlines()
        self.assertIn(subject, errors)
        handler = "quillpost-notify@nightly.service.service"
        self.assertEqual(self.system.entries(f"_SYSTEMD_UNIT={handler}", "_TRANSPORT=stdout"),
                         [])

    def test_a_busy_machine_keeps_each_run_its_own_lines(self):
        """On a busy machine journald often reads a short run's output only
        after the run has ended, and stores it without the run's invocation ID
        (4 runs of 15 with six busy loops in this container): the report holds
        those lines anyway, as the lines of the unit's processes since the run
        began."""
        for i in range(6):  # busy loops, bounded in time
            self.system.run(["systemd-run", f"--unit=busy{i}", "timeout", "60",
                             "sh", "-c", "while :; do :; done"])
            self.addCleanup(self.system.run, ["systemctl", "stop", f"busy{i}.service"],
                            check=False)
        self.add_unit("burst@.service", ATTACHED + """\
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'echo first line of %i; echo last line of %i; exit 3'
""")
        runs = range(8)
        for i in runs:
            unit = f"burst@{i}.service"
            self.start_and_wait(unit, f"quillpost-notify@{unit}.service")
        for i in runs:
            with self.subTest(run=i):
                [report] = self.reports(f"burst@{i}.service")
                lines = report["MESSAGE"].splitlines()
                self.assertTrue(lines[2].startswith("$ journalctl _SYSTEMD_INVOCATION_ID="),
                                self.unit_lines(f"burst@{i}.service", report["MESSAGE"]))
                self.assertEqual([line.split(": ", 1)[-1] for line in lines[3:6]],
                                 [f"first line of {i}", f"last line of {i}", ""],
                                 self.unit_lines(f"burst@{i}.service", report["MESSAGE"]))

    def test_a_killed_service_and_a_long_log(self):
        self.add_unit("noisy.service", ATTACHED + """\
[Service]
ExecStart=/bin/sh -c 'i=0; while [ $i -lt 250 ]; do i=$((i+1)); echo "line $i"; done; \\
  sleep 0.5; kill -KILL $$$$'
""")
        self.start_and_wait("noisy.service", "quillpost-notify@noisy.service.service")
        [report] = self.reports("noisy.service")
        self.assertEqual(report["SUBJECT"],
                         f"[{self.host}] noisy.service failed: signal, signal KILL")
        self.assertEqual((report["EXIT_CODE"], report["EXIT_STATUS"]), ("killed", "KILL"))
        lines = report["MESSAGE"].splitlines()
        # 200 lines kept, the newest: "line 51" to "line 250".
        self.assertEqual(lines[3], "[50 earlier lines of this run left out]")
        self.assertTrue(lines[4].endswith(": line 51"), lines[4])
        self.assertTrue(lines[203].endswith(": line 250"), lines[203])
        self.assertEqual(lines[204], "")

    def test_a_template_instance_with_an_escaped_name(self):
        """Spaces, quotes and dashes of the instance stay escaped in the unit's
        name, which reaches systemctl and journalctl as one argument."""
        self.add_unit("archive@.service", ATTACHED + """\
[Service]
Type=oneshot
ExecStart=/bin/echo archiving %I
ExecStart=/bin/sh -c 'exit 4'
""")
        unit = r"archive@my\x20disk\x27s\x2dcopy.service"
        self.start_and_wait(unit, f"quillpost-notify@{unit}.service")
        [report] = self.reports(unit)
        self.assertEqual(report["SUBJECT"], f"[{self.host}] {unit} failed: exit-code, status 4")
        body = report["MESSAGE"]
        self.assertRegex(body, r"\n\S+ \S+ echo\[\d+\]: archiving my disk's-copy\n")
        self.assertIn("\n$ systemctl status --full --no-pager --lines=0 -- "
                      r"'archive@my\x20disk\x27s\x2dcopy.service'" "\n"
                      f"× {unit}\n     Loaded: loaded (/etc/systemd/system/archive@.service;",
                      body)

    def test_a_flapping_service_gets_one_report_per_window(self):
        """Restart=on-failure until the start limit, three times within the
        window: one report; the first failure after the window tells the two
        that were folded."""
        self.add_unit("flapping.service", ATTACHED + """\
StartLimitBurst=3
StartLimitIntervalSec=1h

[Service]
ExecStart=/bin/sh -c 'echo giving up; exit 7'
Restart=on-failure
RestartSec=100ms
""")
        handler = "quillpost-notify@flapping.service.service"
        started = time.monotonic()
        reported = None  # a moment after the first report
        for _ in range(3):
            self.system.run(["systemctl", "reset-failed", "flapping.service"], check=False)
            self.start_and_wait("flapping.service", handler)
            reported = reported or time.monotonic()
        self.assertLess(time.monotonic() - started, WINDOW_SECONDS, "too slow for the window")
        [first] = self.reports("flapping.service")
        self.assertEqual(first["SUBJECT"],
                         f"[{self.host}] flapping.service failed: exit-code, status 7")
        self.assertIn("\nAutomatic restarts: 3\n", first["MESSAGE"])
        self.assertEqual(self.system.run(["cat", "/run/quillpost-notify/flapping.service"])
                         .stdout.splitlines()[1:], ["folded=2", "awaiting-recovery=1"])
        # The handler's own log tells only why the folded failures got no report.
        told = [e["MESSAGE"] for e in self.system.entries(f"_SYSTEMD_UNIT={handler}",
                                                          "_TRANSPORT=stdout")]
        self.assertEqual(told, ["flapping.service: failure not reported "
                                "(a report is recent or none is due)"] * 2)

        time.sleep(max(0.0, WINDOW_SECONDS + 0.5 - (time.monotonic() - reported)))
        self.system.run(["systemctl", "reset-failed", "flapping.service"], check=False)
        self.start_and_wait("flapping.service", handler)
        reports = self.reports("flapping.service")
        self.assertEqual(len(reports), 2)
        self.assertEqual(reports[1]["SUBJECT"],
                         f"[{self.host}] flapping.service failed: exit-code, status 7 "
                         "(2 more failures since the last report)")
        self.assertEqual(reports[1]["FOLDED_FAILURES"], "2")
        self.assertRegex(reports[1]["MESSAGE"].splitlines()[2],
                         r"^2 more failures of flapping.service since the report of "
                         r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC were folded into this one\.$")

    def test_recovery_is_reported_once_after_a_failure_report(self):
        self.add_unit("flaky.service", """\
[Unit]
OnFailure=quillpost-notify@%n.service
OnSuccess=quillpost-notify-recovery@%n.service

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'echo trying; [ ! -e /run/flaky-fails ]'
""")
        recovery = "quillpost-notify-recovery@flaky.service.service"
        failure = "quillpost-notify@flaky.service.service"
        self.start_and_wait("flaky.service", recovery)  # an ordinary success
        self.system.run(["touch", "/run/flaky-fails"])
        self.start_and_wait("flaky.service", failure)
        self.system.run(["rm", "/run/flaky-fails"])
        self.start_and_wait("flaky.service", recovery)  # the recovery
        self.start_and_wait("flaky.service", recovery)  # ordinary again
        self.assertEqual(len(self.reports("flaky.service")), 1)
        [recovered] = self.reports("flaky.service", "recovery")
        self.assertEqual((recovered["SUBJECT"], recovered["UNIT_RESULT"], recovered["PRIORITY"],
                          recovered["SYSLOG_IDENTIFIER"]),
                         (f"[{self.host}] flaky.service recovered", "success", "5",
                          "quillpost-notify"))
        self.assertEqual(recovered["MESSAGE"].splitlines()[2:4], [
            "flaky.service succeeded after a reported failure.", ""])
        self.assertNotIn("FOLDED_FAILURES", recovered)

    def test_a_user_service_of_a_lingering_user(self):
        system = self.system
        system.run(["useradd", "-m", "alice"])
        system.run(["loginctl", "enable-linger", "alice"])
        system.wait_for("alice's manager", lambda: system.run(
            ["systemctl", "is-active", "user@1000.service"], check=False).stdout.strip() == "active")
        self.add_unit("sync.service", ATTACHED + """\
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'echo "cannot reach the server"; exit 5'
""", user="alice")
        self.start_and_wait("sync.service", "quillpost-notify@sync.service.service", user="alice")
        [report] = self.reports("sync.service")
        self.assertEqual((report["SUBJECT"], report["_UID"], report["FROM"], report["TO"]),
                         (f"[{self.host}] sync.service failed: exit-code, status 5", "1000",
                          "alice (systemd --user)", "alice"))
        body = report["MESSAGE"]
        # By the run's invocation ID. Now and then, in a busy container, the
        # run's stdout line has not reached the user's journal when the
        # handler reads it, even seconds later (a user cannot ask journald to
        # --sync): the report then falls back to the unit's lines since the
        # run started, which hold at least the manager's own.
        by_invocation = (r"\n\$ journalctl --user _SYSTEMD_INVOCATION_ID=[0-9a-f]{32} "
                         r"-o short-iso --no-pager -q\n\S+ \S+ sh\[\d+\]: "
                         r"cannot reach the server\n")
        by_unit = (r"\n\(No line carries the run's invocation ID: these are the unit's lines "
                   r"since its main process started.\)\n\$ journalctl --user -u sync.service "
                   r"'--since=[^']+' -n 200 -o short-iso --no-pager -q\n(.*\n)*"
                   r"\S+ \S+ systemd\[\d+\]: sync.service: Main process exited, code=exited, "
                   r"status=5/NOTINSTALLED\n")
        self.assertRegex(body, f"{by_invocation}|{by_unit}")
        self.assertIn("\n$ systemctl --user status --full --no-pager --lines=0 -- sync.service\n"
                      "× sync.service\n", body)
        self.assertEqual(system.run(["stat", "-c", "%U %a", "/run/user/1000/quillpost-notify"])
                         .stdout.strip(), "alice 700")

    def test_the_drop_in_for_every_service_with_its_guard(self):
        """The drop-in the manual shows attaches the handler to every service;
        its guard keeps a failing handler from being handled."""
        system = self.system
        system.write("/etc/systemd/system/service.d/10-quillpost-notify.conf", ATTACHED)
        system.run(["ln", "-sf", "/dev/null",
                    "/etc/systemd/system/quillpost-notify@.service.d/10-quillpost-notify.conf"])
        system.run(["mkdir", "-p", "/etc/systemd/system/quillpost-notify-recovery@.service.d"])
        system.run(["ln", "-sf", "/dev/null",
                    "/etc/systemd/system/quillpost-notify-recovery@.service.d/"
                    "10-quillpost-notify.conf"])
        self.addCleanup(system.run, ["systemctl", "daemon-reload"])
        self.addCleanup(system.run, ["rm", "-f",
                                     "/etc/systemd/system/service.d/10-quillpost-notify.conf"])
        self.add_unit("plain.service", "[Service]\nType=oneshot\nExecStart=/bin/false\n")
        self.start_and_wait("plain.service", "quillpost-notify@plain.service.service")
        self.assertEqual(len(self.reports("plain.service")), 1)
        shown = system.run(["systemctl", "show", "-P", "OnFailure",
                            "quillpost-notify@plain.service.service"]).stdout.strip()
        self.assertEqual(shown, "")


class NotifyUnits(unittest.TestCase):
    def test_systemd_analyze_verify(self):
        """systemd-analyze verify checks the units' syntax, that the program
        they run exists and is executable, and that their Documentation page
        exists. The units name installed paths, so the program and the manual
        page are laid over /usr in a private mount namespace."""
        if not NOTIFY:
            self.skipTest("QUILLPOST_NOTIFY_BIN is not set")
        with tempfile.TemporaryDirectory(prefix="quillpost-unit-") as tmp:
            os.chmod(tmp, 0o755)
            usr = pathlib.Path(tmp) / "usr"
            (usr / "libexec" / "quillpost").mkdir(parents=True)
            (usr / "share" / "man" / "man1").mkdir(parents=True)
            shutil.copy(NOTIFY, usr / "libexec" / "quillpost" / "quillpost-notify")
            shutil.copy(SOURCE / "man" / "quillpost.1", usr / "share" / "man" / "man1")
            for scope, folder in (("--system", SYSTEMD), ("--user", SYSTEMD / "user")):
                with self.subTest(scope=scope):
                    units = []
                    for name in UNITS:
                        unit = pathlib.Path(tmp) / scope.strip("-") / name
                        unit.parent.mkdir(exist_ok=True)
                        shutil.copy(folder / name, unit)
                        units.append(str(unit))
                    script = (f"mount -t overlay overlay -o lowerdir={usr}:/usr /usr && "
                              f"exec systemd-analyze {scope} verify \"$@\"")
                    # The user manager that --user verifies for needs a runtime folder.
                    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                        script, "_", *units], capture_output=True, timeout=120,
                                       env={**os.environ, "XDG_RUNTIME_DIR": tmp})
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_the_units_run_the_program_for_their_instance(self):
        for folder, user in ((SYSTEMD, ""), (SYSTEMD / "user", "--user ")):
            for name, mode in zip(UNITS, ("failure", "recovery")):
                with self.subTest(unit=str(folder / name)):
                    lines = (folder / name).read_text().splitlines()
                    self.assertIn("Type=oneshot", lines)
                    self.assertIn(f"ExecStart=/usr/libexec/quillpost/quillpost-notify "
                                  f"{user}{mode} %i", lines)

    def test_wrong_command_line(self):
        if not NOTIFY:
            self.skipTest("QUILLPOST_NOTIFY_BIN is not set")
        for args in ([], ["failure"], ["crash", "a.service"], ["failure", "a.service", "b"],
                     ["failure", "a b.service"], ["failure", "noSuffix"], ["--user"]):
            with self.subTest(args=args):
                r = subprocess.run([NOTIFY, *args], capture_output=True, timeout=30)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (
                    2, b"", b"usage: quillpost-notify [--user] failure|recovery UNIT\n"))


if __name__ == "__main__":
    unittest.main()
