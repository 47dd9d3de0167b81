"""quillpost-run as a systemd service under a booted systemd (booted.py): the
monitor's schedule taken from the timer that starts the service
(--schedule=timer), and the unit's invocation ID as the run ID on the
check-ins, the runner's entry and the job's own lines. The Sentry receiver
listens on 127.0.0.1, which the container shares."""

import json
import unittest

from booted import BootedSystem
from receiver import Receiver


def check_ins(service, count):
    found = []
    for request in service.wait_for(count, timeout=30):
        _, items = request.envelope()
        found += [json.loads(payload) for item, payload in items if item["type"] == "check_in"]
    return found


class TimerService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = BootedSystem.start(["libcurl4"])

    @classmethod
    def tearDownClass(cls):
        cls.system.stop()

    def add_timer(self, name, calendar, job, dsn):
        self.system.write(f"/etc/systemd/system/{name}.timer",
                          f"[Timer]\nOnCalendar={calendar}\n[Install]\nWantedBy=timers.target\n")
        self.system.write(f"/etc/systemd/system/{name}.service",
                          "[Service]\nType=oneshot\n"
                          f"Environment=QUILLPOST_SENTRY__DSN={dsn}\n"
                          f"ExecStart=/usr/bin/quillpost-run --monitor {name} --schedule=timer "
                          f"--entry=always -- {job}\n")
        self.system.run(["systemctl", "daemon-reload"])
        self.system.run(["systemctl", "enable", "--now", f"{name}.timer"])
        self.addCleanup(self.system.run, ["systemctl", "disable", "--now", f"{name}.timer"],
                        check=False)

    def test_the_timer_gives_the_schedule_and_the_unit_its_run_id(self):
        with Receiver() as service:
            self.add_timer("nightly-sync", "*-*-* 03:15:00",
                           "/bin/sh -c 'echo run $QUILLPOST_RUN_ID'", service.dsn())
            # Started by hand, the service is still the one the timer triggers.
            self.system.run(["systemctl", "start", "nightly-sync.service"])
            start, end = check_ins(service, 2)
        invocation = self.system.run(["systemctl", "show", "-P", "InvocationID",
                                      "nightly-sync.service"]).stdout.strip()
        self.assertEqual(start["monitor_config"]["schedule"],
                         {"type": "crontab", "value": "15 3 * * *"})
        self.assertEqual((start["status"], end["status"]), ("in_progress", "ok"))
        self.assertEqual(start["check_in_id"], invocation)
        self.assertEqual(end["check_in_id"], invocation)
        # One query gives the run's whole story: the runner's entry, which
        # holds the job's output, names the same run.
        story = self.system.entries(f"QUILLPOST_RUN_ID={invocation}", "+",
                                    f"_SYSTEMD_INVOCATION_ID={invocation}")
        [entry] = [e for e in story if e.get("SYSLOG_IDENTIFIER") == "quillpost-run"]
        self.assertEqual(entry["MESSAGE"], f"run {invocation}\n")
        self.assertEqual(entry["QUILLPOST_RUN_ID"], invocation)
        self.assertEqual(entry["_SYSTEMD_INVOCATION_ID"], invocation)

    def test_a_calendar_crontab_cannot_say_sends_no_schedule(self):
        with Receiver() as service:
            self.add_timer("every-ten-seconds", "*-*-* *:*:00/10", "/bin/true", service.dsn())
            self.system.run(["systemctl", "start", "every-ten-seconds.service"])
            start, _ = check_ins(service, 2)
        self.assertNotIn("schedule", start.get("monitor_config", {}))
        lines = self.system.run(["journalctl", "-u", "every-ten-seconds.service", "-o", "cat",
                                 "--no-pager", "-q"]).stdout
        self.assertIn('No schedule from the timer error="OnCalendar=', lines)
        self.assertIn(" of every-ten-seconds.timer has no crontab form: seconds other than 0",
                      lines)


if __name__ == "__main__":
    unittest.main()
