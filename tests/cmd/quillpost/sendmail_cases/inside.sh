# Sourced by the recording scripts beside it.
#
# inside ROOT COMMAND...: runs COMMAND in the chroot ROOT with /proc, /sys and
# /dev, in a private mount namespace, for at most $INSIDE_TIMEOUT seconds when
# that is set.
inside() {
  local root=$1
  shift
  local limit=()
  [ -n "${INSIDE_TIMEOUT:-}" ] && limit=(timeout "$INSIDE_TIMEOUT")
  "${limit[@]}" unshare -m --propagation private bash -c '
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"' _ "$root" "$@"
}
