"""End-to-end harness: runs the built quillpost the way a user would, against a
real systemd-journald, and returns everything the user could observe.

Each run is one fixed program, sandbox.sh, with the run's parameters as data
(variables and files of the run's directory), in a mount namespace of its own
all of whose mounts are private (scripts/private-mount-namespace.sh, which
also works in a chroot), in which
  - /run/systemd/journal and /run/log are fresh tmpfs mounts, and a private
    systemd-journald (Storage=volatile, ReadKMsg=no) serves them, started as
    scripts/with-private-journal.sh starts it (scripts/start-journald.sh), unless
    journal=False, in which case no journal socket exists at all;
  - /etc is an overlay, so files given in `etc` appear under /etc for this run
    only (the machine's /etc is never touched);
  - /dev/shm is a fresh tmpfs (size `shm_size`), so files left there are seen,
    and /run/lock one too, so that locks stay within the run;
  - `peers` (see Peer) run beside journald: started before the command and
    stopped once its entries are stored, so that journal readers such as a
    forwarder see the run as they would on a machine.

    from harness import run
    r = run(["root"], stdin=b"From: cron\\n\\nhello\\n")
    assert r.status == 0 and r.entries[0]["MESSAGE"] == b"hello"

With `user`, the command runs as that user from a copy of the binary in the
run's scratch directory, which any user can reach wherever the checkout lives.
The command's environment is exactly `env` plus PATH. `{tmp}` in env values,
args and cwd stands for a scratch directory of the run, where `files` (paths
relative to it) are created first.
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import uuid
from dataclasses import dataclass, field
from typing import Callable, Optional

QUILLPOST = os.environ.get("QUILLPOST_BIN", "")
QUILLPOST_WITHOUT_VERSION = os.environ.get("QUILLPOST_BIN_WITHOUT_VERSION", "")
VERSION_FILE = os.environ.get("QUILLPOST_VERSION_FILE", "")
PRIVATE_MOUNT_NAMESPACE = pathlib.Path(__file__).resolve().parents[2] / "scripts" / \
    "private-mount-namespace.sh"
# The run itself, with its parameters as data (see sandbox.sh).
SANDBOX = pathlib.Path(__file__).resolve().parent / "sandbox.sh"


def built_version():
    """The version string the build stamped into QUILLPOST."""
    return pathlib.Path(VERSION_FILE).read_text().strip()


# The fields quillpost writes into an entry (DESTINATION only when there is a
# recipient); journald adds its own, whose names begin with "_".
ENTRY_FIELDS = frozenset({"PRIORITY", "MESSAGE", "FROM", "TO", "SUBJECT", "DATE", "DESTINATION",
                          "QUILLPOST_VERSION"})

CLOSED = object()  # stdin=CLOSED runs the command with descriptor 0 closed

# The start of a diagnostic line: local date and time, then the level.
LINE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR "


def assert_only_line(test, result, message, error, status=0):
    """That the run ended with `status` and exactly one diagnostic line:
    `message` with the attribute error=`error` (as the line quotes it)."""
    test.assertEqual(result.status, status)
    test.assertEqual(result.stdout, b"")
    lines = result.stderr_lines
    test.assertEqual(len(lines), 1, lines[:3])
    test.assertRegex(lines[0], "^" + LINE + re.escape(message) + " error=" + re.escape(error) + "$")


@dataclass
class Device:
    """stdin=Device("/dev/zero") runs the command with that file as standard
    input, opened directly."""
    path: str


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    entries: list  # journal entries the command wrote: dicts of name -> bytes
    shm_files: list  # names left in /dev/shm after the run
    elapsed: float  # seconds the command ran
    journald_log: bytes = b""
    extra: dict = field(default_factory=dict)

    @property
    def stderr_lines(self):
        return self.stderr.decode("utf-8", "replace").splitlines()


@dataclass
class Peer:
    """A program that runs beside the private journald for one run, in its
    namespace. Its shell texts run there with `{dir}` standing for a scratch
    directory of the peer's own and `$sentinel` for the value of the
    HARNESS_SENTINEL field of the entry that the harness writes after the
    command (so a reader of the journal knows when it has seen everything):
      start: run once journald is up, before the command; start programs in
             the background here;
      stop: run once the command's entries are stored (the sentinel too),
            before journald stops; end the programs and gather their output.
    collect(path of the scratch directory) gives Result.extra[name].
    pass_fds: descriptors the peer inherits under the same numbers, such as a
    socket bound beforehand so that no one else can take its port.
    """
    name: str
    start: str = ""
    stop: str = ""
    collect: Optional[Callable] = None
    pass_fds: tuple = ()


def parse_export(data):
    """Parses journalctl's export format; binary field values survive."""
    entries, entry, i = [], {}, 0
    while i < len(data):
        if data[i:i + 1] == b"\n":
            if entry:
                entries.append(entry)
            entry = {}
            i += 1
            continue
        end = data.index(b"\n", i)
        line = data[i:end]
        if b"=" in line:
            name, value = line.split(b"=", 1)
            entry[name.decode()] = value
            i = end + 1
        else:
            size = int.from_bytes(data[end + 1:end + 9], "little")
            start = end + 9
            entry[line.decode()] = data[start:start + size]
            i = start + size + 1
    if entry:
        entries.append(entry)
    return entries


