"""quillpost-forwarder end to end: the programs hand their envelopes to it
(started by socket activation, as its socket unit starts it), it keeps them
in its spool through an outage of the service, a kill -9 and a restart, and
delivers each once; with no forwarder, or one that refuses, the programs
send directly as before; hostile clients do not stop it."""

import json
import os
import pathlib
import re
import socket
import struct
import time
import unittest

from fixtures import (Forwarder, dsn_at, event_ids, free_port, items_of, run_job, send_mail,
                      wait_until)
from harness import LINE
from receiver import Answer, Receiver

class HandOver(unittest.TestCase):
    def test_programs_hand_over_and_the_forwarder_delivers(self):
        with Receiver() as service, Forwarder(service.dsn()) as forwarder:
            env = forwarder.sender_env(service.dsn())
            mail = send_mail(env)
            job = run_job(env)
            self.assertEqual((mail.status, mail.stderr), (0, b""))
            self.assertEqual((job.status, job.stderr), (0, b""))
            requests = service.wait_for(3)
            self.assertEqual(len(requests), 3)
            found = items_of(requests)
            self.assertEqual(found[0][0], "event")
            self.assertIn("backup done", json.dumps(found[0][1]["message"]))
            statuses = [p["status"] for kind, p in found if kind == "check_in"]
            self.assertEqual(statuses, ["in_progress", "ok"])
            self.assertTrue(wait_until(lambda: forwarder.spooled() == []))
            status = forwarder.status()
            self.assertIn("0 envelopes", status)
            self.assertRegex(status, r"last-success=\d{4}-")

    def test_a_user_hands_over_and_the_spool_names_the_user(self):
        port = free_port()
        with Forwarder(dsn_at(port)) as forwarder:
            r = send_mail(forwarder.sender_env(dsn_at(port)), user="65534:65534")
            self.assertEqual((r.status, r.stderr), (0, b""))
            spooled = forwarder.spooled()
            self.assertEqual(len(spooled), 1)
            self.assertEqual(spooled[0].header["uid"], "65534")
            self.assertEqual(os.stat(spooled[0].path).st_mode & 0o777, 0o600)


class Outage(unittest.TestCase):
    def test_envelopes_wait_in_the_spool_and_arrive_once_when_the_service_is_back(self):
        port = free_port()
        dsn = dsn_at(port)
        with Forwarder(dsn) as forwarder:
            env = forwarder.sender_env(dsn)
            for _ in range(3):
                r = send_mail(env)
                self.assertEqual((r.status, r.stderr), (0, b""))
            r = run_job(env)
            self.assertEqual((r.status, r.stderr), (0, b""))
            self.assertEqual(len(forwarder.spooled()), 5)
            forwarder.wait_for_message("cannot reach http://127.0.0.1:")
            self.assertIn("5 envelopes", forwarder.status())
            with Receiver(port=port) as service:
                requests = service.wait_for(5, timeout=60)
                time.sleep(1.5)  # time for a duplicate to show
                requests = list(service.requests)
            self.assertEqual(len(requests), 5)
            self.assertEqual(len(set(event_ids(requests))), 3)
            statuses = [p["status"] for kind, p in items_of(requests) if kind == "check_in"]
            self.assertEqual(statuses, ["in_progress", "ok"])
            forwarder.wait_for_message("delivered 5 envelopes to http://127.0.0.1:")
            self.assertEqual(forwarder.spooled(), [])

    def test_kill_9_mid_backlog_loses_nothing_and_sends_nothing_twice(self):
        port = free_port()
        dsn = dsn_at(port)
        with Forwarder(dsn) as forwarder:
            env = forwarder.sender_env(dsn)
            for _ in range(6):
                self.assertEqual(send_mail(env).status, 0)
            sent = set()
            for item in forwarder.spooled():
                sent.add(json.loads(item.envelope.split(b"\n", 1)[0])["event_id"])
            self.assertEqual(len(sent), 6)
            forwarder.kill()
            forwarder.start()
            # The first request is held unanswered when the forwarder is killed:
            # it was never taken, and must come again.
            with Receiver(answers=[Answer(hang=True)], port=port) as service:
                service.wait_for(1, timeout=60)
                forwarder.kill()
                forwarder.start()
                service.wait_for(7, timeout=60)
                time.sleep(1.5)
                requests = list(service.requests)
            answered = requests[1:]
            self.assertEqual(sorted(event_ids(answered)), sorted(sent))
            self.assertEqual(event_ids(requests[:1])[0] in sent, True)
            self.assertTrue(wait_until(lambda: forwarder.spooled() == []))

    def test_server_errors_are_retried_and_rate_limits_waited_out(self):
        answers = [Answer(500), Answer(503), Answer(429, [("Retry-After", "2")])]
        with Receiver(answers=answers) as service, Forwarder(service.dsn()) as forwarder:
            r = send_mail(forwarder.sender_env(service.dsn()))
            self.assertEqual((r.status, r.stderr), (0, b""))
            requests = service.wait_for(4, timeout=60)
            self.assertEqual(len(requests), 4)
            self.assertEqual(len(set(event_ids(requests))), 1)
            # The limit's 2 seconds passed before the last try.
            self.assertGreaterEqual(requests[3].received_at - requests[2].received_at, 1.9)
            self.assertTrue(wait_until(lambda: forwarder.spooled() == []))

    def test_a_client_error_drops_the_envelope_with_a_line_naming_it(self):
        with Receiver(answers=[Answer(400)]) as service, Forwarder(service.dsn()) as forwarder:
            r = send_mail(forwarder.sender_env(service.dsn()))
            self.assertEqual(r.status, 0)
            requests = service.wait_for(1)
            event_id = event_ids(requests)[0]
            line = forwarder.wait_for_message("dropped event " + event_id)
            self.assertIn("HTTP status 400", line)
            time.sleep(1.5)
            self.assertEqual(len(service.requests), 1)
            self.assertEqual(forwarder.spooled(), [])


