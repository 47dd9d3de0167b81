"""The journal limits on each Debian release users run, against that release's
own journald (releases.py: bookworm is this machine; bookworm with
bookworm-backports' systemd, trixie and unstable are roots made by
scripts/make-root.sh; a release whose root cannot be made is skipped with the
reason): journald.conf read as journald reads it, checked against journald's
own debug line; where journald writes before and after its flush; a settings
file the sender cannot read; and the cap that systemd 260 puts on what another
user passes in a descriptor. Entries just within each limit are stored,
entries just beyond it end in the diagnostic line naming size and limit, never
in a silent success; through the front end, in exit status 75, which s-nail's
mail answers by keeping the text in ~/dead.letter.

The limits themselves are measured to the byte by tools/release_limits.py; this
file checks the edges it found."""

import os
import pathlib
import re
import shutil
import unittest

import harness
import releases
from fixtures import entry_bytes, links, mail_of
from harness import LINE, assert_only_line, run

# A probe of what journald itself stores, with no limit of quillpost's.
SEND_ENTRY = pathlib.Path(__file__).resolve().parents[2] / "tools" / "send_entry.py"
MiB = 1 << 20
USER = "65534:65534"
DEBUG = {"SYSTEMD_LOG_LEVEL": "debug"}
# Cases of releases.CONF_CASES whose file size quillpost must read as journald.
CONF_SAMPLE = ("a blank before the unit", "continued after a backslash",
               "an empty assignment in a later drop-in", "the largest size is journald's unset",
               "the largest use is journald's unset", "LF CR ends one line",
               "CR LF NUL ends one line", "a line of 1 MiB stops the reading",
               "a file of more than 1 MiB is read whole", "a directory as the main file")
TOO_LARGE = re.compile(r'"journal entry of (\d+) bytes is larger than the (\d+) bytes that fit '
                       r'into a journal file of (\d+) bytes \((\w+)= for (\S+)\)"')
OVERHEAD = entry_bytes(0)  # the entry's bytes besides the message


def mail_for_entry(size):
    """A mail whose entry is `size` bytes."""
    return mail_of(size - OVERHEAD)


