#!/usr/bin/env python3
"""Checks quillpost as a user gets it, from an already built tree:

    python3 scripts/package_check.py BUILD_DIR

- lints the manual page (mandoc -Tlint and groff -ww, no message allowed);
- runs the unit test that holds the example configuration to the built-in
  defaults (tests/config/configuration_test.cpp), when the build has tests;
- builds both Debian packages from the committed tree (git archive HEAD) with
  dpkg-buildpackage -us -uc -b on this machine, as an unprivileged user, and
  lints them with lintian --pedantic -I -E (nothing may appear); checks their control
  fields and exact file lists: quillpost, and quillpost-mta, the mail
  transport agent made of links to quillpost's sendmail front end; checks
  that the programs keep their debug information and are hardened;
- checks the packaged quillpost-notify units with systemd-analyze verify;
- simulates `apt-get install` of both packages and cron on a machine with
  nothing installed, and checks that no other mail transport agent comes;
- unpacks them into a temporary root (dpkg -x) and checks that a fatal stop's
  stack trace, and a failure event's, name source files and lines (the
  installed binary keeps its debug information);
- runs the installed binary against a private journal (harness.py), with no
  configuration file and with the example one, reading each entry back;
- runs the end-to-end tests of the programs (PACKAGED_E2E) against the
  installed ones;
- runs cmake --install of the build directory into a temporary prefix and
  checks the files it installs.

Says what it checks as it goes; on the first check that fails, says why and
exits with status 1. Needs root (the private journal uses a mount namespace).
"""

import gzip
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(__file__).resolve().parents[1]
# The private journal and the loopback receiver are the end-to-end tests' own.
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
sys.dont_write_bytecode = True
import harness  # noqa: E402
from receiver import Receiver  # noqa: E402

TOOLS = ("git", "dpkg-buildpackage", "dpkg-parsechangelog", "dh", "lintian", "runuser",
         "dpkg-deb", "mandoc", "groff", "journalctl",
         "python3", "readelf", "apt-get", "apt-cache", "systemd-analyze", "man")

QUILLPOST_FILES = """\
./usr/bin/quillpost
./usr/bin/quillpost-run
./usr/bin/quillpost-status
./usr/lib/systemd/system/quillpost-forwarder.service
./usr/lib/systemd/system/quillpost-forwarder.socket
./usr/lib/systemd/system/quillpost-notify-recovery@.service
./usr/lib/systemd/system/quillpost-notify@.service
./usr/lib/systemd/system/quillpost-watch.service
./usr/lib/systemd/system/quillpost-watch.timer
./usr/lib/systemd/user/quillpost-notify-recovery@.service
./usr/lib/systemd/user/quillpost-notify@.service
./usr/libexec/quillpost/quillpost-notify
./usr/sbin/quillpost-forwarder
./usr/sbin/quillpost-sendmail
./usr/share/doc/quillpost/changelog.gz
./usr/share/doc/quillpost/copyright
./usr/share/doc/quillpost/quillpost.toml.example
./usr/share/lintian/overrides/quillpost
./usr/share/man/man1/quillpost-run.1.gz
./usr/share/man/man1/quillpost-status.1.gz
./usr/share/man/man1/quillpost.1.gz
./usr/share/man/man8/quillpost-forwarder.8.gz
./usr/share/man/man8/quillpost-sendmail.8.gz
./usr/share/quillpost/rules.toml"""
MTA_FILES = """\
./usr/bin/mailq
./usr/lib/sendmail
./usr/sbin/newaliases
./usr/sbin/sendmail
./usr/share/doc/quillpost-mta/changelog.gz
./usr/share/doc/quillpost-mta/copyright
./usr/share/lintian/overrides/quillpost-mta
./usr/share/man/man8/mailq.8.gz
./usr/share/man/man8/newaliases.8.gz
./usr/share/man/man8/sendmail.8.gz"""
# The programs of the package, each built with its debug information kept.
PROGRAMS = ("usr/bin/quillpost", "usr/bin/quillpost-run", "usr/bin/quillpost-status",
            "usr/libexec/quillpost/quillpost-notify", "usr/sbin/quillpost-forwarder")
