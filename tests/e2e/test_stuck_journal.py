"""A journal that takes nothing: the journal socket is there, but its queue is
full and nobody reads it, as when journald is stopped under load. Every
program gives up on it within its bound, says so and ends; the job runner
also ends at once on a signal once its job has ended, with the job's status
and its output on standard output, as cron would have had it without the
runner."""

import os
import shlex
import sys
import unittest

from harness import LINE, Peer, run

RUNNER = os.environ.get("QUILLPOST_RUN_BIN", "")
SOCKET = "/run/systemd/journal/socket"

# Binds the journal socket, fills its queue from a second socket and keeps it
# full; the pid goes to {dir}/pid so that the peer can be stopped.
STUCK = f"""
import os, socket, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind({SOCKET!r})
c = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
c.setblocking(False)
try:
    while True:
        c.sendto(b"MESSAGE=filler\\n", {SOCKET!r})
except BlockingIOError:
    pass
print("full", flush=True)
time.sleep(600)
"""


def stuck_journal():
    start = (f"{shlex.quote(sys.executable)} -c {shlex.quote(STUCK)} > {{dir}}/out 2>&1 &\n"
             "echo $! > {dir}/pid\n"
             "for i in $(seq 500); do grep -q full {dir}/out 2>/dev/null && break; sleep 0.01; done")
    return Peer(name="stuck", start=start, stop="kill $(cat {dir}/pid)")


class StuckJournal(unittest.TestCase):
    def test_the_runner_gives_up_on_the_journal_and_hands_the_output_to_cron(self):
        r = run(["--", "sh", "-c", "echo x; exit 1"], b"", binary=RUNNER, journal=False,
                peers=[stuck_journal()])
        self.assertEqual((r.status, r.stdout), (1, b"x\n"))
        self.assertEqual(len(r.stderr_lines), 1, r.stderr_lines)
        self.assertRegex(r.stderr_lines[0], "^" + LINE + "Error sending to journal error=\"write "
                         "unixgram @[0-9a-f]+->" + SOCKET + ": sendmsg: connection timed out\"$")
        self.assertLess(r.elapsed, 20)

    def test_a_signal_after_the_job_ends_the_runner_at_once(self):
        # The job asks for the runner's end two seconds after it has itself
        # ended, while the runner waits on the journal.
        job = "(sleep 2; kill -TERM $PPID) >/dev/null 2>&1 & echo x; exit 1"
        r = run(["--", "sh", "-c", job], b"", binary=RUNNER, journal=False,
                peers=[stuck_journal()])
        self.assertEqual((r.status, r.stdout, r.stderr), (1, b"x\n", b""))
        self.assertLess(r.elapsed, 6)

    def test_quillpost_gives_up_on_the_journal(self):
        r = run(["root"], b"Subject: x\n\nbody\n", journal=False, peers=[stuck_journal()])
        self.assertEqual((r.status, r.stdout), (0, b""))
        self.assertEqual(len(r.stderr_lines), 1, r.stderr_lines)
        self.assertRegex(r.stderr_lines[0], "^" + LINE + "Error sending to journal error=\"write "
                         "unixgram @[0-9a-f]+->" + SOCKET + ": sendmsg: connection timed out\"$")
        self.assertLess(r.elapsed, 20)


if __name__ == "__main__":
    unittest.main()
