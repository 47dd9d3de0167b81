"""The mail rules end to end: the mails that mdadm, smartd,
unattended-upgrades, apticron and logwatch really send (tests/rule_mails,
captured by tools/capture_rule_mails.py) fed through the sendmail front end
with the shipped rules (packaging/rules.toml) against a private journald,
each entry checked for its job and result and quillpost-status --json for
the jobs; a rule's check-in, at the loopback receiver; a broken rules file,
with which the mail is stored all the same;
and, in a bookworm root holding mdadm and unattended-upgrades, the programs
themselves sending through quillpost as their /usr/sbin/sendmail, the shipped
rules at their packaged path."""

import json
import os
import shutil
import stat
import unittest

from fixtures import ROOT as SOURCE
from fixtures import links
from harness import run
from receiver import Receiver
from roots import NotServed, Root

QUILLPOST = os.environ.get("QUILLPOST_BIN", "")
SANITIZED = os.environ.get("QUILLPOST_SANITIZED") == "1"
STATUS = os.environ.get("QUILLPOST_STATUS_BIN", "")
SHIPPED_RULES = (SOURCE / "packaging" / "rules.toml").read_bytes()
MAILS = SOURCE / "tests" / "rule_mails"
# A result as quillpost-status names it.
STATUS_RESULT = {"ok": "ok", "warning": "warning", "error": "failed"}
PRIORITY = {"ok": b"6", "warning": b"4", "error": b"3"}


