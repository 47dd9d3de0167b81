"""End-to-end harness: runs the built quillpost the way a user would, against a
real systemd-journald, and returns everything the user could observe.

Each run gets its own mount namespace, all of whose mounts are private
(scripts/private-mount-namespace.sh, which also works in a chroot), in which
  - /run/systemd/journal and /run/log are fresh tmpfs mounts, and a private
    systemd-journald (Storage=volatile, ReadKMsg=no) serves them, unless
    journal=False, in which case no journal socket exists at all;
  - /etc is an overlay, so files given in `etc` appear under /etc for this run
    only (the machine's /etc is never touched);
  - /dev/shm is a fresh tmpfs (size `shm_size`), so files left there are seen;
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
import time
import uuid
from dataclasses import dataclass, field
from typing import Callable, Optional

QUILLPOST = os.environ.get("QUILLPOST_BIN", "")
QUILLPOST_WITHOUT_VERSION = os.environ.get("QUILLPOST_BIN_WITHOUT_VERSION", "")
VERSION_FILE = os.environ.get("QUILLPOST_VERSION_FILE", "")
JOURNALD = "/lib/systemd/systemd-journald"
# The path of journald in every release's root, and what a root shares with the
# run (see run's root).
ROOT_JOURNALD = "/usr/lib/systemd/systemd-journald"
ROOT_BINDS = ("proc", "sys", "dev", "run/systemd/journal", "run/log", "var/log", "etc/systemd")
PRIVATE_MOUNT_NAMESPACE = pathlib.Path(__file__).resolve().parents[2] / "scripts" / \
    "private-mount-namespace.sh"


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


def run(args=(), stdin=b"", *, env=None, journal=True, etc=None, files=None, cwd=None,
        stdin_is_file=False, binary=None, shm_size="512m", journald_conf="", user=None,
        prefix=(), peers=(), timeout=120, root=None, journald_env=None, storage=None,
        var_log_journal=False, flushed=False, main_conf=True):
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

        stdin_path = t / "stdin"
        if stdin is CLOSED:
            redirect = "<&-"
        elif isinstance(stdin, Device):
            redirect = f"< {shlex.quote(stdin.path)}"
        else:
            stdin_path.write_bytes(stdin)
            redirect = f"< {shlex.quote(str(stdin_path))}"
        if user:
            # The checkout may sit where only root can enter (under /root).
            (t / "bin").mkdir()
            binary = str(shutil.copy2(binary, t / "bin" / pathlib.Path(binary).name))
            # Runnable by anyone; readable only if it was (a test may run an
            # unreadable binary).
            os.chmod(binary, os.stat(binary).st_mode | 0o111)
        command = shlex.join([binary] + [subst(a) for a in args])
        envs = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
        envs.update({k: subst(v) for k, v in (env or {}).items()})
        env_words = shlex.join(["env", "-i"] + [f"{k}={v}" for k, v in envs.items()])
        if user:
            uid, gid = user.split(":")
            env_words = shlex.join(["setpriv", f"--reuid={uid}", f"--regid={gid}",
                                    "--clear-groups"]) + " " + env_words
        if prefix:
            env_words = shlex.join(list(prefix)) + " " + env_words
        if stdin is CLOSED or isinstance(stdin, Device) or stdin_is_file:
            invoke = f"{env_words} {command} {redirect}"
        else:
            invoke = f"cat {shlex.quote(str(stdin_path))} | {env_words} {command}"
        sentinel = uuid.uuid4().hex
        storage_line = f"Storage={storage}\n" if storage else ""
        if storage is None:
            storage_line = "Storage=volatile\n"
        conf = "[Journal]\n" + storage_line + "ReadKMsg=no\nForwardToSyslog=no\n" \
               "ForwardToWall=no\nForwardToConsole=no\nRateLimitBurst=0\n" + journald_conf
        conf_path = pathlib.Path("/etc/systemd/journald.conf" if main_conf else
                                 "/etc/systemd/journald.conf.d/00-harness.conf")
        workdir = shlex.quote(subst(cwd)) if cwd else shlex.quote(str(t / "files"))
        q = lambda p: shlex.quote(str(p))
        peer_dir = lambda peer: t / "peers" / peer.name
        for peer in peers:
            peer_dir(peer).mkdir(parents=True)
        peer_text = lambda peer, text: text.replace("{dir}", q(peer_dir(peer)))
        peer_starts = "\n".join(peer_text(p, p.start) for p in peers)
        peer_stops = "\n".join(peer_text(p, p.stop) for p in peers)
        # The machine's /var/log/journal would make Storage=auto persistent.
        var_log = ""
        if var_log_journal or storage not in (None, "volatile"):
            var_log = "mount -t tmpfs tmpfs /var/log"
            if var_log_journal:
                var_log += "\nmkdir -p /var/log/journal"
        bind_root = "JOURNALCTL=journalctl"
        journald = JOURNALD
        if root:
            r = q(root)
            bind_root = (f"for d in {' '.join(ROOT_BINDS)}; do\n"
                         f"  mkdir -p {r}/$d && mount --rbind /$d {r}/$d\n"
                         f"done\n"
                         f"mount --bind {r}{ROOT_JOURNALD} {ROOT_JOURNALD}\n"
                         f"JOURNALCTL='chroot {r} journalctl'")
            journald = f"chroot {r} {ROOT_JOURNALD}"
        journald_words = shlex.join(
            ["env", "SYSTEMD_LOG_TARGET=console"]
            + [f"{k}={v}" for k, v in (journald_env or {}).items()]) + " " + journald
        flush = "$JOURNALCTL --flush" if flushed else ""
        script = f"""
