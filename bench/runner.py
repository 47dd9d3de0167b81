#!/usr/bin/env python3
"""The job runner's cost, whole processes side by side, in turn round after
round (bench/run_bench.py: median wall time, median peak memory from
/usr/bin/time), against a private systemd-journald and a loopback Sentry
receiver (tests/e2e/receiver.py) that answers 200:

  1. `true` and a 1 s job (`sleep 1`), each
       - bare;
       - under quillpost-run with Sentry off (journal on);
       - under quillpost-run with Sentry on (in_progress and ok check-ins);
       - under `sentry-cli monitors run` to the same receiver;
       - under two floors built from bench/floors/ with cc: the least a runner
         does (spawn the job, wait, pass its status on), and that after
         loading and initialising libcurl as the send worker does;
  2. a job printing 100 MiB under quillpost-run (journal and Sentry on; it
     succeeds, and then fails), for peak memory.

Targets, each printed with its figure:
  quillpost-run, Sentry off: at most 5 ms of wall time added to the bare job;
  quillpost-run, Sentry on: at most 0.5 x the time sentry-cli adds;
  100 MiB of output: peak RSS under 2 x the kept-output limit (16 MiB).
The floors say what part of each target any runner, and any runner that
loads libcurl, already spends on the machine at hand.
Wall times depend on the machine's load; the CPU time (user and system, of
the whole process tree, from wait4) that the runner adds is printed beside
them as the figure that load does not change.

    python3 bench/runner.py [--build DIR] [--runs N]

Every command is checked to do its job once before the measuring: its exit
status, and for the Sentry cases the two check-ins the receiver gets.
"""

import argparse
import json
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

import receiver  # noqa: E402
import run_bench  # noqa: E402

KEPT_LIMIT = 16 << 20  # quillpost-run's default --max-output
MiB = 1 << 20


