# Runs commands in a Debian root (made by mmdebstrap) as on a machine of its own: /proc, /sys, /dev,
# and fresh /run and /tmp. Sourced. Every mount is made inside a mount namespace of its own
# (unshare), so none outlives the run whatever ends it; a trap unmounts them in order as well.

CHROOT_LIB=${BASH_SOURCE[0]}

# Mounts what the root's programs need. Runs inside the private mount namespace.
chroot_mount() {  # root
  local root=$1
  # A mount of its own, so that `ip netns exec` in it can make / a slave.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=0755 run "$root/run"
  mount -t tmpfs -o mode=1777 tmp "$root/tmp"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
}

# Undoes chroot_mount, deepest first; quiet about what is not mounted.
chroot_unmount() {  # root
  local root=$1 m
  for m in tmp run dev sys proc; do
    if mountpoint -q "$root/$m"; then
      umount -R "$root/$m" 2>/dev/null || umount -R -l "$root/$m" 2>/dev/null || true
    fi
  done
  if mountpoint -q "$root"; then umount -R "$root" 2>/dev/null || umount -R -l "$root" 2>/dev/null || true; fi
}

# The part of chroot_run inside the new mount namespace.
chroot_inside() {  # root dir script
  local root=$1 dir=$2 script=$3
  trap 'chroot_unmount "$root"' EXIT
  chroot_mount "$root"
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c 'cd "$1" && eval "$2"' _ "$dir" "$script"
}

# Runs SCRIPT with bash in ROOT (as root, in the root's folder DIR) with the mounts above, in a
# mount namespace of its own; returns the script's exit status.
chroot_run() {  # root dir script
  unshare --mount --propagation private -- \
    bash -c '. "$1"; shift; chroot_inside "$@"' _ "$CHROOT_LIB" "$@"
}
