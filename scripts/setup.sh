#!/usr/bin/env bash
# Installs the Debian packages that quillpost needs, from the lists beside this
# script (one package a line, # starts a comment):
#   scripts/setup.sh            what building, packaging and running need
#                               (scripts/packages/build.txt)
#   scripts/setup.sh --tests    that, what the tests and benchmarks need
#                               (scripts/packages/test.txt) and npm, which
#                               fetches Sentry's command-line client
#                               (scripts/setup-sentry-cli.sh)
#   scripts/setup.sh --list [--tests]   prints the packages, installs nothing
# Quick and quiet when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

tests=
list=
for arg in "$@"; do
  case $arg in
    --tests) tests=1 ;;
    --list) list=1 ;;
    *)
      echo "usage: scripts/setup.sh [--tests] [--list]" >&2
      exit 2
      ;;
  esac
done

lists=("$here/packages/build.txt")
[ -z "$tests" ] || lists+=("$here/packages/test.txt")
mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "${lists[@]}")

if [ -n "$list" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Any npm will do (Node.js's own packages bring one); Debian's otherwise.
if [ -n "$tests" ] && ! command -v npm >/dev/null; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