# Each link of the two packages: where it is, what it says.
LINKS = {
    "usr/sbin/quillpost-sendmail": "../bin/quillpost",
    "usr/sbin/sendmail": "quillpost-sendmail",
    "usr/sbin/newaliases": "quillpost-sendmail",
    "usr/lib/sendmail": "../sbin/quillpost-sendmail",
    "usr/bin/mailq": "../sbin/quillpost-sendmail",
}
# The manual page links, each to quillpost(1).
MAN_LINKS = ("quillpost-sendmail", "sendmail", "mailq", "newaliases")
# The failed-unit report's units, for the system and the user manager.
NOTIFY_UNITS = ("quillpost-notify@.service", "quillpost-notify-recovery@.service")
# The forwarder's units.
FORWARDER_UNITS = ("quillpost-forwarder.socket", "quillpost-forwarder.service")
# The manual pages, by their names under man/.
MANUAL_PAGES = ("quillpost.1", "quillpost-run.1", "quillpost-status.1", "quillpost-forwarder.8")
# The job watch's units, for the system manager only.
WATCH_UNITS = ("quillpost-watch.service", "quillpost-watch.timer")
INSTALLED = """\
./bin/mailq
./bin/quillpost
./bin/quillpost-run
./bin/quillpost-status
./lib/sendmail
./lib/systemd/system/quillpost-forwarder.service
./lib/systemd/system/quillpost-forwarder.socket
./lib/systemd/system/quillpost-notify-recovery@.service
./lib/systemd/system/quillpost-notify@.service
./lib/systemd/system/quillpost-watch.service
./lib/systemd/system/quillpost-watch.timer
./lib/systemd/user/quillpost-notify-recovery@.service
./lib/systemd/user/quillpost-notify@.service
./libexec/quillpost/quillpost-notify
./sbin/newaliases
./sbin/quillpost-forwarder
./sbin/quillpost-sendmail
./sbin/sendmail
./share/doc/quillpost/quillpost.toml.example
./share/man/man1/quillpost-run.1.gz
./share/man/man1/quillpost-status.1.gz
./share/man/man1/quillpost.1.gz
./share/man/man8/quillpost-forwarder.8.gz
./share/quillpost/rules.toml"""


class CheckFailed(Exception):
    pass


def fail(text):
    raise CheckFailed(text)


def run(argv, **kwargs):
    """Runs argv; its standard output and error together, as text."""
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)


def versions():
    """The package's version record (what QUILLPOST_VERSION says), and the
    package version debian/changelog gives."""
    debversion = subprocess.run(["dpkg-parsechangelog", "-S", "Version"], capture_output=True,
                                text=True, check=True).stdout.strip()
    upstream = re.sub(r"^[0-9]+:", "", debversion).rsplit("-", 1)[0]
    return f"v{upstream}", debversion


def lint_manual_page():
    print("-- manual page lint", flush=True)
    for page in MANUAL_PAGES:
        for argv in (["mandoc", "-Tlint", f"man/{page}"], ["groff", "-ww", "-z", "-man",
                                                           f"man/{page}"]):
            out = run(argv).stdout
            if out:
                fail(f"{' '.join(argv)}:\n{out}")


def check_example_configuration(build):
    print("-- example configuration holds the built-in defaults", flush=True)
    test = build / "tests" / "config" / "config_configuration_test"
    if not test.exists():
        print(f"package-check: note: {test} is not built (a build without the tests);"
              " the example is not checked here", file=sys.stderr)
        return
    done = run([str(test), "--gtest_filter=ExampleConfig.*", "--gtest_brief=1"])
    if done.returncode != 0:
        fail("packaging/quillpost.toml.example does not match the built-in defaults:\n"
             + done.stdout)


