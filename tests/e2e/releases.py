"""The Debian releases whose journald quillpost is measured against, and the
roots that hold them: bookworm is the machine itself (systemd 252); the
others are roots (roots.Root, from scripts/make-root.sh) whose journald the
harness runs in place of the machine's (harness.run's root): bookworm with
bookworm-backports' systemd (254), trixie (257) and unstable (the newest).
Each root also holds s-nail, whose mail runs there with quillpost as its
/usr/sbin/sendmail (mail_root).

    root, why = releases.root_of("trixie")   # None, "..." when it cannot be made
"""

import atexit
import re
import subprocess

from roots import NotServed, Root

RELEASES = ("bookworm", "bookworm-backports", "trixie", "unstable")
MACHINE = "bookworm"
PACKAGES = ("systemd", "s-nail")

_roots = {}


def root_of(release):
    """(path of a root of `release` with systemd, None), or (None, why not):
    None as path for the machine's own release. Made once per process (from
    make-root.sh's cache after the first time) and removed at exit."""
    if release == MACHINE:
        return None, None
    return mail_root(release)


def mail_root(release):
    """root_of(release), but a root for the machine's own release too: one that
    s-nail's mail can run in."""
    if release not in _roots:
        try:
            root = Root.make(release, PACKAGES)
        except (NotServed, RuntimeError) as e:
            _roots[release] = (None, str(e).splitlines()[-1])
        else:
            atexit.register(root.remove)
            _roots[release] = (str(root.path), None)
    return _roots[release]


def systemd_version(root):
    """The version of the systemd package in `root` (the machine's when None),
    e.g. "257.13-1~deb13u1"."""
    prefix = ["chroot", root] if root else []
    return subprocess.run(prefix + ["dpkg-query", "-W", "-f", "${Version}", "systemd"],
                          capture_output=True, text=True, check=True).stdout


UNITS = {"B": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40, "P": 1 << 50,
         "E": 1 << 60}


