#!/usr/bin/env python3
"""Whole-process speed and peak memory of the mail intake on a 256 MiB body,
side by side with cat copying the same file through a pipe:

    bench/mail/run.py [BUILD_DIR]        (default: build)

Needs hyperfine and GNU time (/usr/bin/time). Prints medians, the ratio to
cat, and peak memory against the limit of 1.1 x body + 16 MiB.
"""

import json
import pathlib
import subprocess
import sys
import tempfile

BODY_MIB = 256
HEADER = (b"From: root (Cron Daemon)\nTo: root\nSubject: big\n"
          b"Date: Sun, 1 Mar 2026 14:05:09 +0100\n\n")
LINE = b"rsync: sent 1,234,567 bytes  received 8,901 bytes  total size 42\n"


def peak_kib(argv, stdin_path, pipe):
    """Peak resident memory of argv in KiB, its input from a pipe or the file."""
    timed = ["/usr/bin/time", "-f", "%M"] + argv
    with open(stdin_path, "rb") as mail:
        if pipe:
            cat = subprocess.Popen(["cat"], stdin=mail, stdout=subprocess.PIPE)
            done = subprocess.run(timed, stdin=cat.stdout, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True, check=True)
            cat.stdout.close()
            cat.wait()
        else:
            done = subprocess.run(timed, stdin=mail, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True, check=True)
    return int(done.stderr.split()[-1])


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    driver = build / "bench" / "mail" / "bench_mail_stdin"
    if not driver.is_file():
        sys.exit(f"no {driver}: build the target bench_mail_stdin")
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        mail = work / "mail.eml"
        size = BODY_MIB << 20
        with open(mail, "wb") as f:
            f.write(HEADER)
            f.write((LINE * (size // len(LINE) + 1))[:size])

        with open(work / "hyperfine.txt", "w") as log:
            subprocess.run(["hyperfine", "--warmup", "1", "--runs", "10", "--export-json",
                            str(work / "times.json"),
                            "-n", "cat", f"cat {mail} | cat > /dev/null",
                            "-n", "intake-pipe", f"cat {mail} | {driver}",
                            "-n", "intake-file", f"{driver} < {mail}"], stdout=log, check=True)
        results = {r["command"]: r["median"]
                   for r in json.loads((work / "times.json").read_text())["results"]}
        cat = results["cat"]
        for name, median in results.items():
            print(f"{name:12s} median {median * 1000:8.1f} ms"
                  f"   {cat / median:5.2f} x the speed of cat")

        body_kib = BODY_MIB * 1024
        limit_kib = body_kib * 11 // 10 + 16 * 1024
        for how in ("pipe", "file"):
            peak = peak_kib([str(driver)], mail, how == "pipe")
            print(f"peak memory from a {how}: {peak} KiB"
                  f" (limit {limit_kib} KiB, body {body_kib} KiB)")


if __name__ == "__main__":
    main()
