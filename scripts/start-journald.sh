# shellcheck shell=bash
# Starting a private systemd-journald, shared by scripts/with-private-journal.sh
# and the end-to-end tests' sandbox (tests/e2e/sandbox.sh), which source it:
#   start_journald LOG [ROOT [NAME=VALUE...]]
# starts journald in the background, in the caller's mount namespace, whose
# /run/systemd/journal, /run/log and journald settings the caller has made,
# and returns once journald serves, with its process id in $journald_pid (a
# child of the caller, which ends it with kill and wait). journald's own
# messages go to LOG. With ROOT (a root made by scripts/make-root.sh), that
# root's journald and journalctl run chrooted there. NAME=VALUEs are added to
# journald's environment. When journald does not serve, says why on standard
# error, named after the calling script, with journald's messages, and
# returns 1.
start_journald() {
  local log=$1 root=${2:-} caller=${0##*/} status=0
  shift $(($# < 2 ? $# : 2))
  local -a daemon=(/lib/systemd/systemd-journald) journalctl=(journalctl)
  if [ -n "$root" ]; then
    daemon=(chroot "$root" /usr/lib/systemd/systemd-journald)
    journalctl=(chroot "$root" journalctl)
  fi
  # journald writes its own messages to the kernel log unless told otherwise.
  env SYSTEMD_LOG_TARGET=console "$@" "${daemon[@]}" </dev/null >"$log" 2>&1 &
  journald_pid=$!
  # journald binds its sockets before the rest of its start-up, so a socket may
  # be left behind by one that then stopped. `journalctl --sync` is answered
  # only once journald serves.
  for _ in $(seq 500); do
    kill -0 "$journald_pid" 2>/dev/null || break
    if [ -S /run/systemd/journal/socket ] && timeout 10 "${journalctl[@]}" --sync 2>/dev/null; then
      return 0
    fi
    sleep 0.01
  done
  if kill -0 "$journald_pid" 2>/dev/null; then
    kill "$journald_pid"
    wait "$journald_pid" 2>/dev/null
    echo "${caller%.sh}: systemd-journald started but did not answer:" >&2
  else
    wait "$journald_pid" || status=$?
    echo "${caller%.sh}: systemd-journald could not start (exit status $status):" >&2
  fi
  sed 's/^/  /' "$log" >&2
  return 1
}
