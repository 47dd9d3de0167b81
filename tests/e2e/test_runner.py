"""quillpost-run end to end: real jobs under the runner, the entry read back
from a private journald, the check-ins and events from the loopback receiver
and, when it is installed, re-sent by sentry-cli as a strict parser."""

import json
import os
import pathlib
import re
import subprocess
import tempfile
import unittest
import uuid

from harness import LINE, run
from fixtures import sentry_cli
from receiver import Answer, Receiver

RUNNER = os.environ.get("QUILLPOST_RUN_BIN", "")
SECRET = "sec"


def run_job(args, *, dsn=None, env=None, **kwargs):
    """Runs quillpost-run with `args`; with `dsn`, Sentry is configured by
    QUILLPOST_SENTRY__DSN, as for quillpost."""
    environment = dict(env or {})
    if dsn:
        environment["QUILLPOST_SENTRY__DSN"] = dsn
    return run(args, b"", binary=RUNNER, env=environment, **kwargs)


def items(service, count, timeout=15):
    """The items of the first `count` requests: (type, payload dict, envelope header)."""
    out = []
    for request in service.wait_for(count, timeout):
        header, envelope_items = request.envelope()
        for item, payload in envelope_items:
            out.append((item["type"], json.loads(payload), header))
    return out


def check_ins(found):
    return [payload for kind, payload, _ in found if kind == "check_in"]


def events(found):
    return [payload for kind, payload, _ in found if kind == "event"]


