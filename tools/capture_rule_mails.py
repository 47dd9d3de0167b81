"""Captures the mails that mdadm, smartd, unattended-upgrades, apticron and
logwatch really send, as the fixtures of the mail rules
(tests/rule_mails/RELEASE/, packaging/rules.toml): in a fresh root of the
release (roots.Root) to which apt adds the packages (the release's own
versions, from its main suite), /usr/sbin/sendmail is a script
that keeps each mail as it came, byte for byte, and its command line beside it;
each program is then made to send its mail there, with the host name
"mailhost" (a UTS namespace of its own):

  mdadm               mdadm --monitor --scan --test --oneshot, one ARRAY line
                      in mdadm.conf (bookworm's 4.2 sends the test message
                      before it looks at the array, so no md driver is
                      needed; trixie's 4.4 opens the array first, and sends
                      nothing without one)
  smartd              /usr/share/smartmontools/smartd_warning.sh, with the
                      variables smartd sets for `-M test` (smartd.conf(5))
                      and SMARTD_MAILER the smartd-runner of Debian's
                      smartd.conf (-M exec), which runs run.d/10mail, which
                      runs /usr/bin/mail (bsd-mailx, which apticron pulls
                      in): a machine without a SMART disk gets no test mail
                      from smartd itself, and this chain is what smartd runs
                      to write and send it
  apticron            apticron, with the release's -updates and -security
                      suites added, so that updates are pending
  unattended-upgrades unattended-upgrade with Unattended-Upgrade::Mail "root"
                      and MailReport "always": once with the updates pending,
                      once more with /run/reboot-required present
  logwatch            logwatch --output mail --mailto root --range today

    python3 tools/capture_rule_mails.py [--release bookworm ...] [--out DIR]

Needs root and the network (Debian's archive). The mails are written as
OUT/RELEASE/NAME.eml (NAME from the table above, numbered when a program
sends more than one), the packages' versions as OUT/RELEASE/versions.txt;
each capture run replaces the release's directory.
"""

import argparse
import pathlib
import shutil
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.dont_write_bytecode = True
from roots import Root  # noqa: E402

# The root is the end-to-end tests' mail root of the release (releases.py's
# packages, from make-root.sh's cache), to which apt adds the senders: apt,
# unlike debootstrap, resolves what they need. dma: logwatch and apticron
# (through bsd-mailx) need some mail transport agent; the capturing sendmail
# takes its place at /usr/sbin/sendmail.
BASE_PACKAGES = ("systemd", "s-nail")
PACKAGES = ("mdadm", "smartmontools", "unattended-upgrades", "apticron", "logwatch", "dma")

# The capturing sendmail: the mail as it came in SPOOL/N.eml, its command
# line in SPOOL/N.argv.
CAPTURE = """#!/bin/sh
spool=/var/tmp/captured
mkdir -p "$spool"
n=$(date +%s%N)
printf '%s\\n' "$@" >"$spool/$n.argv"
cat >"$spool/$n.eml"
"""

MDADM_CONF = ("MAILADDR root\n"
              "ARRAY /dev/md0 metadata=1.2 UUID=3aaa0122:29827cfa:5331ad66:ca767371\n")

UPGRADES_CONF = ('Unattended-Upgrade::Mail "root";\n'
                 'Unattended-Upgrade::MailReport "always";\n')

# What smartd hands smartd_warning.sh for its test mail (smartd.conf(5),
# "-M test" and the SMARTD_ variables).
SMARTD_TEST = {
    "SMARTD_MAILER": "/usr/share/smartmontools/smartd-runner",
    "SMARTD_DEVICE": "/dev/sda",
    "SMARTD_DEVICETYPE": "sat",
    "SMARTD_DEVICESTRING": "/dev/sda [SAT]",
    "SMARTD_DEVICEINFO": "WDC WD40EFRX-68N32N0, S/N:WD-WCC7K0000000, WWN:5-0014ee-000000000, "
                         "FW:82.00A82, 4.00 TB",
    "SMARTD_FAILTYPE": "EmailTest",
    "SMARTD_ADDRESS": "root",
    "SMARTD_MESSAGE": "TEST EMAIL from smartd for device: /dev/sda [SAT]",
    "SMARTD_TFIRST": "Fri Dec 18 11:00:00 2026 UTC",
    "SMARTD_TFIRSTEPOCH": "1797591600",
    "SMARTD_PREVCNT": "0",
    "SMARTD_NEXTDAYS": "",
}


