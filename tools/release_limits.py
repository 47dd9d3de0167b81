"""Measures, on each Debian release's own journald (releases.py), what the
journal limits rest on, with journald as the only oracle:

  conf     the file size journald takes from each journald.conf text of
           releases.CONF_CASES (its "Fixed ... max_size=" debug line);
  main     where journald looks for its main settings file when /etc has
           none, and for drop-ins (a journald.conf, then a
           journald.conf.d/50-probe.conf, holding RuntimeMaxFileSize=3M in
           each directory in turn, its "Fixed" line telling whether it was
           read);
  storage  where journald writes with each Storage= before and after the
           flush, and what it marks the flush with under /run/systemd/journal;
  file     the largest entry a 1 MiB (--file-size) journal file stores, to the byte,
           bisected with entries sent by send_entry.py (no limit of
           quillpost's in the way);
  fd       entries just within and just beyond what journald reads from a
           file descriptor, from root and from another user, with and
           without SYSTEMD_JOURNAL_FD_SIZE_MAX.

    QUILLPOST_BIN=... python3 tools/release_limits.py [--release R ...] \
        [--only conf|storage|file|fd]

Each finding is printed as one line; the whole takes some minutes per
release (the fd probes pass up to 400 MiB).
"""

import argparse
import pathlib
import sys
import uuid

HERE = pathlib.Path(__file__).resolve().parent
# The harness and the releases' roots are the end-to-end tests' own.
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.dont_write_bytecode = True
import harness  # noqa: E402
import releases  # noqa: E402
from harness import Peer  # noqa: E402

SEND_ENTRY = HERE / "send_entry.py"
MiB = 1 << 20
USER = "65534:65534"
DEBUG = {"SYSTEMD_LOG_LEVEL": "debug"}


def show(n):
    return f"{n} ({n / MiB:.4f} MiB)"


def conf(root):
    for name, text, dropins in releases.CONF_CASES:
        r = harness.run([], binary="/bin/true", root=root, journald_conf=text, etc=dropins,
                        journald_env=DEBUG)
        sizes = releases.fixed_sizes(r.journald_log)
        print(f"  conf {name!r}: max_size in [{sizes[0][0]}, {sizes[0][1]})" if sizes
              else f"  conf {name!r}: no Fixed line", flush=True)


