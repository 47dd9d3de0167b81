"""The sendmail front end end to end: quillpost called as sendmail (a link, as
the quillpost-mta package installs it) by the command lines Debian's programs
were recorded using, and by the real programs themselves: cron running a job
and s-nail's mail, each finding quillpost at /usr/sbin/sendmail."""

import base64
import email
import email.policy
import json
import os
import pathlib
import re
import quopri
import shlex
import shutil
import tempfile
import unittest

import harness
from fixtures import (CRON_ENCODED_JOB, CRON_ENCODED_OUTPUT, CRON_ENCODED_QP, CRON_SENT_DATE_FIELD,
                      cron_entry, cron_mail_encoded, cron_subject, links, text_fields)
from harness import LINE, Peer, run
from receiver import Answer, Receiver

SOURCE = pathlib.Path(__file__).resolve().parents[2]
CASES = SOURCE / "tests" / "cmd" / "quillpost" / "sendmail_cases"
HOST = os.uname().nodename


def shown_body(head, body):
    """`body` under the header block `head` as Python's email package shows a
    single-part text mail, and what the front end says it undid (None when
    nothing)."""
    message = email.message_from_bytes(head + b"\n\n", policy=email.policy.compat32)
    if message.get_content_maintype() != "text":
        return body, None
    encoding = (message.get("Content-Transfer-Encoding") or "7bit").strip().lower()
    undone = []
    if encoding == "quoted-printable":
        body = quopri.decodestring(body)
        undone.append(encoding)
    elif encoding == "base64":
        body = base64.b64decode(body)
        undone.append(encoding)
    elif encoding not in ("7bit", "8bit", "binary"):
        return body, None
    charset = (message.get_content_charset() or "us-ascii").lower()
    if charset not in ("us-ascii", "ascii", "utf-8", "utf8"):
        body = body.decode(charset).encode()
        undone.append(charset)
    return body, ", ".join(undone) or None


def message_text(mail, lone_dot_ends):
    """What the message text of `mail` is under the front end: its body, cut
    at a line holding only "." when that ends the input, as a mail reader
    shows it, trimmed; and what was undone of it."""
    head, _, body = mail.partition(b"\n\n")
    if lone_dot_ends:
        lines = body.split(b"\n")
        if b"." in lines:
            body = b"\n".join(lines[:lines.index(b".")])
    body, undone = shown_body(head, body)
    return body.strip(), undone


def header_value(mail, name):
    head = mail.partition(b"\n\n")[0]
    for line in head.split(b"\n"):
        field, _, value = line.partition(b":")
        if field.lower() == name.lower():
            return value.strip()
    return b""


def sendmail_at_usr_sbin(tree):
    """A peer that lays `tree` over /usr/sbin for the run, so that a program
    that runs /usr/sbin/sendmail finds quillpost there."""
    return Peer(name="usr-sbin", start=f"""
mkdir -p {{dir}}/upper {{dir}}/work
cp -P {shlex.quote(str(tree / 'sendmail'))} {{dir}}/upper/sendmail
mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir={{dir}}/upper,workdir={{dir}}/work /usr/sbin
""")


class RecordedCallers(unittest.TestCase):
    """Each command line and mail that a Debian program handed to sendmail."""

    def test_every_recorded_call_lands_with_its_fields(self):
        tree = links()
        self.addCleanup(shutil.rmtree, tree)
        cases = json.loads((CASES / "cases.json").read_text())["cases"]
        for case in cases:
            with self.subTest(case["id"]):
                mail = (CASES / case["input"]).read_bytes()
                argv = case["argv"]
                options = argv[1:]
                recipients = []
                if "--" in options:
                    recipients = options[options.index("--") + 1:]
                elif not case["uses_t"]:
                    recipients = options[-1:]
                r = run(options, mail, binary=str(tree / "sendmail"))
                self.assertEqual((r.status, r.stdout, r.stderr), (0, b"", b""))
                self.assertEqual(len(r.entries), 1)
                e = r.entries[0]
                if recipients:
                    self.assertEqual(e["DESTINATION"], recipients[0].encode())
                else:
                    self.assertNotIn("DESTINATION", e)
                self.assertEqual(e["TO"], header_value(mail, b"To"))
                self.assertEqual(e["SUBJECT"], header_value(mail, b"Subject"))
                # None of the recorded mails without a From field passes -f: the
                # calling user stands in, as a transport agent names it.
                self.assertEqual(e["FROM"], header_value(mail, b"From") or b"root")
                text, undone = message_text(mail, not case["ignores_dots"])
                self.assertEqual(e["MESSAGE"], text)
                self.assertEqual(e.get("QUILLPOST_BODY_DECODED"), undone and undone.encode())
                self.assertEqual(e["QUILLPOST_FRONT_END"], b"sendmail")
                # The header as it came, so that no field of it is lost.
                self.assertEqual(e["HEADER"], mail.partition(b"\n\n")[0] + b"\n")