def build_packages(work, debversion):
    print("-- Debian packages: dpkg-buildpackage -us -uc -b of the committed tree", flush=True)
    # As the user nobody (lintian objects to root; Rules-Requires-Root: no
    # needs no fakeroot), in a directory it owns.
    work.parent.chmod(0o711)
    work.mkdir()
    tree = work / f"quillpost-{debversion}"
    tree.mkdir()
    archive = subprocess.run(["git", "archive", "HEAD"], capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", str(tree)], input=archive, check=True)
    subprocess.run(["chown", "-R", "nobody", str(work)], check=True)
    nobody = ["runuser", "-u", "nobody", "--", "env", f"HOME={work}", "LC_ALL=C.UTF-8"]
    done = run(nobody + ["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=tree)
    if done.returncode != 0:
        fail("dpkg-buildpackage -us -uc -b failed:\n" + "\n".join(done.stdout.splitlines()[-40:]))
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    deb = work / f"quillpost_{debversion}_{arch}.deb"
    mta = work / f"quillpost-mta_{debversion}_all.deb"
    changes = work / f"quillpost_{debversion}_{arch}.changes"
    for path in (deb, mta, changes):
        if not path.is_file():
            made = " ".join(sorted(p.name for p in work.iterdir()))
            fail(f"dpkg-buildpackage made no {path.name} (made: {made})")

    print("-- lintian --pedantic -I -E", flush=True)
    out = run(nobody + ["lintian", "--pedantic", "-I", "-E", str(changes)], cwd=work).stdout
    # The binary packages only: the source package's Standards-Version
    # override, which only bookworm's lintian needs, is not read here.
    if out.strip():
        fail("lintian reports the packages:\n" + out)
    return deb, mta, arch
def check_source_line_lengths():
    # Newer lintian (trixie's) flags a source file with a line over 512
    # characters, a check bookworm's lintian, which the package check runs,
    # does not have.
    print("-- no line of the source package over 512 characters", flush=True)
    files = run(["git", "ls-files", "-z"], cwd=SOURCE).stdout.split("\0")
    for name in filter(None, files):
        path = SOURCE / name
        if path.is_symlink() or not path.is_file():
            continue
        data = path.read_bytes()
        if b"\0" in data:
            continue
        for number, line in enumerate(data.split(b"\n"), 1):
            if len(line) > 512:
                fail(f"{name}:{number} is {len(line)} characters long (lintian's limit: 512)")


def control_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True).stdout.rstrip("\n")


def check_control_fields(deb, mta, debversion, arch):
    field = lambda name: control_field(deb, name)
    maintainer = re.search(r"^Maintainer: (.*)$", (SOURCE / "debian/control").read_text(),
                           re.MULTILINE).group(1)
    wants = {"Package": "quillpost", "Version": debversion, "Architecture": arch,
             "Section": "admin", "Priority": "optional", "Maintainer": maintainer,
             "Recommends": "systemd, ca-certificates", "Provides": "", "Conflicts": "",
             "Replaces": ""}
    for name, want in wants.items():
        if field(name) != want:
            fail(f"quillpost: {name} is '{field(name)}', want '{want}'")
    depends = field("Depends")
    # libstdc++ and libgcc are linked into the program: no dependency on them;
    # libcurl and libdw are loaded at run time, named by debian/rules.
    for deps in (("libc6 (>= ",), ("libcurl4 (>= ", "libcurl4t64 (>= "),
                 ("libdw1 (>= ", "libdw1t64 (>= ")):
        if not any(f", {dep}" in f", {depends}" for dep in deps):
            fail(f"Depends lacks '{deps[0]}...': {depends}")
    if "libstdc++" in depends:
        fail(f"Depends names libstdc++, which is linked in: {depends}")
    built_using = field("Built-Using")
    for source in (r"abseil", r"boost1\.[0-9]+", r"gcc-[0-9]+", r"utf8proc"):
        if not re.search(rf"(^|, ){source} \(= [^)]+\)(,|$)", built_using):
            fail(f"Built-Using names no {source} (= version): {built_using}")

    wants = {
        "Package": "quillpost-mta", "Version": debversion, "Architecture": "all",
        "Section": "mail", "Priority": "optional", "Depends": f"quillpost (>= {debversion})",
        "Provides": "mail-transport-agent", "Conflicts": "mail-transport-agent",
        "Replaces": "mail-transport-agent", "Recommends": "", "Maintainer": maintainer,
    }
    for name, want in wants.items():
        got = control_field(mta, name)
        if got != want:
            fail(f"quillpost-mta: {name} is '{got}', want '{want}'")
    summary = control_field(mta, "Description").split("\n")[0]
    if summary != "mail transport agent that hands every local mail to quillpost":
        fail(f"quillpost-mta: unexpected summary: {summary}")


def file_list(root):
    """What `find . -type f -o -type l | sort` lists under root."""
    found = []
    for directory, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(directory, d))]:
            path = pathlib.Path(directory, name)
            if path.is_symlink() or path.is_file():
                found.append("./" + str(path.relative_to(root)))
    return "\n".join(sorted(found))


