"""quillpost-forwarder's units under systemd as PID 1 (a booted container,
booted.py): its socket, enabled, starts the service on the first envelope, as
a dynamic user whose spool in its state directory is its alone; a sender of
another user hands its envelope over; a kill -9 loses nothing, and the socket
starts the forwarder again."""

import unittest

from booted import BootedSystem

SENDER = ("printf 'Subject: nightly\\n\\nbackup done\\n' | env"
          " QUILLPOST_DESTINATIONS__SENTRY_ENABLED=true"
          " QUILLPOST_DESTINATIONS__JOURNAL_ENABLED=false"
          " QUILLPOST_SENTRY__DELIVERY=forwarder"
          " setpriv --reuid=65534 --regid=65534 --clear-groups quillpost root")
SPOOL = "/var/lib/private/quillpost-forwarder"


class BootedForwarder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = BootedSystem.start()

    @classmethod
    def tearDownClass(cls):
        cls.system.stop()

    def send(self):
        r = self.system.run(["sh", "-c", SENDER], check=False)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def status(self):
        return self.system.run(["quillpost-forwarder", "--status"]).stdout

    def test_the_socket_starts_a_forwarder_that_keeps_what_it_is_given(self):
        system = self.system
        # The service cannot reach this DSN: what it takes stays in its spool.
        system.write("/etc/brindle/quillpost.toml", "[sentry]\ndsn = 'http://pub@127.0.0.1:9/1'\n")
        system.run(["systemctl", "enable", "--now", "quillpost-forwarder.socket"])
        self.assertEqual(system.run(["stat", "-c", "%a", "/run/quillpost/forwarder.socket"])
                         .stdout.strip(), "666")

        self.send()
        self.assertEqual(system.run(["systemctl", "is-active", "quillpost-forwarder.service"])
                         .stdout.strip(), "active")
        self.assertIn(": 1 envelopes,", self.status())
        # A dynamic user: systemd takes its ID from 61184 to 65519.
        mode, uid = system.run(["stat", "-c", "%a %u", SPOOL]).stdout.split()
        self.assertEqual(mode, "700")
        self.assertTrue(61184 <= int(uid) <= 65519, uid)
        names = system.run(["ls", SPOOL]).stdout.split()
        logs = [n for n in names if n.endswith(".log")]
        self.assertEqual(len(logs), 1)
        self.assertEqual(system.run(["grep", "-a", "-c", "^uid 65534$", f"{SPOOL}/{logs[0]}"])
                         .stdout.strip(), "1")

        # kill -9, as a crash or an OOM kill ends it: the spool stays, and the
        # next sender's connection starts the forwarder again.
        pid = system.run(["systemctl", "show", "-P", "MainPID",
                          "quillpost-forwarder.service"]).stdout.strip()
        system.run(["sh", "-c", f"kill -9 {pid}"])
        system.wait_for("the forwarder to end", lambda: system.run(
            ["systemctl", "is-active", "quillpost-forwarder.service"], check=False)
            .stdout.strip() != "active")
        self.send()
        self.assertIn(": 2 envelopes,", self.status())
        lines = system.wait_for("the forwarder's lines", lambda: [
            e["MESSAGE"] for e in system.entries("SYSLOG_IDENTIFIER=quillpost-forwarder")
            if "started with" in e["MESSAGE"]])
        self.assertIn("quillpost-forwarder started with 0 envelopes in its spool", lines)
        self.assertIn("quillpost-forwarder started with 1 envelopes in its spool", lines)


if __name__ == "__main__":
    unittest.main()
