"""Whole-process benchmark runner: runs several commands side by side (in
turn, round after round), each with its standard input taken from a file or
piped through cat, and prints the median wall time, the median peak resident
memory, and ratios against the first command.

    python3 bench/run_bench.py --runs 30 --stdin mail.txt \
        'quillpost root' 'logger --journald' /bin/true

A command is a shell-free word list; `--pipe` feeds standard input through
`cat FILE |` instead of opening the file directly. Several groups can be
given as JSON with --plan (see bench/journal.sh), each with optional targets
that are checked and printed after its table; there a command may also set
"env" (variables added to this process's environment for it alone) and
"status" (the exit status it is expected to end with, 0 unless given).
`--json FILE` writes the medians of each group there, for scripts that check
targets of their own (see bench/sentry.py).
"""

import argparse
import json
import os
import shlex
import statistics
import subprocess
import tempfile
import time


def peak_memory(argv, stdin_path, pipe, env=None):
    """Peak resident memory of `argv` in bytes, measured by /usr/bin/time: a
    child of this Python process would count Python's own pages, since the
    high-water mark survives exec."""
    with tempfile.NamedTemporaryFile("r") as out:
        run_once(["/usr/bin/time", "-f", "%M", "-o", out.name] + argv, stdin_path, pipe, env)
        return int(out.read().split()[-1]) * 1024


def command_env(command):
    """The environment of `command`: this process's, with its own "env" added."""
    if not command.get("env"):
        return None
    return dict(os.environ, **command["env"])


def run_once(argv, stdin_path, pipe, env=None):
    start = time.perf_counter()
    feeder = None
    if pipe:
        feeder = subprocess.Popen(["cat", stdin_path], stdout=subprocess.PIPE)
        stdin = feeder.stdout
    else:
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    if feeder:
        feeder.stdout.close()
    elif stdin_path:
        stdin.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if feeder:
        feeder.wait()
    elapsed = time.perf_counter() - start
    return elapsed, usage.ru_maxrss * 1024, proc.returncode


def bench(group, runs):
    results = {c["name"]: {"times": [], "rss": [], "failed": 0} for c in group["commands"]}
    for _ in range(runs):
        for c in group["commands"]:
            t, _, rc = run_once(c["argv"], c.get("stdin"), c.get("pipe", False), command_env(c))
            r = results[c["name"]]
            r["times"].append(t)
            r["failed"] += rc != c.get("status", 0)
    for c in group["commands"]:
        for _ in range(3):
            results[c["name"]]["rss"].append(
                peak_memory(c["argv"], c.get("stdin"), c.get("pipe", False), command_env(c)))
    print(f"\n## {group['title']} ({runs} runs each, medians)")
    base = None
    print(f"{'command':56} {'wall ms':>10} {'ratio':>8} {'peak RSS MiB':>14} {'failed':>7}")
    for c in group["commands"]:
        r = results[c["name"]]
        med = statistics.median(r["times"])
        rss = statistics.median(r["rss"]) / (1 << 20)
        base = base or med
        print(f"{c['name']:56} {med * 1000:10.2f} {med / base:8.2f} {rss:14.1f} {r['failed']:7}")
        r["median"], r["ratio"], r["rss_mib"] = med, med / base, rss
    # A group may name targets: {"name": command, "ratio": at most, "rss_mib": at most}.
    for target in group.get("targets", []):
        r = results[target["name"]]
        for key, unit in (("ratio", "x"), ("rss_mib", " MiB")):
            if key in target:
                verdict = "met" if r[key] <= target[key] else "MISSED"
                print(f"target: {target['name']}: {key} {r[key]:.2f}{unit} <= {target[key]:.2f}{unit}: {verdict}")
    return results


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=30)
    p.add_argument("--stdin")
    p.add_argument("--pipe", action="store_true")
    p.add_argument("--plan", help="JSON file with a list of groups")
    p.add_argument("--json", help="write each group's medians to this file")
    p.add_argument("commands", nargs="*")
    a = p.parse_args()
    if a.plan:
        with open(a.plan) as f:
            groups = json.load(f)
    else:
        groups = [{"title": "commands", "commands": [
            {"name": c, "argv": shlex.split(c), "stdin": a.stdin, "pipe": a.pipe}
            for c in a.commands]}]
    summary = {}
    for g in groups:
        results = bench(g, g.get("runs", a.runs))
        summary[g["title"]] = {
            name: {"wall_s": statistics.median(r["times"]), "rss_bytes": statistics.median(r["rss"]),
                   "failed": r["failed"], "runs": len(r["times"])}
            for name, r in results.items()}
    if a.json:
        with open(a.json, "w") as f:
            json.dump(summary, f, indent=1)


if __name__ == "__main__":
    main()
