#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking quillpost needs.
# Quick and quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git file mandoc groff-base
  libgtest-dev libgmock-dev libbenchmark-dev
  libtomlplusplus-dev nlohmann-json3-dev libcurl4-openssl-dev libutf8proc-dev
  libabsl-dev libboost-stacktrace-dev
  clang-16 libclang-rt-16-dev
  systemd systemd-journal-remote util-linux bsdutils
  python3 openssl ca-certificates tzdata
  hyperfine time
  # Test peers: Debian's cron, which mails a job's output through
  # /usr/sbin/sendmail; s-nail's mail, which does too; man-db, with which
  # systemd-analyze verify checks a unit's Documentation= page.
  cron man-db s-nail
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Sentry's own command-line client: a strict peer for the delivery tests and
# the benchmark. It comes from the npm registry, into .cache/.
if ! command -v npm >/dev/null; then
  echo "setup: installing npm" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
bash "$(dirname "$0")/setup-sentry-cli.sh" >/dev/null
