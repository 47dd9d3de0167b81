#!/usr/bin/env python3
"""Sending through quillpost-forwarder, whole processes side by side, in turn
round after round (bench/run_bench.py: median wall time, median peak memory),
against a private journald (scripts/with-private-journal.sh) and a receiver on
127.0.0.1 that answers 200:
  1. a message event: quillpost handing it to a running forwarder (started by
     socket activation as its unit starts it; the forwarder sends on to the
     receiver over HTTP or HTTPS, trusting the receiver's test CA), quillpost
     sending it directly, `sentry-cli send-event -m`, and a journal-only run
     of quillpost (Sentry off);
  2. a job: `true` alone, `quillpost-run -- true` with Sentry through the
     forwarder, and `sentry-cli monitors run -- true`.
Then each target with its measured figure and the machine's load:
  message event through the forwarder <= 0.2 x sentry-cli (HTTP, HTTPS)
  message event through the forwarder <= 1.3 x journal-only run
  quillpost-run's cost over `true`     <= 0.3 x sentry-cli monitors run's
  3. throughput: THROUGHPUT envelopes (default 5000) handed over by 16
     senders at once, speaking the hand-over's frame themselves (starting a
     process per envelope would measure the processes), while the forwarder
     sends them on over HTTP: envelopes accepted a second (until the last
     sender's answer) and drained a second (until the receiver's last
     request), both >= 1000; then BACKLOG envelopes (default 10000) handed
     over with the receiver down, and the rate at which they arrive once it
     is back (from its first request to its last), >= 1000 a second; the
     forwarder's peak memory (VmHWM) <= 32 MiB.

    bench/forwarder.py [--spool DIR] [--throughput N] [--backlog N]
                       [--throughput-only] [BUILD] [RUNS]

BUILD defaults to build and RUNS to 30; a relative build directory is taken
from the top of the source tree. The spool is a directory under /tmp unless
--spool names another (a tmpfs, say, to see what the disk's syncs cost: the
forwarder answers only once an envelope is synced).
"""

import argparse
import json
import multiprocessing
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[1]
sys.dont_write_bytecode = True
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import receiver  # noqa: E402

MAIL = ("From: root (Cron Daemon)\nTo: root\n"
        "Subject: Cron <root@host> /usr/local/bin/nightly-backup\n"
        "Date: Tue, 1 Jul 2003 10:52:37 +0200\n\n" +
        "backup: 1423 files examined, 12 changed, 2.1 GiB transferred; no errors.\n" * 6)


