#!/usr/bin/env bash
# One end-to-end run (tests/e2e/harness.py's run), inside a mount namespace of
# its own (scripts/private-mount-namespace.sh): fresh /run/systemd/journal,
# /run/log, /run/lock and /dev/shm, an overlay on /etc, a private systemd-journald
# (scripts/start-journald.sh), the peers, the command, and the journal's
# entries once journald has stored them all. The harness writes the run's
# parameters into SANDBOX_* variables and into the run's directory
# $SANDBOX_DIR, where the sandbox leaves what the run showed.
#   in:  upper/ and work/ (the /etc overlay's), journald.conf (journald's
#        settings, put at $SANDBOX_CONF), journald-env (NAME=VALUEs for
#        journald), command (the words to run; both lists NUL-separated),
#        stdin, peers-start.sh and peers-stop.sh (sourced, so that a peer's stop
#        sees what its start set, and $sentinel)
#   out: stdout, stderr, status, times (the command's start and end), shm
#        (the names left in /dev/shm), export (the journal, journalctl's export
#        format), journald.log
# SANDBOX_RUN_LOG_SIZE: the size of
# /run/log's tmpfs. SANDBOX_STDIN: closed, pipe (the file stdin through a pipe) or a file to
# open. SANDBOX_JOURNAL: 1 to start journald. SANDBOX_ROOT: a root of another
# release whose journald serves the run. SANDBOX_VAR_LOG: tmpfs or journal (a
# tmpfs holding a journal directory) for a /var/log of the run's own.
# SANDBOX_FLUSH: 1 to flush the journal before the command, as
# systemd-journal-flush.service does at boot. Exit status 3 when journald
# does not serve.
set -u
. "$(dirname "$0")/../../scripts/start-journald.sh"
sandbox_dir=$SANDBOX_DIR
mkdir -p /run/systemd/journal /run/log
mount -t tmpfs tmpfs /run/systemd/journal
mount -t tmpfs -o size="$SANDBOX_RUN_LOG_SIZE" tmpfs /run/log
mount -t tmpfs -o size="$SANDBOX_SHM_SIZE" tmpfs /dev/shm
mkdir -p /run/lock
mount -t tmpfs tmpfs /run/lock
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$sandbox_dir/upper,workdir=$sandbox_dir/work" /etc
rm -f /etc/systemd/journald.conf
mkdir -p "$(dirname "$SANDBOX_CONF")"
cp "$sandbox_dir/journald.conf" "$SANDBOX_CONF"
# The machine's /var/log/journal would make Storage=auto persistent.
if [ -n "$SANDBOX_VAR_LOG" ]; then
  mount -t tmpfs tmpfs /var/log
  [ "$SANDBOX_VAR_LOG" != journal ] || mkdir -p /var/log/journal
fi
sandbox_journalctl=(journalctl)
if [ -n "$SANDBOX_ROOT" ]; then
  # The root's journald runs chrooted there, seeing the run's directories, and
  # is bound over the machine's, so that the command sees that release as
  # installed; the entries are read back with the root's journalctl.
  for sandbox_share in proc sys dev run/systemd/journal run/log var/log etc/systemd; do
    mkdir -p "$SANDBOX_ROOT/$sandbox_share"
    mount --rbind "/$sandbox_share" "$SANDBOX_ROOT/$sandbox_share"
  done
  mount --bind "$SANDBOX_ROOT/usr/lib/systemd/systemd-journald" /usr/lib/systemd/systemd-journald
  sandbox_journalctl=(chroot "$SANDBOX_ROOT" journalctl)
fi
journald_pid=
if [ "$SANDBOX_JOURNAL" = 1 ]; then
  mapfile -d '' sandbox_journald_env <"$sandbox_dir/journald-env"
  start_journald "$sandbox_dir/journald.log" "$SANDBOX_ROOT" "${sandbox_journald_env[@]}" || exit 3
  [ "$SANDBOX_FLUSH" != 1 ] || "${sandbox_journalctl[@]}" --flush
fi
sentinel=$SANDBOX_SENTINEL
. "$sandbox_dir/peers-start.sh"
mapfile -d '' sandbox_command <"$sandbox_dir/command"
cd "$SANDBOX_CWD" || exit 1
sandbox_start=$(date +%s.%N)
case $SANDBOX_STDIN in
  closed) "${sandbox_command[@]}" <&- ;;
  pipe) cat "$sandbox_dir/stdin" | "${sandbox_command[@]}" ;;  # a pipe, not a file
  *) "${sandbox_command[@]}" <"$SANDBOX_STDIN" ;;
esac >"$sandbox_dir/stdout" 2>"$sandbox_dir/stderr"
echo $? >"$sandbox_dir/status"
echo "$sandbox_start $(date +%s.%N)" >"$sandbox_dir/times"
ls -A /dev/shm >"$sandbox_dir/shm"
if [ -n "$journald_pid" ]; then
  # Entries are handled in the order they reach the socket: once the sentinel
  # is stored, so is anything the command sent.
  printf 'MESSAGE=harness sentinel\nHARNESS_SENTINEL=%s\n' "$sentinel" | logger --journald
  for _ in $(seq 1000); do
    "${sandbox_journalctl[@]}" -q -o cat "HARNESS_SENTINEL=$sentinel" 2>/dev/null | grep -q . && break
    sleep 0.01
  done
  "${sandbox_journalctl[@]}" -q -o export >"$sandbox_dir/export" 2>/dev/null
fi
. "$sandbox_dir/peers-stop.sh"
if [ -n "$journald_pid" ]; then
  kill "$journald_pid"
  wait "$journald_pid" 2>/dev/null
fi
