#!/usr/bin/env python3
"""Sentry delivery and stack traces, whole processes side by side, in turn round
after round (bench/run_bench.py: median wall time, median peak memory):
  1. over HTTP, then over HTTPS (a local receiver with a test CA made here at
     run time, trusted through SSL_CERT_FILE, and SSL_CERT_DIR for sentry-cli,
     which reads only that one), then over HTTPS trusting the system's roots
     as a user's run does (no variable; the test CA added to a copy of
     /etc/ssl/certs, bundle and hashed directory, mounted over it), each
     against a receiver on 127.0.0.1 that answers 200:
       - quillpost sending a message event (journal off);
       - quillpost sending a failure event: Sentry events for mails off,
         journal on but unreachable (these runs happen in a mount namespace
         with an empty tmpfs over /run/systemd/journal), so the one request
         is the failure event with its stack trace;
       - `sentry-cli send-event -m` with the mail's text, to the same receiver;
  2. the fatal stop (a configuration value that does not convert) vs a
     journal-only run, against a journald (a private one when none serves
     this machine, as bench/journal.sh does).
Then each target with its measured figure and the machine's load:
  message event  <= 0.75 x sentry-cli, over HTTP and over HTTPS (both ways)
  failure event  <= 1.5 x message event, peak RSS <= 16 MiB
  fatal stop     <= 1.5 x journal-only run, peak RSS <= 8 MiB
With an earlier build directory as well, its quillpost runs beside, in the
same rounds, and its figures are checked too (before and after a change).

    bench/sentry.py [BUILD] [RUNS] [EARLIER_BUILD]

BUILD defaults to build and RUNS to 30; a relative build directory is taken
from the top of the source tree.
"""

import argparse
import glob
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[1]
sys.dont_write_bytecode = True
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import receiver  # noqa: E402

BODY = ("backup: 1423 files examined, 12 changed, 2.1 GiB transferred in 00:03:12;"
        " snapshot rotated; no errors.")
MAIL = ("From: root (Cron Daemon)\nTo: root\n"
        "Subject: Cron <root@host> /usr/local/bin/nightly-backup\n"
        "Date: Tue, 1 Jul 2003 10:52:37 +0200\n\n" + (BODY + "\n") * 6)
MESSAGE = (BODY + " ") * 6
WAYS = ("http", "https", "https, system roots")
MiB = 1 << 20


