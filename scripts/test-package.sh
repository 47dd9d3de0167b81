#!/usr/bin/env bash
# Checks quillpost as a user gets it, from an already built tree:
#   scripts/test-package.sh BUILD_DIR
# - lints the manual page (mandoc -Tlint and groff -ww, no message allowed);
# - checks the example configuration against the built-in defaults;
# - builds both Debian packages with one cpack run (cpack -G DEB) and checks
#   their control fields and exact file lists: quillpost, and quillpost-mta,
#   the mail transport agent made of links to quillpost's sendmail front end;
# - checks the packaged quillpost-notify@.service with systemd-analyze verify;
# - simulates `apt-get install` of both packages and cron on a machine with
#   nothing installed, and checks that no other mail transport agent comes;
# - unpacks it into a temporary root (dpkg -x) and runs the installed binary
#   against a private journal, with no configuration file and with the example
#   one, reading each entry back;
# - checks that a fatal stop's stack trace names source files and lines (the
#   installed binary keeps its debug information);
# - runs cmake --install into a temporary prefix.
# Needs root (the private journal uses a mount namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

fail() {
  echo "test-package: FAIL: $*" >&2
  exit 1
}
[ $# -eq 1 ] || fail "usage: scripts/test-package.sh BUILD_DIR"
[ -d "$1" ] || fail "no build directory $1"
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps file mandoc groff journalctl python3 readelf \
  apt-get apt-cache systemd-analyze man; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (run scripts/setup.sh --tests)"
done
[ -f "$build/version.txt" ] || fail "$build/version.txt is missing: build quillpost first"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(head -n 1 "$build/version.txt")
debversion=$(cmake -DQUILLPOST_VERSION="$version" -P packaging/DebianVersion.cmake)

echo "-- manual page lint"
lint=$(mandoc -Tlint man/quillpost.1 2>&1 || true)
[ -z "$lint" ] || fail "mandoc -Tlint man/quillpost.1:"$'\n'"$lint"
lint=$(groff -ww -z -man man/quillpost.1 2>&1 || true)
[ -z "$lint" ] || fail "groff -ww -z -man man/quillpost.1:"$'\n'"$lint"

echo "-- example configuration holds the built-in defaults"
python3 - "$src/packaging/quillpost.toml.example" "$src"/config/*.cpp <<'EOF' ||
import ast, re, sys, tomllib
example, sources = sys.argv[1], sys.argv[2:]
# The built-in text is the run of adjacent C++ string literals, assigned to a
# constant, that begins with the [destinations] table.
literal = r'"(?:[^"\\\n]|\\.)*"'
runs = [
    "".join(ast.literal_eval(s) for s in re.findall(literal, m.group(1)))
    for path in sources
    for m in re.finditer(r'=\s*((?:\s*' + literal + r')+)\s*;', open(path).read())
]
builtin = [r for r in runs if r.startswith("[destinations]")]
if len(builtin) != 1:
    sys.exit(f"found {len(builtin)} built-in configuration texts in config/*.cpp, want 1")
want, got = tomllib.loads(builtin[0]), tomllib.load(open(example, "rb"))
if want != got:
    sys.exit(f"{example} gives {got}, the built-in defaults are {want}")
EOF
  fail "packaging/quillpost.toml.example does not match the built-in defaults"

echo "-- Debian packages"
rm -f "$build"/package/quillpost_*.deb "$build"/package/quillpost-mta_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
}
arch=$(dpkg --print-architecture)
deb="$build/package/quillpost_${debversion}_${arch}.deb"
mta="$build/package/quillpost-mta_${debversion}_${arch}.deb"
for f in "$deb" "$mta"; do
  [ -f "$f" ] || fail "cpack made no $f (made: $(ls "$build/package"))"
done

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quillpost ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$debversion" ] || fail "Version is '$(field Version)', want '$debversion'"
[ "$(field Section)" = admin ] || fail "Section is '$(field Section)'"
depends=$(field Depends)
# libstdc++ and libgcc are linked into the program: no dependency on them.
for dep in 'libcurl4 (>= ' 'libc6 (>= '; do
  [[ ", $depends" == *", $dep"* ]] || fail "Depends lacks '$dep...': $depends"
done
[[ $depends != *libstdc++* ]] || fail "Depends names libstdc++, which is linked in: $depends"
[[ "$(field Recommends)" == *systemd* ]] || fail "Recommends lacks systemd: $(field Recommends)"
for f in Provides Conflicts Replaces; do
  [ -z "$(field $f)" ] || fail "quillpost has $f: $(field $f)"
done

mta_field() { dpkg-deb -f "$mta" "$1"; }
for want in "Package=quillpost-mta" "Version=$debversion" "Architecture=$arch" "Section=mail" \
  "Priority=optional" "Depends=quillpost (= $debversion)" "Provides=mail-transport-agent" \
  "Conflicts=mail-transport-agent" "Replaces=mail-transport-agent" "Recommends=" \
  "Maintainer=$(field Maintainer)"; do
  [ "$(mta_field "${want%%=*}")" = "${want#*=}" ] ||
    fail "quillpost-mta: ${want%%=*} is '$(mta_field "${want%%=*}")', want '${want#*=}'"
done
summary=$(mta_field Description | sed -n 1p)
[ "$summary" = "mail transport agent that hands every local mail to quillpost" ] ||
  fail "quillpost-mta: unexpected summary: $summary"

# Both unpacked into one root, so that the links can be followed.
dpkg -x "$deb" "$work/root"
files=$(cd "$work/root" && find . -type f -o -type l | LC_ALL=C sort)
want=$'./usr/bin/quillpost
./usr/lib/systemd/system/quillpost-notify-recovery@.service
./usr/lib/systemd/system/quillpost-notify@.service
./usr/lib/systemd/user/quillpost-notify-recovery@.service
./usr/lib/systemd/user/quillpost-notify@.service
./usr/libexec/quillpost/quillpost-notify
./usr/sbin/quillpost-sendmail
./usr/share/doc/quillpost/quillpost.toml.example
./usr/share/man/man1/quillpost.1.gz'
[ "$files" = "$want" ] || fail "quillpost holds"$'\n'"$files"$'\n'"instead of"$'\n'"$want"
dpkg -x "$mta" "$work/mta-root"
mta_files=$(cd "$work/mta-root" && find . -type f -o -type l | LC_ALL=C sort)
mta_want=$'./usr/bin/mailq\n./usr/lib/sendmail\n./usr/sbin/newaliases\n./usr/sbin/sendmail'
[ "$mta_files" = "$mta_want" ] || fail "quillpost-mta holds"$'\n'"$mta_files"$'\n'"instead of"$'\n'"$mta_want"
dpkg -x "$mta" "$work/root"
for link in usr/sbin/quillpost-sendmail=../bin/quillpost usr/sbin/sendmail=quillpost-sendmail \
  usr/sbin/newaliases=quillpost-sendmail usr/lib/sendmail=../sbin/quillpost-sendmail \
  usr/bin/mailq=../sbin/quillpost-sendmail; do
  path=$work/root/${link%%=*}
  [ -L "$path" ] || fail "${link%%=*} is not a symbolic link"
  [ "$(readlink "$path")" = "${link#*=}" ] || fail "${link%%=*} points to $(readlink "$path"), want ${link#*=}"
  [ "$(readlink -f "$path")" = "$work/root/usr/bin/quillpost" ] || fail "${link%%=*} does not lead to usr/bin/quillpost"
done

bin=$work/root/usr/bin/quillpost
[ -x "$bin" ] || fail "usr/bin/quillpost is not executable"
[ -x "$work/root/usr/libexec/quillpost/quillpost-notify" ] || fail "quillpost-notify is not executable"
zcat "$work/root/usr/share/man/man1/quillpost.1.gz" | cmp -s - man/quillpost.1 ||
  fail "the packaged manual page differs from man/quillpost.1"
cmp -s "$work/root/usr/share/doc/quillpost/quillpost.toml.example" packaging/quillpost.toml.example ||
  fail "the packaged example configuration differs from packaging/quillpost.toml.example"
for f in quillpost-notify@.service quillpost-notify-recovery@.service; do
  cmp -s "$work/root/usr/lib/systemd/system/$f" "packaging/systemd/$f" ||
    fail "the packaged $f differs from packaging/systemd/$f"
  cmp -s "$work/root/usr/lib/systemd/user/$f" "packaging/systemd/user/$f" ||
    fail "the packaged user $f differs from packaging/systemd/user/$f"
done
readelf -S "$bin" | grep -q '\.debug_line' || fail "usr/bin/quillpost has no line information"

echo "-- packaged quillpost-notify units: systemd-analyze verify"
# The units name /usr/libexec/quillpost/quillpost-notify and quillpost(1):
# the package's /usr is laid over the machine's in a private mount namespace.
verify=$(unshare -m --propagation private sh -c \
  'mount -t overlay overlay -o lowerdir="$1/usr:/usr" /usr &&
   systemd-analyze verify /usr/lib/systemd/system/quillpost-notify@.service \
     /usr/lib/systemd/system/quillpost-notify-recovery@.service' _ "$work/root" 2>&1) ||
  fail "systemd-analyze verify quillpost-notify units:"$'\n'"$verify"
[ -z "$verify" ] || fail "systemd-analyze verify quillpost-notify units:"$'\n'"$verify"

echo "-- apt-get --simulate install of both packages and cron brings no other MTA"
# On a machine where nothing is installed yet (an empty dpkg status), with
# Recommends followed as apt does by default: cron recommends an MTA, and
# quillpost-mta must be the one that satisfies it.
if ! apt-cache show cron >/dev/null 2>&1; then
  echo "test-package: apt knows no cron package: apt-get update" >&2
  apt-get update -qq
fi
: >"$work/empty-status"
apt_opts=(-o Dir::State::status="$work/empty-status" -o APT::Install-Recommends=true
  -o Debug::NoLocking=true)
apt-get "${apt_opts[@]}" --simulate -q install "$deb" "$mta" cron >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  fail "apt-get --simulate install of quillpost, quillpost-mta and cron failed"
}
installed=$(sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$work/apt.log" | sort)
for p in quillpost quillpost-mta cron; do
  grep -qx "$p" <<<"$installed" || fail "the simulated install does not install $p:"$'\n'"$(cat "$work/apt.log")"
done
# Every package that provides mail-transport-agent, as apt knows them.
mtas=$(apt-cache "${apt_opts[@]}" showpkg mail-transport-agent |
  sed -n '/^Reverse Provides:/,$p' | sed -n 's/^\([a-z0-9][a-z0-9.+-]*\) .*/\1/p' | sort -u)
[ -n "$mtas" ] || fail "apt knows no package that provides mail-transport-agent"
others=$(comm -12 <(grep -vx quillpost-mta <<<"$mtas") - <<<"$installed")
[ -z "$others" ] || fail "the simulated install brings another MTA: $others"$'\n'"$(cat "$work/apt.log")"

echo "-- installed binary: stack trace of a fatal stop names files and lines"
mkdir -p "$work/home-bad/.config/brindle"
printf '[destinations\n' >"$work/home-bad/.config/brindle/quillpost.toml"
status=0
env -i PATH=/usr/bin:/bin HOME="$work/home-bad" TZ=UTC \
  "$bin" </dev/null >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 2 ] || fail "an invalid configuration file gave status $status, want 2; stderr: $(cat "$work/err")"
