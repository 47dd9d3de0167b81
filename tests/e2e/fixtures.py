"""What more than one end-to-end file uses besides the harness: the mail cron
sends and the fields quillpost's entry of it holds, mails of a given size, the
front end's links, a central journal fed by systemd's forwarders, Sentry's
command-line client, and quillpost-forwarder started as its socket unit
starts it. Test files import from here, never from each other."""

import collections
import json
import os
import pathlib
import random
import shlex
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

import harness

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Debian's cron mails a job's output from this sender, with the subject
# "Cron <user@host> command", To the job's user (or MAILTO), which it also
# passes to sendmail as the recipient.
CRON_FROM = "root (Cron Daemon)"
# The date of the cron mails made here, and the same as quillpost writes it.
CRON_DATE = "Tue, 1 Jul 2003 10:52:37 +0200"
CRON_DATE_FIELD = "2003-07-01T10:52:37+02:00"
# DATE of a mail a running cron sent: cron dates it in UTC.
CRON_SENT_DATE_FIELD = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$"


def cron_subject(host, command):
    return f"Cron <root@{host}> {command}"


def cron_mail(subject, body, to="root"):
    """A mail as cron sends a job's output `body` (bytes)."""
    return (f"From: {CRON_FROM}\nTo: {to}\nSubject: {subject}\nDate: {CRON_DATE}\n"
            "Content-Type: text/plain; charset=UTF-8\n\n").encode() + body + b"\n"


def cron_entry(message, to="root"):
    """The fields, as text, that quillpost's entry of a cron mail holds
    whatever the job: cron's sender, its To and recipient `to`, and the job's
    output `message` as the entry's text."""
    return {"FROM": CRON_FROM, "TO": to, "DESTINATION": to, "MESSAGE": message}


def text_fields(entry, names):
    """The fields `names` of a harness entry, as text (None when absent)."""
    return {name: entry[name].decode() if name in entry else None for name in names}