def in_root(root, argv, env=None, check=True):
    """Runs `argv` chrooted into `root` with the host name "mailhost"."""
    variables = [f"{k}={v}" for k, v in (env or {}).items()]
    command = ["unshare", "--uts", "sh", "-c", 'hostname mailhost && exec "$@"', "sh",
               "env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8",
               *variables, *argv]
    done = root.run_in(command, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited with {done.returncode}: "
                           f"{done.stdout[-2000:]}{done.stderr[-2000:]}")
    return done


def taken(root, name, out):
    """Moves the mails captured since the last call to OUT/NAME.eml (NAME-2.eml
    and so on after the first), oldest first; returns their names, each with
    the command line it was sent with."""
    spool = root.path / "var" / "tmp" / "captured"
    mails = sorted(spool.glob("*.eml")) if spool.exists() else []
    kept = []
    for number, mail in enumerate(mails, start=1):
        target = out / (f"{name}.eml" if number == 1 else f"{name}-{number}.eml")
        shutil.move(mail, target)
        argv = mail.with_suffix(".argv")
        kept.append(f"{target.name} (sendmail {' '.join(argv.read_text().split())})")
        argv.unlink()
    return kept


def capture(release, out):
    root = Root.make(release, BASE_PACKAGES)
    try:
        shutil.copy2("/etc/resolv.conf", root.path / "etc" / "resolv.conf")
        in_root(root, ["apt-get", "update", "-q"])
        in_root(root, ["apt-get", "install", "-y", "-q", "--no-install-recommends", *PACKAGES],
                env={"DEBIAN_FRONTEND": "noninteractive"})
        out.mkdir(parents=True, exist_ok=True)
        versions = in_root(root, ["dpkg-query", "-W", "-f", "${Package} ${Version}\n",
                                  *PACKAGES, "bsd-mailx"])
        (out / "versions.txt").write_text(versions.stdout)
        sendmail = root.path / "usr" / "sbin" / "sendmail"
        sendmail.unlink(missing_ok=True)  # dma's link, which a write would follow
        sendmail.write_text(CAPTURE)
        sendmail.chmod(0o755)
        with (root.path / "etc" / "hosts").open("a") as hosts:
            hosts.write("127.0.1.1 mailhost.example.org mailhost\n")
        mirror = "http://deb.debian.org"
        (root.path / "etc" / "apt" / "sources.list.d" / "updates.list").write_text(
            f"deb {mirror}/debian {release}-updates main\n"
            f"deb {mirror}/debian-security {release}-security main\n")
        (root.path / "etc" / "mdadm").mkdir(exist_ok=True)
        (root.path / "etc" / "mdadm" / "mdadm.conf").write_text(MDADM_CONF)
        (root.path / "etc" / "apt" / "apt.conf.d" / "52capture").write_text(UPGRADES_CONF)
        found = {}

        in_root(root, ["mdadm", "--monitor", "--scan", "--test", "--oneshot"], check=False)
        found["mdadm"] = taken(root, "mdadm-test", out)

        in_root(root, ["/usr/share/smartmontools/smartd_warning.sh"], env=SMARTD_TEST)
        found["smartd"] = taken(root, "smartd-test", out)

        in_root(root, ["apt-get", "update", "-q"])
        in_root(root, ["apticron"])
        found["apticron"] = taken(root, "apticron", out)

        in_root(root, ["unattended-upgrade"])
        found["unattended-upgrades"] = taken(root, "unattended-upgrades", out)
        (root.path / "run").mkdir(exist_ok=True)
        (root.path / "run" / "reboot-required").write_text("*** System restart required ***\n")
        in_root(root, ["unattended-upgrade"])
        found["unattended-upgrades, reboot required"] = taken(
            root, "unattended-upgrades-reboot", out)

        in_root(root, ["logwatch", "--output", "mail", "--mailto", "root", "--range", "today"])
        found["logwatch"] = taken(root, "logwatch", out)
        return found
    finally:
        root.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--release", action="append", default=None)
    parser.add_argument("--out", default=str(HERE.parent / "tests" / "rule_mails"))
    options = parser.parse_args()
    for release in options.release or ["bookworm", "trixie"]:
        out = pathlib.Path(options.out) / release
        shutil.rmtree(out, ignore_errors=True)
        for program, mails in capture(release, out).items():
            print(f"{release} {program}: {', '.join(mails) or 'no mail'}")


if __name__ == "__main__":
    main()