def check_contents(deb, mta, work):
    """Unpacks both packages into one root, so that the links can be followed;
    returns that root."""
    root = work / "root"
    subprocess.run(["dpkg", "-x", str(deb), str(root)], check=True)
    files = file_list(root)
    if files != QUILLPOST_FILES:
        fail(f"quillpost holds\n{files}\ninstead of\n{QUILLPOST_FILES}")
    subprocess.run(["dpkg", "-x", str(mta), str(work / "mta-root")], check=True)
    files = file_list(work / "mta-root")
    if files != MTA_FILES:
        fail(f"quillpost-mta holds\n{files}\ninstead of\n{MTA_FILES}")
    subprocess.run(["dpkg", "-x", str(mta), str(root)], check=True)
    for link, target in LINKS.items():
        path = root / link
        if not path.is_symlink():
            fail(f"{link} is not a symbolic link")
        if os.readlink(path) != target:
            fail(f"{link} points to {os.readlink(path)}, want {target}")
        if path.resolve() != (root / "usr/bin/quillpost").resolve():
            fail(f"{link} does not lead to usr/bin/quillpost")
    for name in MAN_LINKS:
        link = root / f"usr/share/man/man8/{name}.8.gz"
        if not link.is_symlink() or os.readlink(link) != "../man1/quillpost.1.gz":
            fail(f"usr/share/man/man8/{name}.8.gz is not a link to ../man1/quillpost.1.gz")
        if link.resolve() != (root / "usr/share/man/man1/quillpost.1.gz").resolve():
            fail(f"usr/share/man/man8/{name}.8.gz does not lead to quillpost.1.gz")

    for program in PROGRAMS:
        if not os.access(root / program, os.X_OK):
            fail(f"{program} is not executable")
    for name in MANUAL_PAGES:
        section = "man" + name.rsplit(".", 1)[1]
        with gzip.open(root / f"usr/share/man/{section}/{name}.gz") as page:
            if page.read() != (SOURCE / "man" / name).read_bytes():
                fail(f"the packaged manual page differs from man/{name}")
    if (root / "usr/share/doc/quillpost/quillpost.toml.example").read_bytes() != \
            (SOURCE / "packaging/quillpost.toml.example").read_bytes():
        fail("the packaged example configuration differs from packaging/quillpost.toml.example")
    if (root / "usr/share/quillpost/rules.toml").read_bytes() != \
            (SOURCE / "packaging/rules.toml").read_bytes():
        fail("the packaged mail rules differ from packaging/rules.toml")
    for name in NOTIFY_UNITS:
        for folder, source in (("usr/lib/systemd/system", "packaging/systemd"),
                               ("usr/lib/systemd/user", "packaging/systemd/user")):
            packaged = (root / folder / name).read_bytes()
            if packaged != (SOURCE / source / name).read_bytes():
                fail(f"the packaged {folder}/{name} differs from {source}/{name}")
    for name in WATCH_UNITS:
        if (root / "usr/lib/systemd/system" / name).read_bytes() != \
                (SOURCE / "packaging/systemd" / name).read_bytes():
            fail(f"the packaged usr/lib/systemd/system/{name} differs from packaging/systemd/{name}")
    for program in PROGRAMS:
        readelf = lambda option: subprocess.run(["readelf", option, str(root / program)],
                                                capture_output=True, text=True,
                                                check=True).stdout
        sections = readelf("-S")
        for section in (".debug_line", ".debug_info"):
            if section not in sections:
                fail(f"{program} has no {section} (stripped?)")
        dynamic = readelf("-d")
        if "BIND_NOW" not in dynamic or not re.search(r"FLAGS_1.*NOW PIE", dynamic):
            fail(f"{program} is not linked with BIND_NOW and FLAGS_1 NOW PIE:\n{dynamic}")
        if "Build ID:" not in readelf("-n"):
            fail(f"{program} has no build ID")
    return root


