#!/usr/bin/env bash
# Records how Debian's mail-sending programs call /usr/sbin/sendmail: each
# program runs for real in a Debian chroot whose sendmail is a recording
# stand-in (recorder.c), and the calls become cases.json and the NAME.eml
# inputs beside this script.
#
#   tests/cmd/quillpost/sendmail_cases/record.sh WORKDIR
#
# WORKDIR keeps the chroots (made with debootstrap when missing, reused when
# present) and the raw records. Needs root, debootstrap, dpkg-dev, gcc (for a
# static binary) and the Debian mirror; takes about ten minutes, four of them
# waiting for cron's minutes. The machine itself is left alone: the programs
# are installed and started in the chroots only, inside a private mount
# namespace, and every daemon started is stopped by its own timeout.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 WORKDIR" >&2; exit 2; }
mkdir -p "$1"
work=$(cd "$1" && pwd)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
records=$work/records
rm -rf "$records"
mkdir -p "$records"

say() { echo "record: $*" >&2; }

. "$here/inside.sh"

# collect ROOT LABEL PACKAGE HOW MARKER: moves the new calls recorded in ROOT
# whose input holds MARKER to $records/LABEL (LABEL-2, ... when several), with
# a note of the program, its version and how it was made to send.
collect() {
  local root=$1 label=$2 package=$3 how=$4 marker=$5 n=0 dir
  local version suite
  version=$(inside "$root" dpkg-query -W -f='${Version}' "$package")
  suite=$(inside "$root" sh -c '. /etc/os-release; echo "$VERSION_CODENAME $(cat /etc/debian_version)"')
  for dir in $(ls -d "$root"/var/log/sendmail-record/*/ 2>/dev/null | sort); do
    grep -qF -- "$marker" "$dir/stdin" || continue
    n=$((n + 1))
    local name=$label
    [ $n -gt 1 ] && name=$label-$n
    mv "$dir" "$records/$name"
    python3 -c 'import json, sys; print(json.dumps(dict(zip(["package", "version", "suite", "how"], sys.argv[1:]))))' \
      "$package" "$version" "$suite" "$how" >"$records/$name/meta.json"
  done
  [ $n -gt 0 ] || { echo "record: $label: no call recorded" >&2; exit 1; }
  say "$label: $n call(s)"
}

# run_cron ROOT DAEMON...: lets cron run its jobs once, then stops it.
run_cron() {
  local root=$1
  shift
  # Past the next minute's start, with time for the jobs to finish; a daemon
  # started in a minute's last seconds may leave that minute out.
  local second wait
  second=$(date +%-S)
  wait=$((60 - second + 10))
  [ "$second" -lt 50 ] || wait=$((wait + 60))
  say "running $* in $(basename "$root") for ${wait}s"
  INSIDE_TIMEOUT=$wait inside "$root" "$@" >/dev/null 2>&1 || true
}

# --- the stand-in and the packages that carry it --------------------------
gcc -O2 -Wall -Wextra -static -o "$work/recorder" "$here/recorder.c"

deb() {  # deb DIR: builds DIR into DIR.deb
  dpkg-deb --root-owner-group -b "$1" "$1.deb" >/dev/null
}
rm -rf "$work/pkg"
mkdir -p "$work/pkg/recorder-mta/DEBIAN" "$work/pkg/recorder-mta/usr/sbin" "$work/pkg/recorder-mta/usr/lib"
cp "$work/recorder" "$work/pkg/recorder-mta/usr/sbin/sendmail"
ln -s ../sbin/sendmail "$work/pkg/recorder-mta/usr/lib/sendmail"
cat >"$work/pkg/recorder-mta/DEBIAN/control" <<EOF
Package: recorder-mta
Version: 1.0
Architecture: $(dpkg --print-architecture)
Maintainer: quillpost maintainers <root@localhost>
Provides: mail-transport-agent
Conflicts: mail-transport-agent
Replaces: mail-transport-agent
Section: mail
Priority: optional
Description: records how programs call sendmail
 Stands in for the MTA, so that no other comes with the programs.
EOF
deb "$work/pkg/recorder-mta"

# uu-probe: 1.0 installed, 2.0 for unattended-upgrades to install, 3.0 with
# NEWS for apt-listchanges to mail.
for v in 1.0 2.0 3.0; do
  d=$work/pkg/uu-probe_$v
  mkdir -p "$d/DEBIAN" "$d/usr/share/doc/uu-probe"
  printf 'Package: uu-probe\nVersion: %s\nArchitecture: all\nMaintainer: quillpost maintainers <root@localhost>\nSection: misc\nPriority: optional\nDescription: a package to upgrade\n Lets unattended-upgrades and apt-listchanges send their mail.\n' \
    "$v" >"$d/DEBIAN/control"
  printf 'uu-probe (%s) bookworm; urgency=medium\n\n  * Release %s.\n\n -- quillpost maintainers <root@localhost>  Tue, 15 Dec 2026 10:00:00 +0000\n' \
    "$v" "$v" | gzip -9n >"$d/usr/share/doc/uu-probe/changelog.Debian.gz"
  if [ "$v" = 3.0 ]; then
    printf 'uu-probe (3.0) bookworm; urgency=medium\n\n  * The probe now reads /etc/uu-probe.conf.\n\n -- quillpost maintainers <root@localhost>  Tue, 15 Dec 2026 10:00:00 +0000\n' |
      gzip -9n >"$d/usr/share/doc/uu-probe/NEWS.Debian.gz"
  fi
  deb "$d"
done

# --- chroots ----------------------------------------------------------------
chroot_for() {  # chroot_for SUITE PACKAGES...
  local suite=$1 root=$work/$1
  shift
  if [ ! -x "$root/usr/bin/apt-get" ]; then
    say "debootstrap $suite"
    rm -rf "$root"
    debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/$suite-debootstrap.log" 2>&1
  fi
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"  # start no service
  chmod +x "$root/usr/sbin/policy-rc.d"
  cp "$work/pkg/recorder-mta.deb" "$root/tmp/"
  say "installing $* in $suite"
  inside "$root" sh -c 'apt-get update -qq && dpkg -i /tmp/recorder-mta.deb >/dev/null &&
                    apt-get install -y -qq --no-install-recommends "$@" >/dev/null' _ "$@" \
    >"$work/$suite-install.log" 2>&1 || { tail -n 20 "$work/$suite-install.log" >&2; exit 1; }
  # Made here, writable by all: cron runs a user's mail as that user, and two
  # first calls at once would race to make it.
  rm -rf "$root/var/log/sendmail-record"
  mkdir -m 1777 "$root/var/log/sendmail-record"
}

bookworm=$work/bookworm
trixie=$work/trixie
chroot_for bookworm cron bsd-mailx s-nail mdadm smartmontools unattended-upgrades \
  apt-listchanges logwatch
chroot_for trixie cronie

# --- cron (Debian's), bookworm ----------------------------------------------
rm -f "$bookworm"/etc/cron.d/record-*
printf "MAILTO=root\n* * * * * root printf 'marker-cron-root\\\\n.\\\\nline after a lone dot\\\\ncaf\\\\303\\\\251\\\\n'\n" \
  >"$bookworm/etc/cron.d/record-root"
printf 'MAILFROM=backup-bot@example.com\nMAILTO=ops@example.com,root\n* * * * * root echo marker-cron-mailfrom\n' \
  >"$bookworm/etc/cron.d/record-mailfrom"
chmod 644 "$bookworm"/etc/cron.d/record-*
inside "$bookworm" sh -c 'id alice >/dev/null 2>&1 || useradd -m -s /bin/sh alice
                      echo "* * * * * echo marker-cron-user" | crontab -u alice -'
run_cron "$bookworm" cron -f
rm -f "$bookworm"/etc/cron.d/record-*
inside "$bookworm" crontab -u alice -r
collect "$bookworm" cron cron "a * * * * job in /etc/cron.d with MAILTO=root" marker-cron-root
collect "$bookworm" cron-mailfrom cron "a * * * * job in /etc/cron.d with MAILFROM and MAILTO=ops@example.com,root" marker-cron-mailfrom
collect "$bookworm" cron-user cron "a * * * * job in user alice's crontab, no MAILTO" marker-cron-user

# --- mail: bsd-mailx and s-nail ---------------------------------------------
inside "$bookworm" sh -c '
  printf "marker-bsd-mailx-one\n" | bsd-mailx -s "disk report" root
  printf "marker-bsd-mailx-two\n" | bsd-mailx -s "disk report" root ops@example.com
  printf "marker-bsd-mailx-from\n" | bsd-mailx -s "disk report" -r backup-bot@example.com root
  printf "marker-bsd-mailx-dot\n.\nline after a lone dot\n" | bsd-mailx -s "lone dot" root
  printf "marker-s-nail-one\n" | s-nail -s "disk report" root
  printf "marker-s-nail-two\n" | s-nail -s "disk report" root ops@example.com
  printf "marker-s-nail-from\n" | s-nail -s "disk report" -r backup-bot@example.com root'
collect "$bookworm" bsd-mailx bsd-mailx "printf ... | mail -s 'disk report' root" marker-bsd-mailx-one
collect "$bookworm" bsd-mailx-two bsd-mailx "mail -s 'disk report' root ops@example.com" marker-bsd-mailx-two
collect "$bookworm" bsd-mailx-from bsd-mailx "mail -s 'disk report' -r backup-bot@example.com root" marker-bsd-mailx-from
collect "$bookworm" bsd-mailx-dot bsd-mailx "mail -s 'lone dot' root, a body with a line holding only a dot" marker-bsd-mailx-dot
collect "$bookworm" s-nail s-nail "printf ... | s-nail -s 'disk report' root" marker-s-nail-one
collect "$bookworm" s-nail-two s-nail "s-nail -s 'disk report' root ops@example.com" marker-s-nail-two
collect "$bookworm" s-nail-from s-nail "s-nail -s 'disk report' -r backup-bot@example.com root" marker-s-nail-from

# --- mdadm --------------------------------------------------------------------
# No md driver is needed: --test sends its TestMessage for each ARRAY line.
printf 'MAILADDR root\nARRAY /dev/md0 metadata=1.2 UUID=3aaa0122:29827cfa:5331ad66:ca767371\n' \
  >"$bookworm/tmp/mdadm.conf"
inside "$bookworm" mdadm --monitor --scan --oneshot --test --config=/tmp/mdadm.conf
collect "$bookworm" mdadm mdadm "mdadm --monitor --scan --oneshot --test with MAILADDR root and one ARRAY line" TestMessage

# --- smartd ---------------------------------------------------------------------
# smartd needs a disk that answers SMART commands to send its -M test mail; it
# then runs smartd_warning.sh with these variables, which goes on through
# Debian's smartd-runner and run.d/10mail to /usr/bin/mail.
inside "$bookworm" env SMARTD_MAILER=/usr/share/smartmontools/smartd-runner SMARTD_ADDRESS=root \
  SMARTD_FAILTYPE=EmailTest SMARTD_MESSAGE='TEST EMAIL from smartd for device: /dev/sda [SAT]' \
  SMARTD_DEVICE=/dev/sda SMARTD_DEVICETYPE=sat SMARTD_DEVICESTRING='/dev/sda [SAT]' \
  SMARTD_DEVICEINFO='QEMU HARDDISK, S/N:QM00001, FW:2.5+, 16.0 MB' SMARTD_PREVCNT=0 \
  SMARTD_TFIRST='Tue Dec 15 10:00:00 2026 UTC' SMARTD_TFIRSTEPOCH=1797328800 SMARTD_NEXTDAYS= \
  /usr/share/smartmontools/smartd_warning.sh
collect "$bookworm" smartd smartmontools "smartd_warning.sh as smartd runs it for -M test -M exec smartd-runner (Debian's default)" EmailTest

# --- unattended-upgrades and apt-listchanges -------------------------------------
mkdir -p "$bookworm/srv/probe-repo"
cp "$work/pkg/uu-probe_2.0.deb" "$work/pkg/uu-probe_3.0.deb" "$bookworm/srv/probe-repo/"
cp "$work/pkg/uu-probe_1.0.deb" "$bookworm/tmp/"
# An origin that unattended-upgrades' default configuration accepts.
printf 'Origin: Debian\nLabel: Debian\nSuite: stable\nCodename: bookworm\n' >"$bookworm/srv/probe-repo/Release"
echo 'deb [trusted=yes] file:/srv/probe-repo ./' >"$bookworm/etc/apt/sources.list.d/probe-repo.list"
printf 'Unattended-Upgrade::Mail "root";\nUnattended-Upgrade::MailReport "always";\n' \
  >"$bookworm/etc/apt/apt.conf.d/51record"
(cd "$bookworm/srv/probe-repo" && rm -f uu-probe_3.0.deb && dpkg-scanpackages -m . /dev/null >Packages 2>/dev/null)
# The repository's Release never changes, so apt is made to read it afresh.
refresh='rm -f /var/lib/apt/lists/_srv_probe-repo_*; apt-get update -qq 2>/dev/null'
inside "$bookworm" sh -c "dpkg -i /tmp/uu-probe_1.0.deb >/dev/null; $refresh; unattended-upgrade" \
  >/dev/null 2>&1
collect "$bookworm" unattended-upgrades unattended-upgrades "unattended-upgrade upgrading one package, Unattended-Upgrade::Mail \"root\", MailReport \"always\"" "unattended-upgrades result"
cp "$work/pkg/uu-probe_3.0.deb" "$bookworm/srv/probe-repo/"
(cd "$bookworm/srv/probe-repo" && dpkg-scanpackages -m . /dev/null >Packages 2>/dev/null)
# Forget the news already shown, so that a second recording mails them again.
inside "$bookworm" sh -c "rm -f /var/lib/apt/listchanges.db; $refresh
                          APT_LISTCHANGES_FRONTEND=mail apt-get install -y -qq uu-probe" >/dev/null 2>&1
collect "$bookworm" apt-listchanges apt-listchanges "APT_LISTCHANGES_FRONTEND=mail apt-get install of a package with NEWS.Debian (email_address=root, Debian's default)" "apt-listchanges: news"
rm -f "$bookworm/etc/apt/sources.list.d/probe-repo.list" "$bookworm/etc/apt/apt.conf.d/51record"

# --- logwatch -----------------------------------------------------------------------
inside "$bookworm" logwatch --output mail --range today --detail low
collect "$bookworm" logwatch logwatch "logwatch --output mail, as /etc/cron.daily/00logwatch runs it" "Logwatch for"

# --- cronie, then Debian's cron, trixie ----------------------------------------------
rm -f "$trixie"/etc/cron.d/record-*
printf "MAILTO=root\n* * * * * root printf 'marker-cronie-root\\\\n.\\\\nline after a lone dot\\\\n'\n" \
  >"$trixie/etc/cron.d/record-root"
printf 'MAILFROM=backup-bot@example.com\nMAILTO=ops@example.com,root\n* * * * * root echo marker-cronie-mailfrom\n' \
  >"$trixie/etc/cron.d/record-mailfrom"
chmod 644 "$trixie"/etc/cron.d/record-*
run_cron "$trixie" crond -n
collect "$trixie" cronie cronie "a * * * * job in /etc/cron.d with MAILTO=root" marker-cronie-root
collect "$trixie" cronie-mailfrom cronie "a * * * * job in /etc/cron.d with MAILFROM and MAILTO=ops@example.com,root" marker-cronie-mailfrom

inside "$trixie" apt-get install -y -qq --no-install-recommends cron >"$work/trixie-cron.log" 2>&1
printf "MAILTO=root\n* * * * * root printf 'marker-trixie-cron\\\\n'\n" >"$trixie/etc/cron.d/record-root"
rm -f "$trixie/etc/cron.d/record-mailfrom"
run_cron "$trixie" cron -f
rm -f "$trixie"/etc/cron.d/record-*
collect "$trixie" cron-trixie cron "a * * * * job in /etc/cron.d with MAILTO=root" marker-trixie-cron

python3 "$here/to_cases.py" "$records" "$here"
say "wrote $here/cases.json"