class Direct(unittest.TestCase):
    def test_without_a_forwarder_the_program_sends_directly(self):
        with Receiver() as service:
            env = {"QUILLPOST_SENTRY__DSN": service.dsn(),
                   "QUILLPOST_FORWARDER__SOCKET": "/nonexistent/forwarder.socket"}
            r = send_mail(env)
            self.assertEqual((r.status, r.stderr), (0, b""))
            self.assertEqual(len(service.wait_for(1)), 1)

    def test_forwarder_mode_says_why_it_sent_directly(self):
        with Receiver() as service:
            env = {"QUILLPOST_SENTRY__DSN": service.dsn(), "QUILLPOST_SENTRY__DELIVERY": "forwarder",
                   "QUILLPOST_FORWARDER__SOCKET": "/nonexistent/forwarder.socket"}
            r = send_mail(env)
            self.assertEqual(r.status, 0)
            lines = r.stderr_lines
            self.assertEqual(len(lines), 1, lines)
            self.assertRegex(lines[0], "^" + LINE + "Error handing over to the forwarder error="
                             '"connect /nonexistent/forwarder.socket: no such file or directory"$')
            self.assertEqual(len(service.wait_for(1)), 1)

    def test_direct_mode_never_hands_over(self):
        with Receiver() as service, Forwarder(service.dsn()) as forwarder:
            r = send_mail(forwarder.sender_env(service.dsn(), delivery="direct"))
            self.assertEqual((r.status, r.stderr), (0, b""))
            self.assertEqual(len(service.wait_for(1)), 1)
            self.assertFalse(any("quillpost-spool" in m for m in forwarder.messages()))
            self.assertEqual(forwarder.spooled(), [])

    def test_another_dsn_is_refused_and_sent_directly(self):
        with Receiver() as system, Receiver() as own, Forwarder(system.dsn()) as forwarder:
            env = forwarder.sender_env(own.dsn(), delivery="forwarder")
            r = send_mail(env)
            self.assertEqual(r.status, 0)
            self.assertEqual(len(r.stderr_lines), 1, r.stderr_lines)
            self.assertIn("the forwarder refused the envelope: dsn", r.stderr_lines[0])
            self.assertEqual(len(own.wait_for(1)), 1)
            self.assertEqual(forwarder.spooled(), [])
            self.assertEqual(system.requests, [])

    def test_users_dsns_are_taken_when_allowed(self):
        with Receiver() as system, Receiver() as own, \
                Forwarder(system.dsn(),
                          settings={"QUILLPOST_FORWARDER__ALLOW_USER_DSNS": "true"}) as forwarder:
            r = send_mail(forwarder.sender_env(own.dsn(), delivery="forwarder"))
            self.assertEqual((r.status, r.stderr), (0, b""))
            self.assertEqual(len(own.wait_for(1)), 1)

    def test_a_full_spool_sends_directly_and_says_so_once(self):
        # A bound of one byte: every envelope finds the spool full.
        with Receiver() as service, \
                Forwarder(service.dsn(),
                          settings={"QUILLPOST_FORWARDER__SPOOL_MAX_BYTES": "1"}) as forwarder:
            for _ in range(2):
                r = send_mail(forwarder.sender_env(service.dsn()))
                self.assertEqual((r.status, r.stderr), (0, b""))
            self.assertEqual(len(service.wait_for(2)), 2)
            self.assertEqual(forwarder.spooled(), [])
            line = forwarder.wait_for_message("refuses envelopes")
            self.assertRegex(line, r"spool full: 0 bytes held, \d+ more would pass the bound of 1$")
            self.assertEqual(sum("refuses envelopes" in m for m in forwarder.messages()), 1)

    def test_a_proxy_of_the_sender_sends_directly(self):
        with Receiver() as service, Receiver() as proxy, Forwarder(service.dsn()) as forwarder:
            env = forwarder.sender_env(service.dsn())
            env["http_proxy"] = proxy.url
            r = send_mail(env)
            self.assertEqual(r.status, 0)
            self.assertEqual(len(proxy.wait_for(1)), 1)
            self.assertEqual(service.requests, [])
            self.assertEqual(forwarder.spooled(), [])


