"""Fresh Debian roots for end-to-end tests: one of a release with the packages
a test names, made by scripts/make-root.sh (from its cache in
/var/cache/quillpost/roots after the first time), where a test installs the
built programs or the Debian packages, runs commands chrooted, or boots
systemd. scripts/build-deb.sh makes its build root the same way.

    root = Root.make("trixie", ["systemd"])   # NotServed: the archive lacks it
    try:
        root.install_build(build_dir)
        root.run_in(["quillpost", "--version"], check=True)
    finally:
        root.remove()
"""

import os
import pathlib
import shutil
import subprocess
import tempfile

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"

# Runs "$@" chrooted into $1, with /proc, /dev and /sys there; in a mount
# namespace of its own, so that nothing stays mounted in the root afterwards.
CHROOT = """set -eu
root=$1
shift
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
exec chroot "$root" "$@"
"""


class NotServed(Exception):
    """The archive does not serve the release (make-root.sh's exit status 77);
    the text is make-root.sh's line saying so."""


class Root:
    def __init__(self, release, directory):
        self.release = release
        self.directory = directory  # what remove() removes
        self.path = directory / "root"

    @classmethod
    def make(cls, release, packages=()):
        """A fresh root of `release` (a suite, or SUITE-backports) holding
        debootstrap's minimal base and `packages`, under /var/tmp. Raises
        NotServed, or RuntimeError with make-root.sh's messages when it fails
        otherwise."""
        directory = pathlib.Path(tempfile.mkdtemp(prefix=f"quillpost-{release}-", dir="/var/tmp"))
        root = cls(release, directory)
        made = subprocess.run(["bash", str(SCRIPTS / "make-root.sh"), release, str(root.path),
                               *packages], capture_output=True, text=True, timeout=1800)
        if made.returncode != 0:
            root.remove()
            if made.returncode == 77:
                raise NotServed(made.stderr.strip() or f"the archive does not serve {release}")
            raise RuntimeError(f"make-root.sh {release} exited with {made.returncode}: "
                               + made.stderr.strip())
        return root

    def install_build(self, build_dir, component="quillpost"):
        """Installs the programs of `build_dir` under /usr with `cmake
        --install`. Raises RuntimeError with cmake's messages when it fails."""
        done = subprocess.run(
            ["cmake", "--install", str(build_dir), "--prefix", "/usr", "--component", component],
            env={**os.environ, "DESTDIR": str(self.path)}, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"cmake --install failed: {done.stdout}{done.stderr}")

    def install_debs(self, paths, also=()):
        """Installs the packages `paths` with apt, and `also` (package names)
        from Debian's archive beside them. Raises RuntimeError with apt's
        messages when it fails."""
        debs = self.path / "var" / "tmp" / "debs"
        debs.mkdir(parents=True, exist_ok=True)
        names = [f"/var/tmp/debs/{shutil.copy2(p, debs / pathlib.Path(p).name).name}"
                 for p in paths]
        shutil.copy2("/etc/resolv.conf", self.path / "etc" / "resolv.conf")
        for argv in (["apt-get", "update", "-q"],
                     ["apt-get", "install", "-y", "-q", *names, *also]):
            done = self.run_in(["env", "DEBIAN_FRONTEND=noninteractive", *argv],
                               capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError(f"{' '.join(argv[:2])} in the root failed: "
                                   f"{done.stdout[-3000:]}{done.stderr}")

    def run_in(self, argv, **kwargs):
        """Runs `argv` chrooted into the root, with /proc, /dev and /sys
        mounted there for the command alone; takes subprocess.run's keywords
        and returns its CompletedProcess."""
        return subprocess.run([str(SCRIPTS / "private-mount-namespace.sh"), "bash", "-c", CHROOT,
                               "chroot", str(self.path), *argv], **kwargs)

    def boot(self):
        """Boots the root with systemd-nspawn, systemd as PID 1; returns the
        running system (booted.BootedSystem), which removes the root when it
        stops."""
        import booted  # booted.py builds on this module
        return booted.BootedSystem(self)

    def remove(self):
        """Removes the root, staying on its file system whatever may still be
        mounted there (and some three times quicker than shutil.rmtree)."""
        subprocess.run(["rm", "-rf", "--one-file-system", str(self.directory)])
