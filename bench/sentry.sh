#!/usr/bin/env bash
# Sentry delivery and stack traces, whole processes side by side, in turn round
# after round (bench/run_bench.py: median wall time, median peak memory):
#   1. over HTTP, then over HTTPS (a local receiver with a test CA made here at
#      run time, trusted through SSL_CERT_FILE, and SSL_CERT_DIR for sentry-cli,
#      which reads only that one), then over HTTPS trusting the system's roots
#      as a user's run does (no variable; the test CA added to a copy of
#      /etc/ssl/certs, bundle and hashed directory, mounted over it), each
#      against a receiver on 127.0.0.1 that answers 200:
#        - quillpost sending a message event (journal off);
#        - quillpost sending a failure event: Sentry events for mails off,
#          journal on but unreachable (these runs happen in a mount namespace
#          with an empty tmpfs over /run/systemd/journal), so the one request
#          is the failure event with its stack trace;
#        - `sentry-cli send-event -m` with the mail's text, to the same receiver;
#   2. the fatal stop (a configuration value that does not convert) vs a
#      journal-only run, against a journald (a private one when none serves
#      this machine, as bench/journal.sh does).
# Then each target with its measured figure and the machine's load:
#   message event  <= 0.75 x sentry-cli, over HTTP and over HTTPS (both ways)
#   failure event  <= 1.5 x message event, peak RSS <= 16 MiB
#   fatal stop     <= 2 x journal-only run, peak RSS <= 8 MiB
# With an earlier build directory as well, its quillpost runs beside, in the
# same rounds, and its figures are checked too (before and after a change).
# Usage: bench/sentry.sh [build dir] [runs] [earlier build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-30}
# A relative build directory is taken from the top of the source tree.
[[ $build = /* ]] || build=$PWD/$build
bin=$build/cmd/quillpost/quillpost
[ -x "$bin" ] || { echo "build $bin first" >&2; exit 1; }
# Each quillpost measured: its label in the tables, and its binary.
programs=("quillpost=$bin")
if [ -n "${3:-}" ]; then
  earlier=$(cd "$3" && pwd)/cmd/quillpost/quillpost
  [ -x "$earlier" ] || { echo "build $earlier first" >&2; exit 1; }
  programs+=("earlier quillpost=$earlier")
fi
cli=$(scripts/setup-sentry-cli.sh)
[ -n "$cli" ] || { echo "sentry-cli could not be installed" >&2; exit 1; }

work=$(mktemp -d)
receiver_pid=
cleanup() {
  if [ -n "$receiver_pid" ]; then
    kill "$receiver_pid" 2>/dev/null || true
    wait "$receiver_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

body="backup: 1423 files examined, 12 changed, 2.1 GiB transferred in 00:03:12; snapshot rotated; no errors."
{
  printf 'From: root (Cron Daemon)\nTo: root\nSubject: Cron <root@host> /usr/local/bin/nightly-backup\n'
  printf 'Date: Tue, 1 Jul 2003 10:52:37 +0200\n\n'
  for i in 1 2 3 4 5 6; do echo "$body"; done
} > "$work/mail.txt"
message=$(for i in 1 2 3 4 5 6; do printf '%s ' "$body"; done)

# The receivers: 127.0.0.1 only, answering 200 to everything, until killed;
# each request's event level goes on a line of requests.log. Like a real
# service, they send without Nagle's delay: otherwise each of the TLS 1.3
# session tickets the server writes after the handshake waits for the
# client's delayed acknowledgement, some 40 ms each, and that wait, the same
# for every client, would be most of an HTTPS run.
PYTHONDONTWRITEBYTECODE=1 python3 - "$work" <<'PY' &
import pathlib, signal, socket, sys, threading
sys.path.insert(0, "tests/e2e")
import receiver
work = pathlib.Path(sys.argv[1])
certs = receiver.make_certificates(work / "certs")
log = open(work / "requests.log", "a", buffering=1)

class Logged(receiver.Receiver):
    def _handle(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return super()._handle(conn)

    def _answer(self, conn, answer, request):
        try:
            level = request.event().get("level")
        except ValueError:
            level = "not-an-event"
        log.write(f"{self.scheme} {level}\n")
        return super()._answer(conn, answer, request)

plain = Logged().start()
tls = Logged(tls=(certs["cert"], certs["key"])).start()
(work / "ports").write_text(f"{plain.port} {tls.port}\n")
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
threading.Event().wait()
PY
receiver_pid=$!
for _ in $(seq 200); do [ -s "$work/ports" ] && break; sleep 0.05; done
[ -s "$work/ports" ] || { echo "the receivers did not start" >&2; exit 1; }
read -r http_port https_port < "$work/ports"

# Every command runs with nothing from the caller's environment but PATH and
# a HOME of its own, plus its own variables from the plan: a variable such as
# RUST_BACKTRACE=1 makes sentry-cli capture backtraces (it more than doubled
# its run), and SSL_CERT_FILE or a proxy would change what quillpost does.
clean=(env -i "PATH=$PATH" "HOME=$work")

# One plan group per way of sending: sentry-cli, then each quillpost's message
# and failure events, all to the same receiver.
sentry_group() {  # title scheme port [extra env as JSON members]
  local title=$1 scheme=$2 port=$3 tls_env=${4:-}
  local dsn="$scheme://pub@127.0.0.1:$port/1" program
  cat <<JSON
 {"title": "$title", "commands": [
   {"name": "sentry-cli send-event -m ($title)", "argv": ["$cli", "send-event", "-m", "$message"],
    "env": {"SENTRY_DSN": "$dsn", "SENTRY_DISABLE_UPDATE_CHECK": "true" $tls_env}}
JSON
  for program in "${programs[@]}"; do
    cat <<JSON
  ,{"name": "${program%%=*} message event ($title)", "argv": ["${program#*=}", "root"], "stdin": "$work/mail.txt",
    "env": {"QUILLPOST_SENTRY__DSN": "$dsn", "QUILLPOST_DESTINATIONS__SENTRY_ENABLED": "true",
            "QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "false" $tls_env}},
   {"name": "${program%%=*} failure event ($title)", "argv": ["${program#*=}", "root"], "stdin": "$work/mail.txt",
    "env": {"QUILLPOST_SENTRY__DSN": "$dsn", "QUILLPOST_DESTINATIONS__SENTRY_ENABLED": "false",
            "QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "true" $tls_env}}
JSON
  done
  echo " ]}"
}
tls_env=", \"SSL_CERT_FILE\": \"$work/certs/ca.pem\", \"SSL_CERT_DIR\": \"$work/certs/cadir\""
{
  echo "["
  sentry_group http http "$http_port"
  echo ","
  sentry_group https https "$https_port" "$tls_env"
  echo ","
  sentry_group "https, system roots" https "$https_port"
  echo "]"
} > "$work/sentry-plan.json"

# The system's roots with the test CA among them, in the bundle file and in
# the hashed directory alike, as update-ca-certificates would have it.
cp -a /etc/ssl/certs "$work/system-certs"
cat "$work/certs/ca.pem" >> "$work/system-certs/ca-certificates.crt"
cp "$work/certs/ca.pem" "$work/system-certs/$(openssl x509 -hash -noout -in "$work/certs/ca.pem").0"

{
  echo '[ {"title": "fatal stop", "commands": ['
  separator=""
  for program in "${programs[@]}"; do
    cat <<JSON
   $separator{"name": "${program%%=*} (journal only)", "argv": ["${program#*=}", "root"], "stdin": "$work/mail.txt"},
   {"name": "${program%%=*} (fatal stop)", "argv": ["${program#*=}", "root"], "stdin": "$work/mail.txt",
    "status": 2, "env": {"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "yes"}}
JSON
    separator=","
  done
  echo ' ]} ]'
} > "$work/fatal-plan.json"

# Without a journal socket (the failure runs' journal write must fail), and
# with the system's roots that trust the test CA.
no_journal() {
  unshare -m --propagation private sh -c \
    'mkdir -p /run/systemd/journal && mount -t tmpfs tmpfs /run/systemd/journal &&
     mount --bind "$0" /etc/ssl/certs && exec "$@"' "$work/system-certs" "$@"
}

# Every command must do its job once, or the comparison means nothing: exit
# status, and the one request it sends with the event level expected.
no_journal "${clean[@]}" python3 - "$work/sentry-plan.json" "$work/requests.log" <<'PY'
import json, os, subprocess, sys, time
plan, log = json.load(open(sys.argv[1])), sys.argv[2]
def lines():
    return open(log).read().splitlines() if os.path.exists(log) else []
for group in plan:
    for c in group["commands"]:
        before = len(lines())
        with open(c.get("stdin", os.devnull), "rb") as stdin:
            done = subprocess.run(c["argv"], stdin=stdin, capture_output=True,
                                  env=dict(os.environ, **c.get("env", {})))
        for _ in range(100):
            if len(lines()) > before:
                break
            time.sleep(0.02)
        time.sleep(0.1)
        got = lines()[before:]
        # sentry-cli leaves the level out, which the service reads as "error".
        level = "fatal" if "failure" in c["name"] else "None" if "sentry-cli" in c["name"] else "info"
        want = [f"{group['title'].split(',')[0]} {level}"]
        if done.returncode != 0 or got != want:
            sys.exit(f"{c['name']}: exit status {done.returncode}, requests {got}, expected {want}\n"
                     + done.stderr.decode(errors="replace"))
PY

echo "binary: $bin ($(stat -c %s "$bin") bytes)"
for lib in /usr/lib/debug/.build-id/*/*.debug; do
  [ -e "$lib" ] && { echo "note: detached debug files are installed under /usr/lib/debug (e.g. libc6-dbg)"; break; }
done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
no_journal "${clean[@]}" python3 bench/run_bench.py --runs "$runs" --plan "$work/sentry-plan.json" \
  --json "$work/sentry.json"
QUILLPOST_PRIVATE_JOURNAL=${QUILLPOST_PRIVATE_JOURNAL:-} \
  scripts/with-private-journal.sh "${clean[@]}" python3 bench/run_bench.py --runs "$runs" \
  --plan "$work/fatal-plan.json" --json "$work/fatal.json"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work/sentry.json" "$work/fatal.json" "${programs[@]%%=*}" <<'PY'
import json, sys
results = {}
for path in sys.argv[1:3]:
    results.update(json.load(open(path)))
labels = sys.argv[3:]
def figure(group, name):
    return results[group][name]
print("\n## targets")
print(f"{'target':66} {'measured':>10} {'limit':>8}  ")
def check(text, value, limit, unit=""):
    mark = "ok" if value <= limit else "MISSED"
    print(f"{text:66} {value:9.2f}{unit:1} {limit:7.2f}{unit:1}  {mark}")
MiB = 1 << 20
for label in labels:
    for way in ("http", "https", "https, system roots"):
        cli = figure(way, f"sentry-cli send-event -m ({way})")
        msg = figure(way, f"{label} message event ({way})")
        fail = figure(way, f"{label} failure event ({way})")
        check(f"{label}, {way}: message event / sentry-cli", msg["wall_s"] / cli["wall_s"], 0.75, "x")
        check(f"{label}, {way}: failure / message event", fail["wall_s"] / msg["wall_s"], 1.5, "x")
        check(f"{label}, {way}: failure event peak RSS (MiB)", fail["rss_bytes"] / MiB, 16, " ")
    journal = figure("fatal stop", f"{label} (journal only)")
    fatal = figure("fatal stop", f"{label} (fatal stop)")
    check(f"{label}: fatal stop / journal-only run", fatal["wall_s"] / journal["wall_s"], 2.0, "x")
    check(f"{label}: fatal stop peak RSS (MiB)", fatal["rss_bytes"] / MiB, 8, " ")
failed = [(g, n) for g, group in results.items() for n, r in group.items() if r["failed"]]
if failed:
    print("runs that ended with an unexpected status:", failed)
PY
