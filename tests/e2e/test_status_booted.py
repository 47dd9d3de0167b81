"""quillpost-status and its watch on a booted systemd (booted.py) with Debian's
cron: the table lists a runner job, a cron job whose mail the front end
took, a failing service with the failure handler, and timers as the manager
holds them, as the JSON does; the watch, run by its own unit, tells once
that cron stopped, that a timer does not load, that one is stopped and that
the forwarder's spool waits too long, and once that each ended; a job whose
crontab line is removed is missed once and back once it runs again. Cron's
granularity is a minute: the file waits for a few of them."""

import json
import re
import unittest

from booted import BootedSystem

# A runner job fed by crontab every minute with no margin: overdue as soon as
# a minute passes without it.
TICK = ("* * * * * quillpost-run --monitor tick --schedule '* * * * *' --checkin-margin 0"
        " -- true\n")
# A crontab line whose output cron mails, through the front end as sendmail.
ECHO = "* * * * * echo synced\n"
FAILS = "[Unit]\nOnFailure=quillpost-notify@%n.service\n[Service]\nType=oneshot\n" \
        "ExecStart=/bin/sh -c 'exit 3'\n"
# The watch's own unit, with a spool bound short enough to pass in the test.
WATCH_BOUND = ("[Service]\nExecStart=\n"
               "ExecStart=/usr/bin/quillpost-status --watch --spool-bound 2s\n")
SENDER = ("printf 'Subject: nightly\\n\\nbackup done\\n' | env"
          " QUILLPOST_DESTINATIONS__SENTRY_ENABLED=true"
          " QUILLPOST_DESTINATIONS__JOURNAL_ENABLED=false"
          " QUILLPOST_SENTRY__DELIVERY=forwarder quillpost root")


def minute(rfc3339):
    """An RFC 3339 time of the JSON as the table shows it, in the same zone:
    "2026-12-18 03:00"; "-" for none."""
    return rfc3339[:16].replace("T", " ") if rfc3339 else "-"


