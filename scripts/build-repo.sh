#!/usr/bin/env bash
# Makes (or updates) quillpost's signed apt repository from the packages that
# scripts/build-deb.sh built, one directory a release:
#   scripts/build-repo.sh KEY REPO URL RELEASE=DIR...
# e.g. scripts/build-repo.sh ~/quillpost-signing out/repo https://apt.example.org \
#        bookworm=out/bookworm trixie=out/trixie
# KEY is a GnuPG home directory holding the signing key, or a file holding it
# (an export of the secret key, imported into a throwaway home). REPO receives
# what reprepro keeps (conf/, db/) and what is served: dists/ (InRelease,
# Release and Release.gpg signed with KEY), pool/, the public key as
# quillpost-archive-keyring.pgp (binary) and .asc (armoured), and a deb822
# sources file a suite, quillpost-RELEASE.sources, naming URL and the key with
# Signed-By. Each suite holds its release's packages and
# quillpost-archive-keyring, built here from packaging/keyring with the key in
# it and checked with lintian. Running it again with newer packages publishes
# them; the older versions leave the suite.
set -euo pipefail
[ $# -ge 4 ] || {
  echo "usage: scripts/build-repo.sh KEY REPO URL RELEASE=DIR..." >&2
  exit 2
}
key=$1 repo=$2 url=$3
shift 3
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "build-repo: $*" >&2
  exit 1
}

if [ -d "$key" ]; then
  export GNUPGHOME=$key
else
  export GNUPGHOME=$work/gnupg
  mkdir -m 700 "$GNUPGHOME"
  gpg --batch --quiet --import "$key" || fail "cannot import the key in $key"
fi
fingerprint=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
[ -n "$fingerprint" ] || fail "no secret key in $key"

mkdir -p "$repo/conf"
gpg --batch --export "$fingerprint" >"$repo/quillpost-archive-keyring.pgp"
gpg --batch --armor --export "$fingerprint" >"$repo/quillpost-archive-keyring.asc"

# The keyring package, with the key in it, built as an unprivileged user would
# (Rules-Requires-Root: no) and as lintian wants it: silent.
cp -r "$src/packaging/keyring" "$work/keyring"
cp "$repo/quillpost-archive-keyring.pgp" "$work/keyring/"
(cd "$work/keyring" && dpkg-buildpackage -us -uc -b) >"$work/keyring.log" 2>&1 ||
  fail "the keyring package does not build: $(tail -n 20 "$work/keyring.log")"
keyring=$(ls "$work"/quillpost-archive-keyring_*_all.deb)
as_user=()
[ "$(id -u)" != 0 ] || as_user=(runuser -u nobody --)
chmod 755 "$work"
"${as_user[@]}" env HOME="$work" lintian --pedantic -I -E "$keyring" >"$work/lintian.txt" 2>&1 || true
[ ! -s "$work/lintian.txt" ] || fail "lintian reports the keyring package: $(cat "$work/lintian.txt")"

# One suite a release, each signed with the key: those given now and those
# published before, which keep their packages.
releases=$(
  for pair in "$@"; do echo "${pair%%=*}"; done
  [ ! -f "$repo/conf/distributions" ] || awk '$1 == "Codename:" { print $2 }' "$repo/conf/distributions"
)
: >"$repo/conf/distributions"
for release in $(echo "$releases" | sort -u); do
  printf 'Origin: quillpost\nLabel: quillpost\nSuite: %s\nCodename: %s\n' "$release" "$release" \
    >>"$repo/conf/distributions"
  printf 'Architectures: amd64\nComponents: main\nDescription: quillpost for %s\n' "$release" \
    >>"$repo/conf/distributions"
  printf 'SignWith: %s\n\n' "$fingerprint" >>"$repo/conf/distributions"
done
for pair in "$@"; do
  release=${pair%%=*} dir=${pair#*=}
  debs=("$dir"/*.deb)
  [ -e "${debs[0]}" ] || fail "no packages in $dir"
  reprepro -b "$repo" --silent includedeb "$release" "${debs[@]}"
  # The keyring package once a version (a rebuild of the same version is
  # another file, which reprepro refuses).
  listed=$(reprepro -b "$repo" list "$release" quillpost-archive-keyring | awk '{ print $3 }')
  [ "$listed" = "$(dpkg-deb -f "$keyring" Version)" ] ||
    reprepro -b "$repo" --silent includedeb "$release" "$keyring"
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' "$url" "$release" \
    /usr/share/keyrings/quillpost-archive-keyring.pgp >"$repo/quillpost-$release.sources"
done
reprepro -b "$repo" --silent export
echo "build-repo: $repo: $(cd "$repo/dists" && echo *) signed by $fingerprint"