sed -n 1p "$work/err" | grep -Eq "^[0-9/]{10} [0-9:]{8} ERROR Error reading configuration file path=$work/home-bad/.config/brindle/quillpost.toml error=\"While parsing config: toml: " ||
  fail "unexpected diagnostic line: $(sed -n 1p "$work/err")"
sed -n 2p "$work/err" | grep -q '^panic: While parsing config: toml: ' ||
  fail "unexpected fatal stop: $(sed -n 2p "$work/err")"
grep -Eq '/cmd/quillpost/main\.cpp:[0-9]+' "$work/err" ||
  fail "the stack trace names no source line of main.cpp:"$'\n'"$(cat "$work/err")"

echo "-- installed binary: stack trace of a failure event names files and lines"
PYTHONDONTWRITEBYTECODE=1 python3 - "$bin" "$src/tests/e2e" <<'EOF' ||
import subprocess, sys
sys.path.insert(0, sys.argv[2])
from receiver import Receiver
with Receiver() as service:
    # Empty input: "Error reading message from stdin", reported as a failure event.
    subprocess.run([sys.argv[1], "root"], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
                        "QUILLPOST_SENTRY__DSN": service.dsn()}, check=True)
    requests = service.wait_for(1)
if not requests:
    sys.exit("no failure event arrived")
