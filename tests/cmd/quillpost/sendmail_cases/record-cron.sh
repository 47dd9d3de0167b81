#!/usr/bin/env bash
# Records the mail Debian's cron of one release hands to /usr/sbin/sendmail
# for a job whose output is not plain ASCII and has a line over 76 bytes: how
# the release encodes job output (Content-Type, Content-Transfer-Encoding).
#
#   tests/cmd/quillpost/sendmail_cases/record-cron.sh RELEASE WORKDIR
#
# RELEASE is trixie, unstable, ...; the root comes from scripts/make-root.sh
# (RELEASE with systemd and s-nail, cached), cron is installed in it from
# Debian's archive, and the stand-in recorder.c is its /usr/sbin/sendmail.
# The call becomes case cron-RELEASE-encoded in cases.json and
# cron-RELEASE-encoded.eml beside this script (to_cases.py --add). Needs root,
# gcc and the Debian mirror; about two minutes, one of them waiting for
# cron's minute. Nothing is started on the machine itself.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 RELEASE WORKDIR" >&2; exit 2; }
release=$1
mkdir -p "$2"
work=$(cd "$2" && pwd)
root=$work/$release
id=cron-$release-encoded
say() { echo "record-cron: $*" >&2; }

. "$here/inside.sh"

rm -rf "$root" "$work/records"
say "making a $release root"
bash "$here/../../../../scripts/make-root.sh" "$release" "$root" systemd s-nail
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"  # start no service
chmod +x "$root/usr/sbin/policy-rc.d"
say "installing cron in $release"
# unstable's Release is valid for a week only; the root's archive may be older.
inside "$root" sh -c 'apt-get -o Acquire::Check-Valid-Until=false update -qq &&
              apt-get install -y -qq --no-install-recommends cron' \
  >"$work/$release-install.log" 2>&1 || { tail -n 20 "$work/$release-install.log" >&2; exit 1; }
gcc -O2 -Wall -Wextra -static -o "$root/usr/sbin/sendmail" "$here/recorder.c"
mkdir -m 1777 "$root/var/log/sendmail-record"

# The job: UTF-8, an "=", and a line of 110 bytes.
printf "MAILTO=root\n* * * * * root printf 'caf\\\\303\\\\251 a=b\\\\n'; seq -s, 1 40\n" \
  >"$root/etc/cron.d/record-encoded"
chmod 644 "$root/etc/cron.d/record-encoded"
second=$(date +%-S)
wait=$((60 - second + 10))
[ "$second" -lt 50 ] || wait=$((wait + 60))
say "running cron -f in $release for ${wait}s"
INSIDE_TIMEOUT=$wait inside "$root" cron -f >/dev/null 2>&1 || true

call=$(ls -d "$root"/var/log/sendmail-record/*/ | head -n 1)
[ -n "$call" ] || { say "no call recorded"; exit 1; }
mkdir -p "$work/records"
mv "$call" "$work/records/$id"
version=$(inside "$root" dpkg-query -W -f='${Version}' cron)
suite=$(inside "$root" sh -c '. /etc/os-release; echo "${VERSION_CODENAME:-$1} $(cat /etc/debian_version)"' _ "$release")
printf '{"package": "cron", "version": "%s", "suite": "%s", "how": "%s"}\n' "$version" "$suite" \
  "a * * * * job in /etc/cron.d with MAILTO=root printing caf\\u00e9 a=b and seq -s, 1 40" \
  >"$work/records/$id/meta.json"
python3 "$here/to_cases.py" --add "$work/records" "$here"
say "added $id to $here/cases.json"
