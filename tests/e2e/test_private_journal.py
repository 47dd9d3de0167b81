"""The demo's journal: scripts/with-private-journal.sh starts a private
systemd-journald, or shows why it could not and stops; scripts/send-sample-mail.sh
(the demo's run) pipes a cron mail into quillpost and shows the entry of this
run only."""

import pathlib
import re
import subprocess
import unittest

from fixtures import cron_entry
from harness import QUILLPOST, VERSION_FILE, built_version

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"
WITH_PRIVATE_JOURNAL = str(SCRIPTS / "with-private-journal.sh")
SEND_SAMPLE_MAIL = str(SCRIPTS / "send-sample-mail.sh")


def with_private_journal(script, prelude=""):
    """Runs `bash -c script` under the helper with a private journald, in a
    mount namespace of its own where `prelude` runs first; returns the
    completed process (text)."""
    outer = f"""set -e
{prelude}
export QUILLPOST_PRIVATE_JOURNAL=1
exec "$@"
"""
    return subprocess.run(
        [str(SCRIPTS / "private-mount-namespace.sh"), "bash", "-c", outer, "outer",
         WITH_PRIVATE_JOURNAL, "bash", "-c", script, "inner", QUILLPOST, VERSION_FILE,
         SEND_SAMPLE_MAIL],
        capture_output=True, text=True, timeout=120)


class PrivateJournal(unittest.TestCase):
    def test_command_runs_against_the_private_journal(self):
        r = with_private_journal(
            'printf "MESSAGE=private journal check\\n" | logger --journald\n'
            'for i in $(seq 100); do\n'
            '  journalctl -q -o cat MESSAGE="private journal check" | grep . && exit 7\n'
            '  sleep 0.05\n'
            'done')
        self.assertEqual((r.returncode, r.stdout, r.stderr), (7, "private journal check\n", ""))

    def test_journald_that_cannot_start_shows_its_own_error_and_stops(self):
        # Without a cgroup hierarchy under /sys/fs/cgroup journald gives up
        # after it has bound its sockets; the command must not run against them.
        r = with_private_journal("echo the command ran", prelude="mount -t tmpfs tmpfs /sys/fs/cgroup")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        lines = r.stderr.splitlines()
        self.assertEqual(lines[0],
                         "with-private-journal: systemd-journald could not start (exit status 1):")
        self.assertRegex(lines[1], "^  Failed to acquire cgroup root path: ")


class SampleMail(unittest.TestCase):
    def test_shows_the_entry_of_this_run(self):
        r = with_private_journal('"$3" "$1" "$2"')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "quillpost exited with status 0")
        fields = [line.strip() for line in lines[2:]]
        want = {**cron_entry("nightly-backup: 1423 files, 2.1 GiB copied, 0 errors"),
                "QUILLPOST_VERSION": built_version()}
        for name, value in want.items():
            self.assertIn(f"{name}={value}", fields)
        headers = [line for line in lines[1:] if not line.startswith(" ")]
        self.assertEqual(len(headers), 1, r.stdout)

    def test_never_shows_an_entry_from_an_earlier_run(self):
        # The second run writes nothing to the journal; the first run's entry
        # has the same version and fields.
        r = with_private_journal(
            '"$3" "$1" "$2" >/dev/null\n'
            'QUILLPOST_DESTINATIONS__JOURNAL_ENABLED=false "$3" "$1" "$2"')
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "quillpost exited with status 0\n")
        self.assertRegex(r.stderr, r"^send-sample-mail: no journal entry from this run \(quillpost "
                         + re.escape(built_version()) + r", process \d+\) arrived\n$")


if __name__ == "__main__":
    unittest.main()
