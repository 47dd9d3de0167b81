"""Where / is not a mount point, as in a chroot of a plain directory: the
private-journal helper (and so the demo) and the end-to-end harness still get
private mounts, and nothing they mount shows up outside.

Each test builds such a chroot in a mount namespace of its own: a directory on
a shared tmpfs (as the machine's / is shared under systemd, so that a mount
below it would propagate out), with the machine's top-level directories bound
into it and /run left a plain directory of the chroot."""

import pathlib
import shlex
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]

IN_CHROOT = r"""
set -eu
base=$2
mount -t tmpfs tmpfs "$base"
mount --make-shared "$base"
root=$base/root
mkdir "$root"
for entry in /*; do
  name=${entry#/}
  if [ -L "$entry" ]; then
    cp -P "$entry" "$root/$name"
  elif [ -d "$entry" ]; then
    mkdir "$root/$name"
    case $name in
      run) ;;
      tmp) mount --bind "$entry" "$root/$name" ;;
      *) mount --rbind "$entry" "$root/$name" ;;
    esac
  fi
done
mounts() { findmnt -rn -o TARGET | grep "^$root/" | sort; }
before=$(mounts)
status=0
chroot "$root" /bin/bash -c 'cd "$0" && eval "$1"' "$PWD" "$1" || status=$?
comm -13 <(echo "$before") <(mounts) | sed 's/^/leaked mount: /' >&2
exit "$status"
"""


def in_chroot(script):
    """Runs `script` (bash) chrooted as described above, from the checkout's
    root; returns the completed process (text). Its stderr ends with a
    "leaked mount: PATH" line for each mount the script left outside."""
    with tempfile.TemporaryDirectory() as base:
        return subprocess.run([str(ROOT / "scripts" / "private-mount-namespace.sh"), "bash", "-c",
                               IN_CHROOT, "in-chroot", script, base],
                              cwd=ROOT, capture_output=True, text=True, timeout=300)


class Chroot(unittest.TestCase):
    def test_unshare_cannot_make_the_root_private_there(self):
        # What the helper and the harness once did, and why they failed.
        r = in_chroot("unshare -m --propagation private true")
        self.assertEqual((r.returncode, r.stderr),
                         (1, "unshare: cannot change root filesystem propagation: "
                             "Invalid argument\n"))

    def test_private_journal_helper(self):
        r = in_chroot(
            "QUILLPOST_PRIVATE_JOURNAL=1 scripts/with-private-journal.sh bash -c '\n"
            '  printf "MESSAGE=from the chroot\\n" | logger --journald\n'
            "  for i in $(seq 100); do\n"
            '    journalctl -q -o cat MESSAGE="from the chroot" | grep . && exit 0\n'
            "    sleep 0.05\n"
            "  done\n"
            "  exit 1'")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "from the chroot\n", ""))

    def test_harness(self):
        # As root and as another user, with the binary where it was built.
        program = (
            "from harness import run\n"
            "for user in (None, '65534:65534'):\n"
            "    r = run(['root'], b'Subject: chroot\\n\\nhello\\n', user=user)\n"
            "    print(user, r.status, r.stderr, [e['MESSAGE'] for e in r.entries])\n")
        r = in_chroot(f"cd tests/e2e && {shlex.quote(sys.executable)} -c {shlex.quote(program)}")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, "None 0 b'' [b'hello']\n65534:65534 0 b'' [b'hello']\n", ""))


if __name__ == "__main__":
    unittest.main()
