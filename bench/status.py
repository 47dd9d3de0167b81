#!/usr/bin/env python3
"""quillpost-status over a full journal: a private systemd-journald
(scripts/with-private-journal.sh, volatile, no rate limit) is filled with
100,000 entries shaped as quillpost's programs write them, written straight to
journald's socket as they would be:

  60 % quillpost-run entries of 300 monitors (a third of them scheduled, one
       run in ten failed, some output as MESSAGE);
  20 % cron mails of 150 crontab lines (SUBJECT "Cron <user@host> command",
       a body of some hundred bytes);
   5 % quillpost-notify reports of 40 units;
  15 % other programs' entries, which the view must skip.

Then the view runs, round after round (bench/run_bench.py's run_once: wall
time, peak memory from the kernel's count): the table, --json and --summary,
beside `journalctl -o export QUILLPOST_VERSION=...` of the same entries, what
reading them at all costs a peer.

Target: the table in at most 1 s (median) over the 100,000 entries.

    python3 bench/status.py [--build DIR] [--entries N] [--runs N]
"""

import argparse
import os
import pathlib
import random
import socket
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

import run_bench  # noqa: E402

TARGET_SECONDS = 1.0
VERSION = "bench"
SOCKET = "/run/systemd/journal/socket"


def entry(fields):
    """The native protocol's datagram: one FIELD=value line each (the values
    made here hold no line feed)."""
    return "".join(f"{name}={value}\n" for name, value in fields.items()).encode()


def fill(count, seed=1):
    """Writes `count` entries to journald's socket."""
    rng = random.Random(seed)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    for n in range(count):
        kind = rng.random()
        if kind < 0.60:
            monitor = f"job-{rng.randrange(300):03d}"
            failed = rng.random() < 0.1
            fields = {"MESSAGE": "output " * rng.randrange(1, 40), "PRIORITY": 3 if failed else 6,
                      "SUBJECT": f"/usr/local/bin/{monitor} --all",
                      "SYSLOG_IDENTIFIER": "quillpost-run", "QUILLPOST_VERSION": VERSION,
                      "QUILLPOST_MONITOR": monitor,
                      "QUILLPOST_EXIT_STATUS": 1 if failed else 0,
                      "QUILLPOST_DURATION": f"{rng.random() * 100:.3f}",
                      "QUILLPOST_STARTED": "2026-12-18T03:00:00+01:00",
                      "QUILLPOST_OUTPUT_BYTES": 100, "QUILLPOST_RUN_ID": f"{n:032x}"}
            if int(monitor[4:]) % 3 == 0:
                fields["QUILLPOST_SCHEDULE"] = "0 3 * * *"
        elif kind < 0.80:
            fields = {"MESSAGE": "rsync: 3 files " * 20, "PRIORITY": 6,
                      "SUBJECT": f"Cron <root@db1> /usr/local/bin/sync-{rng.randrange(150)}",
                      "FROM": "root (Cron Daemon)", "TO": "root", "DESTINATION": "root",
                      "DATE": "2026-12-18T03:00:00Z", "QUILLPOST_VERSION": VERSION}
        elif kind < 0.85:
            failure = rng.random() < 0.7
            fields = {"MESSAGE": "[db1] unit failed", "PRIORITY": 3 if failure else 5,
                      "SYSLOG_IDENTIFIER": "quillpost-notify", "QUILLPOST_VERSION": VERSION,
                      "UNIT": f"unit-{rng.randrange(40)}.service",
                      "QUILLPOST_REPORT": "failure" if failure else "recovery",
                      "UNIT_RESULT": "exit-code", "EXIT_CODE": "exited", "EXIT_STATUS": 1}
        else:
            fields = {"MESSAGE": "something else happened " * 4, "PRIORITY": 6,
                      "SYSLOG_IDENTIFIER": "other"}
        sock.sendto(entry(fields), SOCKET)
    sock.close()


def inner(args):
    """Inside the private journal: fill it, then measure."""
    fill(args.entries)
    subprocess.run(["journalctl", "--sync"], check=True)
    counted = subprocess.run(["journalctl", "-q", "-o", "short-unix"],
                             capture_output=True, check=True).stdout.count(b"\n")
    status = str(pathlib.Path(args.build) / "cmd" / "quillpost-status" / "quillpost-status")
    commands = [
        ("quillpost-status", [status]),
        ("quillpost-status --json", [status, "--json"]),
        ("quillpost-status --summary", [status, "--summary"]),
        ("journalctl -o export (peer)", ["journalctl", "-q", "-o", "export",
                                         f"QUILLPOST_VERSION={VERSION}"]),
    ]
    summary = subprocess.run([status, "--summary"], capture_output=True, check=True)
    print(f"{counted} entries in the journal; quillpost-status --summary: "
          f"{summary.stdout.decode().strip()}")
    times = {name: [] for name, _ in commands}
    peaks = {name: [] for name, _ in commands}
    for _ in range(args.runs):
        for name, argv in commands:
            elapsed, peak, code = run_bench.run_once(argv, None, False)
            if code != 0:
                raise SystemExit(f"{name} exited with status {code}")
            times[name].append(elapsed)
            peaks[name].append(peak)
    print(f"{'command':32} {'median wall':>12} {'peak RSS':>10}")
    for name, _ in commands:
        print(f"{name:32} {statistics.median(times[name]) * 1000:9.0f} ms "
              f"{statistics.median(peaks[name]) / (1 << 20):7.1f} MiB")
    table = statistics.median(times["quillpost-status"])
    verdict = "met" if table <= TARGET_SECONDS else "MISSED"
    print(f"target: the table over {args.entries} entries in at most {TARGET_SECONDS:.1f} s: "
          f"{table:.3f} s, {verdict}")
    return 0 if table <= TARGET_SECONDS else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    env = dict(os.environ, QUILLPOST_PRIVATE_JOURNAL="1",
               QUILLPOST_JOURNALD_SETTINGS="RateLimitIntervalSec=0\nRuntimeMaxUse=4G\n"
                                           "RuntimeMaxFileSize=1G\nRuntimeKeepFree=0")
    return subprocess.run([str(ROOT / "scripts" / "with-private-journal.sh"), sys.executable,
                           str(pathlib.Path(__file__).resolve()), "--inner", "--build",
                           str(pathlib.Path(args.build).resolve()), "--entries",
                           str(args.entries), "--runs", str(args.runs)], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
