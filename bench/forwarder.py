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

    bench/forwarder.py [--spool DIR] [BUILD] [RUNS]

BUILD defaults to build and RUNS to 30; a relative build directory is taken
from the top of the source tree. The spool is a directory under /tmp unless
--spool names another (a tmpfs, say, to see what the disk's syncs cost: the
forwarder answers only once an envelope is synced).
"""

import argparse
import json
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
    keeps no request, since thousands arrive."""

    def _handle(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return super()._handle(conn)

    def _answer(self, conn, answer, request):
        with self._lock:
            self.requests.clear()
        return super()._answer(conn, answer, request)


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
        finally:
            forwarder.close()
            plain.stop()
            tls.stop()


if __name__ == "__main__":
    main()