class Service(receiver.Receiver):
    """The receiver without Nagle's delay, as a real service sends."""

    def _handle(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return super()._handle(conn)


def check_ins(requests):
    found = []
    for request in requests:
        for item, payload in request.envelope()[1]:
            if item.get("type") == "check_in":
                found.append(json.loads(payload).get("status"))
    return found


def measure(group):
    """run_bench.bench's table, with each command's median CPU time (user and
    system of its whole process tree) added."""
    cpu = {c["name"]: [] for c in group["commands"]}
    results = run_bench.bench(group, group["runs"])
    for _ in range(max(3, group["runs"] // 2)):
        for c in group["commands"]:
            proc = subprocess.Popen(c["argv"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=run_bench.command_env(c))
            _, _, usage = os.wait4(proc.pid, 0)
            cpu[c["name"]].append(usage.ru_utime + usage.ru_stime)
    print(f"{'command':56} {'CPU ms':>10}")
    for c in group["commands"]:
        results[c["name"]]["cpu"] = statistics.median(cpu[c["name"]])
        print(f"{c['name']:56} {results[c['name']]['cpu'] * 1000:10.2f}")
    return results


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--runs", type=int, default=20)
    a = p.parse_args()

    # Against a private journald, in a mount namespace of its own.
    if not os.environ.get("QUILLPOST_BENCH_INSIDE"):
        os.execvpe(str(ROOT / "scripts" / "with-private-journal.sh"),
                   [str(ROOT / "scripts" / "with-private-journal.sh"), sys.executable, __file__,
                    "--build", a.build, "--runs", str(a.runs)],
                   dict(os.environ, QUILLPOST_BENCH_INSIDE="1", QUILLPOST_PRIVATE_JOURNAL="1"))

    build = pathlib.Path(a.build).resolve()
    runner = build / "cmd" / "quillpost-run" / "quillpost-run"
    if not os.access(runner, os.X_OK):
        sys.exit(f"build {runner} first")
    cli = subprocess.run([str(ROOT / "scripts" / "setup-sentry-cli.sh")], capture_output=True,
                         text=True).stdout.strip()
    if not cli:
        sys.exit("sentry-cli could not be installed")

    work = pathlib.Path(tempfile.mkdtemp())
    service = Service().start()
    try:
        dsn = service.dsn()
        # Nothing from the caller's environment but PATH and a HOME of its own.
        base_env = {"PATH": os.environ["PATH"], "HOME": str(work)}
        os.environ.clear()
        os.environ.update(base_env)
        sentry_env = {"QUILLPOST_SENTRY__DSN": dsn}
        cli_env = {"SENTRY_DSN": dsn, "SENTRY_DISABLE_UPDATE_CHECK": "true"}
        floors = {}
        for name in ("spawn_wait", "curl_load"):
            floors[name] = str(work / name)
            subprocess.run(["cc", "-O2", "-o", floors[name], str(ROOT / "bench" / "floors" / f"{name}.c")],
                           check=True)
        true, sleep = shutil.which("true"), shutil.which("sleep")
        jobs = [("true", [true]), ("1 s job", [sleep, "1"])]

        groups = []
        for title, job in jobs:
            groups.append({"title": title, "runs": a.runs if title == "true" else max(5, a.runs // 4),
                           "commands": [
                {"name": f"bare {title}", "argv": job},
                {"name": f"quillpost-run, Sentry off ({title})",
                 "argv": [str(runner), "--monitor", "bench", "--"] + job},
                {"name": f"quillpost-run, Sentry on ({title})",
                 "argv": [str(runner), "--monitor", "bench", "--"] + job, "env": sentry_env,
                 "sentry": True},
                {"name": f"sentry-cli monitors run ({title})",
                 "argv": [cli, "monitors", "run", "bench", "--"] + job, "env": cli_env,
                 "sentry": True},
                {"name": f"floor: spawn and wait ({title})", "argv": [floors["spawn_wait"]] + job},
                {"name": f"floor: libcurl loaded, spawn and wait ({title})",
                 "argv": [floors["curl_load"]] + job},
            ]})
        # Small processes, so that the peak is the runner's own.
        printer = ["sh", "-c", "yes 0123456789abcdef | head -c 104857600"]
        failing_printer = ["sh", "-c", "yes 0123456789abcdef | head -c 104857600; exit 1"]
        groups.append({"title": "100 MiB of output", "runs": 3, "commands": [
            {"name": "bare printer", "argv": printer},
            {"name": "quillpost-run printer", "argv": [str(runner), "--"] + printer,
             "env": sentry_env, "sentry": True},
            {"name": "quillpost-run printer, failing", "argv": [str(runner), "--"] + failing_printer,
             "env": sentry_env, "status": 1, "sentry": True},
        ]})

        # Each command does its job once, or the comparison means nothing.
        for group in groups:
            for c in group["commands"]:
                before = len(service.requests)
                done = subprocess.run(c["argv"], stdin=subprocess.DEVNULL, capture_output=True,
                                      env=run_bench.command_env(c))
                if done.returncode != c.get("status", 0) or done.stdout:
                    if "printer" not in c["name"] or done.returncode != c.get("status", 0):
                        sys.exit(f"{c['name']}: exit status {done.returncode}\n"
                                 + done.stderr.decode(errors="replace"))
                if c.get("sentry"):
                    time.sleep(0.2)
                    statuses = check_ins(service.wait_for(before + 2)[before:])
                    if statuses[:1] != ["in_progress"] or len(statuses) != 2:
                        sys.exit(f"{c['name']}: check-ins {statuses}")

        print(f"binary: {runner} ({runner.stat().st_size} bytes)")
        print(f"load before: {' '.join(open('/proc/loadavg').read().split()[:3])}")
        results = {g["title"]: measure(g) for g in groups}
        print(f"load after: {' '.join(open('/proc/loadavg').read().split()[:3])}")

        print("\n## targets")

        def check(text, value, limit, unit):
            mark = "ok" if value <= limit else "MISSED"
            print(f"{text:64} {value:9.2f}{unit:4} {limit:7.2f}{unit:4} {mark}")

        for title, _ in jobs:
            r = results[title]
            bare = r[f"bare {title}"]["median"]
            off = r[f"quillpost-run, Sentry off ({title})"]["median"] - bare
            cpu_bare = r[f"bare {title}"]["cpu"]
            print(f"{title}: CPU time added by quillpost-run, Sentry off "
                  f"{(r[f'quillpost-run, Sentry off ({title})']['cpu'] - cpu_bare) * 1000:.2f} ms, "
                  f"Sentry on {(r[f'quillpost-run, Sentry on ({title})']['cpu'] - cpu_bare) * 1000:.2f} ms, "
                  f"sentry-cli {(r[f'sentry-cli monitors run ({title})']['cpu'] - cpu_bare) * 1000:.2f} ms")
            on = r[f"quillpost-run, Sentry on ({title})"]["median"] - bare
            theirs = r[f"sentry-cli monitors run ({title})"]["median"] - bare
            check(f"{title}: added by quillpost-run, Sentry off", off * 1000, 5, " ms")
            print(f"{title}: added by quillpost-run, Sentry on {on * 1000:.2f} ms; "
                  f"by sentry-cli monitors run {theirs * 1000:.2f} ms")
            check(f"{title}: Sentry on, added / sentry-cli's added", on / theirs, 0.5, " x")
            spawn = r[f"floor: spawn and wait ({title})"]["median"] - bare
            curl = r[f"floor: libcurl loaded, spawn and wait ({title})"]["median"] - bare
            print(f"{title}: floors: spawning and waiting adds {spawn * 1000:.2f} ms "
                  f"(quillpost-run, Sentry off, {(off - spawn) * 1000:.2f} ms more); with libcurl "
                  f"loaded {curl * 1000:.2f} ms, {curl / theirs:.2f} x sentry-cli's added time "
                  f"(quillpost-run, Sentry on, {(on - curl) * 1000:.2f} ms more)")
        for name in ("quillpost-run printer", "quillpost-run printer, failing"):
            rss = results["100 MiB of output"][name]["rss_mib"]
            check(f"{name}: peak RSS (MiB)", rss, 2 * KEPT_LIMIT / MiB, " MiB")
    finally:
        service.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