frames = requests[0].event()["exception"]["values"][-1]["stacktrace"]["frames"]
main = [f for f in frames if f.get("function") == "main"]
if not main or not main[0].get("abs_path", "").endswith("/cmd/quillpost/main.cpp") \
        or not main[0].get("lineno"):
    sys.exit(f"the event's frames name no file and line of main: {frames}")
EOF
  fail "the installed binary's failure event has no named frames"

echo "-- installed binary against a private journal"
mkdir -p "$work/home-none" "$work/home-example/.config/brindle"
cp packaging/quillpost.toml.example "$work/home-example/.config/brindle/quillpost.toml"
for dir in /etc/brindle /etc; do
  for f in "$dir"/quillpost{.json,.toml,.yaml,.yml,.properties,.props,.prop,.hcl,.tfvars,.dotenv,.env,.ini,}; do
    [ -f "$f" ] && echo "test-package: note: $f exists and applies to the run without a home file" >&2
  done
done
cat >"$work/run.sh" <<'EOF'
# Runs the installed binary once per home directory, then prints each entry
# that arrived as JSON, one line per run.
set -eu
work=$1 bin=$2
i=0
for home in home-none home-example; do
  i=$((i + 1))
  status=0
  printf 'From: Cron Daemon <root@example.com>\nTo: root\nSubject: package check %s %s\nDate: Tue, 1 Jul 2003 10:52:37 +0200\n\n  \nline one\nline two\n\n' \
    "$$" "$i" | env -i PATH=/usr/bin:/bin HOME="$work/$home" TZ=UTC "$bin" root \
    >"$work/$home.out" 2>"$work/$home.err" || status=$?
  echo "$status" >"$work/$home.status"
