"""A Sentry outage on a booted machine (booted.py, systemd as PID 1) whose
programs hand their envelopes to quillpost-forwarder: for three minutes
nothing listens where the DSN points, while 1,000 mails (half through the
sendmail front end, half to quillpost under its own name), 100 runner jobs
and 10 failed-unit reports flow; the forwarder is killed with SIGKILL twice
and the machine rebooted once in the middle. Once the service is back, every
event and check-in arrives exactly once, each run's in_progress before its
end, and the spool ends empty."""

import collections
import json
import time
import unittest

from booted import BootedSystem
from fixtures import free_port
from receiver import Receiver

OUTAGE = 180  # seconds
MAILS, JOBS, UNITS = 1000, 100, 10
FAILING_JOBS = range(0, JOBS, 10)  # every tenth job fails

# One phase of the traffic: mails FIRST..LAST-1, their share of runner jobs
# and unit reports. Each program runs as cron's would, in turn.
FLOW = r"""#!/bin/sh
set -u
first=$1 last=$2
i=$first
while [ "$i" -lt "$last" ]; do
  if [ $((i % 2)) -eq 0 ]; then
    printf 'Subject: mail %s\n\nbody of mail %s\n' "$i" "$i" | quillpost root
  else
    printf 'Subject: mail %s\n\nbody of mail %s\n' "$i" "$i" | sendmail -i root
  fi
  [ $? -eq 0 ] || echo "mail $i: exit $?" >&2
  if [ $((i % 10)) -eq 0 ]; then
    job=$((i / 10))
    if [ $((job % 10)) -eq 0 ]; then status=3; else status=0; fi
    quillpost-run --monitor "job-$job" -- sh -c "exit $status"
    [ $? -eq "$status" ] || echo "job $job: unexpected status" >&2
  fi
  if [ $((i % 100)) -eq 0 ]; then
    systemctl start "broken@$((i / 100)).service" 2>/dev/null
  fi
  i=$((i + 1))
done
"""

BROKEN = """[Unit]
OnFailure=quillpost-notify@%n.service
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'echo unit %i gives up; exit 1'
"""


class Outage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = BootedSystem.start(["libcurl4"])

    @classmethod
    def tearDownClass(cls):
        cls.system.stop()

    def flow(self, first, last):
        r = self.system.run(["/usr/local/bin/flow", str(first), str(last)], check=False,
                            timeout=600)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def kill_forwarder(self):
        """kill -9 of its process, as a crash or an OOM kill ends it;
        Restart=on-failure brings it back, and the spool is what it finds."""
        before = self.restarts()
        pid = self.system.run(["systemctl", "show", "-P", "MainPID",
                               "quillpost-forwarder.service"]).stdout.strip()
        self.system.run(["sh", "-c", f"kill -9 {pid}"])
        self.system.wait_for("the forwarder to come back", lambda: self.restarts() > before and
                             self.system.run(["systemctl", "is-active",
                                              "quillpost-forwarder.service"], check=False)
                             .stdout.strip() == "active", timeout=30)

    def restarts(self):
        return int(self.system.run(["systemctl", "show", "-P", "NRestarts",
                                    "quillpost-forwarder.service"]).stdout.strip() or 0)

    def test_every_event_and_check_in_arrives_once_after_the_outage(self):
        system = self.system
        port = free_port()
        dsn = f"http://pub@127.0.0.1:{port}/1"
        system.write("/etc/brindle/quillpost.toml",
                     f"[sentry]\ndsn = '{dsn}'\n[destinations]\nsentry_enabled = true\n")
        system.write("/usr/local/bin/flow", FLOW)
        system.run(["chmod", "755", "/usr/local/bin/flow"])
        system.run(["ln", "-sf", "/usr/bin/quillpost", "/usr/local/sbin/sendmail"])
        system.write("/etc/systemd/system/broken@.service", BROKEN)
        system.run(["systemctl", "daemon-reload"])
        system.run(["systemctl", "enable", "--now", "quillpost-forwarder.socket"])
        self.assertEqual(system.run(["systemctl", "is-enabled", "quillpost-forwarder.service"])
                         .stdout.strip(), "enabled")

        down = time.monotonic()
        self.flow(0, 300)
        self.kill_forwarder()
        self.flow(300, 600)
        self.kill_forwarder()
        self.flow(600, MAILS)
        system.wait_for("the unit reports", lambda: system.run(
            ["systemctl", "list-units", "--no-legend", "--state=activating,active",
             "quillpost-notify@*"]).stdout.strip() == "", timeout=60)
        # Nothing new arrives after the reboot: the forwarder starts with the
        # machine, not with the next sender.
        system.reboot()
        self.assertLess(time.monotonic() - down, OUTAGE, "the traffic outlasted the outage")
        time.sleep(max(0, OUTAGE - (time.monotonic() - down)))

        expected_events = MAILS + len(FAILING_JOBS) + UNITS
        with Receiver(port=port) as service:
            # The forwarder tries again after its backoff, at most 5 minutes
            # after its last start.
            deadline = time.monotonic() + 330
            while True:
                events, check_ins = self.arrivals(service)
                if sum(events.values()) >= expected_events and len(check_ins) >= 2 * JOBS:
                    break
                if time.monotonic() > deadline:
                    self.fail(f"{sum(events.values())} events and {len(check_ins)} check-ins "
                              f"after the outage, of {expected_events} and {2 * JOBS}")
                time.sleep(2)
            time.sleep(3)  # anything more would be a duplicate
            events, check_ins = self.arrivals(service)

        self.assertEqual([e for e, n in events.items() if n != 1], [])
        self.assertEqual(len(events), expected_events)
        mails = collections.Counter(m.strip() for m in self.messages
                                    if m.startswith("body of mail "))
        self.assertEqual(set(mails), {f"body of mail {i}" for i in range(MAILS)})
        self.assertEqual(max(mails.values()), 1)

        runs = collections.defaultdict(list)
        for check_in in check_ins:
            runs[check_in["check_in_id"]].append((check_in["monitor_slug"], check_in["status"]))
        self.assertEqual(len(runs), JOBS)
        for run, statuses in runs.items():
            slug = statuses[0][0]
            end = "error" if int(slug.split("-")[1]) in FAILING_JOBS else "ok"
            self.assertEqual(statuses, [(slug, "in_progress"), (slug, end)], run)

        status = system.run(["quillpost-forwarder", "--status"]).stdout
        self.assertIn(": 0 envelopes,", status)
        lines = [e["MESSAGE"] for e in system.entries("SYSLOG_IDENTIFIER=quillpost-forwarder")]
        self.assertTrue(any(line.startswith("quillpost-forwarder delivered ") for line in lines),
                        lines[-5:])

    def arrivals(self, service):
        """The event IDs seen (with how often) and the check-ins in order of
        arrival; the events' messages in self.messages."""
        events, check_ins, self.messages = collections.Counter(), [], []
        for request in list(service.requests):
            header, items = request.envelope()
            for item, payload in items:
                if item.get("type") == "event":
                    events[header.get("event_id")] += 1
                    body = json.loads(payload)
                    message = body.get("message")
                    if isinstance(message, dict):
                        message = message.get("formatted") or message.get("message")
                    self.messages.append(message or "")
                elif item.get("type") == "check_in":
                    check_ins.append(json.loads(payload))
        return events, check_ins


if __name__ == "__main__":
    unittest.main()
