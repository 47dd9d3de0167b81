"""The run sequence end to end: a mail piped into quillpost lands in a real
journal, and each failure ends as a user would expect to see it."""

import unittest

import harness
from fixtures import CRON_DATE_FIELD, cron_entry, cron_mail, cron_subject, text_fields
from harness import CLOSED, LINE, assert_only_line, run

CRON_SUBJECT = cron_subject("host", "/usr/local/bin/backup")
CRON_MAIL = cron_mail(CRON_SUBJECT, b"backup finished: 3 files")


class MailToJournal(unittest.TestCase):
    def test_cron_mail_lands_with_its_fields(self):
        r = run(["root"], CRON_MAIL)
        self.assertEqual((r.status, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(len(r.entries), 1)
        e = r.entries[0]
        want = {**cron_entry("backup finished: 3 files"), "PRIORITY": "6",
                "SUBJECT": CRON_SUBJECT, "DATE": CRON_DATE_FIELD,
                "QUILLPOST_VERSION": harness.built_version()}
        self.assertEqual(text_fields(e, want), want)
        own = {k for k in e if not k.startswith("_") and k not in ("SYSLOG_FACILITY",)}
        self.assertEqual(own, harness.ENTRY_FIELDS)

    def test_dates_with_an_hour_count_for_a_zone(self):
        cases = [
            (b"Tue, 1 Jul 2003 10:52:37 +0200", b"2003-07-01T10:52:37+02:00"),
            (b"Tue, 1 Jul 2003 10:52:37 GMT+3", b"2003-07-01T10:52:37+03:00"),
            (b"Tue, 1 Jul 2003 10:52:37 +03", b"2003-07-01T10:52:37Z"),
            (b"Tue, 1 Jul 2003 10:52:37 +3", b"2003-07-01T10:52:37Z"),
        ]
        for date, expected in cases:
            with self.subTest(date=date):
                r = run([], b"Date: " + date + b"\n\nbody\n", env={"TZ": "UTC"})
                self.assertEqual((r.status, r.stderr), (0, b""))
                self.assertEqual(r.entries[0]["DATE"], expected)

    def test_without_argument_there_is_no_destination(self):
        r = run([], b"Subject: x\n\nbody\n")
        self.assertEqual(len(r.entries), 1)
        self.assertNotIn("DESTINATION", r.entries[0])

    def test_further_arguments_change_nothing_but_destination(self):
        r = run(["-oi", "root", "--help"], b"Subject: x\n\nbody\n")
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(r.entries[0]["DESTINATION"], b"-oi")
        r = run([""], b"Subject: x\n\nbody\n")
        self.assertEqual(r.entries[0]["DESTINATION"], b"")

    def test_multiline_and_binary_bodies_arrive_unchanged(self):
        cases = [
            b"line one\r\nline two\nline three",
            b"nul\x00byte and \xff\xfe invalid utf-8\rend",
            "caf\u00e9 \u2603 \U0001F600".encode(),
        ]
        for body in cases:
            with self.subTest(body=body[:20]):
                r = run(["root"], b"Subject: s\n\n\n  " + body + b"\n\n")
                self.assertEqual((r.status, r.stderr), (0, b""))
                self.assertEqual(r.entries[0]["MESSAGE"], body)

    def test_large_bodies_arrive_whole_through_a_descriptor(self):
        for size in (1 << 20, 64 << 20):
            with self.subTest(size=size):
                body = (b"0123456789abcdef" * (size // 16))[:size - 1] + b"!"
                r = run(["root"], b"Subject: big\n\n" + body)
                self.assertEqual((r.status, r.stderr), (0, b""))
                self.assertEqual(len(r.entries), 1)
                self.assertEqual(r.entries[0]["MESSAGE"], body)
                self.assertEqual([f for f in r.shm_files if f.startswith("journal.")], [])

    def test_body_from_a_regular_file(self):
        body = b"x" * 300000
        r = run(["root"], b"Subject: file\n\n" + body, stdin_is_file=True)
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(r.entries[0]["MESSAGE"], body)


class CaughtFailures(unittest.TestCase):
    def test_empty_input(self):
        r = run(["root"], b"")
        assert_only_line(self, r, "Error reading message from stdin", "EOF")
        self.assertEqual(r.entries, [])

    def test_closed_standard_input_reads_as_empty(self):
        r = run(["root"], CLOSED)
        assert_only_line(self, r, "Error reading message from stdin", "EOF")
        self.assertEqual(r.entries, [])

    def test_plain_text_without_header(self):
        r = run(["root"], b"just some output\nmore\n")
        assert_only_line(self, r, "Error reading message from stdin",
                  '"malformed header line: just some output"')
        self.assertEqual(r.entries, [])

    def test_no_journal_running(self):
        r = run(["root"], CRON_MAIL, journal=False)
        self.assertEqual((r.status, r.stdout), (0, b""))
        lines = r.stderr_lines
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], "^" + LINE + r'Error sending to journal error="write unixgram '
                         r'@[0-9a-f]{5}->/run/systemd/journal/socket: sendmsg: '
                         r'no such file or directory"$')

    def test_diagnostic_time_follows_tz(self):
        for tz, hours in (("UTC", 0), ("Asia/Tokyo", 9)):
            with self.subTest(tz=tz):
                r = run([], b"", env={"TZ": tz}, journal=False)
                stamp = r.stderr_lines[0][:19]
                import datetime
                shown = datetime.datetime.strptime(stamp, "%Y/%m/%d %H:%M:%S")
                now = datetime.datetime.utcnow() + datetime.timedelta(hours=hours)
                self.assertLess(abs((now - shown).total_seconds()), 120)


class FatalStops(unittest.TestCase):
    def test_build_without_version_record(self):
        if not harness.QUILLPOST_WITHOUT_VERSION:
            self.skipTest("no build without a version record (the packaged programs have one)")
        r = run(["root"], CRON_MAIL, binary=harness.QUILLPOST_WITHOUT_VERSION)
        self.assertEqual(r.status, 2)
        self.assertEqual(r.stdout, b"")
        text = r.stderr.decode()
        self.assertTrue(text.startswith("panic: unable to read debug info\n\n"), text)
        self.assertIn("\n 1# main in ", text)  # the trace names where the run stopped
        self.assertEqual(r.entries, [])


if __name__ == "__main__":
    unittest.main()
