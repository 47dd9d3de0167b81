#!/usr/bin/env bash
# Runs a command in a mount namespace of its own in which every mount is
# private, so that what the command mounts is seen by it alone and nothing
# propagates back to the machine:
#   scripts/private-mount-namespace.sh COMMAND [ARG...]
# The command keeps the working directory and the environment. Needs root.
#
# `unshare -m --propagation private` makes / private recursively, which the
# kernel refuses when / is not a mount point, as in a chroot of a plain
# directory ("cannot change root filesystem propagation: Invalid argument").
# There the new namespace starts with the machine's propagation unchanged, so
# a mount under / would appear on the machine too. Instead, one mount that is
# visible below / is made private in the new namespace only, / is bound
# recursively on top of it, that copy is made private as a whole, and the
# command runs chrooted into it: the same tree, now rooted at a private mount.
set -euo pipefail

inner='
set -eu
if mount --make-rprivate / 2>/dev/null; then
  exec "$@"
fi
anchor=
while IFS= read -r target; do
  # findmnt writes special characters as \x escapes; such names are passed over.
  case $target in /|*\\*) continue ;; esac
  if [ -d "$target" ] && [ ! -L "$target" ]; then
    anchor=$target
    break
  fi
done < <(findmnt -rn -o TARGET 2>/dev/null || true)
if [ -z "$anchor" ]; then
  echo "private-mount-namespace: / is not a mount point and no directory below it is" \
       "(is /proc mounted?); bind-mount the root onto itself first" >&2
  exit 1
fi
mount --make-private "$anchor"
mount --rbind / "$anchor"
mount --make-rprivate "$anchor"
exec chroot "$anchor" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$PWD" "$@"
'
exec unshare -m --propagation unchanged bash -c "$inner" private-mount-namespace "$@"
