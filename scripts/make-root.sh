#!/usr/bin/env bash
# Makes a fresh Debian root of a release, for tests that need another release's
# systemd, a booted systemd or a clean machine:
#   scripts/make-root.sh RELEASE DIR [PACKAGE...]
# RELEASE is a Debian suite (bookworm, trixie, unstable), or SUITE-backports
# for SUITE with PACKAGEs taken from its backports where backports has them
# (bookworm-backports: bookworm with systemd 254); DIR must not exist or be
# empty. The root is debootstrap's minimal base with PACKAGEs, from Debian's
# archive only. A finished root is kept as a tarball in
# $QUILLPOST_ROOT_CACHE (default /var/cache/quillpost/roots), one per release
# and package list, so that the next root of the same kind takes seconds.
# Exit status 77 (with one line on standard error) when the archive does not
# serve RELEASE, so that callers can skip; 1 on any other failure.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: scripts/make-root.sh RELEASE DIR [PACKAGE...]" >&2; exit 2; }
release=$1 dir=$2
shift 2
mirror=${QUILLPOST_MIRROR:-http://deb.debian.org/debian}
cache=${QUILLPOST_ROOT_CACHE:-/var/cache/quillpost/roots}

if ! command -v debootstrap >/dev/null; then
  echo "make-root: installing debootstrap" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi
mapfile -t packages < <(printf '%s\n' "$@" | sort -u | sed '/^$/d')
key=$(printf '%s\n' "$release" "${packages[@]}" | sha256sum | cut -c1-16)
tarball=$cache/$release-$key.tar

mkdir -p "$dir" "$cache"
if [ -n "$(ls -A "$dir")" ]; then
  echo "make-root: $dir is not empty" >&2
  exit 1
fi
if [ -f "$tarball" ]; then
  tar -xpf "$tarball" -C "$dir"
  exit 0
fi

if ! curl -fsS -o /dev/null --max-time 20 "$mirror/dists/$release/Release" 2>/dev/null &&
  ! wget -q -O /dev/null --timeout=20 "$mirror/dists/$release/Release" 2>/dev/null; then
  echo "make-root: the archive does not serve $release; skipped" >&2
  exit 77
fi

suite=${release%-backports}
include=()
((${#packages[@]})) && [ "$suite" = "$release" ] &&
  include=("--include=$(IFS=,; echo "${packages[*]}")")
log=$(mktemp)
trap 'rm -f "$log"' EXIT
fail() {
  echo "make-root: $1 failed:" >&2
  tail -n 20 "$log" >&2
  exit 1
}
debootstrap --variant=minbase "${include[@]}" "$suite" "$dir" "$mirror" >"$log" 2>&1 ||
  fail "debootstrap $suite"
if [ "$suite" != "$release" ]; then
  # apt prefers backports' packages (-t) and takes the rest from the suite.
  echo "deb $mirror $release main" >"$dir/etc/apt/sources.list.d/backports.list"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  { chroot "$dir" apt-get update -q &&
    chroot "$dir" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
      --no-install-recommends -t "$release" "${packages[@]}" &&
    chroot "$dir" apt-get clean; } >"$log" 2>&1 || fail "apt-get install from $release"
  rm -rf "$dir"/var/lib/apt/lists/*
fi
# Nothing of the build machine's apt state or caches travels with the root.
apt_cache=$dir/var/cache/apt/archives
find "$apt_cache" -maxdepth 1 -name '*.deb' -delete 2>/dev/null || true
tar -cpf "$tarball.part" -C "$dir" . && mv "$tarball.part" "$tarball"
