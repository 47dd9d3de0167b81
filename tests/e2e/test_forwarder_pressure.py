"""quillpost-forwarder under pressure: a spool whose file system fills up (the
senders whose envelope it cannot keep send directly, and it says so), and a
service that answers 429 for a minute (the forwarder waits the limit out for
the whole machine, asking once, and then delivers everything once, in order;
a limit on one category holds that category only)."""

import base64
import os
import subprocess
import tempfile
import threading
import time
import unittest

from fixtures import Forwarder, event_ids, items_of, run_job, send_mail, wait_until
from harness import run
from receiver import Answer, Receiver


class LimitedFor(Receiver):
    """A service that answers every request `answer` for `seconds` from the
    first one on, as Sentry does while a limit lasts, and 200 after; with
    `category`, only requests that hold an item of that category."""

    def __init__(self, seconds, answer, category=None):
        super().__init__()
        self.seconds, self.limit_answer, self.limited_until = seconds, answer, None
        self.category = category
        self._limit_lock = threading.Lock()

    def _answer(self, conn, answer, request):
        with self._limit_lock:
            now = time.monotonic()
            if self.limited_until is None:
                self.limited_until = now + self.seconds
            limited = now < self.limited_until and (
                self.category is None or self.category in self.categories_of(request))
        return super()._answer(conn, self.limit_answer if limited else answer, request)

    @staticmethod
    def categories_of(request):
        kinds = {item.get("type") for item, _ in request.envelope()[1]}
        return {"error" if kind == "event" else "monitor" if kind == "check_in" else kind
                for kind in kinds}


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.spool = tempfile.mkdtemp(prefix="quillpost-small-spool-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", self.spool],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.spool])

    def test_a_full_file_system_sends_directly_and_loses_nothing(self):
        # The first request hangs, so that the spool only grows until the
        # forwarder's request gives up; every sender finds room or goes direct.
        # 30 KB that compression cannot shrink.
        mail = b"Subject: report\n\n" + base64.encodebytes(os.urandom(22000))
        with Receiver(answers=[Answer(hang=True)]) as service, \
                Forwarder(service.dsn(), spool=self.spool) as forwarder:
            env = forwarder.sender_env(service.dsn())
            sent = 0
            while not any("No space left" in m or "no space left" in m
                          for m in forwarder.messages()) and sent < 40:
                r = run(["root"], mail, journal=False,
                        env={**env, "QUILLPOST_DESTINATIONS__SENTRY_ENABLED": "true",
                             "QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "false"})
                self.assertEqual((r.status, r.stderr), (0, b""))
                sent += 1
            self.assertLess(sent, 40, "the spool's file system never filled")
            line = forwarder.wait_for_message("refuses envelopes")
            self.assertIn("space left on device", line.lower())
            # Senders whose envelope found no room sent it themselves.
            self.assertGreater(len(service.requests), 1)
            # Once the hung request has given up, the spool drains, and the
            # forwarder takes envelopes again.
            self.assertTrue(wait_until(lambda: forwarder.spooled() == [], timeout=90))
            self.assertIsNone(forwarder.process.poll())
            requests = list(service.requests)
            hung = event_ids(requests[:1])
            answered = event_ids(requests[1:])
            self.assertEqual(len(answered), len(set(answered)))
            self.assertEqual(len(answered), sent)
            self.assertTrue(set(hung) <= set(answered))


class RateLimited(unittest.TestCase):
    def test_a_minute_of_429_is_waited_out_once_for_the_machine(self):
        limited = Answer(429, [("Retry-After", "60")])
        with LimitedFor(60, limited) as service, Forwarder(service.dsn()) as forwarder:
            env = forwarder.sender_env(service.dsn())
            self.assertEqual(send_mail(env).status, 0)
            service.wait_for(1)
            # While the limit lasts, the programs go on handing over, and
            # nothing more is asked of the service.
            for i in range(5):
                self.assertEqual(send_mail(env).status, 0)
                r = run_job(env, monitor=f"job-{i}")
                self.assertEqual((r.status, r.stderr), (0, b""))
            time.sleep(20)
            self.assertEqual(len(service.requests), 1)
            line = forwarder.wait_for_message("is rate limited by")
            self.assertIn("(Retry-After 60)", line)
            requests = service.wait_for(1 + 6 + 10, timeout=90)
            time.sleep(1.5)
            requests = list(service.requests)
        self.assertEqual(len(requests), 17)
        first_after = requests[1].received_at - requests[0].received_at
        self.assertGreaterEqual(first_after, 59)
        self.assertEqual(sorted(set(event_ids(requests[1:]))), sorted(event_ids(requests[1:])))
        self.assertEqual(event_ids(requests[:1])[0] in event_ids(requests[1:]), True)
        for i in range(5):
            statuses = [p["status"] for kind, p in items_of(requests)
                        if kind == "check_in" and p["monitor_slug"] == f"job-{i}"]
            self.assertEqual(statuses, ["in_progress", "ok"])

    def test_a_limit_on_events_lets_check_ins_through(self):
        limited = Answer(429, [("X-Sentry-Rate-Limits", "20:error:organization")])
        with LimitedFor(20, limited, "error") as service, Forwarder(service.dsn()) as forwarder:
            env = forwarder.sender_env(service.dsn())
            self.assertEqual(send_mail(env).status, 0)
            service.wait_for(1)
            started = time.monotonic()
            r = run_job(env, monitor="nightly")
            self.assertEqual((r.status, r.stderr), (0, b""))
            check_ins = service.wait_for(3, timeout=10)
            self.assertLess(time.monotonic() - started, 15)
            self.assertEqual([p["status"] for _, p in items_of(check_ins[1:])],
                             ["in_progress", "ok"])
            # The event comes once the 20 seconds have passed.
            requests = service.wait_for(4, timeout=60)
            self.assertEqual(event_ids(requests[3:]), event_ids(requests[:1]))
            self.assertGreaterEqual(requests[3].received_at - requests[0].received_at, 19)
            self.assertTrue(wait_until(lambda: forwarder.spooled() == []))


if __name__ == "__main__":
    unittest.main()