def verify_unit(root):
    print("-- packaged quillpost-notify and forwarder units: systemd-analyze verify", flush=True)
    # The units name /usr/libexec/quillpost/quillpost-notify and quillpost(1):
    # the package's /usr is laid over the machine's in a private mount namespace.
    units = " ".join(f"/usr/lib/systemd/system/{name}"
                     for name in NOTIFY_UNITS + FORWARDER_UNITS + WATCH_UNITS)
    done = run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount -t overlay overlay -o lowerdir="$1/usr:/usr" /usr &&'
                f' systemd-analyze verify {units}', "_", str(root)])
    if done.returncode != 0 or done.stdout:
        fail(f"systemd-analyze verify quillpost-notify units:\n{done.stdout}")


def simulate_install(deb, mta, work):
    print("-- apt-get --simulate install of both packages and cron brings no other MTA",
          flush=True)
    # On a machine where nothing is installed yet (an empty dpkg status), with
    # Recommends followed as apt does by default: cron recommends an MTA, and
    # quillpost-mta must be the one that satisfies it.
    if run(["apt-cache", "show", "cron"]).returncode != 0:
        print("package-check: apt knows no cron package: apt-get update", file=sys.stderr)
        subprocess.run(["apt-get", "update", "-qq"], check=True)
    status = work / "empty-status"
    status.write_text("")
    options = ["-o", f"Dir::State::status={status}", "-o", "APT::Install-Recommends=true",
               "-o", "Debug::NoLocking=true"]
    done = run(["apt-get"] + options + ["--simulate", "-q", "install", str(deb), str(mta), "cron"])
    if done.returncode != 0:
        fail("apt-get --simulate install of quillpost, quillpost-mta and cron failed:\n"
             + done.stdout)
    log = done.stdout
    installed = set(re.findall(r"^Inst (\S+) ", log, re.MULTILINE))
    for name in ("quillpost", "quillpost-mta", "cron"):
        if name not in installed:
            fail(f"the simulated install does not install {name}:\n{log}")
    # Every package that provides mail-transport-agent, as apt knows them.
    shown = run(["apt-cache"] + options + ["showpkg", "mail-transport-agent"]).stdout
    provides = shown.split("Reverse Provides:", 1)[1] if "Reverse Provides:" in shown else ""
    mtas = set(re.findall(r"^([a-z0-9][a-z0-9.+-]*) ", provides, re.MULTILINE))
    if not mtas:
        fail("apt knows no package that provides mail-transport-agent")
    others = sorted((mtas - {"quillpost-mta"}) & installed)
    if others:
        fail(f"the simulated install brings another MTA: {' '.join(others)}\n{log}")