done
for i in 1 2; do
  for _ in $(seq 100); do
    entry=$(journalctl -o json --no-pager SUBJECT="package check $$ $i" 2>/dev/null | head -n 1)
    [ -n "$entry" ] && break
    sleep 0.05
  done
  [ -n "$entry" ] || entry='{}'
  echo "$entry" >"$work/entry$i.json"
done
EOF
QUILLPOST_PRIVATE_JOURNAL=1 scripts/with-private-journal.sh bash "$work/run.sh" "$work" "$bin" ||
  fail "the private journal run failed"

i=0
for home in home-none home-example; do
  i=$((i + 1))
  case $home in
    home-none) what="run without a configuration file" ;;
    *) what="run with the example configuration file" ;;
  esac
  [ "$(cat "$work/$home.status")" = 0 ] || fail "$what: exit status $(cat "$work/$home.status")"
  [ ! -s "$work/$home.err" ] || fail "$what: standard error: $(cat "$work/$home.err")"
  [ ! -s "$work/$home.out" ] || fail "$what: wrote to standard output"
  python3 - "$work/entry$i.json" "$version" "$what" <<'EOF' || fail "$what: the journal entry is wrong"
import json, sys
path, version, what = sys.argv[1:]
entry = json.load(open(path))
if not entry:
    sys.exit(f"{what}: no journal entry arrived")
want = {
    "MESSAGE": "line one\nline two",
    "PRIORITY": "6",
    "FROM": "Cron Daemon <root@example.com>",
    "TO": "root",
    "DESTINATION": "root",
    "DATE": "2003-07-01T10:52:37+02:00",
    "QUILLPOST_VERSION": version,
}
bad = {k: (entry.get(k), v) for k, v in want.items() if entry.get(k) != v}
for k, (got, v) in bad.items():
    print(f"{what}: {k} is {got!r}, want {v!r}", file=sys.stderr)
sys.exit(1 if bad else 0)
EOF
done

echo "-- cmake --install into a temporary prefix"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "cmake --install failed"
}
for f in bin/quillpost share/man/man1/quillpost.1.gz share/doc/quillpost/quillpost.toml.example \
  lib/systemd/system/quillpost-notify@.service lib/systemd/user/quillpost-notify@.service \
  libexec/quillpost/quillpost-notify \
  sbin/quillpost-sendmail sbin/sendmail sbin/newaliases lib/sendmail bin/mailq; do
  [ -e "$work/prefix/$f" ] || fail "cmake --install put no $f under the prefix"
done
cmp -s "$work/prefix/bin/quillpost" "$bin" || fail "cmake --install and the package hold different binaries"

echo "test-package: ok ($deb, $mta)"
