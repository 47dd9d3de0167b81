"""Journal forwarding end to end: the entries quillpost writes to a machine's
journal reach a central journal through systemd's own forwarders, whole.

Beside the harness's private journald, systemd-journal-remote listens for plain
HTTP on 127.0.0.1 and writes journal files to a directory, and
systemd-journal-upload follows the run's journal and sends each entry to it, as
every machine of a fleet does towards its collector (fixtures.central_journal).
The central journal is read back with `journalctl -D DIR -o export`, as a user
there would read it.

What is compared: every field of quillpost's entry, byte for byte: its own
(harness.ENTRY_FIELDS), the ones journald adds (_PID, _UID, _COMM, _EXE, _CMDLINE, _BOOT_ID,
_MACHINE_ID, _HOSTNAME, _TRANSPORT, _SOURCE_REALTIME_TIMESTAMP, ...) and the
entry's timestamps, since the collector keeps them all and adds none; all but
__CURSOR, which names the entry's place in the file that stores it (its `s=`
is that file's sequence number identity) and so differs by design.
"""

import unittest

import harness
from fixtures import CRON_DATE_FIELD, CRON_FROM, big_body, central_journal, cron_mail


def run_each(mails, **kwargs):
    """Runs quillpost once for each mail, in order, within one harness run (one
    journald, one set of peers). The Result's stdout holds each exit status on
    a line of its own; its stderr, what all the runs wrote there."""
    files = {f"mail-{i}": mail for i, mail in enumerate(mails)}
    loop = 'for mail; do "$QUILLPOST" root < "$mail"; echo $?; done'
    return harness.run(["-c", loop, "sh"] + ["{tmp}/" + name for name in files],
                       binary="/bin/sh", env={"QUILLPOST": harness.QUILLPOST}, files=files,
                       **kwargs)


# Each case: (the subject naming it, the body as quillpost writes it to MESSAGE).
# The two large ones travel to journald through a /dev/shm descriptor.
CASES = [
    ("cron", "backup finished\n  3 files, 1.2 GiB\n  caf\u00e9 \u2603 done".encode()),
    ("binary", b"<" + bytes(range(256)) * 4 + b">"),
    ("cr and nul", b"line one\r\nline two\rline\x00three\x00\r\nend"),
    ("1 MiB", big_body(1 << 20, 1)),
    ("64 MiB", big_body(64 << 20, 64)),
]

# Reading the central journal by quillpost's fields, as the manual shows:
# {query name: (journalctl arguments, the subjects of the entries listed)}.
QUERIES = {
    "cron mail of the last hour": ([f"FROM={CRON_FROM}", "SUBJECT=cron", "--since=-1h"],
                                   ["cron"]),
    "mail until an hour ago": ([f"FROM={CRON_FROM}", "--until=-1h"], []),
}


class Forwarding(unittest.TestCase):
    def test_every_entry_arrives_centrally_with_every_field_unchanged(self):
        r = run_each([cron_mail(subject, body) for subject, body in CASES],
                     peers=[central_journal(
                         queries={name: args for name, (args, _) in QUERIES.items()})])
        central = r.extra["central"]
        self.assertEqual((r.stdout, r.stderr), (b"0\n" * len(CASES), b""))

        subjects = [subject for subject, _ in CASES]
        self.assertEqual([e["SUBJECT"].decode() for e in r.entries], subjects)
        for (subject, body), entry in zip(CASES, r.entries):
            with self.subTest(subject=subject):
                self.assertEqual(entry["MESSAGE"], body)
                self.assertEqual((entry["FROM"], entry["DATE"], entry["DESTINATION"]),
                                 (CRON_FROM.encode(), CRON_DATE_FIELD.encode(), b"root"))
                self.assertEqual({k for k in entry if not k.startswith("_")},
                                 harness.ENTRY_FIELDS)

        arrived = central.entries_of_runs()
        self.assertEqual([e["SUBJECT"].decode() for e in arrived], subjects,
                         central.remote_log + central.upload_log)
        for sent, received in zip(r.entries, arrived):
            with self.subTest(subject=sent["SUBJECT"].decode()):
                sent = {k: v for k, v in sent.items() if k != "__CURSOR"}
                received = {k: v for k, v in received.items() if k != "__CURSOR"}
                self.assertEqual(sorted(received), sorted(sent))
                for name in sent:
                    # Not assertEqual: a diff of 64 MiB helps no one.
                    self.assertTrue(received[name] == sent[name],
                                    f"{name} differs: {len(sent[name])} bytes sent, "
                                    f"{len(received[name])} received")
        self.assertEqual(central.upload_exits, [None], central.upload_log)
        for name, (_, subjects) in QUERIES.items():
            with self.subTest(query=name):
                self.assertEqual([e["SUBJECT"].decode() for e in central.answers[name]], subjects)


class AboveTheCollectorsFileSize(unittest.TestCase):
    # On a 256 MiB file system the collector's journal files hold 3.2 MiB at
    # most: a 4 MiB body fits the machine's journal but no central file. The
    # collector refuses it and drops the connection, the uploader exits, and,
    # restarted, sends the last entry that went through once more and the
    # entry too large again: nothing written after it is ever forwarded.
    def test_an_entry_larger_than_a_central_file_stops_the_forwarding(self):
        big = big_body(4 << 20, 4)
        mails = [cron_mail("before", b"first"), cron_mail("too big", big),
                 cron_mail("after", b"last")]
        r = run_each(mails, peers=[central_journal(central_fs="256m", restarts=2)])
        central = r.extra["central"]
        self.assertEqual((r.stdout, r.stderr), (b"0\n0\n0\n", b""))
        self.assertEqual([e["MESSAGE"] for e in r.entries], [b"first", big, b"last"])

        self.assertEqual([e["MESSAGE"] for e in central.entries_of_runs()], [b"first"] * 3)
        self.assertEqual(central.upload_exits, [1, 1, 1])
        self.assertRegex(central.upload_log.decode(),
                         r"(?m)^Upload to http://127\.0\.0\.1:\d+/upload failed: "
                         r"Empty reply from server$")
        self.assertRegex(central.remote_log.decode(),
                         r"(?m)^Failed to write entry of \d+ bytes: Argument list too long$")


if __name__ == "__main__":
    unittest.main()