def check_fatal_stop_trace(binary, work):
    print("-- installed binary: stack trace of a fatal stop names its functions", flush=True)
    home = work / "home-bad"
    path = home / ".config/brindle/quillpost.toml"
    path.parent.mkdir(parents=True)
    path.write_text("[destinations\n")
    done = subprocess.run([str(binary)], stdin=subprocess.DEVNULL, capture_output=True,
                          env={"PATH": "/usr/bin:/bin", "HOME": str(home), "TZ": "UTC"})
    err = done.stderr.decode(errors="replace")
    lines = err.splitlines() + ["", ""]
    if done.returncode != 2:
        fail(f"an invalid configuration file gave status {done.returncode}, want 2; stderr: {err}")
    if not re.match(r"[0-9/]{10} [0-9:]{8} ERROR Error reading configuration file path=" +
                    re.escape(str(path)) + r' error="While parsing config: toml: ', lines[0]):
        fail(f"unexpected diagnostic line: {lines[0]}")
    if not lines[1].startswith("panic: While parsing config: toml: "):
        fail(f"unexpected fatal stop: {lines[1]}")
    if not re.search(r"\n 1# main in " + re.escape(str(binary)) + "\n", err):
        fail(f"the stack trace does not name main:\n{err}")


def check_failure_event_trace(binary):
    print("-- installed binary: stack trace of a failure event names files and lines", flush=True)
    with Receiver() as service:
        # Empty input: "Error reading message from stdin", reported as a failure event.
        done = subprocess.run([str(binary), "root"], stdin=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL,
                              env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
                                   "QUILLPOST_SENTRY__DSN": service.dsn()})
        requests = service.wait_for(1) if done.returncode == 0 else []
    if done.returncode != 0:
        fail(f"the run with empty input ended with status {done.returncode}, want 0")
    if not requests:
        fail("the installed binary's failure event has no named frames: no failure event arrived")
    frames = requests[0].event()["exception"]["values"][-1]["stacktrace"]["frames"]
    main = [f for f in frames if f.get("function") == "main"]
    if not main or not main[0].get("abs_path", "").endswith("/cmd/quillpost/main.cpp") \
            or not main[0].get("lineno"):
        fail(f"the installed binary's failure event has no named frames: {frames}")


def check_journal_runs(binary, version):
    print("-- installed binary against a private journal", flush=True)
    for directory in ("/etc/brindle", "/etc"):
        for extension in (".json", ".toml", ".yaml", ".yml", ".properties", ".props", ".prop",
                          ".hcl", ".tfvars", ".dotenv", ".env", ".ini", ""):
            path = pathlib.Path(directory, "quillpost" + extension)
            if path.is_file():
                print(f"package-check: note: {path} exists and applies to the run without a"
                      " home file", file=sys.stderr)
    example = (SOURCE / "packaging/quillpost.toml.example").read_bytes()
    homes = (("run without a configuration file", {"home": None}),
             ("run with the example configuration file",
              {"home/.config/brindle/quillpost.toml": example}))
    for number, (what, files) in enumerate(homes, 1):
        subject = f"package check {os.getpid()} {number}"
        mail = (f"From: Cron Daemon <root@example.com>\nTo: root\nSubject: {subject}\n"
                "Date: Tue, 1 Jul 2003 10:52:37 +0200\n\n  \nline one\nline two\n\n").encode()
        result = harness.run(["root"], stdin=mail, binary=str(binary), files=files,
                             env={"PATH": "/usr/bin:/bin", "HOME": "{tmp}/home", "TZ": "UTC"})
        if result.status != 0:
            fail(f"{what}: exit status {result.status}")
        if result.stderr:
            fail(f"{what}: standard error: {result.stderr.decode(errors='replace')}")
        if result.stdout:
            fail(f"{what}: wrote to standard output")
        entries = [e for e in result.entries if e.get("SUBJECT") == subject.encode()]
        if not entries:
            fail(f"{what}: no journal entry arrived")
        want = {
            "MESSAGE": "line one\nline two",
            "PRIORITY": "6",
            "FROM": "Cron Daemon <root@example.com>",
            "TO": "root",
            "DESTINATION": "root",
            "DATE": "2003-07-01T10:52:37+02:00",
            "QUILLPOST_VERSION": version,
        }
        bad = [f"{what}: {name} is {entries[0].get(name, b'').decode(errors='replace')!r},"
               f" want {value!r}"
               for name, value in want.items() if entries[0].get(name) != value.encode()]
        if bad:
            fail("the journal entry is wrong:\n" + "\n".join(bad))


