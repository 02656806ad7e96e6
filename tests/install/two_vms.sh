#!/usr/bin/env bash
# Two test guests on one host, each with its QEMU and its ondavel in a network namespace of its own
# made by scripts/vm-netns.sh, both at once: a client of each reaches its own guest and not the
# other one. The guests answer on different ports (guest A: TCP 8081, UDP 5381; guest B: TCP 8082,
# UDP 5382), so an answer shows which guest gave it. The "host" is a network namespace of this
# script's own; the VMs' namespaces are named ovl-install-<pid>-a/b. As root; BUILD_DIR (build).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=$(cd "${BUILD_DIR:-build}" && pwd)

if [[ ${1:-} != --inside ]]; then
  # A first guest build downloads the kernel package: before leaving the host's network.
  guest=$(guest/build.sh)
  exec unshare -n "$0" --inside "${guest##*$'\n'}"
fi
guest=$2
ip link set lo up

t0=$(date +%s%N)
ms() { echo $((($(date +%s%N) - t0) / 1000000)); }
log() { echo "two_vms: [$(ms) ms] $*" >&2; }
failed=0
fail() { log "FAILED: $*"; failed=1; }

tmp=$(mktemp -d /tmp/ondavel-two-vms.XXXXXX)
names=(ovl-install-$$-a ovl-install-$$-b)
addrs=(198.51.100.2 198.51.100.3)
words=("echo_tcp=8081 echo_udp=5381" "echo_tcp=8082 echo_udp=5382")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    timeout 10 tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
  for n in "${names[@]}"; do scripts/vm-netns.sh down "$n" || true; done
  if ((failed)); then
    for f in "$tmp"/*.log; do echo "== $f"; tail -n 20 "$f"; done >&2
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The script gives QEMU the options README.md names (its monitor port is src/protocol.hpp's).
# shellcheck source=../../scripts/lib/protocol.sh
source scripts/lib/protocol.sh
for option in $(sed -n 's/^\(NETDEV\|QMP\)="\(.*\)"$/\2/p' scripts/vm-netns.sh); do
  # shellcheck disable=SC2016  # the text $MONITOR_PORT as the script writes it
  option=${option//'$MONITOR_PORT'/$MONITOR_PORT}
  grep -qF -- "$option" README.md || fail "README.md does not show vm-netns.sh's QEMU option $option"
done

for i in 0 1; do
  scripts/vm-netns.sh up "${names[i]}" "${addrs[i]}" -M pc -m 128 -no-reboot \
    -kernel "$guest/vmlinux" -initrd "$guest/initrd.gz" \
    -append "$(<"$guest/cmdline") ${words[i]} sink_tcp=none source_tcp=none" \
    -device e1000,netdev=n0 -serial "file:$tmp/console-$i.log"
  ip netns exec "${names[i]}" "$BUILD_DIR/ondavel" >"$tmp/service-$i.log" 2>&1 &
  pids+=($!)
done

wait_for() {  # file text count seconds
  local deadline=$(($(date +%s) + $4))
  until (($(grep -ac -- "$2" "$1" 2>/dev/null || true) >= $3)); do
    (($(date +%s) < deadline)) || return 1
    sleep 0.1
  done
}
for i in 0 1; do
  wait_for "$tmp/service-$i.log" "start listening" 2 20 || fail "service ${names[i]} not listening"
  wait_for "$tmp/console-$i.log" "ondavel-guest ready" 1 120 || fail "guest ${names[i]} not ready"
done
((failed == 0)) || exit 1
log "both guests ready, both services listening"

tcp() {  # addr guest_port text: what came back
  printf '%s' "$3" | timeout 30 "$BUILD_DIR/ondavel-connect" "$1" "$2" 2>/dev/null || true
}
udp() {  # addr source_port text: the reply, if one came from the service port within 2 s
  python3 - "$@" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[2])))
s.settimeout(2)
# The service port as a client on another machine knows it: from the README, not from the build.
service = (sys.argv[1], 49199)
s.sendto(sys.argv[3].encode(), service)
try:
    data, (host, port) = s.recvfrom(65535)
    if (host, port) == service:
        print(data.decode(), end="")
except socket.timeout:
    pass
PY
}
expect() {  # what got want
  [[ $2 == "$3" ]] || fail "$1: got \"$2\", want \"$3\""
}

# Each client at its own VM's address, both services serving at the same time.
expect "TCP to A" "$(tcp "${addrs[0]}" 8081 "to A")" "to A"
expect "TCP to B" "$(tcp "${addrs[1]}" 8082 "to B")" "to B"
expect "UDP to A" "$(udp "${addrs[0]}" 5381 "udp A")" "udp A"
expect "UDP to B" "$(udp "${addrs[1]}" 5382 "udp B")" "udp B"
# The other guest's ports are not there behind a VM's address.
expect "TCP to A for B's port" "$(tcp "${addrs[0]}" 8082 "wrong")" ""
expect "TCP to B for A's port" "$(tcp "${addrs[1]}" 8081 "wrong")" ""
expect "UDP to A from B's port" "$(udp "${addrs[0]}" 5382 "wrong")" ""
log "clients done"

for i in 0 1; do
  kill -0 "${pids[i]}" 2>/dev/null || fail "service ${names[i]} ended"
done
((failed == 0)) && log "passed"
exit "$failed"