class LoggedReceiver(receiver.Receiver):
    """Answers 200 to everything and notes each request's scheme and event
    level. Like a real service, it sends without Nagle's delay: otherwise each
    of the TLS 1.3 session tickets the server writes after the handshake waits
    for the client's delayed acknowledgement, some 40 ms each, and that wait,
    the same for every client, would be most of an HTTPS run."""

    def __init__(self, log, **kwargs):
        super().__init__(**kwargs)
        self.log = log

    def _handle(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return super()._handle(conn)

    def _answer(self, conn, answer, request):
        try:
            level = request.event().get("level")
        except ValueError:
            level = "not-an-event"
        self.log.append(f"{self.scheme} {level}")
        return super()._answer(conn, answer, request)


def quillpost_of(build):
    """The quillpost binary of a build directory; exits when it is not built."""
    build = pathlib.Path(build)
    if not build.is_absolute():
        build = SOURCE / build
    binary = build / "cmd" / "quillpost" / "quillpost"
    if not os.access(binary, os.X_OK):
        sys.exit(f"build {binary} first")
    return binary


def sentry_group(title, dsn, cli, programs, mail, tls_env):
    """One plan group per way of sending: sentry-cli, then each quillpost's
    message and failure events, all to the same receiver."""
    commands = [{"name": f"sentry-cli send-event -m ({title})",
                 "argv": [cli, "send-event", "-m", MESSAGE],
                 "env": {"SENTRY_DSN": dsn, "SENTRY_DISABLE_UPDATE_CHECK": "true", **tls_env}}]
    for label, binary in programs:
        for kind, sentry, journal in (("message", "true", "false"), ("failure", "false", "true")):
            commands.append({
                "name": f"{label} {kind} event ({title})", "argv": [str(binary), "root"],
                "stdin": str(mail),
                "env": {"QUILLPOST_SENTRY__DSN": dsn,
                        "QUILLPOST_DESTINATIONS__SENTRY_ENABLED": sentry,
                        "QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": journal, **tls_env}})
    return {"title": title, "commands": commands}


def fatal_group(programs, mail):
    commands = []
    for label, binary in programs:
        commands += [
            {"name": f"{label} (journal only)", "argv": [str(binary), "root"], "stdin": str(mail)},
            {"name": f"{label} (fatal stop)", "argv": [str(binary), "root"], "stdin": str(mail),
             "status": 2, "env": {"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "yes"}},
        ]
    return {"title": "fatal stop", "commands": commands}


def system_roots_with(ca, work):
    """A copy of the system's roots with the test CA among them, in the bundle
    file and in the hashed directory alike, as update-ca-certificates would
    have it."""
    certs = work / "system-certs"
    shutil.copytree("/etc/ssl/certs", certs, symlinks=True)
    with open(certs / "ca-certificates.crt", "ab") as bundle:
        bundle.write(ca.read_bytes())
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(ca)],
                            capture_output=True, text=True, check=True).stdout.strip()
    shutil.copy(ca, certs / f"{digest}.0")
    return certs


def without_journal(certs, argv):
    """argv run without a journal socket (the failure runs' journal write must
    fail), and with the system's roots that trust the test CA."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mkdir -p /run/systemd/journal && mount -t tmpfs tmpfs /run/systemd/journal &&'
            ' mount --bind "$0" /etc/ssl/certs && exec "$@"', str(certs)] + argv


def check_each_does_its_job(plan, log, certs, clean_env):
    """Every command must do its job once, or the comparison means nothing: exit
    status, and the one request it sends with the event level expected."""
    for group in plan:
        for c in group["commands"]:
            before = len(log)
            with open(c.get("stdin", os.devnull), "rb") as stdin:
                done = subprocess.run(without_journal(certs, c["argv"]), stdin=stdin,
                                      capture_output=True, env={**clean_env, **c.get("env", {})})
            for _ in range(100):
                if len(log) > before:
                    break
                time.sleep(0.02)
            time.sleep(0.1)
            got = log[before:]
            # sentry-cli leaves the level out, which the service reads as "error".
            level = "fatal" if "failure" in c["name"] else \
                "None" if "sentry-cli" in c["name"] else "info"
            want = [f"{group['title'].split(',')[0]} {level}"]
            if done.returncode != 0 or got != want:
                sys.exit(f"{c['name']}: exit status {done.returncode}, requests {got}, expected"
                         f" {want}\n" + done.stderr.decode(errors="replace"))


def load():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def print_targets(results, labels):
    print("\n## targets")
    print(f"{'target':66} {'measured':>10} {'limit':>8}  ")

    def check(text, value, limit, unit=""):
        mark = "ok" if value <= limit else "MISSED"
        print(f"{text:66} {value:9.2f}{unit:1} {limit:7.2f}{unit:1}  {mark}")

    for label in labels:
        for way in WAYS:
            cli = results[way][f"sentry-cli send-event -m ({way})"]
            msg = results[way][f"{label} message event ({way})"]
            fail = results[way][f"{label} failure event ({way})"]
            check(f"{label}, {way}: message event / sentry-cli", msg["wall_s"] / cli["wall_s"],
                  0.75, "x")
            check(f"{label}, {way}: failure / message event", fail["wall_s"] / msg["wall_s"],
                  1.5, "x")
            check(f"{label}, {way}: failure event peak RSS (MiB)", fail["rss_bytes"] / MiB, 16,
                  " ")
        journal = results["fatal stop"][f"{label} (journal only)"]
        fatal = results["fatal stop"][f"{label} (fatal stop)"]
        check(f"{label}: fatal stop / journal-only run", fatal["wall_s"] / journal["wall_s"], 1.5,
              "x")
        check(f"{label}: fatal stop peak RSS (MiB)", fatal["rss_bytes"] / MiB, 8, " ")
    failed = [(g, n) for g, group in results.items() for n, r in group.items() if r["failed"]]
    if failed:
        print("runs that ended with an unexpected status:", failed)


def main():
    parser = argparse.ArgumentParser(description="Sentry delivery benchmark; see the top of"
                                     " bench/sentry.py.")
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("runs", nargs="?", type=int, default=30)
    parser.add_argument("earlier_build", nargs="?")
    args = parser.parse_args()
    os.chdir(SOURCE)
    # Each quillpost measured: its label in the tables, and its binary.
    programs = [("quillpost", quillpost_of(args.build))]
    if args.earlier_build:
        programs.append(("earlier quillpost", quillpost_of(args.earlier_build)))
    cli = subprocess.run(["bash", "scripts/setup-sentry-cli.sh"], stdout=subprocess.PIPE,
                         text=True).stdout.strip()
    if not cli:
        sys.exit("sentry-cli could not be installed")

    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        mail = work / "mail.txt"
        mail.write_text(MAIL)
        # The receivers: 127.0.0.1 only, answering 200 to everything, noting
        # each request's scheme and event level in `log`.
        log = []
        certs = receiver.make_certificates(work / "certs")
        plain = LoggedReceiver(log).start()
        tls = LoggedReceiver(log, tls=(certs["cert"], certs["key"])).start()
        try:
            run(args, programs, cli, work, mail, log, plain, tls)
        finally:
            plain.stop()
            tls.stop()


def run(args, programs, cli, work, mail, log, plain, tls):
    # Every command runs with nothing from the caller's environment but PATH
    # and a HOME of its own, plus its own variables from the plan: a variable
    # such as RUST_BACKTRACE=1 makes sentry-cli capture backtraces (it more than
    # doubled its run), and SSL_CERT_FILE or a proxy would change what
    # quillpost does.
    clean_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work)}
    clean = ["env", "-i"] + [f"{k}={v}" for k, v in clean_env.items()]
    tls_env = {"SSL_CERT_FILE": str(work / "certs" / "ca.pem"),
               "SSL_CERT_DIR": str(work / "certs" / "cadir")}
    sentry_plan = [
        sentry_group("http", plain.dsn(), cli, programs, mail, {}),
        sentry_group("https", tls.dsn(), cli, programs, mail, tls_env),
        sentry_group("https, system roots", tls.dsn(), cli, programs, mail, {}),
    ]
    (work / "sentry-plan.json").write_text(json.dumps(sentry_plan, indent=1))
    (work / "fatal-plan.json").write_text(json.dumps([fatal_group(programs, mail)], indent=1))
    system_certs = system_roots_with(work / "certs" / "ca.pem", work)

    check_each_does_its_job(sentry_plan, log, system_certs, clean_env)

    binary = programs[0][1]
    print(f"binary: {binary} ({binary.stat().st_size} bytes)")
    if glob.glob("/usr/lib/debug/.build-id/*/*.debug"):
        print("note: detached debug files are installed under /usr/lib/debug (e.g. libc6-dbg)")
    print(f"load before: {load()}", flush=True)
    bench = ["python3", "bench/run_bench.py", "--runs", str(args.runs)]
    subprocess.run(without_journal(system_certs, clean + bench + [
        "--plan", str(work / "sentry-plan.json"), "--json", str(work / "sentry.json")]),
        check=True)
    subprocess.run(["scripts/with-private-journal.sh"] + clean + bench + [
        "--plan", str(work / "fatal-plan.json"), "--json", str(work / "fatal.json")], check=True)
    print(f"load after: {load()}")

    results = {}
    for name in ("sentry.json", "fatal.json"):
        results.update(json.loads((work / name).read_text()))
    print_targets(results, [label for label, _ in programs])


if __name__ == "__main__":
    main()
