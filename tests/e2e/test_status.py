"""quillpost-status end to end: runner jobs, a cron job's mail and a unit's
failure report written to a private journald, then read back by the status
view through sd-journal, as a table, as JSON and as one line; and the job
watch, whose missed and back entries are read back from the same journal."""

import json
import os
import unittest

from harness import run
from fixtures import cron_mail, cron_subject

RUNNER = os.environ.get("QUILLPOST_RUN_BIN", "")
QUILLPOST = os.environ.get("QUILLPOST_BIN", "")
STATUS = os.environ.get("QUILLPOST_STATUS_BIN", "")

# The fields quillpost-notify writes for a failed unit (cmd/quillpost-notify's
# reportFields): written here with logger, since the reporter itself needs
# systemd as PID 1 (test_notify runs it there).
UNIT_FAILURE = (b"MESSAGE=[db1] backup.service failed: exit-code, status 2\n"
                b"PRIORITY=3\nSYSLOG_IDENTIFIER=quillpost-notify\nUNIT=backup.service\n"
                b"QUILLPOST_REPORT=failure\nUNIT_RESULT=exit-code\nEXIT_CODE=exited\n"
                b"EXIT_STATUS=2\nFOLDED_FAILURES=0\nQUILLPOST_VERSION=test\n")

MARK = "--- "


def sections(stdout):
    """The script's output cut at its "--- NAME" lines: {NAME: text}."""
    found, name = {}, None
    for line in stdout.decode().splitlines(keepends=True):
        if line.startswith(MARK):
            name = line[len(MARK):].strip()
            found[name] = ""
        elif name:
            found[name] += line
    return found


def run_script(script, files=None):
    """Runs the shell `script` against one private journald, the programs
    named by $RUNNER, $QUILLPOST and $STATUS, the run's files under $FILES."""
    env = {"RUNNER": RUNNER, "QUILLPOST": QUILLPOST, "STATUS": STATUS, "FILES": "{tmp}",
           "TZ": "UTC"}
    return run(["-e", "-c", script], binary="/bin/sh", env=env, files=files, timeout=240)


class StatusView(unittest.TestCase):
    def test_lists_runner_cron_and_unit_jobs_with_their_states(self):
        script = r"""
"$RUNNER" --monitor nightly-backup --schedule '0 3 * * *' -- true
"$RUNNER" --monitor nightly-backup --schedule '0 3 * * *' -- true
"$RUNNER" --monitor report -- sh -c 'echo broken; exit 3' || true
"$QUILLPOST" root < "$FILES/mail"
logger --journald="$FILES/unit"
journalctl --sync
echo '--- table'; "$STATUS"
echo '--- json'; "$STATUS" --json
echo '--- summary'; "$STATUS" --summary
echo '--- filtered'; "$STATUS" --summary backup
echo '--- since'; "$STATUS" --summary --since "$(date -d '+1 hour' '+%Y-%m-%d %H:%M')"
"""
        mail = cron_mail(cron_subject("db1", "/usr/local/bin/sync"), b"synced 3 files")
        r = run_script(script, files={"mail": mail, "unit": UNIT_FAILURE})
        self.assertEqual((r.status, r.stderr), (0, b""))
        out = sections(r.stdout)

        table = out["table"].splitlines()
        self.assertEqual(table[0].split(), ["JOB", "KIND", "STATE", "LAST", "RUN", "RESULT",
                                            "TOOK", "LAST", "OK", "RECENT", "NEXT"])
        rows = {line.split("  ")[0].strip(): line for line in table[1:]}
        self.assertEqual(sorted(rows), ["backup.service", "nightly-backup", "report",
                                        "root: /usr/local/bin/sync"])
        self.assertRegex(rows["nightly-backup"],
                         r"^nightly-backup +runner +ok +\S+ \S+ +ok +\d+\.\ds +\S+ \S+ +\+\+ +"
                         r"\d{4}-\d\d-\d\d 03:00$")
        self.assertRegex(rows["report"], r" runner +failing .* failed \(status 3\) .* x +-$")
        self.assertRegex(rows["root: /usr/local/bin/sync"], r" cron +ok .* ok +- .* \+ +-$")
        self.assertRegex(rows["backup.service"], r" unit +failing .* failed \(status 2\) +- +- +x +-$")
        self.assertNotIn("\x1b", out["table"])  # not a terminal: no colour

        document = json.loads(out["json"])
        jobs = {job["name"]: job for job in document["jobs"]}
        self.assertEqual(sorted(jobs), sorted(rows))
        # The JSON tells what the table shows.
        for name, job in jobs.items():
            with self.subTest(name):
                self.assertIn(f" {job['kind']} ", rows[name])
                self.assertIn(f" {job['state']} ", rows[name])
                self.assertEqual(len(job["recent"]), job["runs"])
        backup = jobs["nightly-backup"]
        self.assertEqual((backup["kind"], backup["state"], backup["schedule"], backup["runs"]),
                         ("runner", "ok", "0 3 * * *", 2))
        self.assertEqual(backup["last_run"]["result"], "ok")
        self.assertEqual(backup["last_run"]["exit_status"], 0)
        self.assertRegex(backup["next_expected"], r"^\d{4}-\d\d-\d\dT03:00:00Z$")
        self.assertEqual(backup["last_success"], backup["last_run"]["at"])
        report = jobs["report"]
        self.assertEqual((report["state"], report["last_run"]["exit_status"], report["recent"],
                          report["last_success"], report["schedule"], report["next_expected"]),
                         ("failing", 3, ["failed"], None, None, None))
        cron = jobs["root: /usr/local/bin/sync"]
        self.assertEqual((cron["kind"], cron["state"], cron["recent"]), ("cron", "ok", ["ok"]))
        unit = jobs["backup.service"]
        self.assertEqual((unit["kind"], unit["state"], unit["last_run"]["result"],
                          unit["last_run"]["exit_status"]), ("unit", "failing", "failed", 2))

        self.assertEqual(document["summary"], "4 jobs: 2 ok, 2 failing")
        self.assertEqual(out["summary"], "4 jobs: 2 ok, 2 failing\n")
        self.assertEqual(out["filtered"], "2 jobs: 1 ok, 1 failing\n")
        self.assertEqual(out["since"], "0 jobs\n")

    def test_a_wrong_command_line_says_what_is_wrong(self):
        r = run(["--recent", "0"], binary=STATUS, journal=False)
        self.assertEqual(r.status, 2)
        self.assertTrue(r.stderr.startswith(
            b'quillpost-status: --recent: expected a whole number from 1 to 100, got "0"\n'
            b"Usage: quillpost-status"))


