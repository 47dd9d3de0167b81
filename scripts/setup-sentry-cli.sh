#!/usr/bin/env bash
# Installs Sentry's own command-line client, @sentry/cli (with its Linux binary
# from @sentry/cli-linux-x64), into a project-local directory. The end-to-end
# tests use it as a strict peer that parses and re-sends the envelopes
# quillpost sends, and the benchmark compares against it. Nothing is installed
# globally, and nothing is installed when it is already there.
#
#   scripts/setup-sentry-cli.sh [DIR]     DIR defaults to .cache/sentry-cli
#
# Prints the path of the sentry-cli binary on success. When npm is missing or
# the npm registry cannot be reached, says so on stderr and exits 1 within
# about 10 seconds (the tests that need the peer then say that they are
# skipped); npm's registry setting (npm_config_registry) applies.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/.cache/sentry-cli}
version=3.8.2
timeout_ms=10000

binary=$dir/node_modules/@sentry/cli-linux-x64/bin/sentry-cli
if [[ -x $binary ]] && "$binary" --version >/dev/null 2>&1; then
  echo "$binary"
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "setup-sentry-cli: npm is not installed (scripts/setup.sh --tests installs it);" \
       "the sentry-cli peer tests will be skipped" >&2
  exit 1
fi

# npm's own defaults retry a failed request with back-off and wait minutes for
# a registry that does not answer; one quick request tells first.
registry=$(npm config get registry 2>/dev/null || echo "the npm registry")
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! npm ping --fetch-timeout="$timeout_ms" --fetch-retries=0 >"$log" 2>&1; then
  errors=$(sed -n -E 's/^npm (error|ERR!) +//p' "$log")
  reason=$(grep -m 1 -E 'reason:|timeout|getaddrinfo' <<<"$errors" ||
    grep -m 1 '^code ' <<<"$errors" || true)
  echo "setup-sentry-cli: the npm registry $registry cannot be reached${reason:+: $reason};" \
       "the sentry-cli peer tests will be skipped" >&2
  exit 1
fi

mkdir -p "$dir"
# The package's own install step would download the binary again; the
# platform package already carries it, so scripts are not run.
if ! npm install --prefix "$dir" --no-audit --no-fund --ignore-scripts --loglevel=error \
    --fetch-retries=1 "@sentry/cli@$version" "@sentry/cli-linux-x64@$version" >&2; then
  echo "setup-sentry-cli: npm could not install @sentry/cli $version from $registry;" \
       "the sentry-cli peer tests will be skipped" >&2
  exit 1
fi
chmod +x "$binary"
"$binary" --version >/dev/null
echo "$binary"
