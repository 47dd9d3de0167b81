#!/usr/bin/env bash
# Installs what is needed (scripts/setup.sh --tests and Sentry's command-line
# client), builds quillpost and runs every test: the unit and end-to-end tests
# in a normal build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the transport tests under ThreadSanitizer, and each
# fuzz target for a short while.
# With --quick, the loop to run while working: the format and layering checks,
# the normal build and its unit tests (ctest -L unit), nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
case ${1:-} in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
jobs=$(nproc)
fuzz_seconds=${QUILLPOST_FUZZ_SECONDS:-20}

bash scripts/setup.sh --tests
# Sentry's own client, a strict peer for the transport tests; without the npm
# registry those tests say that they are skipped.
[ "$quick" = 1 ] || bash scripts/setup-sentry-cli.sh >/dev/null || true

echo "== format: clang-format 14, as Debian 12 ships it, finds nothing to change"
git ls-files -z '*.cpp' '*.hpp' '*.c' '*.h' | xargs -0 clang-format-14 --dry-run -Werror

echo "== layering: each module includes only the modules below it"
python3 scripts/check-layering.py

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  # The demo configures build/ without the tests.
  cmake -S . -B "$dir" -G Ninja -DQUILLPOST_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

echo "== normal build"
build build
if [ "$quick" = 1 ]; then
  echo "== unit tests"
  ctest --test-dir build -L unit -j"$jobs" --output-on-failure
  exit 0
fi
# End-to-end tests spend much of their time waiting (journald, cron's minute,
# a receiver): twice as many run at once as there are processors.
ctest --test-dir build -j$((jobs * 2)) --output-on-failure

echo "== package: the Debian packages built here and linted, installed into a temporary root, run once"
python3 scripts/package_check.py build

# The sanitizer, thread and fuzz builds compile each library's sources as one
# unit, which takes a third less time; the normal build keeps them apart, so
# that a source missing an include of its own fails there.
echo "== sanitizer build (ASan + UBSan)"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLPOST_SANITIZE=ON -DCMAKE_UNITY_BUILD=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j$((jobs * 2)) --output-on-failure

echo "== thread sanitizer: the send worker, the client and the journal socket"
threaded=(transport_unit_test http_sender_test reporting_client_test journal_socket_test journal_writer_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLPOST_TSAN=ON \
  -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target "${threaded[@]}"
for t in "${threaded[@]}"; do
  echo "-- $t"
  TSAN_OPTIONS=halt_on_error=1 "$(find build-tsan/tests -name "$t" -type f)" --gtest_brief=1
done

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DQUILLPOST_FUZZ=ON \
  -DCMAKE_UNITY_BUILD=ON >/dev/null
# The fuzz configuration builds whole (the libraries and the command too);
# the fuzz targets are what runs here.
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
# run_fuzzer TARGET: runs it on a copy of its seeds; says how it ended, with
# the end of its log when it found something.
run_fuzzer() {
  local target=$1 name seeds work
  name=$(basename "$target")
  seeds=$(find fuzz -type d -path "*/corpus/$name" | head -n 1)
  work=$(mktemp -d)
  [ -n "$seeds" ] && cp -r "$seeds/." "$work/"
  if "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=0 "$work" 2>"$work.log"; then
    echo "-- $name: $(tail -n 1 "$work.log")"
    rm -rf "$work" "$work.log"
  else
    echo "-- $name FOUND A FAULT:"
    tail -n 60 "$work.log"
    return 1
  fi
}
# As many targets at once as there are processors.
failed=0
for target in $(find build-fuzz/fuzz -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x | sort); do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || failed=1; done
  run_fuzzer "$target" &
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
[ "$failed" = 0 ] || { echo "fuzz: a target found a fault" >&2; exit 1; }
echo "fuzz: all targets ran clean"