class Journal(unittest.TestCase):
    def test_silent_success_leaves_nothing(self):
        r = run_job(["--", "true"])
        self.assertEqual((r.status, r.stdout, r.stderr, r.entries), (0, b"", b"", []))

    def test_output_becomes_one_entry_shaped_like_a_cron_mail(self):
        r = run_job(["--monitor", "noisy", "--", "sh", "-c", "echo one; echo two >&2; echo three"])
        self.assertEqual((r.status, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(len(r.entries), 1)
        entry = r.entries[0]
        self.assertEqual(entry["MESSAGE"], b"one\ntwo\nthree\n")
        self.assertEqual(entry["PRIORITY"], b"6")
        self.assertEqual(entry["SUBJECT"], b"sh -c 'echo one; echo two >&2; echo three'")
        self.assertEqual(entry["SYSLOG_IDENTIFIER"], b"quillpost-run")
        self.assertEqual(entry["QUILLPOST_MONITOR"], b"noisy")
        self.assertEqual(entry["QUILLPOST_EXIT_STATUS"], b"0")
        self.assertEqual(entry["QUILLPOST_OUTPUT_BYTES"], b"14")
        self.assertRegex(entry["QUILLPOST_DURATION"].decode(), r"^\d+\.\d{3}$")
        self.assertRegex(entry["QUILLPOST_STARTED"].decode(),
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
        self.assertNotIn("QUILLPOST_OUTPUT_DROPPED", entry)

    def test_failure_status_and_signal(self):
        cases = [
            ("exit status", ["sh", "-c", "exit 3"], 3, "QUILLPOST_EXIT_STATUS", b"3",
             b"sh -c 'exit 3' failed with exit status 3"),
            ("signal", ["sh", "-c", "kill -KILL $$"], 137, "QUILLPOST_SIGNAL", b"SIGKILL",
             b"sh -c 'kill -KILL $$' was killed by SIGKILL"),
        ]
        for name, command, status, field, value, message in cases:
            with self.subTest(name):
                r = run_job(["--"] + command)
                self.assertEqual((r.status, r.stdout, r.stderr), (status, b"", b""))
                self.assertEqual(len(r.entries), 1)
                self.assertEqual(r.entries[0][field], value)
                self.assertEqual(r.entries[0]["PRIORITY"], b"3")
                # No output: the summary stands in the message.
                self.assertEqual(r.entries[0]["MESSAGE"], message)

    def test_entry_option(self):
        cases = [("always", ["true"], 1), ("never", ["sh", "-c", "echo x; exit 1"], 0),
                 ("failure", ["echo", "x"], 0), ("failure", ["false"], 1)]
        for when, command, count in cases:
            with self.subTest(when=when, command=command):
                r = run_job(["--entry", when, "--"] + command)
                self.assertEqual((r.stdout, r.stderr), (b"", b""))
                self.assertEqual(len(r.entries), count)

    def test_job_keeps_stdin_and_environment_and_output_can_pass_through(self):
        r = run(["--pass-output", "--", "sh", "-c", "cat; echo $MARK"], b"from stdin\n",
                binary=RUNNER, env={"MARK": "kept"})
        self.assertEqual((r.status, r.stdout, r.stderr), (0, b"from stdin\nkept\n", b""))
        self.assertEqual(r.entries[0]["MESSAGE"], b"from stdin\nkept\n")

    def test_output_goes_to_cron_when_the_journal_cannot_take_it(self):
        cases = [(["sh", "-c", "echo lost?; exit 2"], 2, b"lost?\n"),
                 (["false"], 1, b"false failed with exit status 1\n")]
        for command, status, stdout in cases:
            with self.subTest(command=command):
                r = run_job(["--"] + command, journal=False)
                self.assertEqual((r.status, r.stdout), (status, stdout))
                self.assertEqual(len(r.stderr_lines), 1)
                self.assertRegex(r.stderr_lines[0], "^" + LINE + "Error sending to journal error=")
        r = run_job(["--", "sh", "-c", "echo off; exit 3"],
                    env={"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "false"})
        self.assertEqual((r.status, r.stdout, r.stderr, r.entries), (3, b"off\n", b"", []))

    def test_huge_output_keeps_its_ends(self):
        script = "echo first; yes 0123456789 | head -c 104857600; echo; echo last"
        r = run_job(["--max-output", "1M", "--", "sh", "-c", script])
        self.assertEqual((r.status, r.stdout, r.stderr), (0, b"", b""))
        entry = r.entries[0]
        total = 6 + 104857600 + 1 + 5
        self.assertEqual(entry["QUILLPOST_OUTPUT_BYTES"], str(total).encode())
        dropped = total - (1 << 20)
        self.assertEqual(entry["QUILLPOST_OUTPUT_DROPPED"], str(dropped).encode())
        message = entry["MESSAGE"]
        self.assertTrue(message.startswith(b"first\n0123456789\n"))
        self.assertTrue(message.endswith(b"\nlast\n"))
        self.assertIn(f"\n[quillpost-run: {dropped} bytes of output dropped]\n".encode(), message)
        self.assertEqual(len(message), (1 << 20) + len(f"\n[quillpost-run: {dropped} bytes of output dropped]\n"))

    def test_a_job_that_outlives_sigterm(self):
        # The job sends SIGTERM to the runner, which passes it on; the job
        # ignores it and ends on its own, and the runner waits for it.
        script = "trap 'echo ignored TERM' TERM; kill -TERM $PPID; sleep 1; echo done; exit 4"
        r = run_job(["--", "sh", "-c", script])
        self.assertEqual((r.status, r.stdout, r.stderr), (4, b"", b""))
        self.assertEqual(r.entries[0]["MESSAGE"], b"ignored TERM\ndone\n")
        self.assertGreater(r.elapsed, 0.9)

    def test_sigterm_ends_a_job_that_does_not_catch_it(self):
        r = run_job(["--", "sh", "-c", "kill -TERM $PPID; sleep 5"])
        self.assertEqual(r.status, 143)
        self.assertEqual(r.entries[0]["QUILLPOST_SIGNAL"], b"SIGTERM")
        self.assertLess(r.elapsed, 4)

    def test_bad_options_never_skip_the_job(self):
        r = run_job(["--frobnicate", "--schedule", "sometimes", "--", "sh", "-c", "echo ran"])
        self.assertEqual((r.status, r.stdout), (0, b""))
        self.assertEqual(r.entries[0]["MESSAGE"], b"ran\n")
        self.assertEqual(len(r.stderr_lines), 2)
        self.assertRegex(r.stderr_lines[0], "^" + LINE + "Ignoring option error=\"--frobnicate: ")

    def test_a_broken_configuration_never_skips_the_job(self):
        r = run_job(["--", "sh", "-c", "echo ran"], etc={"quillpost.toml": b"[destinations\n"})
        self.assertEqual((r.status, r.stdout), (0, b""))
        self.assertEqual(r.entries[0]["MESSAGE"], b"ran\n")
        self.assertRegex(r.stderr_lines[0], "^" + LINE + "Error reading configuration file ")


class Sentry(unittest.TestCase):
    def test_success_sends_in_progress_then_ok(self):
        with Receiver() as service:
            r = run_job(["--monitor", "nightly-backup", "--schedule", "0 3 * * *", "--checkin-margin",
                         "5", "--max-runtime", "30", "--timezone", "Europe/Vienna",
                         "--failure-threshold", "2", "--recovery-threshold", "1", "--", "true"],
                        dsn=service.dsn(secret=SECRET))
            found = items(service, 2)
            self.assertEqual(len(service.requests), 2)
        self.assertEqual((r.status, r.stdout, r.stderr, r.entries), (0, b"", b"", []))
        start, end = check_ins(found)
        self.assertEqual(start["status"], "in_progress")
        self.assertEqual(end["status"], "ok")
        self.assertNotIn("duration", start)
        self.assertIsInstance(end["duration"], float)
        self.assertEqual(start["check_in_id"], end["check_in_id"])
        self.assertRegex(start["check_in_id"], "^[0-9a-f]{32}$")
        self.assertEqual(start["monitor_slug"], "nightly-backup")
        config = {"schedule": {"type": "crontab", "value": "0 3 * * *"}, "checkin_margin": 5,
                  "max_runtime": 30, "timezone": "Europe/Vienna", "failure_issue_threshold": 2,
                  "recovery_threshold": 1}
        self.assertEqual(start["monitor_config"], config)
        self.assertEqual(end["monitor_config"], config)
        for _, payload, header in found:
            self.assertEqual(header["trace"]["trace_id"], payload["contexts"]["trace"]["trace_id"])
            self.assertEqual(header["trace"]["public_key"], "pub")
            self.assertNotIn("event_id", header)

    def test_failure_sends_an_error_check_in_and_an_event_on_one_trace(self):
        with Receiver() as service:
            r = run_job(["--", "/bin/sh", "-c", "echo partial work; echo broken >&2; exit 3"],
                        dsn=service.dsn(secret=SECRET))
            found = items(service, 3)
        self.assertEqual(r.status, 3)
        self.assertEqual(len(r.entries), 1)
        start, end = check_ins(found)
        (event,) = events(found)
        self.assertEqual((start["status"], end["status"]), ("in_progress", "error"))
        self.assertEqual(start["monitor_slug"], "sh")
        self.assertEqual(event["level"], "error")
        self.assertEqual(event["message"],
                         "/bin/sh -c 'echo partial work; echo broken >&2; exit 3' failed with exit status 3")
        self.assertEqual(event["extra"]["output"], "partial work\nbroken\n")
        self.assertEqual(event["extra"]["exit_status"], 3)
        self.assertEqual(event["tags"]["monitor.slug"], "sh")
        self.assertEqual(event["contexts"]["trace"]["trace_id"], end["contexts"]["trace"]["trace_id"])

    def test_missing_command(self):
        with Receiver() as service:
            r = run_job(["--monitor", "m", "--", "/nonexistent/job", "arg"],
                        dsn=service.dsn(secret=SECRET))
            found = items(service, 3)
        self.assertEqual((r.status, r.stdout), (127, b""))
        self.assertEqual(len(r.stderr_lines), 1)
        self.assertRegex(r.stderr_lines[0], "^" + LINE + re.escape(
            "Error running the job command=\"/nonexistent/job arg\" error=\"no such file or directory\"") + "$")
        self.assertEqual(len(r.entries), 1)
        self.assertEqual(r.entries[0]["QUILLPOST_ERROR"], b"no such file or directory")
        self.assertEqual(r.entries[0]["MESSAGE"],
                         b"/nonexistent/job arg could not be run: no such file or directory")
        self.assertEqual([c["status"] for c in check_ins(found)], ["in_progress", "error"])
        self.assertEqual(len(events(found)), 1)

    def test_no_dsn_sends_nothing(self):
        with Receiver() as service:
            r = run_job(["--", "sh", "-c", "exit 1"])
            self.assertEqual(service.wait_for(1, timeout=1), [])
        self.assertEqual((r.status, r.stdout, r.stderr), (1, b"", b""))
        self.assertEqual(len(r.entries), 1)

    def test_unreachable_sentry_never_holds_the_job(self):
        with Receiver(default=Answer(hang=True)) as hanging:
            r = run_job(["--", "sh", "-c", "echo ran; exit 5"], dsn=hanging.dsn())
        self.assertEqual((r.status, r.stdout, r.stderr), (5, b"", b""))
        self.assertEqual(r.entries[0]["MESSAGE"], b"ran\n")
        self.assertGreater(r.elapsed, 9.5)
        self.assertLess(r.elapsed, 13)
        with Receiver() as closed:
            dsn = closed.dsn()
        r = run_job(["--", "sh", "-c", "echo ran"], dsn=dsn)
        self.assertEqual((r.status, r.stdout, r.stderr), (0, b"", b""))
        self.assertLess(r.elapsed, 5)

    def test_limit_on_the_monitor_category_drops_later_check_ins_only(self):
        limited = Answer(429, [("X-Sentry-Rate-Limits", "60:monitor:key")])
        with Receiver([limited]) as service:
            r = run_job(["--", "false"], dsn=service.dsn())
            found = items(service, 2)
            self.assertEqual(service.wait_for(3, timeout=1), service.requests[:2])
        self.assertEqual(r.status, 1)
        self.assertEqual([kind for kind, _, _ in found], ["check_in", "event"])
        self.assertEqual(check_ins(found)[0]["status"], "in_progress")

    def test_sentry_cli_reads_every_request(self):
        cli = sentry_cli()
        if not cli:
            self.skipTest("sentry-cli is not installed")
        with Receiver() as service, Receiver() as peer, tempfile.TemporaryDirectory() as home:
            run_job(["--schedule", "every 2 hours", "--", "sh", "-c", "echo no; exit 1"],
                    dsn=service.dsn(secret=SECRET))
            captured = service.wait_for(3)
            self.assertEqual(len(captured), 3)
            for i, request in enumerate(captured):
                path = pathlib.Path(home) / f"{i}.envelope"
                path.write_bytes(request.body)
                done = subprocess.run([cli, "send-envelope", str(path)],
                                      env={"PATH": "/usr/bin:/bin", "HOME": home,
                                           "SENTRY_DSN": peer.dsn()},
                                      capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                resent = peer.wait_for(i + 1)
                self.assertEqual(len(resent), i + 1, "sentry-cli sent nothing on")
                (ours,) = request.envelope()[1]
                (theirs,) = resent[i].envelope()[1]
                self.assertEqual(theirs[0]["type"], ours[0]["type"])
                mine, its = json.loads(ours[1]), json.loads(theirs[1])
                if ours[0]["type"] == "check_in":
                    for key in ("monitor_slug", "status", "monitor_config"):
                        self.assertEqual(its.get(key), mine.get(key), key)
                    self.assertEqual(its["check_in_id"].replace("-", ""), mine["check_in_id"])
                else:
                    self.assertEqual(its["message"] if isinstance(its.get("message"), str)
                                     else its["logentry"]["formatted"], mine["message"])
                    self.assertEqual(its["extra"], mine["extra"])


class Timeout(unittest.TestCase):
    def test_a_job_past_its_timeout_ends_with_124_an_entry_and_an_error_check_in(self):
        with Receiver() as service:
            r = run_job(["--monitor", "slow", "--timeout", "1", "--", "sh", "-c",
                         "echo started; sleep 30"], dsn=service.dsn(secret=SECRET))
            found = items(service, 3)
        self.assertEqual((r.status, r.stdout, r.stderr), (124, b"", b""))
        self.assertLess(r.elapsed, 5)
        (entry,) = r.entries
        self.assertEqual(entry["MESSAGE"],
                         b"started\n[quillpost-run: sh -c 'echo started; sleep 30' timed out after 1 second]\n")
        self.assertEqual(entry["QUILLPOST_TIMED_OUT"], b"1.000")
        self.assertEqual(entry["QUILLPOST_SIGNAL"], b"SIGTERM")
        self.assertEqual(entry["PRIORITY"], b"3")
        self.assertEqual([c["status"] for c in check_ins(found)], ["in_progress", "error"])
        (event,) = events(found)
        self.assertEqual(event["message"], "sh -c 'echo started; sleep 30' timed out after 1 second")
        self.assertEqual(event["tags"]["timed_out"], "true")

    def test_a_job_that_ignores_sigterm_is_killed_after_the_grace(self):
        # The job's child ignores SIGTERM too: the whole group goes.
        script = "trap '' TERM; sh -c 'trap \"\" TERM; sleep 30' & wait; sleep 30"
        r = run_job(["--timeout", "0.5", "--kill-after", "1", "--", "sh", "-c", script])
        self.assertEqual(r.status, 124)
        self.assertGreater(r.elapsed, 1.4)
        self.assertLess(r.elapsed, 4)
        (entry,) = r.entries
        self.assertEqual(entry["QUILLPOST_SIGNAL"], b"SIGKILL")
        self.assertTrue(entry["MESSAGE"].endswith(
            b"' timed out after 0.5 seconds, killed by SIGKILL after a grace of 1 second"),
            entry["MESSAGE"])

    def test_a_job_within_its_timeout_is_left_alone(self):
        r = run_job(["--timeout", "10", "--", "sh", "-c", "sleep 0.2; exit 3"])
        self.assertEqual(r.status, 3)
        self.assertNotIn("QUILLPOST_TIMED_OUT", r.entries[0])


class RunId(unittest.TestCase):
    def test_one_run_id_in_the_job_the_entry_the_check_ins_and_the_event(self):
        with Receiver() as service:
            r = run_job(["--monitor", "ids", "--", "sh", "-c",
                         "echo $QUILLPOST_RUN_ID $QUILLPOST_MONITOR; exit 1"],
                        dsn=service.dsn(secret=SECRET))
            found = items(service, 3)
        (entry,) = r.entries
        run_id = entry["QUILLPOST_RUN_ID"].decode()
        self.assertRegex(run_id, "^[0-9a-f]{32}$")
        self.assertEqual(entry["MESSAGE"], f"{run_id} ids\n".encode())
        self.assertEqual([c["check_in_id"] for c in check_ins(found)], [run_id, run_id])
        self.assertEqual(events(found)[0]["tags"]["run_id"], run_id)

    def test_a_services_invocation_id_is_the_run_id(self):
        invocation = "8F3B1E2C4D5A69788796A5B4C3D2E1F0"
        with Receiver() as service:
            r = run_job(["--entry", "always", "--", "sh", "-c", "echo $QUILLPOST_RUN_ID"],
                        dsn=service.dsn(secret=SECRET), env={"INVOCATION_ID": invocation})
            found = items(service, 2)
        self.assertEqual(r.entries[0]["QUILLPOST_RUN_ID"], invocation.lower().encode())
        self.assertEqual(r.entries[0]["MESSAGE"], invocation.lower().encode() + b"\n")
        self.assertEqual(check_ins(found)[0]["check_in_id"], invocation.lower())


class Environment(unittest.TestCase):
    def test_environment_on_check_ins_and_event(self):
        cases = [
            ("option", ["--environment", "staging"], {}, "staging"),
            ("option over setting", ["--environment", "staging"],
             {"QUILLPOST_SENTRY__ENVIRONMENT": "production"}, "staging"),
            ("setting", [], {"QUILLPOST_SENTRY__ENVIRONMENT": "production"}, "production"),
            ("setting over variable", [], {"QUILLPOST_SENTRY__ENVIRONMENT": "production",
                                           "SENTRY_ENVIRONMENT": "qa"}, "production"),
            ("variable", [], {"SENTRY_ENVIRONMENT": "qa"}, "qa"),
            ("none", [], {}, None),
        ]
        for name, args, env, expected in cases:
            with self.subTest(name), Receiver() as service:
                run_job(args + ["--", "false"], dsn=service.dsn(secret=SECRET), env=env)
                found = items(service, 3)
                for _, payload, _ in found:
                    self.assertEqual(payload.get("environment"), expected)


def run_script(script, **kwargs):
    """Runs `sh -c SCRIPT` in the sandbox, with the runner's path in $RUNNER,
    so that a test starts runs side by side."""
    env = dict(kwargs.pop("env", {}))
    env["RUNNER"] = RUNNER
    return run(["-c", script], b"", binary="/bin/sh", env=env, **kwargs)


class Lock(unittest.TestCase):
    # Each run has a /run/lock of its own (the sandbox mounts one); a slug a
    # test all the same.
    def setUp(self):
        self.slug = "lock-test-" + uuid.uuid4().hex[:12]

    def test_a_run_started_while_another_holds_the_lock_is_skipped(self):
        inner = f'"$RUNNER" --monitor {self.slug} --lock=skip -- echo second; echo inner=$?'
        with Receiver() as service:
            r = run_job(["--monitor", self.slug, "--lock=skip", "--", "sh", "-c",
                         "echo $QUILLPOST_RUN_ID $PPID; " + inner],
                        dsn=service.dsn(secret=SECRET), env={"RUNNER": RUNNER})
            found = items(service, 2)
            # The skipped run tells Sentry nothing: the holder's check-ins alone.
            self.assertEqual(len(service.wait_for(3, timeout=2)), 2)
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual([c["status"] for c in check_ins(found)], ["in_progress", "ok"])
        skipped = [e for e in r.entries if e.get("QUILLPOST_SKIPPED") == b"locked"]
        (holder,) = [e for e in r.entries if "QUILLPOST_SKIPPED" not in e]
        self.assertEqual(len(skipped), 1)
        run_id, pid, status = holder["MESSAGE"].decode().split()
        self.assertEqual(status, "inner=75")
        self.assertEqual(holder["QUILLPOST_RUN_ID"].decode(), run_id)
        entry = skipped[0]
        self.assertEqual(entry["QUILLPOST_LOCK_HOLDER_RUN_ID"].decode(), run_id)
        self.assertEqual(entry["QUILLPOST_LOCK_HOLDER_PID"].decode(), pid)
        self.assertEqual(entry["PRIORITY"], b"4")
        self.assertEqual(entry["MESSAGE"].decode(),
                         f"echo second skipped: run {run_id} (PID {pid}) of monitor {self.slug} "
                         f"has held its lock since {entry['QUILLPOST_LOCK_HOLDER_SINCE'].decode()}")
        self.assertNotEqual(entry["QUILLPOST_RUN_ID"].decode(), run_id)

    def test_a_waiting_run_starts_when_the_holder_ends(self):
        script = f"""log=$(mktemp)
"$RUNNER" --monitor {self.slug} --lock=wait -- sh -c "echo first >>$log; sleep 1; echo first ends >>$log" &
sleep 0.3
"$RUNNER" --monitor {self.slug} --lock=wait -- sh -c "echo second >>$log"
echo second=$?
wait
"$RUNNER" --monitor {self.slug} --lock=wait=0.5 -- sh -c "echo third >>$log; sleep 2" &
sleep 0.3
"$RUNNER" --monitor {self.slug} --lock=wait=0.5 -- sh -c "echo fourth >>$log"
echo fourth=$?
wait
cat $log"""
        r = run_script(script)
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(r.stdout, b"second=0\nfourth=75\nfirst\nfirst ends\nsecond\nthird\n")
        (skipped,) = [e for e in r.entries if e.get("QUILLPOST_SKIPPED") == b"locked"]
        self.assertIn(b" skipped after waiting 0.5 seconds for the lock: run ", skipped["MESSAGE"])

    def test_a_killed_holder_leaves_no_lock(self):
        script = f"""pidfile=$(mktemp)
"$RUNNER" --monitor {self.slug} --lock=skip -- sh -c "echo \$\$ >$pidfile; exec sleep 30" &
holder=$!
sleep 0.3
kill -9 $holder
wait $holder 2>/dev/null
"$RUNNER" --monitor {self.slug} --lock=skip --entry=always -- echo after
echo after=$?
kill $(cat $pidfile)"""
        r = run_script(script)
        self.assertEqual((r.status, r.stdout), (0, b"after=0\n"))
        # The shell may say how its background job ended; the runners say nothing.
        self.assertIn(r.stderr, (b"", b"Killed\n"))
        self.assertEqual([e["MESSAGE"] for e in r.entries], [b"after\n"])

    def test_a_lock_without_a_monitor_is_left_out(self):
        r = run_job(["--lock=skip", "--", "sh", "-c", "echo ran"])
        self.assertEqual((r.status, r.stdout), (0, b""))
        self.assertEqual(r.entries[0]["MESSAGE"], b"ran\n")
        self.assertRegex(r.stderr_lines[0], "^" + LINE + re.escape(
            'Ignoring option error="--lock: needs --monitor, whose slug names the lock"'))


if __name__ == "__main__":
    unittest.main()
