#!/usr/bin/env python3
"""What the mail rules cost a mail's start-up: `quillpost root < mail` and
`sendmail -oi -t < mail` (the front end) against a private journald
(tests/e2e/harness.py's sandbox), without a rules file and with the shipped
rules (packaging/rules.toml) at /etc/brindle/rules.toml, which costs what
the package's /usr/share/quillpost/rules.toml costs. The mail is mdadm's
captured test message (tests/rule_mails/bookworm), which a rule matches.

The variants take turns within each round, the file written or removed
between them in the sandbox's /etc, so that the machine's load falls on
both alike; each run's wall time and CPU time (user and system, from
wait4) are kept, and the medians printed.

    QUILLPOST_BIN=build/cmd/quillpost/quillpost python3 bench/rules.py [--runs N]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
RULES_PATH = pathlib.Path("/etc/brindle/rules.toml")
MAIL = ROOT / "tests" / "rule_mails" / "bookworm" / "mdadm-test.eml"


def run_once(argv):
    """(wall seconds, CPU seconds) of `argv` with the mail on standard input."""
    with open(MAIL, "rb") as mail:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=mail, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[0]} exited with {os.waitstatus_to_exitcode(status)}")
    return wall, usage.ru_utime + usage.ru_stime


def inside(quillpost, sendmail, runs):
    """The rounds, in the sandbox."""
    rules = (ROOT / "packaging" / "rules.toml").read_bytes()
    commands = {"quillpost root": [quillpost, "root"], "sendmail -oi -t": [sendmail, "-oi", "-t"]}
    variants = {"no rules file": None, "shipped rules": rules}
    times = {(c, v): [] for c in commands for v in variants}
    for _ in range(runs):
        for variant, text in variants.items():
            if text is None:
                RULES_PATH.unlink(missing_ok=True)
            else:
                RULES_PATH.write_bytes(text)
            for name, argv in commands.items():
                times[(name, variant)].append(run_once(argv))
    print(f"{runs} runs each, medians")
    print(f"{'command':18} {'rules':15} {'wall ms':>8} {'CPU ms':>8}")
    for (name, variant), samples in times.items():
        wall = statistics.median(s[0] for s in samples) * 1000
        cpu = statistics.median(s[1] for s in samples) * 1000
        print(f"{name:18} {variant:15} {wall:8.2f} {cpu:8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--inside", nargs=2, metavar=("QUILLPOST", "SENDMAIL"))
    options = parser.parse_args()
    if options.inside:
        inside(*options.inside, options.runs)
        return
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    sys.dont_write_bytecode = True
    import harness
    if not harness.QUILLPOST:
        raise SystemExit("QUILLPOST_BIN is not set")
    script = 'ln -s "$QUILLPOST" "$FILES/sendmail" && exec python3 "$@"'
    result = harness.run(
        ["-c", script, "sh", __file__, "--runs", str(options.runs), "--inside",
         harness.QUILLPOST, "{tmp}/sendmail"],
        binary="/bin/sh", etc={"brindle": None},
        env={"QUILLPOST": harness.QUILLPOST, "FILES": "{tmp}"}, timeout=1800)
    if result.status != 0:
        raise SystemExit(f"the benchmark failed: {result.stderr.decode()}")
    print(result.stdout.decode(), end="")


if __name__ == "__main__":
    main()
