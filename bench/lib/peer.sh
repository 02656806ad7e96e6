# A peer namespace joined to the bench's own by a veth pair, for UDP clients. A local sender at a
# rule's port is taken for QEMU's own socket and dropped, so UDP clients of the service must sit on
# another host, as they do in use. Sets peer_ns (the namespace's path) and peer_pid (its holder).
#   peer_namespace HERE_ADDR THERE_ADDR...      (addresses of one /24)
peer_namespace() {
  local here=$1 there
  shift
  unshare -n sleep 3600 &
  peer_pid=$!
  started+=("$peer_pid")
  peer_ns=/proc/$peer_pid/ns/net
  for ((i = 0; i < 100; i++)); do
    [[ $(readlink "$peer_ns" 2>/dev/null) != $(readlink /proc/self/ns/net) ]] && break
    sleep 0.01
  done
  ip link add bench-here type veth peer name bench-there netns "$peer_ns"
  ip addr add "$here/24" dev bench-here
  ip link set bench-here up
  for there in "$@"; do nsenter --net="$peer_ns" ip addr add "$there/24" dev bench-there; done
  nsenter --net="$peer_ns" ip link set bench-there up
  nsenter --net="$peer_ns" ip link set lo up
}
