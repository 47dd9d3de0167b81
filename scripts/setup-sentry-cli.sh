#!/usr/bin/env bash
# Installs Sentry's own command-line client, @sentry/cli (with its Linux binary
# from @sentry/cli-linux-x64), into a project-local directory. The end-to-end
# tests use it as a strict peer that parses and re-sends the envelopes
# quillpost sends, and the benchmark compares against it. Nothing is installed
# globally, and nothing is installed when it is already there.
#
#   scripts/setup-sentry-cli.sh [DIR]     DIR defaults to .cache/sentry-cli
#
# Prints the path of the sentry-cli binary on success. Exits 0 without
# installing, with a message on stderr, when the npm registry cannot be
# reached (the tests that need the peer then say that they are skipped).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/.cache/sentry-cli}
version=3.8.2

binary=$dir/node_modules/@sentry/cli-linux-x64/bin/sentry-cli
if [[ -x $binary ]] && "$binary" --version >/dev/null 2>&1; then
  echo "$binary"
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "setup-sentry-cli: npm is not installed; the sentry-cli peer tests will be skipped" >&2
  exit 0
fi

mkdir -p "$dir"
# The package's own install step would download the binary again; the
# platform package already carries it, so scripts are not run.
if ! npm install --prefix "$dir" --no-audit --no-fund --ignore-scripts --loglevel=error \
    "@sentry/cli@$version" "@sentry/cli-linux-x64@$version" >&2; then
  echo "setup-sentry-cli: the npm registry could not be reached; the sentry-cli peer tests will be skipped" >&2
  exit 0
fi
chmod +x "$binary"
"$binary" --version >/dev/null
echo "$binary"