def check_cmake_install(build, work):
    print("-- cmake --install into a temporary prefix", flush=True)
    prefix = work / "prefix"
    done = run(["cmake", "--install", str(build), "--prefix", str(prefix)])
    if done.returncode != 0:
        fail(f"cmake --install failed:\n{done.stdout}")
    files = file_list(prefix)
    if files != INSTALLED:
        fail(f"cmake --install installed\n{files}\ninstead of\n{INSTALLED}")


# The end-to-end files that try the installed programs as a user meets them:
# configuration failures, the sendmail front end, the job runner, the unit
# reporter run by hand, Sentry. Their tests of the normal build run again here
# against what dpkg-buildpackage built, so that no flag of the package's build
# (no NDEBUG, say) can make the shipped programs differ from the tested ones.
PACKAGED_E2E = ("test_broken_settings", "test_stuck_journal", "test_config", "test_run",
                "test_runner", "test_sendmail", "test_sentry", "test_forwarder")


def check_end_to_end(root, version, work):
    print("-- installed programs: the end-to-end tests of the programs, against them", flush=True)
    version_file = work / "packaged-version.txt"
    version_file.write_text(version + "\n")
    env = {**os.environ,
           "QUILLPOST_BIN": str(root / "usr/bin/quillpost"),
           "QUILLPOST_RUN_BIN": str(root / "usr/bin/quillpost-run"),
           "QUILLPOST_NOTIFY_BIN": str(root / "usr/libexec/quillpost/quillpost-notify"),
           "QUILLPOST_FORWARDER_BIN": str(root / "usr/sbin/quillpost-forwarder"),
           "QUILLPOST_VERSION_FILE": str(version_file),
           "QUILLPOST_SANITIZED": "0",
           "PYTHONDONTWRITEBYTECODE": "1"}
    # Two files at a time: each waits on journald and receivers more than it
    # computes.
    pending = list(PACKAGED_E2E)
    running = []
    failed = []
    while pending or running:
        while pending and len(running) < 2:
            name = pending.pop(0)
            log = work / f"{name}.log"
            process = subprocess.Popen([sys.executable, "-m", "unittest", name],
                                       cwd=SOURCE / "tests" / "e2e", env=env,
                                       stdout=log.open("w"), stderr=subprocess.STDOUT)
            running.append((name, process, log))
        name, process, log = running.pop(0)
        if process.wait() != 0:
            failed.append((name, log.read_text(errors="replace")[-4000:]))
        else:
            print(f"   {name}: ok", flush=True)
    if failed:
        fail("the installed programs failed " + ", ".join(n for n, _ in failed) + ":\n" +
             "\n".join(text for _, text in failed))


def check(build):
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        fail(f"{missing[0]} is not installed (run scripts/setup.sh --tests)")
    if run(["dpkg-checkbuilddeps", "debian/control"]).returncode != 0:
        fail("the Build-Depends of debian/control are not installed (run scripts/setup.sh)")
    with tempfile.TemporaryDirectory(prefix="quillpost-package-") as tmp:
        work = pathlib.Path(tmp)
        version, debversion = versions()
        lint_manual_page()
        check_source_line_lengths()
        check_example_configuration(build)
        deb, mta, arch = build_packages(work / "packages", debversion)
        check_control_fields(deb, mta, debversion, arch)
        root = check_contents(deb, mta, work)
        binary = root / "usr/bin/quillpost"
        verify_unit(root)
        simulate_install(deb, mta, work)
        check_fatal_stop_trace(binary, work)
        check_failure_event_trace(binary)
        check_journal_runs(binary, version)
        check_end_to_end(root, version, work)
        check_cmake_install(build, work)
    print(f"package-check: ok ({deb}, {mta})")


def main():
    os.chdir(SOURCE)
    try:
        if len(sys.argv) != 2:
            fail("usage: scripts/package_check.py BUILD_DIR")
        if not os.path.isdir(sys.argv[1]):
            fail(f"no build directory {sys.argv[1]}")
        check(pathlib.Path(sys.argv[1]).resolve())
    except CheckFailed as failure:
        print(f"package-check: FAIL: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
