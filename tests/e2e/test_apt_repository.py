"""quillpost's signed apt repository (scripts/build-repo.sh), made from the
packages scripts/build-deb.sh built for bookworm and trixie and signed with a
throwaway key made here, served over HTTP on 127.0.0.1 to fresh roots of both
releases (roots.Root), set up as the README tells a user to:

- apt verifies the signature: a tampered Packages file and a repository
  signed with another key are refused;
- `apt-get install quillpost quillpost-mta` installs each release's build, and
  quillpost-archive-keyring takes over the key the user fetched;
- a newer version published to the repository arrives with apt-get upgrade;
- a bookworm root upgraded to trixie ends with trixie's build of quillpost,
  which still takes a mail through /usr/sbin/sendmail into the journal.

Needs root, Debian's archive and the packages: skipped unless
QUILLPOST_DEB_DIRS names a directory of packages a release, as
"bookworm=DIR trixie=DIR":

    bash scripts/build-deb.sh bookworm out/bookworm
    bash scripts/build-deb.sh trixie out/trixie
    (cd tests/e2e && QUILLPOST_DEB_DIRS="bookworm=$PWD/../../out/bookworm \\
        trixie=$PWD/../../out/trixie" python3 -m unittest -v test_apt_repository)
"""

import functools
import http.server
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True
from roots import NotServed, Root  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parents[2]
DIRS = dict(pair.split("=", 1) for pair in os.environ.get("QUILLPOST_DEB_DIRS", "").split()
            if "=" in pair)
KEYRING = "/usr/share/keyrings/quillpost-archive-keyring.pgp"
# What a user types (README, "Installing from the quillpost repository"), with
# the repository at $URL and the key and sources fetched from there.
SET_UP = r"""
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q curl >/dev/null
curl -fsSLo /usr/share/keyrings/quillpost-archive-keyring.pgp "$URL/quillpost-archive-keyring.pgp"
curl -fsSLo /etc/apt/sources.list.d/quillpost.sources \
  "$URL/quillpost-$(. /etc/os-release; echo "$VERSION_CODENAME").sources"
"""


class Served:
    """A directory served over HTTP on 127.0.0.1 while the `with` block runs."""

    def __init__(self, directory):
        handler = functools.partial(QuietHandler, directory=str(directory))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def make_key(home, name):
    """A signing key without a passphrase in a GnuPG home of its own."""
    home.mkdir(mode=0o700, parents=True)
    subprocess.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
                    f"{name} <{name}@quillpost.invalid>", "ed25519", "sign", "never"],
                   env={**os.environ, "GNUPGHOME": str(home)}, check=True, capture_output=True)
    return home


def build_repo(key, repo, url, dirs):
    done = subprocess.run(["bash", str(SOURCE / "scripts" / "build-repo.sh"), str(key), str(repo),
                           url, *[f"{r}={d}" for r, d in dirs.items()]],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"build-repo.sh failed: {done.stdout}{done.stderr}")


def repacked(debs, directory, suffix):
    """Copies of the packages in `debs` with `suffix` added to their version,
    as a newer release of the same build would be published."""
    directory.mkdir(parents=True)
    for deb in pathlib.Path(debs).glob("*.deb"):
        tree = directory / "tree"
        subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True)
        control = tree / "DEBIAN" / "control"
        lines = control.read_text().splitlines()
        version = next(line.split(": ", 1)[1] for line in lines if line.startswith("Version: "))
        newer = version + suffix
        text = "\n".join(line.replace(version, newer) if line.startswith(("Version:", "Depends:"))
                         else line for line in lines) + "\n"
        control.write_text(text)
        subprocess.run(["dpkg-deb", "-b", str(tree), str(directory / deb.name.replace(
            version.replace(":", "%3a"), newer))], check=True, capture_output=True)
        shutil.rmtree(tree)


@unittest.skipUnless({"bookworm", "trixie"} <= DIRS.keys(),
                     'QUILLPOST_DEB_DIRS names no "bookworm=DIR trixie=DIR" packages')