def _write_tree(root, tree):
    for rel, content in tree.items():
        path = pathlib.Path(root) / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        mode = None
        if isinstance(content, tuple):
            content, mode = content
        if content is None:
            path.mkdir(parents=True, exist_ok=True)
        elif content == "fifo":
            os.mkfifo(path)
        else:
            path.write_bytes(content if isinstance(content, bytes) else content.encode())
        if mode is not None:
            os.chmod(path, mode)


def _write_words(path, words):
    """Writes `words` each ended by a NUL, as the sandbox reads a list."""
    path.write_bytes(b"".join(w.encode() + b"\0" for w in words))


def run(args=(), stdin=b"", *, env=None, journal=True, etc=None, files=None, cwd=None,
        stdin_is_file=False, binary=None, shm_size="512m", journald_conf="", user=None,
        prefix=(), peers=(), timeout=120, root=None, journald_env=None, storage=None,
        var_log_journal=False, flushed=False, main_conf=True, run_log_size="12g"):
    """Runs quillpost once; see the module comment.

    stdin: bytes (fed through a pipe, or from a regular file with
    stdin_is_file=True), or CLOSED. etc: {relative path under /etc: bytes |
    None (a directory) | "fifo" | (content, mode)}. user: run the command as
    this uid:gid (e.g. "65534:65534") instead of root. prefix: words run
    before the command's environment, such as ["prlimit", "--fsize=0", "--"].
    peers: Peer values. Raises RuntimeError with journald's own messages when
    journal=True and journald does not start.

    root: a Debian root of another release (scripts/make-root.sh) whose
    journald serves the run instead of the machine's: it runs chrooted there,
    with the run's /proc, /sys, /dev, /run/systemd/journal, /run/log, /var/log
    and /etc/systemd bound in, and the root's journald binary is bound over
    the machine's, so the command sees that release as installed; the
    entries are read back with the root's journalctl. journald_env: variables
    for journald (such as SYSTEMD_LOG_LEVEL=debug). storage: the Storage=
    setting, "volatile" unless given ("" leaves it unset). var_log_journal:
    /var/log is a fresh tmpfs for the run, holding a journal directory when
    true. flushed: `journalctl --flush` runs before the command, as
    systemd-journal-flush.service does at boot. main_conf: journald's settings
    for the run are /etc/systemd/journald.conf; when false, they are the
    drop-in /etc/systemd/journald.conf.d/00-harness.conf, and /etc has no
    journald.conf (journald then looks elsewhere, or takes its defaults).
    run_log_size: the size of the tmpfs on /run/log, which holds the runtime
    journal.
    """
    binary = binary or QUILLPOST
    if not binary:
        raise RuntimeError("QUILLPOST_BIN is not set")
    with tempfile.TemporaryDirectory(prefix="quillpost-e2e-") as tmp:
        os.chmod(tmp, 0o755)
        t = pathlib.Path(tmp)
        subst = lambda s: s.replace("{tmp}", str(t / "files"))
        (t / "files").mkdir()
        _write_tree(t / "files", files or {})
        (t / "upper").mkdir()
        (t / "work").mkdir()
        _write_tree(t / "upper", etc or {})

        if stdin is CLOSED:
            stdin_mode = "closed"
        elif isinstance(stdin, Device):
            stdin_mode = stdin.path
        else:
            (t / "stdin").write_bytes(stdin)
            stdin_mode = str(t / "stdin") if stdin_is_file else "pipe"
        if user:
            # The checkout may sit where only root can enter (under /root).
            (t / "bin").mkdir()
            binary = str(shutil.copy2(binary, t / "bin" / pathlib.Path(binary).name))
            # Runnable by anyone; readable only if it was (a test may run an
            # unreadable binary).
            os.chmod(binary, os.stat(binary).st_mode | 0o111)
        envs = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
        envs.update({k: subst(v) for k, v in (env or {}).items()})
        command = ["env", "-i"] + [f"{k}={v}" for k, v in envs.items()] + \
            [binary] + [subst(a) for a in args]
        if user:
            uid, gid = user.split(":")
            command = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"] + command
        _write_words(t / "command", list(prefix) + command)
        _write_words(t / "journald-env", [f"{k}={v}" for k, v in (journald_env or {}).items()])

        storage_line = f"Storage={storage}\n" if storage else ""
        if storage is None:
            storage_line = "Storage=volatile\n"
        (t / "journald.conf").write_text(
            "[Journal]\n" + storage_line + "ReadKMsg=no\nForwardToSyslog=no\n"
            "ForwardToWall=no\nForwardToConsole=no\nRateLimitBurst=0\n" + journald_conf)
        peer_dir = lambda peer: t / "peers" / peer.name
        for peer in peers:
            peer_dir(peer).mkdir(parents=True)
        peer_text = lambda peer, text: text.replace("{dir}", shlex.quote(str(peer_dir(peer))))
        (t / "peers-start.sh").write_text("\n".join(peer_text(p, p.start) for p in peers) + "\n")
        (t / "peers-stop.sh").write_text("\n".join(peer_text(p, p.stop) for p in peers) + "\n")
        var_log = ""
        if var_log_journal:
            var_log = "journal"
        elif storage not in (None, "volatile"):
            var_log = "tmpfs"
        params = {
            "SANDBOX_DIR": str(t),
            "SANDBOX_SHM_SIZE": shm_size,
            "SANDBOX_RUN_LOG_SIZE": run_log_size,
            "SANDBOX_CONF": "/etc/systemd/journald.conf" if main_conf else
                            "/etc/systemd/journald.conf.d/00-harness.conf",
            "SANDBOX_VAR_LOG": var_log,
            "SANDBOX_ROOT": str(root or ""),
            "SANDBOX_JOURNAL": "1" if journal else "0",
            "SANDBOX_FLUSH": "1" if flushed else "0",
            "SANDBOX_SENTINEL": uuid.uuid4().hex,
            "SANDBOX_STDIN": stdin_mode,
            "SANDBOX_CWD": subst(cwd) if cwd else str(t / "files"),
        }
        done = subprocess.run([str(PRIVATE_MOUNT_NAMESPACE), "bash", str(SANDBOX)],
                              env={**os.environ, **params}, timeout=timeout,
                              pass_fds=[fd for p in peers for fd in p.pass_fds])
        if done.returncode == 3 and journal:
            raise RuntimeError("systemd-journald did not start: " +
                               (t / "journald.log").read_text(errors="replace"))
        done.check_returncode()
        entries = []
        if journal:
            entries = [e for e in parse_export((t / "export").read_bytes())
                       if e.get("_TRANSPORT") == b"journal" and "HARNESS_SENTINEL" not in e]
        start, end = (float(x) for x in (t / "times").read_text().split())
        return Result(
            status=int((t / "status").read_text()),
            stdout=(t / "stdout").read_bytes(),
            stderr=(t / "stderr").read_bytes(),
            entries=entries,
            shm_files=(t / "shm").read_text().split(),
            elapsed=end - start,
            journald_log=(t / "journald.log").read_bytes() if journal else b"",
            extra={p.name: p.collect(peer_dir(p)) for p in peers if p.collect},
        )