def small_file_entry(file_bytes):
    """The largest entry quillpost sends into a journal file of `file_bytes`."""
    return file_bytes - max(file_bytes // 576, 2047) * 16 - 24 * 1024


# A user of the mail roots, with a home directory as a login gives one.
MAILER = ("mailer", 1000, "/home/mailer")
# A report of some 1.1 MB in short lines, as s-nail sends text unencoded.
REPORT = b"".join(b"line %05d of the disk report: /dev/sda1 is 93%% full\n" % i
                  for i in range(20000))


# s-nail says only "... message not sent" when its MTA fails: the MTA it runs
# (its `mta` variable) is /usr/sbin/sendmail behind a wrapper that says how the
# front end exited.
MTA_WRAPPER = ("#!/bin/sh\n/usr/sbin/sendmail \"$@\"\nstatus=$?\n"
               "echo \"sendmail: exit status $status\" >&2\nexit $status\n")


def mail_in(root):
    """`root` with quillpost as its /usr/sbin/sendmail, as the quillpost-mta
    package installs it, /usr/local/bin/sendmail-status (MTA_WRAPPER), and
    MAILER in its user database."""
    sendmail = pathlib.Path(root, "usr/sbin/sendmail")
    if not sendmail.exists():
        shutil.copy2(harness.QUILLPOST, sendmail)
        os.chmod(sendmail, 0o755)
        wrapper = pathlib.Path(root, "usr/local/bin/sendmail-status")
        wrapper.write_text(MTA_WRAPPER)
        os.chmod(wrapper, 0o755)
    name, uid, home = MAILER
    passwd = pathlib.Path(root, "etc/passwd")
    if f"\n{name}:" not in passwd.read_text():
        with passwd.open("a") as f:
            f.write(f"{name}:x:{uid}:{uid}::{home}:/bin/sh\n")
        with pathlib.Path(root, "etc/group").open("a") as f:
            f.write(f"{name}:x:{uid}:\n")
        pathlib.Path(root, home.lstrip("/")).mkdir(parents=True)
        os.chown(pathlib.Path(root, home.lstrip("/")), uid, uid)


class Release:
    """The tests, run against the journald of `release`."""
    release = None

    @classmethod
    def setUpClass(cls):
        cls.root, why = releases.root_of(cls.release)
        if why:
            raise unittest.SkipTest(f"{cls.release}: no root: {why}")
        cls.major = int(releases.systemd_version(cls.root).split(".")[0])

    def run_on(self, size, **kwargs):
        return run(["root"], mail_for_entry(size), root=self.root, **kwargs)

    def refused_line(self, r):
        """The numbers of the one "Error sending to journal" line of `r`."""
        self.assertEqual((r.status, r.entries), (0, []))
        self.assertEqual(len(r.stderr_lines), 1, r.stderr_lines)
        self.assertIn("Error sending to journal error=", r.stderr_lines[0])
        return r.stderr_lines[0]

    def test_journald_conf_is_read_as_journald_reads_it(self):
        cases = {name: (text, dropins) for name, text, dropins in releases.CONF_CASES}
        for name in CONF_SAMPLE:
            with self.subTest(name):
                text, dropins = cases[name]
                r = self.run_on(4 * MiB, journald_conf=text, etc=dropins, journald_env=DEBUG)
                low, high = releases.fixed_sizes(r.journald_log)[0]
                if small_file_entry(low) >= 4 * MiB:
                    # A file of journald's size holds the entry: it is stored, and
                    # one beyond what that file holds is refused.
                    self.assertEqual((r.status, r.stderr, len(r.entries)), (0, b"", 1))
                    r = self.run_on(small_file_entry(high) + 32 * 1024, journald_conf=text,
                                    etc=dropins, shm_size="1g")
                m = TOO_LARGE.search(self.refused_line(r))
                self.assertIsNotNone(m, r.stderr_lines)
                self.assertTrue(low <= int(m.group(3)) < high,
                                f"quillpost: {m.group(3)}, journald: [{low}, {high})")

    def test_entry_within_the_file_limit_is_stored(self):
        size = small_file_entry(MiB)
        r = self.run_on(size, journald_conf="RuntimeMaxFileSize=1 M\n")
        self.assertEqual((r.status, r.stderr, len(r.entries)), (0, b"", 1))
        r = self.run_on(size + 1, journald_conf="RuntimeMaxFileSize=1 M\n")
        self.assertEqual(TOO_LARGE.search(self.refused_line(r)).group(2), str(size))

    def test_journald_writes_to_run_until_it_is_flushed(self):
        conf = "RuntimeMaxFileSize=1M\nSystemMaxFileSize=8M\n"
        r = self.run_on(2 * MiB, storage="auto", var_log_journal=True, journald_conf=conf)
        self.assertEqual(TOO_LARGE.search(self.refused_line(r)).group(4, 5),
                         ("RuntimeMaxFileSize", "/run/log/journal"))
        r = self.run_on(2 * MiB, storage="auto", var_log_journal=True, journald_conf=conf,
                        flushed=True)
        self.assertEqual((r.status, r.stderr, len(r.entries)), (0, b"", 1))
        # Without Storage= and without the directory, 252 and 257 stay in /run
        # (auto), 262 makes the directory and moves there (persistent); journald
        # logs a "Fixed" line for each journal it opens.
        r = self.run_on(2 * MiB, storage="", journald_conf=conf, flushed=True, journald_env=DEBUG)
        if len(releases.fixed_sizes(r.journald_log)) == 2:
            self.assertEqual((r.status, r.stderr, len(r.entries)), (0, b"", 1))
        else:
            self.assertIn("RuntimeMaxFileSize= for /run/log/journal", self.refused_line(r))
        # Storage=auto itself, flushed: every release stays in /run without the
        # directory.
        r = self.run_on(2 * MiB, storage="auto", journald_conf=conf, flushed=True,
                        journald_env=DEBUG)
        self.assertEqual(len(releases.fixed_sizes(r.journald_log)), 1)
        self.assertIn("RuntimeMaxFileSize= for /run/log/journal", self.refused_line(r))

    def test_settings_the_sender_cannot_read_allow_the_smallest_file(self):
        private = {"systemd/journald.conf.d/50-private.conf":
                   ("[Journal]\nRuntimeMaxFileSize=1M\n", 0o600)}
        smallest = small_file_entry(512 * 1024)
        r = self.run_on(2 * MiB, etc=private, user=USER)
        assert_only_line(self, r, "Error sending to journal",
                         f'"journal entry of {2 * MiB} bytes is larger than the {smallest} bytes '
                         'that fit into a journal file of 524288 bytes, the smallest journald '
                         'makes (its settings are unknown: '
                         '/etc/systemd/journald.conf.d/50-private.conf: permission denied)"')
        self.assertEqual(r.entries, [])
        r = self.run_on(smallest, etc=private, user=USER)
        self.assertEqual((r.status, r.stderr, len(r.entries)), (0, b"", 1))

    def test_descriptors_of_other_users(self):
        cap = 16 * MiB
        r = self.run_on(cap, user=USER, shm_size="1g")
        self.assertEqual((r.status, r.stderr, len(r.entries)), (0, b"", 1))
        r = self.run_on(cap + 1, user=USER, shm_size="1g")
        # journald itself says whether it takes such an entry from this user.
        # The user reads the probe from the run's scratch directory: the
        # checkout may sit where only root can enter (under /root).
        probe = run(["{tmp}/send_entry.py", str(cap + 1), "x"], binary="/usr/bin/python3",
                    files={"send_entry.py": (SEND_ENTRY.read_bytes(), 0o644)},
                    root=self.root, user=USER, shm_size="1g")
        self.assertEqual(probe.status, 0, probe.stderr)
        if not probe.entries:
            assert_only_line(self, r, "Error sending to journal",
                             f'"journal entry of {cap + 1} bytes is larger than the {cap} bytes '
                             f'journald {self.major} reads from a file descriptor of a user '
                             'other than root"')
            self.assertEqual(r.entries, [])
        else:
            self.assertEqual((r.status, r.stderr, len(r.entries)), (0, b"", 1))
        r = self.run_on(cap + 1, shm_size="1g")  # root
        self.assertEqual((r.status, r.stderr, len(r.entries)), (0, b"", 1))


    def test_front_end_keeps_what_journald_would_drop(self):
        # Through the front end, an entry beyond the limit for its sender ends
        # with EX_TEMPFAIL, so that the caller keeps the mail.
        tree = links()
        self.addCleanup(shutil.rmtree, tree)
        sendmail = str(tree / "sendmail")
        size = small_file_entry(MiB)
        for name, size, kwargs in (
                ("beyond the file", size + 1, {"journald_conf": "RuntimeMaxFileSize=1M\n"}),
                ("beyond another user's descriptor", 16 * MiB + 1,
                 {"user": USER, "shm_size": "1g"})):
            with self.subTest(name):
                r = run(["-oi", "root"], mail_for_entry(size), binary=sendmail, root=self.root,
                        **kwargs)
                if name.startswith("beyond another") and self.major < 257:
                    self.assertEqual((r.status, r.stderr, len(r.entries)), (0, b"", 1))
                    continue
                self.assertEqual((r.status, r.entries), (75, []))
                self.assertEqual(len(r.stderr_lines), 1, r.stderr_lines)
                self.assertIn("Error sending to journal error=", r.stderr_lines[0])

    def test_mail_keeps_the_text_in_dead_letter(self):
        # s-nail's mail in a root of the release (bookworm's too), finding
        # quillpost at /usr/sbin/sendmail: a mail journald would drop ends with
        # 75 from the front end, its line, and the text in ~/dead.letter, which
        # s-nail writes by itself, as root and as a user with a home directory.
        root, why = releases.mail_root(self.release)
        if why:
            self.skipTest(f"{self.release}: no root: {why}")
        mail_in(root)
        _, uid, user_home = MAILER
        as_user = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
        for name, user, home, owner in (("root", [], "/root", 0),
                                        ("a user", as_user, user_home, uid)):
            with self.subTest(name):
                dead = pathlib.Path(root, home.lstrip("/"), "dead.letter")
                dead.unlink(missing_ok=True)
                r = run([root, *user, "env", "-i", f"HOME={home}", "PATH=/usr/bin:/bin",
                         "s-nail", "-S", "mta=/usr/local/bin/sendmail-status",
                         "-s", "disk report", "root"], REPORT,
                        binary="/usr/sbin/chroot", root=root,
                        journald_conf="RuntimeMaxFileSize=1M\n")
                self.assertEqual(r.entries, [])
                self.assertNotEqual(r.status, 0)
                self.assertEqual(len(r.stderr_lines), 3, r.stderr_lines)
                self.assertRegex(r.stderr_lines[0], "^" + LINE + re.escape(
                    "Error sending to journal error=") + TOO_LARGE.pattern + "$")
                self.assertEqual(r.stderr_lines[1:], ["sendmail: exit status 75",
                                                      "s-nail: ... message not sent"])
                self.assertEqual(dead.stat().st_uid, owner)
                kept = dead.read_bytes()
                dead.unlink()
                self.assertIn(b"\nSubject: disk report\n", kept)
                self.assertIn(REPORT, kept)


class Bookworm(Release, unittest.TestCase):
    release = "bookworm"


class BookwormBackports(Release, unittest.TestCase):
    release = "bookworm-backports"


class Trixie(Release, unittest.TestCase):
    release = "trixie"


class Unstable(Release, unittest.TestCase):
    release = "unstable"


if __name__ == "__main__":
    unittest.main()