class AptRepository(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="quillpost-repo-"))
        cls.key = make_key(cls.work / "key", "quillpost-test")
        cls.repo = cls.work / "repo"
        cls.served = Served(cls.repo).__enter__()
        build_repo(cls.key, cls.repo, cls.served.url, DIRS)
        cls.roots = []

    @classmethod
    def tearDownClass(cls):
        cls.served.__exit__(None, None, None)
        for root in cls.roots:
            root.remove()
        for home in cls.work.glob("*/pubring.kbx"):  # the agents gpg started
            subprocess.run(["gpgconf", "--kill", "all"], env={**os.environ,
                           "GNUPGHOME": str(home.parent)}, check=False)
        shutil.rmtree(cls.work)

    def root(self, release, packages=()):
        """A fresh root of `release` holding `packages`, set up for the
        repository."""
        try:
            root = Root.make(release, packages)
        except NotServed as e:
            self.skipTest(str(e))
        self.roots.append(root)
        shutil.copy2("/etc/resolv.conf", root.path / "etc" / "resolv.conf")
        self.run_in(root, ["apt-get", "update", "-q"])
        self.run_in(root, ["env", f"URL={self.served.url}", "bash", "-c", SET_UP])
        return root

    def run_in(self, root, argv, check=True):
        done = root.run_in(["env", "DEBIAN_FRONTEND=noninteractive", *argv],
                           capture_output=True, text=True, timeout=1800)
        if check and done.returncode != 0:
            raise AssertionError(f"{argv} exited with {done.returncode}: "
                                 f"{done.stdout[-3000:]}{done.stderr[-3000:]}")
        return done

    def version(self, root, package="quillpost"):
        return self.run_in(root, ["dpkg-query", "-W", "-f=${Version}", package]).stdout

    def ours(self, root):
        """apt-get update of the quillpost repository alone, its lists
        fetched anew (apt checks the signature of what it downloads)."""
        self.run_in(root, ["bash", "-c", "rm -f /var/lib/apt/lists/127.0.0.1*"])
        return self.run_in(root, ["apt-get", "update", "-q", "-o",
                                  "Dir::Etc::SourceList=/dev/null", "-o",
                                  "Dir::Etc::SourceParts=/etc/apt/sources.list.d"], check=False)

    def test_install_then_upgrade_on_each_release(self):
        installed = {}
        for release, suffix in (("bookworm", "~deb12"), ("trixie", "~deb13")):
            with self.subTest(release=release):
                root = installed[release] = self.root(release)
                self.run_in(root, ["apt-get", "update", "-q"])
                self.run_in(root, ["apt-get", "install", "-y", "-q", "quillpost", "quillpost-mta",
                                   "quillpost-archive-keyring"])
                self.assertTrue(self.version(root).endswith(suffix), self.version(root))
                self.assertEqual(self.run_in(root, ["dpkg", "-S", KEYRING]).stdout.split(":")[0],
                                 "quillpost-archive-keyring")
                self.run_in(root, ["quillpost", "--version"])
        # A newer bookworm build, published: apt-get upgrade brings it.
        newer = self.work / "newer"
        repacked(DIRS["bookworm"], newer, "+1")
        build_repo(self.key, self.repo, self.served.url, {"bookworm": newer})
        root = installed["bookworm"]
        self.run_in(root, ["apt-get", "update", "-q"])
        self.run_in(root, ["apt-get", "upgrade", "-y", "-q"])
        self.assertTrue(self.version(root).endswith("~deb12+1"), self.version(root))
        self.assertTrue(self.version(root, "quillpost-mta").endswith("~deb12+1"))

    def test_a_tampered_index_or_another_key_is_refused(self):
        root = self.root("bookworm")
        self.assertEqual(self.ours(root).returncode, 0)
        # Another key in Signed-By: the repository's signature is not trusted.
        other = make_key(self.work / "other", "someone-else")
        key = subprocess.run(["gpg", "--batch", "--export"], env={**os.environ,
                             "GNUPGHOME": str(other)}, capture_output=True, check=True).stdout
        (root.path / KEYRING.lstrip("/")).write_bytes(key)
        done = self.ours(root)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("NO_PUBKEY", done.stdout + done.stderr)
        # The right key, and a Packages file changed after signing.
        shutil.copy2(self.repo / "quillpost-archive-keyring.pgp", root.path / KEYRING.lstrip("/"))
        tampered = self.work / "tampered"
        shutil.copytree(self.repo, tampered, ignore=shutil.ignore_patterns("db", "conf"))
        for packages in (tampered / "dists" / "bookworm").rglob("Packages*"):
            packages.unlink()
        index = tampered / "dists" / "bookworm" / "main" / "binary-amd64" / "Packages"
        text = (self.repo / "dists" / "bookworm" / "main" / "binary-amd64" / "Packages").read_text()
        index.write_text(text.replace("Description: ", "Description: changed ", 1))
        with Served(tampered) as served:
            sources = root.path / "etc" / "apt" / "sources.list.d" / "quillpost.sources"
            sources.write_text(sources.read_text().replace(self.served.url, served.url))
            done = self.ours(root)
        self.assertNotEqual(done.returncode, 0)
        self.assertRegex(done.stdout + done.stderr, r"Hash Sum mismatch|File has unexpected size")

    def test_a_release_upgrade_brings_the_trixie_build(self):
        root = self.root("bookworm", ["systemd"])
        self.run_in(root, ["apt-get", "update", "-q"])
        self.run_in(root, ["apt-get", "install", "-y", "-q", "quillpost", "quillpost-mta"])
        self.run_in(root, ["sed", "-i", "s/bookworm/trixie/g", "/etc/apt/sources.list",
                           "/etc/apt/sources.list.d/quillpost.sources"])
        self.run_in(root, ["apt-get", "update", "-q"])
        self.run_in(root, ["apt-get", "full-upgrade", "-y", "-q", "-o",
                           "Dpkg::Options::=--force-confnew"])
        self.assertTrue(self.version(root).endswith("~deb13"), self.version(root))
        scripts = root.path / "qp"
        scripts.mkdir()
        for name in ("with-private-journal.sh", "start-journald.sh",
                     "private-mount-namespace.sh"):
            shutil.copy2(SOURCE / "scripts" / name, scripts / name)
        done = self.run_in(root, ["/qp/with-private-journal.sh", "bash", "-c",
                                  "printf 'Subject: upgraded\\n\\nstill here\\n' | "
                                  "/usr/sbin/sendmail root && journalctl -q -o cat SUBJECT=upgraded"])
        self.assertEqual(done.stdout, "still here\n")


if __name__ == "__main__":
    unittest.main()
