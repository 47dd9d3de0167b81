#!/usr/bin/env python3
"""Before and after a change: the programs of two builds side by side, in turn
round after round (bench/run_bench.py: median wall time, median peak memory),
against a private systemd-journald and a loopback Sentry receiver
(tests/e2e/receiver.py) that answers 200:

  1. a 1 KiB cron mail to the journal: quillpost root, and the sendmail front
     end as cron calls it;
  2. a message event over HTTP (journal off);
  3. quillpost-run true, Sentry off (its journal entry always written), and
     Sentry on (in_progress and ok check-ins).

Each line is a program of this build or of the earlier one, and each pair is
followed by the ratio this / earlier; a change that slows a program down
shows there. The machine's load is printed before and after.

    python3 bench/compare.py EARLIER_BUILD [--build DIR] [--runs N]

Every command is checked to do its job once before the measuring.
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

import receiver  # noqa: E402
import run_bench  # noqa: E402

CRON_MAIL = (
    "From: root (Cron Daemon)\nTo: root\nSubject: Cron <root@host> /usr/local/bin/nightly-backup\n"
    "Date: Tue, 1 Jul 2003 10:52:37 +0200\nContent-Type: text/plain; charset=UTF-8\n"
    "X-Cron-Env: <SHELL=/bin/sh>\nX-Cron-Env: <HOME=/root>\n\n"
    + "backup: 1423 files examined, 12 changed, 2.1 GiB transferred; no errors.\n" * 12)


def programs_of(build):
    build = pathlib.Path(build).resolve()
    found = {"quillpost": build / "cmd" / "quillpost" / "quillpost",
             "quillpost-run": build / "cmd" / "quillpost-run" / "quillpost-run"}
    for path in found.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"build {path} first")
    return found


def main():
    p = argparse.ArgumentParser()
    p.add_argument("earlier_build")
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--runs", type=int, default=30)
    a = p.parse_args()

    # Against a private journald, in a mount namespace of its own.
    if not os.environ.get("QUILLPOST_BENCH_INSIDE"):
        script = str(ROOT / "scripts" / "with-private-journal.sh")
        os.execvpe(script, [script, sys.executable, __file__, a.earlier_build, "--build", a.build,
                            "--runs", str(a.runs)],
                   dict(os.environ, QUILLPOST_BENCH_INSIDE="1", QUILLPOST_PRIVATE_JOURNAL="1"))

    builds = [("this", programs_of(a.build)), ("earlier", programs_of(a.earlier_build))]
    work = pathlib.Path(tempfile.mkdtemp())
    service = receiver.Receiver().start()
    try:
        (work / "mail.txt").write_text(CRON_MAIL)
        os.environ.clear()
        os.environ.update({"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(work)})
        mail = str(work / "mail.txt")
        journal_only = {"QUILLPOST_DESTINATIONS__SENTRY_ENABLED": "false"}
        event = {"QUILLPOST_SENTRY__DSN": service.dsn(),
                 "QUILLPOST_DESTINATIONS__SENTRY_ENABLED": "true",
                 "QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "false"}
        checkins = {"QUILLPOST_SENTRY__DSN": service.dsn()}

        def pair(title, make):
            return {"title": title, "commands": [dict(make(which, programs), name=f"{which}: {title}")
                                                 for which, programs in builds]}

        def sendmail(which, programs):
            link = work / which / "sendmail"
            link.parent.mkdir(exist_ok=True)
            if not link.exists():
                link.symlink_to(programs["quillpost"])
            return {"argv": [str(link), "-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"],
                    "stdin": mail, "env": journal_only}

        groups = [
            pair("quillpost root, journal", lambda w, p: {
                "argv": [str(p["quillpost"]), "root"], "stdin": mail, "env": journal_only}),
            pair("sendmail front end, journal", sendmail),
            pair("quillpost root, message event over HTTP", lambda w, p: {
                "argv": [str(p["quillpost"]), "root"], "stdin": mail, "env": event, "sentry": 1}),
            pair("quillpost-run true, Sentry off", lambda w, p: {
                "argv": [str(p["quillpost-run"]), "--entry=always", "--", "true"]}),
            pair("quillpost-run true, Sentry on", lambda w, p: {
                "argv": [str(p["quillpost-run"]), "--monitor", "bench", "--", "true"],
                "env": checkins, "sentry": 2}),
        ]

        for group in groups:
            for c in group["commands"]:
                before = len(service.requests)
                stdin = open(c["stdin"], "rb") if c.get("stdin") else subprocess.DEVNULL
                done = subprocess.run(c["argv"], stdin=stdin, capture_output=True,
                                      env=run_bench.command_env(c))
                if done.returncode != 0:
                    sys.exit(f"{c['name']}: exit status {done.returncode}\n"
                             + done.stderr.decode(errors="replace"))
                if c.get("sentry"):
                    time.sleep(0.2)
                    service.wait_for(before + c["sentry"])

        print(f"load before: {' '.join(open('/proc/loadavg').read().split()[:3])}")
        results = {g["title"]: run_bench.bench(g, a.runs) for g in groups}
        print(f"load after: {' '.join(open('/proc/loadavg').read().split()[:3])}")
        print("\n## this build / the earlier one")
        summary = {}
        for title, r in results.items():
            now, then = r[f"this: {title}"], r[f"earlier: {title}"]
            ratio = now["median"] / then["median"]
            summary[title] = {"this_ms": now["median"] * 1000, "earlier_ms": then["median"] * 1000,
                              "ratio": ratio, "this_rss_mib": now["rss_mib"],
                              "earlier_rss_mib": then["rss_mib"]}
            print(f"{title:48} {now['median'] * 1000:8.2f} ms / {then['median'] * 1000:8.2f} ms"
                  f" = {ratio:5.2f}   peak RSS {now['rss_mib']:.1f} / {then['rss_mib']:.1f} MiB")
        print(json.dumps(summary, indent=1))
    finally:
        service.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