def main_file(root):
    def read(r):
        sizes = releases.fixed_sizes(r.journald_log)
        return (("read" if sizes and sizes[0][0] <= 3 * MiB < sizes[0][1] else "not read")
                + f" (max_size {sizes})")

    print(f"  main /etc/systemd/journald.conf alone: "
          + read(harness.run([], binary="/bin/true", root=root, journald_env=DEBUG,
                             journald_conf="RuntimeMaxFileSize=3M\n")), flush=True)
    for directory in ("run/systemd", "usr/local/lib/systemd", "usr/lib/systemd"):
        for name, main_conf in (("journald.conf", False), ("journald.conf.d/50-probe.conf", True)):
            path = pathlib.Path(root, directory, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("[Journal]\nRuntimeMaxFileSize=3M\n")
            try:
                r = harness.run([], binary="/bin/true", root=root, journald_env=DEBUG,
                                main_conf=main_conf)
            finally:
                path.unlink()
            alone = " alone" if not main_conf else ""
            print(f"  main /{directory}/{name}{alone}: {read(r)}", flush=True)


def storage(root):
    listing = Peer("listing", start="ls -A /run/systemd/journal > {dir}/flush; "
                   "find /run/log/journal /var/log/journal -name '*.journal' "
                   "> {dir}/files 2>/dev/null",
                   collect=lambda d: ((d / "flush").read_text().split(),
                                      sorted(set(p.split("/")[1] + "/" + p.split("/")[2]
                                                 for p in (d / "files").read_text().split()))))
    for setting in ("", "auto", "persistent", "volatile"):
        for var_dir in (False, True):
            for flushed in (False, True):
                r = harness.run([], binary="/bin/true", root=root, storage=setting,
                                var_log_journal=var_dir, flushed=flushed, peers=[listing],
                                journald_env=DEBUG)
                marks, files = r.extra["listing"]
                print(f"  storage Storage={setting or '(unset)'} /var/log/journal "
                      f"{'present' if var_dir else 'absent'}, "
                      f"{'flushed' if flushed else 'not flushed'}: files in {files}; "
                      f"/run/systemd/journal holds {marks}; "
                      f"max_size {releases.fixed_sizes(r.journald_log)}", flush=True)


def probe(root, size, user=None, journald_conf="", journald_env=None, shm_size="512m"):
    """Whether journald stores an entry of `size` bytes sent by send_entry.py."""
    mark = uuid.uuid4().hex
    # From the run's scratch directory, which another user can read wherever
    # the checkout lives.
    r = harness.run(["{tmp}/send_entry.py", str(size), mark], binary="/usr/bin/python3",
                    files={"send_entry.py": (SEND_ENTRY.read_bytes(), 0o644)},
                    root=root, user=user, journald_conf=journald_conf,
                    journald_env=journald_env, shm_size=shm_size, timeout=600)
    if r.status != 0:
        raise RuntimeError(r.stderr.decode())
    stored = any(e.get("PROBE") == mark.encode() for e in r.entries)
    refusal = [l for l in r.journald_log.decode(errors="replace").splitlines()
               if "too large" in l or "refusing" in l.lower()]
    return stored, refusal


def file_limit(root, file_mib):
    high = file_mib * MiB
    low = high - max(high // 576, 2047) * 16 - 64 * 1024
    conf_text = f"RuntimeMaxFileSize={file_mib}M\n"
    assert probe(root, low, journald_conf=conf_text)[0]
    assert not probe(root, high, journald_conf=conf_text)[0]
    while high - low > 1:
        middle = (low + high) // 2
        if probe(root, middle, journald_conf=conf_text)[0]:
            low = middle
        else:
            high = middle
    print(f"  file: a {file_mib} MiB file stores entries up to {show(low)}", flush=True)


def fd(root):
    roomy = "RuntimeMaxFileSize=2G\nRuntimeMaxUse=8G\n"
    cases = [
        ("another user", USER, 16 * MiB, {}),
        ("root", None, 385 * MiB, {}),
        ("another user", USER, 385 * MiB, {}),
        ("root, SYSTEMD_JOURNAL_FD_SIZE_MAX=8M", None, 4 * MiB,
         {"SYSTEMD_JOURNAL_FD_SIZE_MAX": "8M"}),
        ("another user, SYSTEMD_JOURNAL_FD_SIZE_MAX=8M", USER, 4 * MiB,
         {"SYSTEMD_JOURNAL_FD_SIZE_MAX": "8M"}),
        ("another user, SYSTEMD_JOURNAL_FD_SIZE_MAX=64M", USER, 32 * MiB,
         {"SYSTEMD_JOURNAL_FD_SIZE_MAX": "64M"}),
    ]
    for name, user, edge, env in cases:
        for size in (edge, edge + 1):
            stored, refusal = probe(root, size, user=user, journald_conf=roomy,
                                    journald_env=env, shm_size="1g")
            print(f"  fd {name}: {size} bytes {'stored' if stored else 'dropped'}"
                  f"{' ' + repr(refusal[-1]) if refusal else ''}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--release", action="append", choices=releases.RELEASES)
    parser.add_argument("--only", choices=("conf", "main", "storage", "file", "fd"))
    parser.add_argument("--file-size", type=int, action="append",
                        help="the file size in MiB to bisect at (default 1)")
    args = parser.parse_args()
    for release in args.release or releases.RELEASES:
        root, why = releases.root_of(release)
        if why:
            print(f"{release}: skipped: {why}")
            continue
        print(f"{release}: systemd {releases.systemd_version(root)}", flush=True)
        # The main file is looked for in the root's own directories: a root of
        # the machine's release too, so that the machine's are not touched.
        steps = [("conf", conf), ("main", lambda _: main_file(releases.mail_root(release)[0])),
                 ("storage", storage)]
        steps += [("file", lambda root, m=m: file_limit(root, m)) for m in args.file_size or [1]]
        steps.append(("fd", fd))
        for name, step in steps:
            if args.only in (None, name):
                step(root)


if __name__ == "__main__":
    main()