def raw_frame(dsn, envelope):
    return b"QPF1" + struct.pack(">II", len(dsn), len(envelope)) + dsn + envelope


def answer_of(sock):
    sock.settimeout(10)
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(64)
        if not chunk:
            break
        data += chunk
    return data


class HostileClients(unittest.TestCase):
    def connect(self, forwarder):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(forwarder.socket)
        self.addCleanup(s.close)
        return s

    def test_broken_frames_are_refused_and_others_go_on(self):
        with Receiver() as service, Forwarder(service.dsn()) as forwarder:
            cases = [
                ("garbage", b"GET / HTTP/1.1\r\n\r\n"),
                ("giant length", b"QPF1" + struct.pack(">II", 40, 0xFFFFFFFF)),
                ("empty DSN", b"QPF1" + struct.pack(">II", 0, 10)),
            ]
            for name, data in cases:
                with self.subTest(name):
                    s = self.connect(forwarder)
                    s.sendall(data)
                    self.assertEqual(answer_of(s), b"NO frame\n")
            s = self.connect(forwarder)
            s.sendall(raw_frame(service.dsn().encode(), b"not an envelope\n"))
            self.assertEqual(answer_of(s), b"OK\n")
            forwarder.wait_for_message("dropped envelope: envelope: unreadable header")
            r = send_mail(forwarder.sender_env(service.dsn()))
            self.assertEqual((r.status, r.stderr), (0, b""))
            self.assertEqual(len(service.wait_for(1)), 1)
            self.assertEqual(forwarder.process.poll(), None)

    def test_slow_and_idle_clients_do_not_stall_a_sender(self):
        with Receiver() as service, Forwarder(service.dsn()) as forwarder:
            slow = self.connect(forwarder)
            slow.sendall(b"QP")  # and nothing more
            idle = [self.connect(forwarder) for _ in range(20)]
            r = send_mail(forwarder.sender_env(service.dsn()))
            self.assertEqual((r.status, r.stderr), (0, b""))
            self.assertEqual(len(service.wait_for(1)), 1)
            self.assertTrue(wait_until(lambda: forwarder.spooled() == []))
            self.assertEqual(len(service.requests), 1)
            # The slow client is cut off once its frame's time is up.
            slow.settimeout(10)
            self.assertEqual(slow.recv(64), b"")
            del idle

    def test_a_thousand_connections_neither_stop_it_nor_grow_it(self):
        with Receiver() as service, Forwarder(service.dsn()) as forwarder:
            held = []
            for _ in range(1000):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(forwarder.socket)
                    s.send(b"QPF1\0\0\0\x10\0\x20\0\0")  # a frame that never ends
                except OSError:  # the backlog is full
                    pass
                held.append(s)
            # The forwarder serves 64 at a time; a sender beyond them waits in
            # the backlog or, once it is full, sends directly.
            r = send_mail(forwarder.sender_env(service.dsn()))
            self.assertEqual(r.status, 0)
            self.assertEqual(len(service.wait_for(1, timeout=30)), 1)
            for s in held:
                s.close()
            # The bound is the shipped program's: the sanitizers' shadow
            # memory and quarantine come on top of it.
            if os.environ.get("QUILLPOST_SANITIZED") != "1":
                status = pathlib.Path(f"/proc/{forwarder.process.pid}/status").read_text()
                peak_kib = int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))
                self.assertLess(peak_kib, 32 * 1024)
            # And it goes on serving.
            r = send_mail(forwarder.sender_env(service.dsn()))
            self.assertEqual((r.status, r.stderr), (0, b""))
            self.assertEqual(len(service.wait_for(2)), 2)

if __name__ == "__main__":
    unittest.main()