def mail_of(size):
    """A mail whose message text is `size` bytes."""
    return b"Subject: big\n\n" + (b"0123456789abcdef" * (size // 16 + 1))[:size]


def entry_bytes(message_size):
    """The size of the entry quillpost writes for mail_of(message_size) with the
    argument root, in the journal's record form."""
    fields = dict.fromkeys(harness.ENTRY_FIELDS, "")  # FROM and TO stay empty
    fields.update(PRIORITY="6", MESSAGE="x" * message_size,
                  QUILLPOST_VERSION=harness.built_version(), SUBJECT="big",
                  DATE="2026-01-01T00:00:00Z", DESTINATION="root")
    return sum(len(name) + 1 + len(value) + 1 for name, value in fields.items())


def big_body(size, seed):
    """size bytes of every value, no white space at either end."""
    middle = random.Random(seed).randbytes(size - 2)
    return b"<" + middle + b">"


def links():
    """A directory holding the front end's names as links to the built
    program, as the packages install them."""
    tree = pathlib.Path(tempfile.mkdtemp(prefix="quillpost-sendmail-"))
    os.chmod(tree, 0o755)
    for name in ("sendmail", "mailq", "newaliases", "quillpost-sendmail"):
        os.symlink(harness.QUILLPOST, tree / name)
    return tree


def sentry_cli():
    """The sentry-cli binary (installing it if needed), or None when npm could
    not fetch it."""
    given = os.environ.get("SENTRY_CLI_BIN")
    if given:
        return given
    done = subprocess.run([str(ROOT / "scripts" / "setup-sentry-cli.sh")], capture_output=True,
                          text=True, timeout=600)
    path = done.stdout.strip()
    return path if done.returncode == 0 and path and os.access(path, os.X_OK) else None


REMOTE = "/lib/systemd/systemd-journal-remote"
UPLOAD = "/lib/systemd/systemd-journal-upload"


@dataclass
class Central:
    entries: list  # every entry of the central journal, in order
    upload_exits: list  # the uploader's exit status for each start; None: still running
    upload_log: bytes
    remote_log: bytes
    answers: dict  # query name -> the entries `journalctl -D DIR <query>` listed

    def entries_of_runs(self):
        """The entries that commands sent over the native protocol, as the
        harness's own `entries` select them locally."""
        return [e for e in self.entries
                if e.get("_TRANSPORT") == b"journal" and "HARNESS_SENTINEL" not in e]


def central_journal(central_fs=None, queries=None, restarts=0, wait_seconds=60):
    """A harness Peer: a collector on 127.0.0.1 fed by an uploader that follows
    the run's journal; Result.extra["central"] is a Central.

    central_fs: the size of a tmpfs that holds the central directory (the
    collector sizes its journal files by its file system: a tenth of it, split
    in eight, at most 128 MiB a file), or None for the scratch directory's own.
    queries: {name: journalctl arguments} to read the central journal with,
    as a user there would, once everything has arrived.
    restarts: how many times an uploader that exits is started again, with the
    cursor it saved, as systemd's unit for it does (Restart=on-failure,
    --save-state).
    Each uploader is given wait_seconds for the run's sentinel entry to arrive
    centrally; the peer stops once it has, or once the uploader has exited
    with no restart left.
    """
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    fd = listener.fileno()
    queries = queries or {}
    mount = f"mount -t tmpfs -o size={central_fs} tmpfs {{dir}}/journal" if central_fs else ""
    # The collector takes the bound socket as its descriptor 3 by socket
    # activation, so no one can take the port before it listens.
    start = f"""
mkdir {{dir}}/journal
{mount}
( exec 3<&{fd}; LISTEN_FDS=1 LISTEN_PID=$BASHPID exec {REMOTE} --listen-http=-3 \\
    --output={{dir}}/journal/ ) 2> {{dir}}/remote.log &
central_remote=$!
central_start_upload() {{
  {UPLOAD} --save-state={{dir}}/state --url=http://127.0.0.1:{port} 2>> {{dir}}/upload.log &
  central_upload=$!
}}
central_start_upload
"""
    stop = f"""
for attempt in $(seq 0 {restarts}); do
  [ $attempt = 0 ] || central_start_upload
  deadline=$((SECONDS + {wait_seconds}))
  while [ $SECONDS -lt $deadline ] && kill -0 $central_upload 2>/dev/null; do
    journalctl -q -D {{dir}}/journal -o cat HARNESS_SENTINEL=$sentinel 2>/dev/null |
      grep -q . && break
    sleep 0.01
  done
  if kill -0 $central_upload 2>/dev/null; then
    kill $central_upload; wait $central_upload; echo running >> {{dir}}/upload.exits
    break
  fi
  wait $central_upload; echo $? >> {{dir}}/upload.exits
done
kill $central_remote; wait $central_remote
journalctl -q -D {{dir}}/journal -o export > {{dir}}/export
""" + "".join(f"journalctl -q -D {{dir}}/journal -o export {shlex.join(args)} > {{dir}}/query-{i}\n"
              for i, args in enumerate(queries.values()))

    def collect(d):
        listener.close()
        exits = (d / "upload.exits").read_text().split()
        return Central(entries=harness.parse_export((d / "export").read_bytes()),
                       upload_exits=[None if e == "running" else int(e) for e in exits],
                       upload_log=(d / "upload.log").read_bytes(),
                       remote_log=(d / "remote.log").read_bytes(),
                       answers={name: harness.parse_export((d / f"query-{i}").read_bytes())
                                for i, name in enumerate(queries)})

    return harness.Peer("central", start, stop, collect, (fd,))


# Debian 13's cron (3.0pl1-197) sends a job's output quoted-printable, Debian
# 12's (3.0pl1-162) as 8bit; the front end shows both alike. The job below
# prints UTF-8, an "=" and a line over 76 bytes, and CRON_ENCODED_QP is its
# output as Debian 13's cron encodes it (tests/cmd/quillpost/sendmail_cases/
# cron-trixie-encoded.eml).
CRON_ENCODED_JOB = "printf 'caf\\303\\251 a=b\\n'; seq -s, 1 40"
CRON_ENCODED_OUTPUT = "café a=b\n" + ",".join(str(n) for n in range(1, 41))
CRON_ENCODED_QP = (b"caf=C3=A9 a=3Db\n"
                   b"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,2=\n"
                   b"8,29,30,31,32,33,34,35,36,37,38,39,40\n")


def cron_mail_encoded(subject, body, encoding="quoted-printable", charset="UTF-8", to="root"):
    """A mail as Debian 13's cron sends a job's output: `body` (bytes) already
    in the transfer `encoding`, text in `charset`."""
    return (f"From: {CRON_FROM}\nTo: {to}\nSubject: {subject}\nDate: {CRON_DATE}\n"
            f"MIME-Version: 1.0\nContent-Type: text/plain; charset={charset}\n"
            f"Content-Transfer-Encoding: {encoding}\n\n").encode() + body


# Programs that send to Sentry by way of the forwarder, and what a test
# reads of the requests the receiver got.
RUNNER = os.environ.get("QUILLPOST_RUN_BIN", "")
FORWARDED_MAIL = b"From: cron\nSubject: nightly\n\nbackup done\n"


def send_mail(env, user=None):
    """quillpost with Sentry on and the journal off, as a program of a user."""
    return harness.run(["root"], FORWARDED_MAIL, user=user, journal=False,
                       env={"QUILLPOST_DESTINATIONS__SENTRY_ENABLED": "true",
                            "QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "false", **env})


def run_job(env, monitor="backup"):
    return harness.run(["--monitor", monitor, "--", "true"], b"", binary=RUNNER, journal=False,
                       env={"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "false", **env})


def items_of(requests):
    """(type, payload) of every item of `requests`, in order."""
    out = []
    for request in requests:
        for header, payload in request.envelope()[1]:
            out.append((header["type"], json.loads(payload)))
    return out


def event_ids(requests):
    return [payload["event_id"] for kind, payload in items_of(requests) if kind == "event"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def dsn_at(port):
    return f"http://pub@127.0.0.1:{port}/1"


def wait_until(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


FORWARDER = os.environ.get("QUILLPOST_FORWARDER_BIN", "")


def parse_native_entry(datagram):
    """A journal entry in the native protocol (KEY=VALUE lines, or KEY, a
    64-bit little-endian length and the value): a dict of name -> bytes."""
    entry, i = {}, 0
    while i < len(datagram):
        end = datagram.index(b"\n", i)
        line = datagram[i:end]
        if b"=" in line:
            name, value = line.split(b"=", 1)
            entry[name.decode()] = value
            i = end + 1
        else:
            size = int.from_bytes(datagram[end + 1:end + 9], "little")
            entry[line.decode()] = datagram[end + 9:end + 9 + size]
            i = end + 9 + size + 1
    return entry


SpooledItem = collections.namedtuple("SpooledItem", "header envelope path")


def spooled_items(spool):
    """See Forwarder.spooled."""
    items = {}
    for log in sorted(pathlib.Path(spool).glob("*.log")):
        data = log.read_bytes()
        acks_path = log.with_suffix(".acks")
        acks = acks_path.read_bytes() if acks_path.exists() else b""
        acked = {int.from_bytes(acks[i:i + 8], "little") for i in range(0, len(acks) - 11, 12)}
        at = 0
        while at + 24 <= len(data):
            if data[at:at + 4] != b"QPR1":
                break
            size = int.from_bytes(data[at + 8:at + 16], "little")
            kind, payload = data[at + 4:at + 5], data[at + 24:at + 24 + size]
            at += 24 + size
            if kind != b"E" or len(payload) != size:
                continue
            head, _, envelope = payload.partition(b"\n\n")
            header = dict(line.split(" ", 1) for line in head.decode().split("\n"))
            if int(header["sequence"]) not in acked:
                items[int(header["sequence"])] = SpooledItem(header, envelope, log)
    return [items[s] for s in sorted(items)]


class Forwarder:
    """quillpost-forwarder as quillpost-forwarder.socket starts it: the test
    holds the listening socket (`socket`, mode 0666, in a scratch directory
    anyone can enter) and passes it to each start as descriptor 3 with
    LISTEN_FDS and LISTEN_PID, so that the socket outlives a forwarder killed
    and started again, as systemd's does. The spool is `spool`; the
    forwarder's journal lines arrive on a datagram socket of the test's own
    and are kept in `lines` (dicts of field name -> bytes).

        with Forwarder(service.dsn()) as forwarder:
            run(["root"], mail, env={**forwarder.sender_env(service.dsn()), ...})

    `settings`: QUILLPOST_ variables for the forwarder, beside
    QUILLPOST_SENTRY__DSN=`dsn` (the system's DSN)."""

    def __init__(self, dsn, settings=None, spool=None):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quillpost-forwarder-"))
        os.chmod(self.dir, 0o755)
        self.socket = str(self.dir / "forwarder.socket")
        self.spool = pathlib.Path(spool) if spool else self.dir / "spool"
        self.spool.mkdir(mode=0o700, exist_ok=True)
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "QUILLPOST_SENTRY__DSN": dsn,
                    **(settings or {})}
        self.lines = []
        self.process = None
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.socket)
        os.chmod(self.socket, 0o666)
        self._listener.listen(128)
        self._journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._journal_path = str(self.dir / "journal.socket")
        self._journal.bind(self._journal_path)
        self._journal.settimeout(0.1)
        self._stop = threading.Event()
        self._reader = threading.Thread(target=self._read_journal, daemon=True)
        self._reader.start()

    def _read_journal(self):
        while not self._stop.is_set():
            try:
                datagram = self._journal.recv(1 << 20)
            except (socket.timeout, OSError):
                continue
            self.lines.append(parse_native_entry(datagram))

    def messages(self):
        return [line.get("MESSAGE", b"").decode() for line in list(self.lines)]

    def wait_for_message(self, text, timeout=30.0):
        """Waits until a journal line of the forwarder holds `text`; returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for message in self.messages():
                if text in message:
                    return message
            time.sleep(0.05)
        raise AssertionError(f"no line with {text!r} among {self.messages()}")

    def start(self):
        fd = self._listener.fileno()
        with open(self.dir / "stderr", "ab") as log:
            self.process = subprocess.Popen(
                ["bash", "-c", f'exec 3<&{fd}; LISTEN_FDS=1 LISTEN_PID=$$ exec "$@"', "bash",
                 FORWARDER, "--spool", str(self.spool), "--journal-socket", self._journal_path],
                pass_fds=[fd], env=self.env, stdout=subprocess.DEVNULL, stderr=log)
        return self

    def kill(self):
        """kill -9, as a crash or an OOM kill ends it."""
        self.process.kill()
        self.process.wait()

    def stop(self):
        """SIGTERM, as systemctl stop; returns its exit status."""
        self.process.terminate()
        return self.process.wait(timeout=30)

    def stderr(self):
        """What the forwarders started so far wrote to standard error."""
        return (self.dir / "stderr").read_bytes()

    def close(self):
        if self.process and self.process.poll() is None:
            self.kill()
        self._stop.set()
        self._reader.join(timeout=5)
        self._listener.close()
        self._journal.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def spooled(self):
        """The items in the spool not yet acknowledged, oldest first, read from
        its log (cmd/quillpost-forwarder/spool.cpp describes the format):
        SpooledItem(header: dict of the item's header lines, envelope: bytes,
        path: the segment). Records that do not hold are passed over."""
        return spooled_items(self.spool)

    def status(self):
        done = subprocess.run([FORWARDER, "--status", "--spool", str(self.spool)],
                              env=self.env, capture_output=True, check=True)
        return done.stdout.decode()

    def sender_env(self, dsn, delivery="auto"):
        """The settings of a program that hands its envelopes to this forwarder."""
        return {"QUILLPOST_SENTRY__DSN": dsn, "QUILLPOST_FORWARDER__SOCKET": self.socket,
                "QUILLPOST_SENTRY__DELIVERY": delivery}