def fixed_sizes(journald_log):
    """The max_size= of each "Fixed ..." line journald logs at debug level as it
    opens a journal file, in the order opened, as (low, high) byte bounds: the
    line gives one decimal, cut, not rounded."""
    sizes = []
    for m in re.finditer(rb"Fixed min_use=\S+ max_use=\S+ max_size=(\d+)(?:\.(\d))?([BKMGTPE])",
                         journald_log):
        unit = UNITS[m.group(3).decode()]
        low = int(m.group(1)) * unit + int(m.group(2) or 0) * unit // 10
        sizes.append((low, low + (unit // 10 if unit > 1 else 1)))
    return sizes


# journald.conf texts whose runtime file size journald is asked for (the
# "Fixed ... max_size=" line): (name, text after the harness's [Journal]
# lines, drop-ins {path under /etc: text, or None for a directory}). With none
# of them, the private journald's files hold 128 MiB.
D = "systemd/journald.conf.d/"
CONF_CASES = [
    ("plain", "RuntimeMaxFileSize=3M\n", {}),
    ("a blank before the unit", "RuntimeMaxFileSize=1 M\n", {}),
    ("blanks around the equals sign", "  RuntimeMaxFileSize  =\t3M  \n", {}),
    ("a tab inside", "RuntimeMaxFileSize=3\tM\n", {}),
    ("continued after a backslash", "RuntimeMaxFileSize=1\\\nM\n", {}),
    ("a comment inside a continuation", "RuntimeMaxFileSize=1\\\n# note\nM\n", {}),
    ("a backslash at the end of the file", "RuntimeMaxFileSize=3M\\", {}),
    ("an escaped backslash does not continue", "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=3M\\\\\nM\n",
     {}),
    ("a plus sign", "RuntimeMaxFileSize=+1M\n", {}),
    ("sums of units", "RuntimeMaxFileSize=1M 0K\n", {}),
    ("sums of units, a half", "RuntimeMaxFileSize=1M 512K\n", {}),
    ("units out of order", "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=1K 1M\n", {}),
    ("a fraction", "RuntimeMaxFileSize=1.5M\n", {}),
    ("bytes", "RuntimeMaxFileSize=3145728B\n", {}),
    ("beyond 16 EiB is refused", "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=15.9999E\n", {}),
    ("a fraction too long for 64 bits",
     "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=1.99999999999999999999M\n", {}),
    ("quotes are refused", "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=\"3M\"\n", {}),
    ("a comment after the value is refused", "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=3M # x\n",
     {}),
    ("a negative size is refused", "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=-3M\n", {}),
    ("hexadecimal is refused", "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=0x300000\n", {}),
    ("an empty assignment", "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=\n", {}),
    ("an empty assignment in a later drop-in", "RuntimeMaxFileSize=2M\n",
     {D + "50-empty.conf": "[Journal]\nRuntimeMaxFileSize=\n"}),
    ("the smallest file", "RuntimeMaxFileSize=1K\n", {}),
    ("zero", "RuntimeMaxFileSize=0\n", {}),
    ("larger than compact files take", "RuntimeMaxFileSize=5G\n", {}),
    ("an eighth of the use", "RuntimeMaxUse=24M\n", {}),
    ("a tiny use", "RuntimeMaxUse=100K\n", {}),
    ("a key in lower case is another key", "RuntimeMaxFileSize=2M\nruntimemaxfilesize=3M\n", {}),
    ("another section", "RuntimeMaxFileSize=2M\n[Other]\nRuntimeMaxFileSize=3M\n", {}),
    ("a section name with blanks", "RuntimeMaxFileSize=2M\n[ Journal ]\nRuntimeMaxFileSize=3M\n",
     {}),
    ("carriage returns", "RuntimeMaxFileSize=3M\r\n", {}),
    ("a line without an equals sign", "RuntimeMaxFileSize\nRuntimeMaxFileSize=3M\n", {}),
    ("drop-ins in name order", "RuntimeMaxFileSize=2M\n",
     {D + "20-b.conf": "[Journal]\nRuntimeMaxFileSize=4M\n",
      D + "10-a.conf": "[Journal]\nRuntimeMaxFileSize=3M\n"}),
    ("a drop-in without a section", "RuntimeMaxFileSize=2M\n",
     {D + "50-bare.conf": "RuntimeMaxFileSize=3M\n"}),
    ("a byte order mark opens a drop-in", "RuntimeMaxFileSize=2M\n",
     {D + "50-bom.conf": "\ufeff[Journal]\nRuntimeMaxFileSize=3M\n"}),
    ("a hidden drop-in is not read", "RuntimeMaxFileSize=2M\n",
     {D + ".hidden.conf": "[Journal]\nRuntimeMaxFileSize=3M\n"}),
    ("a drop-in not ending in .conf is not read", "RuntimeMaxFileSize=2M\n",
     {D + "50-x.conf.bak": "[Journal]\nRuntimeMaxFileSize=3M\n"}),
    ("a broken section header ends the reading", "RuntimeMaxFileSize=2M\n",
     {D + "10-broken.conf": "[Journal]\nRuntimeMaxFileSize=3M\n[Journal\nRuntimeMaxFileSize=5M\n",
      D + "20-later.conf": "[Journal]\nRuntimeMaxFileSize=4M\n"}),
    ("invalid UTF-8", "RuntimeMaxFileSize=2M\n",
     {D + "10-utf8.conf": b"[Journal]\n# \xff\nX=\xff\nRuntimeMaxFileSize=3M\n",
      D + "20-later.conf": "[Journal]\nRuntimeMaxFileSize=4M\n"}),
    ("a lone carriage return ends a line", "RuntimeMaxFileSize=2M\rRuntimeMaxFileSize=3M\n", {}),
    ("a NUL ends a line", "RuntimeMaxFileSize=2M\n",
     {D + "50-nul.conf": b"[Journal]\nRuntimeMaxFileSize=3M\0RuntimeMaxFileSize=4M\n"}),
    ("the largest size is journald's unset",
     "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=18446744073709551615\n", {}),
    ("the largest use is journald's unset", "RuntimeMaxUse=18446744073709551615\n", {}),
    ("LF CR ends one line", "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=\\\n\r3M\n", {}),
    ("CR NUL ends one line", "RuntimeMaxFileSize=2M\n",
     {D + "50-eol.conf": b"[Journal]\nRuntimeMaxFileSize=\\\r\x003M\n"}),
    ("LF NUL ends one line", "RuntimeMaxFileSize=2M\n",
     {D + "50-eol.conf": b"[Journal]\nRuntimeMaxFileSize=\\\n\x003M\n"}),
    ("CR LF NUL ends one line", "RuntimeMaxFileSize=2M\n",
     {D + "50-eol.conf": b"[Journal]\nRuntimeMaxFileSize=\\\r\n\x003M\n"}),
    ("LF LF ends two lines", "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=\\\n\n3M\n", {}),
    ("LF CR LF ends two lines", "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=\\\n\r\n3M\n", {}),
    ("NUL LF ends two lines", "RuntimeMaxFileSize=2M\n",
     {D + "50-eol.conf": b"[Journal]\nRuntimeMaxFileSize=\\\x00\n3M\n"}),
    ("a line of 1 MiB stops the reading", "RuntimeMaxFileSize=2M\n",
     {D + "10-long.conf": "[Journal]\nRuntimeMaxFileSize=3M\n#" + "x" * ((1 << 20) - 1)
      + "\nRuntimeMaxFileSize=5M\n",
      D + "20-later.conf": "[Journal]\nRuntimeMaxFileSize=4M\n"}),
    ("a line of 1 MiB less a byte does not", "RuntimeMaxFileSize=2M\n",
     {D + "10-long.conf": "[Journal]\nRuntimeMaxFileSize=3M\n#" + "x" * ((1 << 20) - 2)
      + "\nRuntimeMaxFileSize=5M\n",
      D + "20-later.conf": "[Journal]\nRuntimeMaxFileSize=4M\n"}),
    ("a file of more than 1 MiB is read whole", "RuntimeMaxFileSize=2M\n",
     {D + "50-big.conf": "[Journal]\n" + "# filler\n" * 150000 + "RuntimeMaxFileSize=3M\n"}),
    ("a directory as the main file", "",
     {"systemd/journald.conf": None, D + "50-x.conf": "[Journal]\nRuntimeMaxFileSize=3M\n"}),
]