class Watch(unittest.TestCase):
    def test_one_missed_entry_then_one_back_entry(self):
        # A job due every minute with no margin, run in the last seconds of a
        # minute: two seconds into the next one it is overdue. Each watch runs
        # twice, and tells each change once.
        script = r"""
second=$(date +%-S); [ "$second" -ge 50 ] || sleep $((50 - second))
"$RUNNER" --monitor every-minute --schedule '* * * * *' --checkin-margin 0 -- true
second=$(date +%-S); sleep $((62 - second))
journalctl --sync
"$STATUS" --watch --state-file "$FILES/state/watch"
"$STATUS" --watch --state-file "$FILES/state/watch"
journalctl --sync
echo '--- missed'; "$STATUS" --json every-minute
echo '--- state'; cat "$FILES/state/watch"
"$RUNNER" --monitor every-minute --schedule '* * * * *' --checkin-margin 0 -- true
journalctl --sync
"$STATUS" --watch --state-file "$FILES/state/watch"
"$STATUS" --watch --state-file "$FILES/state/watch"
journalctl --sync
echo '--- back'; "$STATUS" --json every-minute
echo '--- state after'; cat "$FILES/state/watch"
"""
        r = run_script(script)
        self.assertEqual((r.status, r.stderr), (0, b""))
        out = sections(r.stdout)
        notes = [e for e in r.entries if e.get("SYSLOG_IDENTIFIER") == b"quillpost-watch"]
        self.assertEqual([e["QUILLPOST_WATCH"] for e in notes], [b"missed", b"back"])
        missed, back = notes
        self.assertEqual((missed["PRIORITY"], missed["QUILLPOST_JOB"], missed["QUILLPOST_JOB_KIND"],
                          missed["QUILLPOST_SCHEDULE"]),
                         (b"3", b"every-minute", b"runner", b"* * * * *"))
        self.assertRegex(missed["QUILLPOST_EXPECTED"].decode(), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:00Z$")
        self.assertRegex(missed["MESSAGE"].decode(),
                         r"^every-minute \(runner\) missed its run due at \S+ \S+ \+00:00 "
                         r"\(schedule \* \* \* \* \*\)$")
        self.assertIn("QUILLPOST_VERSION", missed)
        self.assertEqual((back["PRIORITY"], back["QUILLPOST_EXPECTED"]),
                         (b"5", missed["QUILLPOST_EXPECTED"]))
        self.assertIn("QUILLPOST_LAST_RUN", back)
        self.assertEqual(json.loads(out["missed"])["jobs"][0]["state"], "missed")
        self.assertEqual(json.loads(out["back"])["jobs"][0]["state"], "ok")
        self.assertRegex(out["state"], r"^runner\t\d+\tevery-minute\n$")
        self.assertEqual(out["state after"], "")


if __name__ == "__main__":
    unittest.main()
