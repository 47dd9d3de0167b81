"""A booted systemd for end-to-end tests: a fresh Debian root (roots.Root,
from scripts/make-root.sh's cache) with the built quillpost installed into it
by `cmake --install`, booted with systemd-nspawn as PID 1 of its own namespaces.
Commands run inside through nsenter, as root or, with `user`, through that
user's manager (`systemctl --user -M user@`).

    with BootedSystem.start() as system:
        system.run(["systemctl", "start", "backup.service"])

The container is stopped, and its root removed, when the `with` block ends,
whatever happened in it. `start` skips the test when this machine cannot make
a root or boot one (no archive for the release, no nspawn).
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import time
import unittest

from roots import NotServed, Root

BUILD = os.environ.get("QUILLPOST_BUILD_DIR", "")
RELEASE = "bookworm"
PACKAGES = ["systemd", "systemd-sysv", "dbus", "libpam-systemd", "dbus-user-session"]
INSIDE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class BootedSystem:
    def __init__(self, root):
        """Boots `root` (a roots.Root; Root.boot is the way in) and waits until
        its manager has booted; stops it, removing the root, when it does
        not."""
        self.root = root
        self.console = open(root.directory / "console.log", "wb")
        self._boot()

    def _boot(self):
        self.process = subprocess.Popen(
            ["systemd-nspawn", "-q", "-D", str(self.root.path), "-b", "--register=no",
             "--keep-unit", "--machine=quillpost-test"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)
        self.pid1 = None
        try:
            self.pid1 = self._wait_for_pid1()
            self._wait_for_boot()
        except BaseException:
            self.stop()
            raise

    def reboot(self):
        """Reboots the container as its administrator would (`systemctl
        reboot`): its manager stops every unit and ends, nspawn with it, and
        the same root boots again."""
        subprocess.run(["nsenter", "-t", str(self.pid1), "-a", "systemctl", "reboot"],
                       capture_output=True, timeout=60)
        try:
            self.process.wait(timeout=90)
        except subprocess.TimeoutExpired:
            raise AssertionError("the container did not shut down: " + self.console_text())
        self._boot()

    @classmethod
    def start(cls, packages=()):
        """Boots a fresh root holding PACKAGES and `packages` (such as
        libcurl4, which quillpost loads to send to Sentry)."""
        if not BUILD:
            raise unittest.SkipTest("QUILLPOST_BUILD_DIR is not set")
        if shutil.which("systemd-nspawn") is None or os.geteuid() != 0:
            raise unittest.SkipTest("booting a container needs systemd-nspawn and root")
        try:
            root = Root.make(RELEASE, PACKAGES + list(packages))
        except NotServed as e:
            raise unittest.SkipTest(str(e))
        except RuntimeError as e:
            raise AssertionError(str(e))
        try:
            root.install_build(BUILD)
        except RuntimeError as e:
            root.remove()
            raise AssertionError(str(e))
        return root.boot()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _wait_for_pid1(self):
        """The container's PID 1, as seen from here: the nspawn process's child."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("systemd-nspawn ended: " + self.console_text())
            try:
                children = pathlib.Path(
                    f"/proc/{self.process.pid}/task/{self.process.pid}/children").read_text()
            except OSError:
                children = ""
            # The first child may still be nspawn's own, before it runs systemd.
            for child in children.split():
                try:
                    if pathlib.Path(f"/proc/{child}/comm").read_text().strip() == "systemd":
                        return int(child)
                except OSError:
                    pass
            time.sleep(0.1)
        raise AssertionError("no container PID 1 after 60 s: " + self.console_text())

    def _wait_for_boot(self):
        """Until the manager says it has booted; it cannot answer at all at first."""
        deadline = time.monotonic() + 120
        while True:
            r = self.run(["systemctl", "is-system-running", "--wait"], check=False, timeout=120)
            if r.stdout.strip() in ("running", "degraded"):
                return
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError(f"the container did not boot: {r.stdout} {r.stderr} "
                                     + self.console_text())
            time.sleep(0.2)

    def console_text(self):
        return (self.root.directory / "console.log").read_text(errors="replace")[-3000:]

    def run(self, argv, check=True, timeout=60, user=None):
        """Runs `argv` inside as root, with a plain environment; returns the
        CompletedProcess (text). With `check`, a status other than 0 fails."""
        command = ["nsenter", "-t", str(self.pid1), "-a", "-r", "-w",
                   "env", "-i", f"PATH={INSIDE_PATH}", "LANG=C.UTF-8", *argv]
        r = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError(f"{argv} exited with {r.returncode}: {r.stdout}{r.stderr}")
        return r

    def write(self, path, text):
        """Writes a file inside the container (its directory made first)."""
        target = self.root.path / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)

    def entries(self, *matches):
        """The journal entries that match all `matches` ("FIELD=value"), as
        dicts of str; the journal flushed first."""
        self.run(["journalctl", "--sync"], check=False)
        r = self.run(["journalctl", "-o", "json", "--all", "--no-pager", "-q", *matches],
                     check=False)  # --all: large fields too, not null
        entries = []
        for line in r.stdout.splitlines():
            entry = json.loads(line)
            for key, value in entry.items():
                if isinstance(value, list):  # bytes that are not UTF-8
                    entry[key] = bytes(value).decode("utf-8", "replace")
            entries.append(entry)
        return entries

    def wait_for(self, what, condition, timeout=30):
        """Polls `condition` until it returns a true value, which it returns."""
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.2)

    def stop(self):
        """Stops the container (SIGTERM asks nspawn to shut it down; SIGKILL
        after 30 s) and removes its root."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.console.close()
        self.root.remove()