class BootedStatus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = BootedSystem.start(["cron"])
        try:
            cls.system.run(["ln", "-sf", "quillpost-sendmail", "/usr/sbin/sendmail"])
            cls.system.write("/etc/systemd/system/quillpost-watch.service.d/bound.conf",
                             WATCH_BOUND)
            cls.system.run(["systemctl", "daemon-reload"])
        except BaseException:
            cls.system.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.system.stop()

    # -- helpers -----------------------------------------------------------

    def crontab(self, text):
        self.system.run(["sh", "-c", f"printf '%s' \"$1\" | crontab -", "crontab", text])

    def add_unit(self, name, text):
        self.system.write(f"/etc/systemd/system/{name}", text)
        self.system.run(["systemctl", "daemon-reload"])

    def table(self):
        """The table's rows by job name, each its cells split at two spaces."""
        lines = self.system.run(["quillpost-status"]).stdout.splitlines()
        self.assertEqual(lines[0].split(), ["JOB", "KIND", "STATE", "LAST", "RUN", "RESULT",
                                            "TOOK", "LAST", "OK", "RECENT", "NEXT"])
        return {line.split("  ")[0]: [c.strip() for c in re.split(r"\s{2,}", line)]
                for line in lines[1:]}

    def watch_pass(self):
        """One pass of the watch through its unit; the entries it wrote."""
        before = len(self.notes())
        self.system.run(["systemctl", "start", "quillpost-watch.service"])
        return self.notes()[before:]

    def notes(self):
        return self.system.entries("SYSLOG_IDENTIFIER=quillpost-watch")

    def runs_of(self, monitor):
        return self.system.entries("SYSLOG_IDENTIFIER=quillpost-run",
                                   f"QUILLPOST_MONITOR={monitor}")

    # -- the scenario --------------------------------------------------------

    def test_jobs_timers_and_the_watch(self):
        system = self.system
        self.crontab(TICK + ECHO)
        system.run(["quillpost-run", "--monitor", "nightly", "--schedule", "0 3 * * *", "--",
                    "true"])
        # A failing service with the failure handler, and the same with a
        # timer; a timer whose service runs well.
        self.add_unit("broken-job.service", FAILS)
        self.add_unit("flaky.service", FAILS)
        self.add_unit("flaky.timer", "[Timer]\nOnCalendar=*-*-* 03:00:00\n"
                      "[Install]\nWantedBy=timers.target\n")
        self.add_unit("tidy.service", "[Service]\nType=oneshot\nExecStart=/bin/true\n")
        self.add_unit("tidy.timer", "[Timer]\nOnBootSec=1h\nOnUnitActiveSec=6h\n"
                      "[Install]\nWantedBy=timers.target\n")
        system.run(["systemctl", "enable", "--now", "flaky.timer", "tidy.timer"])
        for service in ("broken-job.service", "flaky.service", "tidy.service"):
            system.run(["systemctl", "start", service], check=False)
        system.wait_for("the failure reports", lambda: len(system.entries(
            "SYSLOG_IDENTIFIER=quillpost-notify", "QUILLPOST_REPORT=failure")) == 2, timeout=60)
        system.wait_for("cron's mail", lambda: system.entries("SUBJECT=" + self.cron_subject()),
                        timeout=90)
        system.wait_for("a tick", lambda: self.runs_of("tick"), timeout=90)

        rows = self.table()
        cron_job = "root: echo synced"
        for name in ("nightly", cron_job, "tick", "broken-job.service", "flaky.service",
                     "tidy.service"):
            self.assertIn(name, rows)
        self.assertEqual(rows["nightly"][1:3], ["runner", "ok"])
        self.assertEqual(rows[cron_job][1:3], ["cron", "ok"])
        self.assertEqual(rows["broken-job.service"][1:5],
                         ["unit", "failing", rows["broken-job.service"][3], "failed (status 3)"])
        self.assertEqual(rows["flaky.service"][1:3], ["timer", "failing"])
        self.assertEqual(rows["flaky.service"][4], "failed (status 3)")
        self.assertEqual(rows["tidy.service"][1:3], ["timer", "ok"])

        # --json tells what the table shows.
        document = json.loads(system.run(["quillpost-status", "--json"]).stdout)
        jobs = {job["name"]: job for job in document["jobs"]}
        self.assertEqual(sorted(jobs), sorted(rows))
        for name, job in jobs.items():
            with self.subTest(name):
                row = rows[name]
                self.assertEqual(len(row), 9)
                self.assertEqual([job["kind"], job["state"]], row[1:3])
                self.assertEqual(minute(job["last_run"] and job["last_run"]["at"]), row[3])
                self.assertEqual(minute(job["last_success"]), row[6])
                self.assertEqual(minute(job["next_expected"]), row[8])
                self.assertEqual(len(job["recent"]), len(row[7].strip("-")))
        flaky = jobs["flaky.service"]
        self.assertEqual((flaky["timer"], flaky["schedule"], flaky["last_run"]["exit_status"]),
                         ("flaky.timer", "OnCalendar=*-*-* 03:00:00", 3))
        self.assertRegex(flaky["next_expected"], r"T03:00:00Z$")
        # In the order the manager lists them.
        self.assertCountEqual(jobs["tidy.service"]["schedule"].split("; "),
                              ["OnBootSec=1h", "OnUnitActiveSec=6h"])
        self.assertIsNotNone(jobs["tidy.service"]["next_expected"])
        # Any user sees the timers: the manager answers everyone.
        mine = system.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "quillpost-status", "--json"])
        self.assertEqual(mine.stderr, "")
        timers = {j["name"]: j for j in json.loads(mine.stdout)["jobs"] if j["kind"] == "timer"}
        self.assertEqual((timers["flaky.service"]["state"], timers["tidy.service"]["state"]),
                         ("failing", "ok"))
                # The failing service's own report and the manager's entries make one
        # row, the timer's.
        self.assertEqual([j["kind"] for j in document["jobs"] if j["name"] == "flaky.service"],
                         ["timer"])

        # The machine's checks: nothing wrong yet, then cron stopped and a
        # timer that does not load, each told once, and once when it ends.
        self.assertEqual(self.problems(self.watch_pass()), [])
        system.run(["systemctl", "stop", "cron.service", "tidy.timer"])
        self.add_unit("rotate.service", "[Service]\nExecStart=/bin/true\n")
        self.add_unit("rotate.timer", "[Timer]\nOnCalendar=sometimes\nBogus=1\n"
                      "[Install]\nWantedBy=timers.target\n")
        system.run(["systemctl", "enable", "rotate.timer"])
        started = self.watch_pass()
        self.assertEqual(self.problems(started), [("problem", "cron-stopped", "cron.service"),
                                                  ("problem", "timer-broken", "rotate.timer"),
                                                  ("problem", "timer-inactive", "tidy.timer")])
        for note in started:
            self.assertEqual(note["PRIORITY"], "3")
        cron_note = [n for n in started if n["QUILLPOST_PROBLEM"] == "cron-stopped"][0]
        self.assertEqual((cron_note["QUILLPOST_ACTIVE_STATE"], cron_note["MESSAGE"]),
                         ("inactive", "cron.service is inactive, while crontab feeds jobs"))
        timer_note = [n for n in started if n["QUILLPOST_PROBLEM"] == "timer-broken"][0]
        self.assertEqual(timer_note["QUILLPOST_LOAD_STATE"], "bad-setting")
        self.assertEqual(self.problems(self.watch_pass()), [])
        rows = self.table()
        self.assertEqual((rows["rotate.service"][1:3], rows["tidy.service"][1:3]),
                         (["timer", "broken"], ["timer", "inactive"]))
        system.run(["systemctl", "disable", "rotate.timer"])
        system.run(["rm", "/etc/systemd/system/rotate.timer"])
        system.run(["systemctl", "daemon-reload"])
        system.run(["systemctl", "start", "cron.service", "tidy.timer"])
        self.assertEqual(self.problems(self.watch_pass()),
                         [("resolved", "cron-stopped", "cron.service"),
                          ("resolved", "timer-broken", "rotate.timer"),
                          ("resolved", "timer-inactive", "tidy.timer")])

        # The forwarder's spool: an envelope it cannot send waits beyond the
        # watch's bound.
        system.write("/etc/brindle/quillpost.toml", "[sentry]\ndsn = 'http://pub@127.0.0.1:9/1'\n")
        system.run(["systemctl", "enable", "--now", "quillpost-forwarder.socket"])
        system.run(["sh", "-c", SENDER])
        system.run(["sleep", "3"])
        spool = self.watch_pass()
        self.assertEqual(self.problems(spool),
                         [("problem", "spool-stale", "/var/lib/quillpost-forwarder")])
        self.assertEqual(spool[0]["QUILLPOST_SPOOL_BOUND"], "2")
        system.run(["systemctl", "stop", "quillpost-forwarder.socket",
                    "quillpost-forwarder.service"])
        system.run(["sh", "-c", "rm /var/lib/private/quillpost-forwarder/*"])
        self.assertEqual(self.problems(self.watch_pass()),
                         [("resolved", "spool-stale", "/var/lib/quillpost-forwarder")])

        # The tick's crontab line removed: missed once its minute has passed,
        # back once it runs again.
        self.crontab(ECHO)
        missed = system.wait_for("the tick to be missed", lambda: [
            n for n in self.watch_pass() if n.get("QUILLPOST_JOB") == "tick"], timeout=150)
        self.assertEqual([(n["QUILLPOST_WATCH"], n["PRIORITY"]) for n in missed],
                         [("missed", "3")])
        self.assertEqual(self.table()["tick"][2], "missed")
        self.assertEqual([n for n in self.watch_pass() if n.get("QUILLPOST_JOB") == "tick"], [])
        self.crontab(TICK + ECHO)
        system.wait_for("the tick again", lambda: int(self.runs_of("tick")[-1][
            "__REALTIME_TIMESTAMP"]) > int(missed[0]["__REALTIME_TIMESTAMP"]), timeout=90)
        back = [n for n in self.watch_pass() if n.get("QUILLPOST_JOB") == "tick"]
        self.assertEqual([(n["QUILLPOST_WATCH"], n["PRIORITY"]) for n in back], [("back", "5")])
        self.assertEqual(self.table()["tick"][2], "ok")

    def cron_subject(self):
        host = self.system.run(["cat", "/proc/sys/kernel/hostname"]).stdout.strip()
        return f"Cron <root@{host}> echo synced"

    @staticmethod
    def problems(notes):
        return [(n["QUILLPOST_WATCH"], n["QUILLPOST_PROBLEM"], n["QUILLPOST_PROBLEM_SUBJECT"])
                for n in notes if "QUILLPOST_PROBLEM" in n]


if __name__ == "__main__":
    unittest.main()
