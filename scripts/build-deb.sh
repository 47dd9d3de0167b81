#!/usr/bin/env bash
# Builds quillpost's Debian packages for a Debian release, in a fresh root of
# that release, from the committed tree as a release tarball (git archive, no
# .git), and checks them with lintian:
#   scripts/build-deb.sh RELEASE OUTDIR
# RELEASE is a Debian suite (bookworm, trixie). The root is debootstrap's
# minimal base (scripts/make-root.sh keeps it for the next run); apt adds
# build-essential and lintian (debootstrap's --include cannot configure
# lintian's Perl modules), and the Build-Depends from debian/control through
# apt-get build-dep, from Debian's archive only (downloaded packages are kept
# in $QUILLPOST_ROOT_CACHE/apt-RELEASE for the next run). dpkg-buildpackage -us -uc and lintian
# --pedantic -I -E run as an unprivileged user. OUTDIR receives the .dsc, the
# .tar.xz, both .debs, the .buildinfo and .changes, build.log and lintian.txt.
# Exit status: 0 when the build succeeds and lintian prints nothing (its
# overrides are silent) but notes of overrides left unused; 77 when the archive does not serve RELEASE; 1 else.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: scripts/build-deb.sh RELEASE OUTDIR" >&2; exit 2; }
release=$1
mkdir -p "$2"
out=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUILLPOST_ROOT_CACHE:-/var/cache/quillpost/roots}
work=$(mktemp -d /var/tmp/quillpost-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT

status=0
"$src/scripts/make-root.sh" "$release" "$work/root" || status=$?
[ "$status" = 0 ] || exit "$status"
# The committed changelog's version: the tree built is HEAD's, not the
# working tree's.
git -C "$src" show HEAD:debian/changelog >"$work/changelog"
upstream=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
# One changelog, a version per release: VERSION~deb12 for bookworm,
# VERSION~deb13 for trixie. Both builds sit in one pool (their dependencies
# differ: libcurl4 and libcurl4t64), and the trixie build sorts above the
# bookworm build, so that upgrading the machine to trixie upgrades quillpost.
case $release in
  bookworm) version=$upstream~deb12 ;;
  trixie) version=$upstream~deb13 ;;
  forky) version=$upstream~deb14 ;;
  *) version=$upstream ;;
esac
mkdir -p "$work/root/build" "$cache/apt-$release"
git -C "$src" archive --prefix="quillpost-$version/" HEAD | tar -x -C "$work/root/build"
# The release's version and suite on the changelog's first line.
sed -i "1s/^quillpost ($upstream) [^;]*;/quillpost ($version) $release;/" \
  "$work/root/build/quillpost-$version/debian/changelog"
cp /etc/resolv.conf "$work/root/etc/resolv.conf"

# In the root: Build-Depends from the package, then the build and lintian as
# nobody (lintian objects to root; Rules-Requires-Root: no needs no fakeroot).
inside='
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
apt-get update -q
apt-get install -y -q --no-install-recommends build-essential lintian
apt-get build-dep -y -q "/build/quillpost-$1"
chown -R nobody /build
cd "/build/quillpost-$1"
runuser -u nobody -- env HOME=/build dpkg-buildpackage -us -uc
cd /build
runuser -u nobody -- env HOME=/build lintian --pedantic -I -E \
  "quillpost_$1.dsc" "quillpost_$1_"*.deb "quillpost-mta_$1_all.deb" >/build/lintian.txt 2>&1 || true
'
mounts='
set -eu
root=$1 archives=$2
shift 2
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --bind "$archives" "$root/var/cache/apt/archives"
exec chroot "$root" /bin/sh -c "$@"
'
"$src/scripts/private-mount-namespace.sh" bash -c "$mounts" _ "$work/root" "$cache/apt-$release" \
  "$inside" _ "$version" >"$out/build.log" 2>&1 || {
  tail -n 30 "$out/build.log" >&2
  echo "build-deb: the build for $release failed (whole log: $out/build.log)" >&2
  exit 1
}
cp "$work/root/build/"quillpost*_"$version"* "$work/root/build/lintian.txt" "$out/"
# One source package serves both releases, and lintian's overrides cannot name
# a release: the Standards-Version override that bookworm's lintian (2.116,
# policy known up to 4.6.2) needs is unused on later releases, and the
# spelling overrides for fragments of gcc 12's machine code may be unused with
# another compiler, and later releases' lintian no longer asks a
# socket-activated service for an init.d script. Those notes alone pass.
if grep -v -e '^I: quillpost source: unused-override newer-standards-version ' \
    -e '^I: quillpost: unused-override spelling-error-in-binary ' \
    -e '^I: quillpost: unused-override package-supports-alternative-init-but-no-init.d-script ' \
    -e '^N: .*; [0-9]* unused overrides\{0,1\}$' "$out/lintian.txt" >&2; then
  echo "build-deb: lintian reports the packages for $release (above)" >&2
  exit 1
fi
note=""
grep -q '^I: .* unused-override ' "$out/lintian.txt" &&
  note=" but for notes on overrides this release leaves unused"
echo "build-deb: $release: $(cd "$out" && ls quillpost*_"$version"*.deb | tr '\n' ' ')in $out; lintian silent$note"
