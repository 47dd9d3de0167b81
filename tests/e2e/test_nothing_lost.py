"""Nothing lost silently: a mail larger than the journal stores, endless
input, memory running out while an event is built, a standard error that
cannot be written. Each ends as a reported failure, or goes on to the journal,
never in a silent success or a killed process."""

import os
import sys
import unittest

import harness
from fixtures import entry_bytes, mail_of
from harness import Device, assert_only_line, run
from receiver import Receiver

MiB = 1 << 20
SANITIZED = os.environ.get("QUILLPOST_SANITIZED") == "1"
# Standard error as a pipe whose reader has gone, SIGPIPE as a shell leaves it.
CLOSED_STDERR = [sys.executable, "-c",
                 "import os, subprocess, sys\n"
                 "r, w = os.pipe(); os.close(r)\n"
                 "status = subprocess.call(sys.argv[1:], stderr=w)\n"
                 "sys.exit(status if status >= 0 else 128 - status)\n"]


class JournalLimits(unittest.TestCase):
    """journald drops an entry that does not fit into one of its files, or that
    comes in a larger file than it reads: quillpost reports it instead."""

    def test_default_journal_files_hold_128_mib(self):
        size = 127 * MiB
        r = run(["root"], mail_of(size))
        assert_only_line(self, r, "Error sending to journal",
                  f'"journal entry of {entry_bytes(size)} bytes is larger than the 130464896 bytes '
                  'that fit into a journal file of 134217728 bytes '
                  '(RuntimeMaxFileSize= for /run/log/journal)"')
        self.assertEqual(r.entries, [])

    def test_file_size_set_by_the_admin_is_honoured(self):
        conf = "RuntimeMaxFileSize=1M\n"
        r = run(["root"], mail_of(900 * 1024), journald_conf=conf)
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(len(r.entries[0]["MESSAGE"]), 900 * 1024)
        r = run(["root"], mail_of(MiB), journald_conf=conf)
        assert_only_line(self, r, "Error sending to journal",
                  f'"journal entry of {entry_bytes(MiB)} bytes is larger than the 991248 bytes '
                  'that fit into a journal file of 1048576 bytes '
                  '(RuntimeMaxFileSize= for /run/log/journal)"')
        self.assertEqual(r.entries, [])

    def test_the_file_system_caps_a_file_larger_than_it(self):
        """A file of 1 GiB on a /run/log of 64 MiB: its hash table of 28 MiB
        leaves 32 MiB for an entry, less what journald keeps free (a
        twentieth of the file system)."""
        conf = "RuntimeMaxFileSize=1G\n"
        r = run(["root"], mail_of(32 * MiB), journald_conf=conf, run_log_size="64m")
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(len(r.entries[0]["MESSAGE"]), 32 * MiB)
        size = 32 * MiB + 512 * 1024
        r = run(["root"], mail_of(size), journald_conf=conf, run_log_size="64m")
        assert_only_line(self, r, "Error sending to journal",
                  f'"journal entry of {entry_bytes(size)} bytes is larger than the 33899408 bytes '
                  "that fit beside a journal file's hash table into the file system of 67108864 "
                  "bytes that holds /run/log/journal, of which journald keeps 3358720 bytes free "
                  '(RuntimeKeepFree=)"')
        self.assertEqual(r.entries, [])

    def test_descriptor_larger_than_journald_reads(self):
        size = 385 * MiB
        r = run(["root"], mail_of(size), journald_conf="RuntimeMaxFileSize=2G\n", shm_size="1g")
        assert_only_line(self, r, "Error sending to journal",
                  f'"journal entry of {entry_bytes(size)} bytes is larger than the 403701760 bytes '
                  'journald reads from a file descriptor"')
        self.assertEqual(r.entries, [])


class BoundedInput(unittest.TestCase):
    def test_endless_input_ends_in_a_failure(self):
        for name in ("quillpost", "sendmail"):
            with self.subTest(name):
                binary = harness.QUILLPOST
                if name == "sendmail":
                    binary = os.path.join(self.links(), "sendmail")
                r = run(["root"], Device("/dev/zero"), binary=binary)
                message = ("Error reading message from stdin" if name == "quillpost"
                           else "Error reading message body")
                # The front end stored nothing: EX_TEMPFAIL, so the caller keeps the mail.
                assert_only_line(self, r, message, '"input larger than 404750336 bytes"',
                                 status=0 if name == "quillpost" else 75)
                self.assertEqual(r.entries, [])

    def links(self):
        import shutil
        import tempfile
        tree = tempfile.mkdtemp(prefix="quillpost-zero-")
        self.addCleanup(shutil.rmtree, tree)
        os.chmod(tree, 0o755)
        os.symlink(harness.QUILLPOST, os.path.join(tree, "sendmail"))
        return tree


class Memory(unittest.TestCase):
    @unittest.skipIf(SANITIZED, "the sanitizers' allocators need the address space")
    def test_no_memory_for_the_event_keeps_the_journal_entry(self):
        size = 300 * MiB
        with Receiver() as service:
            r = run(["root"], mail_of(size), shm_size="1g",
                    journald_conf="RuntimeMaxFileSize=2G\n",
                    prefix=["prlimit", f"--as={1100 * MiB}", "--"],
                    env={"QUILLPOST_DESTINATIONS__SENTRY_ENABLED": "true",
                         "QUILLPOST_SENTRY__DSN": service.dsn()})
        self.assertEqual((r.status, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(len(r.entries), 1)
        self.assertEqual(len(r.entries[0]["MESSAGE"]), size)


class StandardError(unittest.TestCase):
    """A failure is reported to Sentry even when its diagnostic line cannot be
    written."""

    def test_failure_is_reported_whatever_becomes_of_standard_error(self):
        cases = [
            ("a pipe nobody reads", CLOSED_STDERR),
            ("a file that may not grow", ["prlimit", "--fsize=0", "--"]),
        ]
        for name, prefix in cases:
            with self.subTest(name):
                with Receiver() as service:
                    r = run(["root"], b"Subject: x\n\nbody\n", journal=False, prefix=prefix,
                            env={"QUILLPOST_SENTRY__DSN": service.dsn()})
                    requests = service.wait_for(1)
                self.assertEqual((r.status, r.stderr), (0, b""))
                event = requests[0].event()
                self.assertEqual(event["level"], "fatal")
                self.assertIn("sendmsg: no such file or directory",
                              event["exception"]["values"][-1]["value"])


if __name__ == "__main__":
    unittest.main()