def expected_mails():
    """[(path, job, result)] for every captured mail, from expected.txt."""
    table = {}
    for line in (MAILS / "expected.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, job, result = line.split()
            table[name] = (job, result)
    found = []
    for path in sorted(MAILS.glob("*/*.eml")):
        job, result = table[path.stem]
        found.append((path, job, result))
    return found


def status_jobs(stdout):
    """The jobs of quillpost-status --json's output, by name."""
    return {job["name"]: job for job in json.loads(stdout)["jobs"]}


class CapturedMails(unittest.TestCase):
    def setUp(self):
        self.tree = links()
        self.addCleanup(shutil.rmtree, self.tree)

    def test_each_captured_mail_becomes_a_run_of_its_job(self):
        mails = expected_mails()
        self.assertGreaterEqual(len(mails), 6)
        files = {f"mail-{i}": path.read_bytes() for i, (path, _, _) in enumerate(mails)}
        script = "".join(f'"$SENDMAIL" -oi -t < "$FILES/mail-{i}"\n' for i in range(len(mails)))
        script += 'journalctl --sync\n"$STATUS" --json\n'
        r = run(["-e", "-c", script], binary="/bin/sh", files=files,
                etc={"brindle/rules.toml": SHIPPED_RULES},
                env={"SENDMAIL": str(self.tree / "sendmail"), "STATUS": STATUS,
                     "FILES": "{tmp}", "TZ": "UTC"})
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(len(r.entries), len(mails))
        runs = {}
        for entry, (path, job, result) in zip(r.entries, mails):
            with self.subTest(f"{path.parent.name}/{path.name}"):
                self.assertEqual((entry.get("QUILLPOST_JOB"), entry.get("QUILLPOST_RESULT"),
                                  entry["PRIORITY"]),
                                 (job.encode(), result.encode(), PRIORITY[result]))
                self.assertIn("QUILLPOST_RULE", entry)
                self.assertNotIn("QUILLPOST_STARTUP_ERROR", entry)
            runs.setdefault(job, []).append(STATUS_RESULT[result])

        jobs = status_jobs(r.stdout)
        self.assertEqual(sorted(jobs), sorted(runs))
        for name, results in runs.items():
            with self.subTest(name):
                job = jobs[name]
                self.assertEqual((job["kind"], job["runs"], job["recent"],
                                  job["last_run"]["result"]),
                                 ("mail", len(results), results, results[-1]))
                self.assertEqual(job["state"], "failing" if results[-1] == "failed" else "ok")

    def test_a_broken_rules_file_costs_no_mail(self):
        mail = next(path for path, job, _ in expected_mails() if job == "mdadm").read_bytes()
        cases = [
            ("not TOML", b"[[rule]\n",
             'error="/etc/brindle/rules.toml: line 1, column 8: '),
            ("a rule without a job", b"[[rule]]\nname = 'mine'\nsubject = '*'\n",
             'error="/etc/brindle/rules.toml: rule 1 (mine): job is missing"'),
        ]
        for name, text, error in cases:
            with self.subTest(name):
                r = run(["-oi", "-t"], mail, binary=str(self.tree / "sendmail"),
                        etc={"brindle/rules.toml": text})
                self.assertEqual(r.status, 0)
                self.assertEqual(len(r.stderr_lines), 1, r.stderr_lines)
                self.assertIn("ERROR Error reading rules file " + error, r.stderr_lines[0])
                self.assertEqual(len(r.entries), 1)
                entry = r.entries[0]
                self.assertNotIn("QUILLPOST_JOB", entry)
                self.assertEqual(entry["PRIORITY"], b"6")
                self.assertIn(b"/etc/brindle/rules.toml: ", entry["QUILLPOST_STARTUP_ERROR"])
                self.assertIn(b"TestMessage", entry["SUBJECT"])

    def test_a_rule_with_a_monitor_sends_its_check_in(self):
        # The administrator's rule for mdadm's test message, with a monitor:
        # one check-in of status ok, its ID in the entry.
        mail = next(path for path, job, _ in expected_mails() if job == "mdadm").read_bytes()
        rule = (b"[[rule]]\nname = 'mdadm-test-message'\njob = 'mdadm'\nresult = 'ok'\n"
                b"subject = 'TestMessage event on *'\nmonitor = 'md-raid'\n")
        with Receiver() as service:
            r = run(["-oi", "-t"], mail, binary=str(self.tree / "sendmail"),
                    etc={"brindle/rules.toml": rule},
                    env={"QUILLPOST_SENTRY__DSN": service.dsn(secret="sec")})
            requests = service.wait_for(1, timeout=15)
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(len(requests), 1)
        _, found = requests[0].envelope()
        self.assertEqual([item["type"] for item, _ in found], ["check_in"])
        check_in = json.loads(found[0][1])
        entry = r.entries[0]
        self.assertEqual((check_in["monitor_slug"], check_in["status"]), ("md-raid", "ok"))
        self.assertEqual((entry["QUILLPOST_MONITOR"], entry["QUILLPOST_RUN_ID"]),
                         (b"md-raid", check_in["check_in_id"].encode()))


# The root of the programs themselves: mdadm and unattended-upgrades, which
# send with /usr/sbin/sendmail; systemd for the root's journald, which the
# harness runs in place of the machine's.
ROOT_PACKAGES = ("systemd", "s-nail", "mdadm", "unattended-upgrades")
MDADM_CONF = (b"MAILADDR root\n"
              b"ARRAY /dev/md0 metadata=1.2 UUID=3aaa0122:29827cfa:5331ad66:ca767371\n")
UPGRADES_CONF = b'Unattended-Upgrade::Mail "root";\nUnattended-Upgrade::MailReport "always";\n'


class RealSenders(unittest.TestCase):
    """mdadm's test message and unattended-upgrades' report, each sent by the
    program itself through quillpost at /usr/sbin/sendmail (as quillpost-mta
    installs it), with the shipped rules where the package puts them."""

    @classmethod
    def setUpClass(cls):
        if SANITIZED:
            raise unittest.SkipTest("a sanitizer's build needs its runtime, which the root lacks")
        try:
            cls.root = Root.make("bookworm", ROOT_PACKAGES)
        except NotServed as e:
            raise unittest.SkipTest(str(e))
        cls.addClassCleanup(cls.root.remove)
        path = cls.root.path
        sendmail = path / "usr" / "sbin" / "sendmail"
        shutil.copy2(QUILLPOST, sendmail)
        sendmail.chmod(sendmail.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        (path / "usr" / "share" / "quillpost").mkdir(parents=True)
        (path / "usr" / "share" / "quillpost" / "rules.toml").write_bytes(SHIPPED_RULES)
        (path / "etc" / "mdadm" / "mdadm.conf").write_bytes(MDADM_CONF)
        (path / "etc" / "apt" / "apt.conf.d" / "52mail").write_bytes(UPGRADES_CONF)

    def test_mdadm_and_unattended_upgrades_become_jobs(self):
        script = """
chroot "$ROOT" mdadm --monitor --scan --test --oneshot
chroot "$ROOT" unattended-upgrade
journalctl --sync
"$STATUS" --json
"""
        r = run(["-e", "-c", script], binary="/bin/sh", root=str(self.root.path),
                env={"ROOT": str(self.root.path), "STATUS": STATUS, "TZ": "UTC"}, timeout=300)
        self.assertEqual(r.status, 0, r.stderr)
        mails = [e for e in r.entries if e.get("QUILLPOST_FRONT_END") == b"sendmail"]
        self.assertEqual([(e["QUILLPOST_JOB"], e["QUILLPOST_RESULT"], e["PRIORITY"])
                          for e in mails],
                         [(b"mdadm", b"ok", b"6"), (b"unattended-upgrades", b"ok", b"6")])
        self.assertTrue(mails[0]["SUBJECT"].startswith(b"TestMessage event on /dev/md0:"))
        self.assertIn(b"unattended-upgrades result for ", mails[1]["SUBJECT"])
        jobs = status_jobs(r.stdout)
        self.assertEqual({name: (job["kind"], job["state"], job["last_run"]["result"])
                          for name, job in jobs.items()},
                         {"mdadm": ("mail", "ok", "ok"),
                          "unattended-upgrades": ("mail", "ok", "ok")})
