"""Measures the largest body that quillpost's entry carries whole into the
machine's journal and on to a central one, by bisecting the body size with
real runs (the harness's private journald, and the collector and uploader of
fixtures.central_journal), and shows what happens just above each limit.

    QUILLPOST_BIN=... QUILLPOST_VERSION_FILE=... python3 tools/forwarding_limits.py \
        [--central-fs SIZE] [--low BYTES] [--high BYTES] [--only local|central] [--compressible]

The mail is fixtures.cron_mail (From, To, Subject "limit", Date, recipient
root); a limit falls by as many bytes as other fields add. Bodies are random
bytes unless --compressible. Each probe prints what arrived where; a full
measurement at the default sizes takes about ten minutes.
"""

import argparse
import pathlib
import subprocess
import sys

# The harness and the central journal are the end-to-end tests' own.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.dont_write_bytecode = True
import harness  # noqa: E402
from fixtures import big_body, central_journal, cron_mail  # noqa: E402

MiB = 1 << 20
# Lets the machine's journal take anything the collector could: the central
# limit is then measured on its own.
ROOMY_JOURNALD = "RuntimeMaxFileSize=1G\nRuntimeMaxUse=4G\n"


def fate(entries, body):
    messages = [e["MESSAGE"] for e in entries if e.get("SUBJECT") == b"limit"]
    if not messages:
        return "absent"
    if messages == [body]:
        return "whole"
    return "changed: " + ", ".join(f"{len(m)} bytes" for m in messages)


def probe(size, args, journald_conf, forward):
    body = (b"0123456789abcdef" * (size // 16 + 1))[:size] if args.compressible \
        else big_body(size, size)
    peers = [central_journal(args.central_fs)] if forward else []
    r = harness.run(["root"], cron_mail("limit", body), peers=peers, journald_conf=journald_conf,
                    timeout=900)
    seen = {"status": r.status, "stderr": r.stderr, "local": fate(r.entries, body)}
    if forward:
        central = r.extra["central"]
        seen["central"] = fate(central.entries_of_runs(), body)
        seen["upload exits"] = ["still running" if e is None else e for e in central.upload_exits]
        seen["upload log"] = central.upload_log.strip()
        seen["remote log"] = b" | ".join(
            line for line in central.remote_log.splitlines() if b"MHD_OPTION" not in line)
    print(f"  {size} bytes:", "; ".join(f"{k}: {v}" for k, v in seen.items()), flush=True)
    return seen


def bisect(name, low, high, args, journald_conf, forward):
    """The largest size in [low, high) whose body arrives whole at `name`,
    given that low does and high does not."""
    print(f"{name}: bisecting between {low} and {high} bytes", flush=True)
    for size, wanted in ((low, True), (high, False)):
        if (probe(size, args, journald_conf, forward)[name] == "whole") != wanted:
            print(f"{name}: {size} bytes {'does not arrive' if wanted else 'arrives'};"
                  " widen the bounds")
            return None
    while high - low > 1:
        middle = (low + high) // 2
        if probe(middle, args, journald_conf, forward)[name] == "whole":
            low = middle
        else:
            high = middle
    print(f"{name}: the largest body that arrives whole is {low} bytes "
          f"({low / MiB:.4f} MiB); above it, at {high} bytes:", flush=True)
    probe(high, args, journald_conf, forward)
    return low


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--central-fs", help="size of a tmpfs under the central journal "
                        "(default: the scratch directory's file system)")
    parser.add_argument("--low", type=int,
                        help="a body size known to arrive (default 1 MiB, or 1 KiB with "
                             "--central-fs)")
    parser.add_argument("--high", type=int, default=128 * MiB + 1,
                        help="a body size known not to arrive (default 128 MiB + 1)")
    parser.add_argument("--only", choices=("local", "central"),
                        help="measure this limit alone")
    parser.add_argument("--compressible", action="store_true",
                        help="a repeated 16-byte pattern instead of random bytes")
    args = parser.parse_args()
    versions = subprocess.run(["dpkg-query", "-W", "systemd", "systemd-journal-remote"],
                              capture_output=True, text=True).stdout
    print("versions:", " ".join(versions.split()))
    low = args.low or (1024 if args.central_fs else MiB)
    if args.only != "central":
        bisect("local", low, args.high, args, "", forward=False)
    if args.only != "local":
        bisect("central", low, args.high, args, ROOMY_JOURNALD, forward=True)


if __name__ == "__main__":
    main()
