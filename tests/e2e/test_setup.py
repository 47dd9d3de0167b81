"""Set-up: what the set-up steps install on a fresh machine, how fetching
Sentry's command-line client fails when the npm registry cannot be reached,
and whether the README's shell blocks run on a fresh machine in the order
they are written."""

import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SETUP = ROOT / "scripts" / "setup.sh"
SETUP_SENTRY_CLI = ROOT / "scripts" / "setup-sentry-cli.sh"

# Debian priorities of the packages a standard Debian 12 installation has.
FRESH_PRIORITIES = {"required", "important", "standard"}


def setup_list(*options):
    """The Debian packages scripts/setup.sh installs with these options."""
    done = subprocess.run(["bash", str(SETUP), "--list", *options], capture_output=True,
                          text=True, check=True)
    return done.stdout.split()


def dpkg_paragraphs():
    """Installed packages: name -> (fields, paragraph of /var/lib/dpkg/status)."""
    packages = {}
    for paragraph in pathlib.Path("/var/lib/dpkg/status").read_text().split("\n\n"):
        fields = dict(re.findall(r"^([A-Za-z-]+): ?(.*)$", paragraph, re.M))
        if "install ok installed" in fields.get("Status", ""):
            packages[fields["Package"]] = (fields, paragraph)
    return packages


def write_minimal_status(path):
    """Writes a dpkg status file that holds only what every Debian root has:
    the installed essential and required packages and what they depend on."""
    packages = dpkg_paragraphs()
    provider = {}
    for name, (fields, _) in packages.items():
        for provided in fields.get("Provides", "").split(","):
            provider.setdefault(provided.split("(")[0].strip(), name)
    todo = [name for name, (fields, _) in packages.items()
            if fields.get("Essential") == "yes" or fields.get("Priority") == "required"]
    kept = set()
    while todo:
        name = todo.pop()
        if name in kept:
            continue
        kept.add(name)
        fields = packages[name][0]
        for dependency in (fields.get("Depends", "") + "," + fields.get("Pre-Depends", "")).split(","):
            for alternative in dependency.split("|"):
                wanted = alternative.split("(")[0].strip().split(":")[0]
                found = wanted if wanted in packages else provider.get(wanted)
                if found:
                    todo.append(found)
                    break
    pathlib.Path(path).write_text("\n\n".join(packages[n][1] for n in sorted(kept)) + "\n")


class PackageLists(unittest.TestCase):
    def test_demo_installs_no_test_tools_on_a_fresh_root(self):
        # apt's own solver, run as on a root that has only the essential and
        # required packages.
        with tempfile.TemporaryDirectory() as tmp:
            status = pathlib.Path(tmp) / "status"
            write_minimal_status(status)
            installs = {}
            for name, options, extra in [("demo", [], []), ("tests", ["--tests"], ["npm"])]:
                done = subprocess.run(
                    ["apt-get", "-s", "-o", f"Dir::State::status={status}", "install",
                     "--no-install-recommends", *setup_list(*options), *extra],
                    capture_output=True, text=True)
                if "Unable to locate package" in done.stderr:
                    self.skipTest("apt has no package lists (apt-get update)")
                self.assertEqual(done.returncode, 0, done.stderr)
                installs[name] = {line.split()[1] for line in done.stdout.splitlines()
                                  if line.startswith("Inst ")}
        demo, tests = installs["demo"], installs["tests"]
        summary = f"the demo installs {len(demo)} packages, the tests {len(tests)}"
        for tool in ["npm", "nodejs", "clang-16", "hyperfine", "libgtest-dev", "libbenchmark-dev",
                     "mandoc"]:
            with self.subTest(tool):
                self.assertIn(tool, tests, summary)
                self.assertNotIn(tool, demo, summary)
        self.assertEqual([p for p in demo if p.startswith("node-")], [], summary)
        self.assertLess(demo, tests)


class SentryCliSetup(unittest.TestCase):
    def test_unreachable_registry_fails_fast_with_a_message(self):
        if not shutil.which("npm"):
            self.skipTest("npm is not installed (scripts/setup.sh --tests)")
        # A port where nothing listens, and one that takes connections and
        # never answers.
        refusing = socket.socket()
        refusing.bind(("127.0.0.1", 0))
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        cases = [("connection refused", refusing), ("no answer", silent)]
        try:
            for name, sock in cases:
                with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                    registry = "http://127.0.0.1:%d/" % sock.getsockname()[1]
                    start = time.monotonic()
                    done = subprocess.run(
                        ["bash", str(SETUP_SENTRY_CLI), f"{tmp}/cli"], capture_output=True,
                        text=True, timeout=120, cwd=tmp,
                        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": tmp,
                             "npm_config_registry": registry})
                    elapsed = time.monotonic() - start
                    self.assertEqual((done.returncode, done.stdout), (1, ""))
                    self.assertRegex(done.stderr, "^setup-sentry-cli: the npm registry "
                                     + re.escape(registry) + " cannot be reached: .+; "
                                     "the sentry-cli peer tests will be skipped\n$")
                    self.assertLess(elapsed, 30)
                    self.assertFalse(pathlib.Path(tmp, "cli").exists())
        finally:
            refusing.close()
            silent.close()


# Words that name no program of their own.
SHELL_WORDS = {"cd", "for", "do", "done", "exec", ":", "if", "then", "else", "fi", "export"}


def block_commands(block):
    """The program each simple command of a shell block runs, in order."""
    for line in block.splitlines():
        line = re.sub(r"(^|\s)#.*", "", line)
        for part in re.split(r"&&|\|\||[;|]", line):
            words = [w for w in part.split() if not re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", w)]
            if words:
                yield words


def owning_package(path):
    """The Debian package that installed the program at path ("" for none),
    also where /bin is a link to /usr/bin."""
    resolved = str(pathlib.Path(path).resolve())
    for candidate in dict.fromkeys([path, resolved, re.sub("^/usr/", "/", path),
                                    re.sub("^/usr/", "/", resolved)]):
        owner = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if owner.returncode == 0:
            return owner.stdout.split(":")[0]
    return ""


class ReadmeBlocks(unittest.TestCase):
    def test_each_command_is_there_when_a_fresh_machine_reaches_it(self):
        readme = (ROOT / "README.md").read_text()
        for block in re.findall(r"```sh\n(.*?)```", readme, re.S):
            installed = set()
            for words in block_commands(block):
                program = words[0]
                if words[:2] == ["bash", "scripts/setup.sh"]:
                    installed.update(setup_list(*words[2:]))
                if words[:2] == ["apt-get", "install"]:
                    installed.update(w for w in words[2:] if not w.startswith("-"))
                # Paths, the shell's own words, and quillpost itself.
                if "/" in program or program in SHELL_WORDS or program == "quillpost":
                    continue
                with self.subTest(" ".join(words)):
                    path = shutil.which(program)
                    if path is None:
                        # Then nothing tells which package it comes from, such
                        # as man (man-db) in a minimal root.
                        self.skipTest(f"{program} is not installed here")
                    package = owning_package(path)
                    priority = subprocess.run(["dpkg-query", "-W", "-f=${Priority}", package],
                                              capture_output=True, text=True).stdout
                    self.assertTrue(
                        priority in FRESH_PRIORITIES or package in installed,
                        f"`{program}` (package {package}, priority {priority}) is not on a fresh "
                        f"machine, and no set-up step before it in the block installs it:\n{block}")


if __name__ == "__main__":
    unittest.main()