set -u
mkdir -p /run/systemd/journal /run/log
mount -t tmpfs tmpfs /run/systemd/journal
mount -t tmpfs -o size=12g tmpfs /run/log
mount -t tmpfs -o size={shm_size} tmpfs /dev/shm
mount -t overlay overlay -o lowerdir=/etc,upperdir={q(t / 'upper')},workdir={q(t / 'work')} /etc
rm -f /etc/systemd/journald.conf
mkdir -p {q(conf_path.parent)}
printf '%s' {shlex.quote(conf)} > {q(conf_path)}
{var_log}
{bind_root}
jpid=
if [ {1 if journal else 0} = 1 ]; then
  {journald_words} 2> {q(t / 'journald.log')} &
  jpid=$!
  # journald binds its sockets before the rest of its start-up; it answers
  # `journalctl --sync` once it serves.
  for i in $(seq 500); do
    kill -0 $jpid 2>/dev/null || break
    [ -S /run/systemd/journal/socket ] && timeout 10 $JOURNALCTL --sync 2>/dev/null && break
    sleep 0.01
  done
  if ! kill -0 $jpid 2>/dev/null || ! $JOURNALCTL --sync 2>/dev/null; then
    kill $jpid 2>/dev/null; wait $jpid 2>/dev/null
    exit 3
  fi
fi
{flush}
sentinel={sentinel}
{peer_starts}
cd {workdir}
start=$(date +%s.%N)
( {invoke} ) > {q(t / 'stdout')} 2> {q(t / 'stderr')}
echo $? > {q(t / 'status')}
end=$(date +%s.%N)
echo "$start $end" > {q(t / 'times')}
ls -A /dev/shm > {q(t / 'shm')}
if [ -n "$jpid" ]; then
  # Entries are handled in the order they reach the socket: once the sentinel
  # is stored, so is anything the command sent.
  printf 'MESSAGE=harness sentinel\\nHARNESS_SENTINEL={sentinel}\\n' | logger --journald
  for i in $(seq 1000); do
    $JOURNALCTL -q -o cat HARNESS_SENTINEL={sentinel} 2>/dev/null | grep -q . && break
    sleep 0.01
  done
  $JOURNALCTL -q -o export > {q(t / 'export')} 2>/dev/null
fi
{peer_stops}
if [ -n "$jpid" ]; then
  kill $jpid; wait $jpid 2>/dev/null
fi
"""
        (t / "script.sh").write_text(script)
        done = subprocess.run([str(PRIVATE_MOUNT_NAMESPACE), "bash", str(t / "script.sh")],
                              timeout=timeout, pass_fds=[fd for p in peers for fd in p.pass_fds])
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