class FrontEnd(unittest.TestCase):
    def setUp(self):
        self.tree = links()
        self.addCleanup(shutil.rmtree, self.tree)

    def test_plain_text_is_taken_whole_as_the_body(self):
        cases = [
            (b"disk full\n", b"disk full"),
            (b"Error 42 on /dev/sda\nsecond line\n", b"Error 42 on /dev/sda\nsecond line"),
            (b" indented first line\nnext\n", b"indented first line\nnext"),
            (b"no line end at all", b"no line end at all"),
        ]
        for mail, text in cases:
            with self.subTest(mail=mail):
                r = run(["root"], mail, binary=str(self.tree / "sendmail"))
                self.assertEqual((r.status, r.stderr), (0, b""))
                e = r.entries[0]
                self.assertEqual(e["MESSAGE"], text)
                self.assertEqual((e["FROM"], e["TO"], e["SUBJECT"]), (b"root", b"", b""))
                self.assertEqual(e["DESTINATION"], b"root")

    def test_a_line_holding_only_a_dot_ends_the_mail_unless_told_otherwise(self):
        mail = b"Subject: report\n\nfirst\n.\nafter the dot\n"
        cases = [
            (["root"], b"first"),
            (["-i", "root"], b"first\n.\nafter the dot"),
            (["-oi", "root"], b"first\n.\nafter the dot"),
            (["-t"], b"first"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run(args, mail, binary=str(self.tree / "sendmail"))
                self.assertEqual((r.status, r.stderr), (0, b""))
                self.assertEqual(r.entries[0]["MESSAGE"], text)

    def test_modes_it_cannot_serve_end_with_the_usage_status(self):
        cases = [
            (["-bs"], "sendmail: operation mode -bs (SMTP on standard input) is not supported"),
            (["-bd"], "sendmail: operation mode -bd (daemon) is not supported"),
            (["-q30m"], "sendmail: queue runs (-q30m) are not supported: there is no queue"),
            (["-Z", "root"], "sendmail: invalid option -- 'Z'"),
            (["-f"], "sendmail: option requires an argument -- 'f'"),
            (["--bogus", "root"], "sendmail: unrecognized option '--bogus'"),
            (["-b", "s\nSubject: forged"],
             'sendmail: operation mode "-bs\\nSubject: forged" (SMTP on standard input) '
             'is not supported'),
            (["-bx\r\x1b[31m"], 'sendmail: invalid operation mode "-bx\\r\\x1b[31m"'),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                r = run(args, b"Subject: x\n\nbody\n", binary=str(self.tree / "sendmail"))
                self.assertEqual(r.status, 64)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr, line.encode() + b"\n")
                self.assertEqual(r.entries, [])

    def test_no_queue_and_no_aliases(self):
        cases = [
            ("mailq", [], b"Mail queue is empty"),
            ("sendmail", ["-bp"], b"Mail queue is empty"),
            ("newaliases", [], b""),
            ("sendmail", ["-bi"], b""),
        ]
        for name, args, out in cases:
            with self.subTest(name=name, args=args):
                r = run(args, b"", binary=str(self.tree / name))
                self.assertEqual((r.status, r.stderr, r.entries), (0, b"", []))
                self.assertTrue(r.stdout.startswith(out), r.stdout)

    def test_quillpost_sendmail_is_the_front_end_too(self):
        r = run(["-i", "root"], b"disk full\n", binary=str(self.tree / "quillpost-sendmail"))
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(r.entries[0]["MESSAGE"], b"disk full")


class PlainText(unittest.TestCase):
    """Program output piped into sendmail arrives whole, however much its
    first lines look like header fields."""

    def setUp(self):
        self.tree = links()
        self.addCleanup(shutil.rmtree, self.tree)

    def test_output_that_is_no_mail_is_the_message_whole(self):
        cases = [
            ("apt", b"E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease"
                    b"  Temporary failure resolving 'deb.debian.org'\n"
                    b"E: Some index files failed to download. They have been ignored, "
                    b"or old ones used instead.\n"),
            ("mdadm --detail", b"/dev/md0:\n           Version : 1.2\n"
                               b"     Creation Time : Mon Dec 14 10:00:00 2026\n"
                               b"        Raid Level : raid1\n        Array Size : 1046528\n"
                               b"\n    Number   Major   Minor   RaidDevice State\n"
                               b"       0       8        1        0      active sync   /dev/sda1\n"),
            ("error, then a line without a colon", b"ERROR: backup failed\nexit status 1\n"),
            ("a date and a status", b"Date: 2026-12-15\nStatus: degraded\n\ndetails follow\n"),
        ]
        for name, output in cases:
            for args in (["root"], ["-i", "root"]):
                with self.subTest(name, args=args):
                    r = run(args, output, binary=str(self.tree / "sendmail"))
                    self.assertEqual((r.status, r.stderr), (0, b""))
                    self.assertEqual(len(r.entries), 1)
                    e = r.entries[0]
                    self.assertEqual(e["MESSAGE"], output.strip())
                    self.assertEqual((e["FROM"], e["TO"], e["SUBJECT"]), (b"root", b"", b""))
                    self.assertEqual(e["QUILLPOST_FRONT_END"], b"sendmail")
                    self.assertNotIn("HEADER", e)

    def test_a_line_that_is_no_field_ends_the_header_and_stays(self):
        r = run(["-f", "backup@example.com", "root"],
                b"Subject: nightly backup\nbackup failed at 02:00\nexit status 1\n",
                binary=str(self.tree / "sendmail"))
        self.assertEqual((r.status, r.stderr), (0, b""))
        e = r.entries[0]
        self.assertEqual(e["SUBJECT"], b"nightly backup")
        self.assertEqual(e["MESSAGE"], b"backup failed at 02:00\nexit status 1")
        self.assertEqual(e["HEADER"], b"Subject: nightly backup\n")
        # No From field: the envelope sender stands in, as a transport agent
        # writes it.
        self.assertEqual(e["FROM"], b"backup@example.com")

    def test_under_its_own_name_quillpost_keeps_the_strict_header(self):
        r = run(["root"], b"ERROR: backup failed\nexit status 1\n")
        harness.assert_only_line(self, r, "Error reading message from stdin",
                                 '"malformed header line: exit status 1"')
        self.assertEqual(r.entries, [])
        r = run(["root"], b"Subject: x\n\nbody\n")
        self.assertNotIn("QUILLPOST_FRONT_END", r.entries[0])


class EncodedBodies(unittest.TestCase):
    """The front end shows a single-part text body as a mail reader does: its
    transfer encoding undone and its charset converted to UTF-8, the header as
    it came in HEADER. quillpost under its own name keeps the body as it came."""

    def setUp(self):
        self.tree = links()
        self.addCleanup(shutil.rmtree, self.tree)
        self.subject = cron_subject(HOST, CRON_ENCODED_JOB)

    def test_bodies_are_decoded_as_a_mail_reader_shows_them(self):
        euro = "Ærø café: 5 €"
        cases = [
            ("Debian 13's cron", cron_mail_encoded(self.subject, CRON_ENCODED_QP),
             CRON_ENCODED_OUTPUT.encode(), b"quoted-printable"),
            ("base64", cron_mail_encoded(
                self.subject, base64.encodebytes(CRON_ENCODED_OUTPUT.encode()), "base64"),
             CRON_ENCODED_OUTPUT.encode(), b"base64"),
            ("quoted-printable in iso-8859-15", cron_mail_encoded(
                self.subject, quopri.encodestring(euro.encode("iso-8859-15")),
                charset='"ISO-8859-15"'),
             euro.encode(), b"quoted-printable, iso-8859-15"),
            ("8bit in latin1", cron_mail_encoded(
                self.subject, "Ærø café\n".encode("latin1"), "8bit", "latin1"),
             "Ærø café".encode(), b"latin1"),
            ("Debian 12's cron", cron_mail_encoded(self.subject, b"caf\xc3\xa9 a=3Db\n", "8bit"),
             b"caf\xc3\xa9 a=3Db", None),
            ("an unknown charset stays", cron_mail_encoded(
                self.subject, b"caf=E9 a=3Db\n", charset="x-unknown"), b"caf=E9 a=3Db", None),
            ("broken base64 stays", cron_mail_encoded(self.subject, b"not base64!\n", "base64"),
             b"not base64!", None),
        ]
        for name, mail, text, undone in cases:
            with self.subTest(name):
                r = run(["-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"], mail,
                        binary=str(self.tree / "sendmail"))
                self.assertEqual((r.status, r.stderr), (0, b""))
                self.assertEqual(len(r.entries), 1)
                e = r.entries[0]
                self.assertEqual(e["MESSAGE"], text)
                self.assertEqual(e.get("QUILLPOST_BODY_DECODED"), undone)
                self.assertEqual(e["HEADER"], mail.partition(b"\n\n")[0] + b"\n")
                self.assertEqual(e["SUBJECT"], self.subject.encode())

    def test_multipart_stays_as_it_came(self):
        body = (b"--b\nContent-Type: text/plain; charset=UTF-8\n"
                b"Content-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9\n--b--\n")
        mail = (b"Subject: report\nMIME-Version: 1.0\n"
                b"Content-Type: multipart/mixed; boundary=\"b\"\n"
                b"Content-Transfer-Encoding: quoted-printable\n\n" + body)
        r = run(["-i", "root"], mail, binary=str(self.tree / "sendmail"))
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(r.entries[0]["MESSAGE"], body.strip())
        self.assertNotIn("QUILLPOST_BODY_DECODED", r.entries[0])

    def test_under_its_own_name_the_body_stays_as_it_came(self):
        mail = cron_mail_encoded(self.subject, CRON_ENCODED_QP)
        r = run(["root"], mail)
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(r.entries[0]["MESSAGE"], CRON_ENCODED_QP.strip())
        self.assertNotIn("QUILLPOST_BODY_DECODED", r.entries[0])


def sentry_env(dsn, journal=True):
    return {"QUILLPOST_DESTINATIONS__SENTRY_ENABLED": "true",
            "QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "true" if journal else "false",
            "QUILLPOST_SENTRY__DSN": dsn}


MiB = 1024 * 1024


class NothingStored(unittest.TestCase):
    """A mail that no destination stored ends with EX_TEMPFAIL, 75, after its
    diagnostic line, so that the caller keeps it."""

    def setUp(self):
        self.tree = links()
        self.addCleanup(shutil.rmtree, self.tree)
        self.sendmail = str(self.tree / "sendmail")

    def assert_status_after_line(self, r, status, message):
        self.assertEqual(r.status, status)
        self.assertEqual(len(r.stderr_lines), 1, r.stderr_lines)
        self.assertRegex(r.stderr_lines[0], "^" + LINE + message + " ")

    def test_journal_unreachable_or_refusing(self):
        mail = b"Subject: report\n\nbody\n"
        r = run(["root"], mail, binary=self.sendmail, journal=False)
        self.assert_status_after_line(r, 75, "Error sending to journal")
        big = b"Subject: big\n\n" + b"x" * MiB + b"\n"
        r = run(["root"], big, binary=self.sendmail, journald_conf="RuntimeMaxFileSize=1M\n")
        self.assert_status_after_line(r, 75, "Error sending to journal")
        self.assertIn("is larger than the 991248 bytes", r.stderr_lines[0])
        self.assertEqual(r.entries, [])
        # Under its own name the same runs end with 0.
        r = run(["root"], mail, journal=False)
        self.assert_status_after_line(r, 0, "Error sending to journal")

    def test_sentry_decides_when_the_journal_cannot(self):
        mail = b"Subject: report\n\nbody\n"
        cases = [
            ("journal down, Sentry takes it", True, [], 0, "Error sending to journal"),
            ("journal down, Sentry refuses", True, [Answer(500), Answer(500)], 75,
             "Error sending to journal"),
            ("journal off, Sentry refuses", False, [Answer(413)], 75, "Error sending to Sentry"),
        ]
        for name, journal_on, answers, status, line in cases:
            with self.subTest(name), Receiver(answers=answers) as service:
                r = run(["root"], mail, binary=self.sendmail, journal=False,
                        env=sentry_env(service.dsn(), journal=journal_on))
                self.assert_status_after_line(r, status, line)

    def test_nothing_to_store_and_nothing_switched_on(self):
        r = run(["root"], b"", binary=self.sendmail)
        self.assert_status_after_line(r, 0, "Error reading message from stdin")
        r = run(["root"], b"Subject: x\n\nbody\n", binary=self.sendmail,
                env={"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "false"})
        self.assertEqual((r.status, r.stderr, r.entries), (0, b"", []))

    def test_mail_keeps_the_text_in_dead_letter(self):
        if not shutil.which("s-nail"):
            self.skipTest("s-nail is not installed")
        # s-nail finds the home directory of its user, not $HOME: DEAD keeps
        # the file in the run's scratch directory.
        script = ('s-nail -S "DEAD=$HOME/dead.letter" -s "disk report" root; '
                  'echo "mail: $?"; cat "$HOME/dead.letter"')
        r = run(["-c", script], b"/dev/sda1 is 93% full\n", binary="/bin/sh",
                env={"HOME": "{tmp}"}, journal=False, peers=[sendmail_at_usr_sbin(self.tree)])
        out = r.stdout.decode()
        self.assertIn("mail: ", out)
        self.assertNotIn("mail: 0\n", out)
        self.assertIn("Subject: disk report", out)
        self.assertIn("/dev/sda1 is 93% full", out)


class StartUp(unittest.TestCase):
    """A start-up failure under the front end: the mail goes on with the
    built-in defaults, the failure in a line and in the entry."""

    def test_configuration_the_caller_cannot_read(self):
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o755)
            sendmail = shutil.copy2(harness.QUILLPOST, os.path.join(d, "sendmail"))
            etc = {"brindle/quillpost.toml": (b"[destinations]\njournal_enabled = true\n", 0o600)}
            error = "open /etc/brindle/quillpost.toml: permission denied"
            r = run(["root"], b"Subject: cron job\n\nbackup done\n", binary=sendmail,
                    etc=etc, user="65534:65534")
            self.assertEqual(r.status, 0)
            self.assertEqual(len(r.stderr_lines), 1, r.stderr_lines)
            self.assertRegex(r.stderr_lines[0], "^" + LINE + re.escape(
                'Error reading configuration file path=/etc/brindle/quillpost.toml error="'
                + error + '"') + "$")
            self.assertEqual(len(r.entries), 1)
            e = r.entries[0]
            self.assertEqual(e["MESSAGE"], b"backup done")
            self.assertEqual(e["QUILLPOST_STARTUP_ERROR"], error.encode())
            self.assertEqual(e["QUILLPOST_FRONT_END"], b"sendmail")
            # Nothing stored either: 75.
            r = run(["root"], b"Subject: cron job\n\nbackup done\n", binary=sendmail,
                    etc=etc, user="65534:65534", journal=False)
            self.assertEqual(r.status, 75)
            self.assertEqual(len(r.stderr_lines), 2, r.stderr_lines)

    def test_settings_that_do_not_convert_and_a_bad_dsn(self):
        cases = [
            ({"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "yes"}, "Error loading configuration",
             "unmarshal: "),
            # The built-in defaults replace all of the settings: the journal is on.
            ({"QUILLPOST_SENTRY__DSN": "not a dsn",
              "QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "false"},
             "Error starting Sentry", "sentry.init: "),
        ]
        tree = links()
        self.addCleanup(shutil.rmtree, tree)
        for env, line, error in cases:
            with self.subTest(line):
                r = run(["root"], b"Subject: x\n\nbody\n", binary=str(tree / "sendmail"),
                        env=env)
                self.assertEqual(r.status, 0)
                self.assertEqual(len(r.stderr_lines), 1, r.stderr_lines)
                self.assertRegex(r.stderr_lines[0], "^" + LINE + line + " error=")
                self.assertEqual(r.entries[0]["MESSAGE"], b"body")
                self.assertTrue(r.entries[0]["QUILLPOST_STARTUP_ERROR"].startswith(error.encode()))


class RealPrograms(unittest.TestCase):
    """Debian's own programs, finding quillpost at /usr/sbin/sendmail."""

    def setUp(self):
        self.tree = links()
        self.addCleanup(shutil.rmtree, self.tree)

    def test_cron_mails_a_jobs_output(self):
        if not shutil.which("cron"):
            self.skipTest("Debian's cron is not installed")
        # cron keeps its lock in /run: a /run of the run's own, with the
        # journal's directories bound back into it.
        cron = Peer(name="cron", start="""
mkdir -p {dir}/journal {dir}/log
mount --bind /run/systemd/journal {dir}/journal
mount --bind /run/log {dir}/log
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/journal /run/log
mount --bind {dir}/journal /run/systemd/journal
mount --bind {dir}/log /run/log
cron -f -L 15 > {dir}/cron.log 2>&1 &
echo $! > {dir}/pid
""", stop="kill $(cat {dir}/pid) 2>/dev/null; wait $(cat {dir}/pid) 2>/dev/null")
        crontab = ("SHELL=/bin/sh\nMAILTO=ops\n"
                   "* * * * * root printf 'backup finished: 3 files\\n\\ncopied 2.1 GiB\\n'\n")
        # The command waits for cron's minute, and for the mail it sends then.
        wait = ("for i in $(seq 150); do "
                "journalctl -q -o cat DESTINATION=ops 2>/dev/null | grep -q . && exit 0; "
                "sleep 0.5; done; exit 1")
        r = run(["-c", wait], b"", binary="/bin/sh", etc={"cron.d/quillpost-test": crontab},
                peers=[sendmail_at_usr_sbin(self.tree), cron], timeout=180)
        self.assertEqual(r.status, 0, "no entry from cron")
        entries = [e for e in r.entries if e.get("DESTINATION") == b"ops"]
        self.assertGreaterEqual(len(entries), 1)
        e = entries[0]
        want = {**cron_entry("backup finished: 3 files\n\ncopied 2.1 GiB", to="ops"),
                "SUBJECT": cron_subject(
                    HOST, "printf 'backup finished: 3 files\\n\\ncopied 2.1 GiB\\n'"),
                "QUILLPOST_VERSION": harness.built_version()}
        self.assertEqual(text_fields(e, want), want)
        self.assertRegex(e["DATE"].decode(), CRON_SENT_DATE_FIELD)

    def test_mail_from_s_nail(self):
        if not shutil.which("s-nail"):
            self.skipTest("s-nail is not installed")
        r = run(["-s", "disk report", "root"], b"/dev/sda1 is 93% full\n",
                binary=shutil.which("s-nail"), env={"HOME": "{tmp}"},
                peers=[sendmail_at_usr_sbin(self.tree)])
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(len(r.entries), 1)
        e = r.entries[0]
        self.assertEqual(e["DESTINATION"], b"root")
        self.assertEqual(e["TO"], b"root")
        self.assertEqual(e["SUBJECT"], b"disk report")
        self.assertEqual(e["MESSAGE"], b"/dev/sda1 is 93% full")
        # s-nail's mail writes no From field and passes no -f: the calling user.
        self.assertEqual(e["FROM"], b"root")


class CallingUser(unittest.TestCase):
    """A mail with no From field and no -f, as `mail -s` sends one, is from the
    calling user through the front end, as a transport agent names it: its
    FROM was empty. Under quillpost's own name nothing is added."""

    def setUp(self):
        self.tree = links()
        self.addCleanup(shutil.rmtree, self.tree)

    def test_the_front_end_names_the_calling_user(self):
        mail = b"Subject: disk report\n\n/dev/sda1 is 93% full\n"
        cases = [
            (None, ["-i", "--", "root"], b"root"),
            ("65534:65534", ["-i", "--", "root"], b"nobody"),
            ("65534:65534", ["-F", "Disk Monitor", "-i", "root"], b"Disk Monitor <nobody>"),
            ("65534:65534", ["-f", "backup@example.com", "root"], b"backup@example.com"),
        ]
        for user, args, sender in cases:
            with self.subTest(user=user, args=args):
                r = run(args, mail, binary=str(self.tree / "sendmail"), user=user)
                self.assertEqual((r.status, r.stderr), (0, b""))
                [e] = r.entries
                self.assertEqual((e["FROM"], e["SUBJECT"]), (sender, b"disk report"))
                self.assertEqual(e["_UID"], (user or "0:0").split(":")[0].encode())

    def test_a_from_field_wins(self):
        r = run(["-i", "root"], b"From: backup@example.com\nSubject: x\n\nbody\n",
                binary=str(self.tree / "sendmail"), user="65534:65534")
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(r.entries[0]["FROM"], b"backup@example.com")

    def test_under_its_own_name_from_stays_empty(self):
        for user in (None, "65534:65534"):
            with self.subTest(user=user):
                r = run(["root"], b"Subject: x\n\nbody\n", user=user)
                self.assertEqual((r.status, r.stderr), (0, b""))
                self.assertEqual(r.entries[0]["FROM"], b"")


if __name__ == "__main__":
    unittest.main()