class QuietReceiver(receiver.Receiver):
    """Answers 200 at once, without Nagle's delay (see bench/sentry.py), and
    keeps no request, since thousands arrive: it counts them (`answered`, and
    `first_at` and `last_at`, monotonic)."""

    answered = 0
    first_at = None
    last_at = None

    def _handle(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return super()._handle(conn)

    def _answer(self, conn, answer, request):
        with self._lock:
            self.requests.clear()
            now = time.monotonic()
            self.first_at = self.first_at or now
            self.last_at = now
            self.answered += 1
        return super()._answer(conn, answer, request)

    def wait_answered(self, count, timeout):
        deadline = time.monotonic() + timeout
        while self.answered < count and time.monotonic() < deadline:
            time.sleep(0.005)
        return self.answered >= count


def envelope_bytes(number):
    """A message event's envelope, its event ID made of `number`."""
    event_id = f"{number:032x}"
    payload = json.dumps({"event_id": event_id, "level": "error", "platform": "other",
                          "message": {"formatted": MAIL.splitlines()[2]}}).encode()
    return (json.dumps({"event_id": event_id, "sent_at": "2026-01-01T00:00:00.000000Z"}).encode()
            + b"\n" + json.dumps({"type": "event", "length": len(payload)}).encode() + b"\n"
            + payload + b"\n")


def hand_over(socket_path, dsn, numbers, refused):
    """Hands over the envelopes of `numbers`, one connection each, as
    transport/handover.cpp writes them; counts in `refused` those not taken."""
    dsn = dsn.encode()
    for number in numbers:
        envelope = envelope_bytes(number)
        frame = (b"QPF1" + len(dsn).to_bytes(4, "big") + len(envelope).to_bytes(4, "big") + dsn
                 + envelope)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.connect(socket_path)
            conn.sendall(frame)
            answer = b""
            while not answer.endswith(b"\n"):
                got = conn.recv(64)
                if not got:
                    break
                answer += got
        if answer != b"OK\n":
            with refused.get_lock():
                refused.value += 1


def hand_over_all(socket_path, dsn, first, count, senders=16):
    """Hands over `count` envelopes from `senders` processes at once; returns
    the seconds it took and how many were refused."""
    context = multiprocessing.get_context("fork")
    refused = context.Value("i", 0)
    numbers = list(range(first, first + count))
    processes = [context.Process(target=hand_over,
                                 args=(socket_path, dsn, numbers[i::senders], refused))
                 for i in range(senders)]
    start = time.monotonic()
    for process in processes:
        process.start()
    for process in processes:
        process.join()
    return time.monotonic() - start, refused.value


def throughput(forwarder, plain, count, backlog):
    """The throughput part (see the top); returns (text, target) lines."""
    lines = []
    plain.answered, plain.first_at = 0, None
    start = time.monotonic()
    took, refused = hand_over_all(forwarder.socket, plain.dsn(), 1 << 40, count)
    all_there = plain.wait_answered(count, timeout=120)
    drained = plain.last_at - start
    lines.append((f"accepted: {count - refused} of {count} envelopes in {took:.2f} s",
                  (count - refused) / took, 1000))
    lines.append((f"drained: {plain.answered} of {count} envelopes in {drained:.2f} s"
                  + ("" if all_there else " (not all)"), plain.answered / drained, 1000))
    # The receiver goes, a backlog gathers, and the receiver comes back.
    port = plain.port
    plain.stop()
    took, refused = hand_over_all(forwarder.socket, plain.dsn(), 1 << 41, backlog)
    lines.append((f"backlog accepted: {backlog - refused} of {backlog} envelopes in {took:.2f} s",
                  (backlog - refused) / took, 1000))
    back = QuietReceiver(port=port).start()
    came_back = time.monotonic()
    try:
        all_there = back.wait_answered(backlog - refused, timeout=600)
        rate = back.answered / max(back.last_at - back.first_at, 1e-6) if back.answered else 0
        lines.append((f"backlog drained: {back.answered} of {backlog - refused} envelopes, "
                      f"the first {back.first_at - came_back if back.first_at else 0:.1f} s after "
                      f"the receiver came back (the retry delay), the last "
                      f"{back.last_at - back.first_at if back.answered else 0:.2f} s after it"
                      + ("" if all_there else " (not all)"), rate, 1000))
    finally:
        back.stop()
    return lines


def built(build, *parts):
    build = pathlib.Path(build)
    if not build.is_absolute():
        build = SOURCE / build
    binary = build.joinpath(*parts)
    if not os.access(binary, os.X_OK):
        sys.exit(f"build {binary} first")
    return str(binary)


def plan(bins, cli, mail, plain, tls, socket_path, tls_env):
    def quillpost(name, env):
        return {"name": name, "argv": [bins["quillpost"], "root"], "stdin": str(mail),
                "env": {"QUILLPOST_FORWARDER__SOCKET": socket_path, **env}}

    message = {"QUILLPOST_DESTINATIONS__SENTRY_ENABLED": "true",
               "QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "false"}
    groups = []
    for title, service, cli_env in (("http", plain, {}), ("https", tls, tls_env)):
        groups.append({"title": title, "commands": [
            {"name": "sentry-cli send-event -m", "argv": [cli, "send-event", "-m", "backup"],
             "env": {"SENTRY_DSN": service.dsn(), "SENTRY_DISABLE_UPDATE_CHECK": "true",
                     **cli_env}},
            quillpost("quillpost, forwarder", {**message, "QUILLPOST_SENTRY__DSN": service.dsn(),
                                              "QUILLPOST_SENTRY__DELIVERY": "forwarder"}),
            quillpost("quillpost, direct", {**message, "QUILLPOST_SENTRY__DSN": service.dsn(),
                                           "QUILLPOST_SENTRY__DELIVERY": "direct", **cli_env}),
            quillpost("quillpost, journal only", {}),
        ]})
    groups.append({"title": "job", "commands": [
        {"name": "true", "argv": ["true"]},
        {"name": "quillpost-run, forwarder",
         "argv": [bins["runner"], "--monitor", "bench", "--", "true"],
         "env": {"QUILLPOST_SENTRY__DSN": plain.dsn(), "QUILLPOST_SENTRY__DELIVERY": "forwarder",
                 "QUILLPOST_FORWARDER__SOCKET": socket_path}},
        {"name": "sentry-cli monitors run",
         "argv": [cli, "monitors", "run", "bench", "--", "true"],
         "env": {"SENTRY_DSN": plain.dsn(), "SENTRY_DISABLE_UPDATE_CHECK": "true"}},
    ]})
    return groups


def load():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def print_targets(results):
    print("\n## targets")
    print(f"{'target':58} {'measured':>9} {'limit':>7}")

    def check(text, value, limit):
        print(f"{text:58} {value:8.2f}x {limit:6.2f}x  {'ok' if value <= limit else 'MISSED'}")

    for way in ("http", "https"):
        group = results[way]
        forwarded = group["quillpost, forwarder"]["wall_s"]
        check(f"{way}: forwarder message event / sentry-cli",
              forwarded / group["sentry-cli send-event -m"]["wall_s"], 0.2)
        check(f"{way}: direct message event / sentry-cli",
              group["quillpost, direct"]["wall_s"] / group["sentry-cli send-event -m"]["wall_s"],
              1.0)
        check(f"{way}: forwarder message event / journal-only run",
              forwarded / group["quillpost, journal only"]["wall_s"], 1.3)
    job = results["job"]
    bare = job["true"]["wall_s"]
    check("quillpost-run's cost / sentry-cli monitors run's",
          (job["quillpost-run, forwarder"]["wall_s"] - bare) /
          (job["sentry-cli monitors run"]["wall_s"] - bare), 0.3)
    for title, group in results.items():
        for name, r in group.items():
            if "forwarder" in name:
                print(f"peak RSS, {title}, {name}: {r['rss_bytes'] / (1 << 20):.1f} MiB")


def main():
    parser = argparse.ArgumentParser(description="see the top of bench/forwarder.py")
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("runs", nargs="?", type=int, default=30)
    parser.add_argument("--spool", help="the forwarder's spool directory (made if missing)")
    parser.add_argument("--throughput", type=int, default=5000)
    parser.add_argument("--backlog", type=int, default=10000)
    parser.add_argument("--throughput-only", action="store_true")
    args = parser.parse_args()
    os.chdir(SOURCE)
    bins = {"quillpost": built(args.build, "cmd", "quillpost", "quillpost"),
            "runner": built(args.build, "cmd", "quillpost-run", "quillpost-run")}
    os.environ["QUILLPOST_FORWARDER_BIN"] = built(args.build, "cmd", "quillpost-forwarder",
                                                  "quillpost-forwarder")
    from fixtures import Forwarder  # reads QUILLPOST_FORWARDER_BIN
    cli = os.environ.get("SENTRY_CLI_BIN") or subprocess.run(
        ["bash", "scripts/setup-sentry-cli.sh"], stdout=subprocess.PIPE, text=True).stdout.strip()
    if not cli:
        sys.exit("sentry-cli could not be installed")

    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        mail = work / "mail.txt"
        mail.write_text(MAIL)
        certs = receiver.make_certificates(work / "certs")
        tls_env = {"SSL_CERT_FILE": certs["ca"], "SSL_CERT_DIR": certs["ca_dir"]}
        plain = QuietReceiver().start()
        tls = QuietReceiver(tls=(certs["cert"], certs["key"])).start()
        # One forwarder for both services: users' DSNs allowed, the test CA
        # trusted by the forwarder (its senders need no roots of their own).
        if args.spool:
            os.makedirs(args.spool, mode=0o700, exist_ok=True)
        forwarder = Forwarder(plain.dsn(), spool=args.spool, settings={
            "QUILLPOST_FORWARDER__ALLOW_USER_DSNS": "true", **tls_env}).start()
        try:
            if not args.throughput_only:
                whole_processes(args, bins, cli, work, mail, plain, tls, forwarder, tls_env)
            print(f"\n## throughput (load before: {load()})", flush=True)
            for text, rate, limit in throughput(forwarder, plain, args.throughput, args.backlog):
                print(f"{text}: {rate:.0f}/s (target >= {limit}/s: "
                      f"{'ok' if rate >= limit else 'MISSED'})")
            status = pathlib.Path(f"/proc/{forwarder.process.pid}/status").read_text()
            peak = [int(line.split()[1]) for line in status.splitlines()
                    if line.startswith("VmHWM")]
            print(f"forwarder peak RSS: {peak[0] / 1024:.1f} MiB (target <= 32 MiB: "
                  f"{'ok' if peak and peak[0] <= 32 * 1024 else 'MISSED'}); load after: {load()}")
        finally:
            forwarder.close()
            plain.stop()
            tls.stop()


def whole_processes(args, bins, cli, work, mail, plain, tls, forwarder, tls_env):
    """The first two parts (see the top), and their targets."""
    tmp = str(work)
    groups = plan(bins, cli, mail, plain, tls, forwarder.socket, tls_env)
    # Each command once, first: the forwarder's ones must be taken by it
    # (in mode "forwarder", a direct send is a diagnostic line).
    for group in groups:
        for c in group["commands"]:
            with open(c.get("stdin", os.devnull), "rb") as stdin:
                done = subprocess.run(["scripts/with-private-journal.sh"] + c["argv"],
                                      stdin=stdin, capture_output=True,
                                      env={"PATH": os.environ["PATH"], "HOME": tmp,
                                           **c.get("env", {})})
            if done.returncode != 0 or ("forwarder" in c["name"] and done.stderr):
                sys.exit(f"{c['name']}: status {done.returncode}\n"
                         + done.stderr.decode(errors="replace"))
    (work / "plan.json").write_text(json.dumps(groups, indent=1))
    print(f"load before: {load()}", flush=True)
    clean = ["env", "-i", f"PATH={os.environ['PATH']}", f"HOME={tmp}"]
    subprocess.run(["scripts/with-private-journal.sh"] + clean +
                   ["python3", "bench/run_bench.py", "--runs", str(args.runs),
                    "--plan", str(work / "plan.json"), "--json",
                    str(work / "results.json")], check=True)
    print(f"load after: {load()}")
    time.sleep(1)
    print(forwarder.status(), end="")
    status = pathlib.Path(f"/proc/{forwarder.process.pid}/status").read_text()
    peak = [line.split(":")[1].strip() for line in status.splitlines()
            if line.startswith("VmHWM")]
    print(f"forwarder peak RSS after the runs: {peak[0] if peak else 'unknown'}")
    print_targets(json.loads((work / "results.json").read_text()))


if __name__ == "__main__":
    main()
