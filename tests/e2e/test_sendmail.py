"""The sendmail front end end to end: quillpost called as sendmail (a link, as
the quillpost-mta package installs it) by the command lines Debian's programs
were recorded using, and by the real programs themselves: cron running a job
and s-nail's mail, each finding quillpost at /usr/sbin/sendmail."""

import json
import os
import pathlib
import shlex
import shutil
import tempfile
import unittest

import harness
from harness import Peer, run

SOURCE = pathlib.Path(__file__).resolve().parents[2]
CASES = SOURCE / "tests" / "cmd" / "quillpost" / "sendmail_cases"
HOST = os.uname().nodename


def links():
    """A directory holding the front end's names as links to the built
    program, as the packages install them."""
    tree = pathlib.Path(tempfile.mkdtemp(prefix="quillpost-sendmail-"))
    os.chmod(tree, 0o755)
    for name in ("sendmail", "mailq", "newaliases", "quillpost-sendmail"):
        os.symlink(harness.QUILLPOST, tree / name)
    return tree


def message_text(mail, lone_dot_ends):
    """What the message text of `mail` is: its body, cut at a line holding only
    "." when that ends the input, trimmed."""
    head, _, body = mail.partition(b"\n\n")
    if lone_dot_ends:
        lines = body.split(b"\n")
        if b"." in lines:
            body = b"\n".join(lines[:lines.index(b".")])
    return body.strip()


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
                self.assertEqual(e["FROM"], header_value(mail, b"From"))
                self.assertEqual(e["MESSAGE"], message_text(mail, not case["ignores_dots"]))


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
                self.assertEqual((e["FROM"], e["TO"], e["SUBJECT"]), (b"", b"", b""))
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
        ]
        for args, line in cases:
            with self.subTest(args=args):
                r = run(args, b"Subject: x\n\nbody\n", binary=str(self.tree / "sendmail"))
                self.assertEqual(r.status, 64)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr_lines, [line])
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
        self.assertEqual(e["FROM"], b"root (Cron Daemon)")
        self.assertEqual(e["TO"], b"ops")
        self.assertEqual(e["SUBJECT"].decode(),
                         f"Cron <root@{HOST}> printf 'backup finished: 3 files\\n\\ncopied 2.1 GiB\\n'")
        self.assertEqual(e["MESSAGE"], b"backup finished: 3 files\n\ncopied 2.1 GiB")
        self.assertEqual(e["QUILLPOST_VERSION"], harness.built_version().encode())
        self.assertRegex(e["DATE"].decode(), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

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


if __name__ == "__main__":
    unittest.main()
