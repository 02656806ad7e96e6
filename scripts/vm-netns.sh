#!/usr/bin/env bash
# One VM and its ondavel in a network namespace of their own, so several run on one host.
#
#   vm-netns.sh up NAME ADDR [QEMU_ARG...]   namespace /run/netns/NAME, a veth pair to it (ADDR
#                                             inside, HOST_ADDR here), QEMU started in it
#   vm-netns.sh down NAME                     stop that QEMU, remove its folder, the veth pair and
#                                             the namespace
#
# QEMU gets the options ondavel needs (user network with the guest at 20.20.20.21, QMP on
# 127.0.0.1:$MONITOR_PORT) and QEMU_ARGs: the machine, disk, NIC (-device ...,netdev=n0) and display.
# It runs daemonized; pidfile and log in /run/ondavel-vm/NAME. Then start the service in the
# namespace: `systemctl start ondavel@NAME` or `ip netns exec NAME ondavel`, and clients reach
# ADDR:$SERVICE_PORT from this side. HOST_ADDR (default 198.51.100.1) may be the same for every VM.
# As root.
set -euo pipefail
# shellcheck source=lib/protocol.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/protocol.sh"

HOST_ADDR=${HOST_ADDR:-198.51.100.1}
NETDEV="user,id=n0,net=20.20.20.0/24,dhcpstart=20.20.20.21"
QMP="tcp:127.0.0.1:$MONITOR_PORT,server=on,wait=off"

log() { echo "vm-netns.sh: $*" >&2; }
usage() {  # the comment above, with the ports filled in
  sed -n '2,14s/^# \{0,1\}//p' "$0" | sed "s/\$MONITOR_PORT/$MONITOR_PORT/; s/\$SERVICE_PORT/$SERVICE_PORT/" >&2
  exit 2
}

# Interface names are at most 15 characters: both ends are named after a hash of NAME.
veth_names() {
  local h
  h=$(printf %s "$1" | sha256sum | cut -c1-8)
  echo "ovh$h ovn$h"
}

up() {
  local name=$1 addr=$2 state
  shift 2
  [[ $name =~ ^[A-Za-z0-9_.-]+$ ]] || { log "bad namespace name \"$name\""; exit 2; }
  [[ $addr =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || { log "ADDR must be an IPv4 address, not \"$addr\""; exit 2; }
  read -r here there < <(veth_names "$name")
  state=/run/ondavel-vm/$name
  if [[ -e /run/netns/$name ]]; then
    log "namespace $name exists already"
    exit 1
  fi
  ip netns add "$name"
  # From here on a failure leaves nothing half made.
  trap 'down "$name" >/dev/null 2>&1 || true' ERR
  ip -n "$name" link set lo up
  ip link add "$here" type veth peer name "$there" netns "$name"
  ip addr add "$HOST_ADDR" peer "$addr" dev "$here"
  ip link set "$here" up
  ip -n "$name" addr add "$addr" peer "$HOST_ADDR" dev "$there"
  ip -n "$name" link set "$there" up
  ip -n "$name" route add default via "$HOST_ADDR"

  mkdir -p "$state"
  rm -f "$state/qemu.pid" "$state/qemu.log"
  if ! ip netns exec "$name" qemu-system-x86_64 -netdev "$NETDEV" -qmp "$QMP" "$@" \
      -daemonize -pidfile "$state/qemu.pid" -D "$state/qemu.log"; then
    log "QEMU did not start; its log: $state/qemu.log"
    false
  fi
  trap - ERR
  log "$name: QEMU pid $(cat "$state/qemu.pid"); service port $addr:$SERVICE_PORT once ondavel runs in $name"
}

alive() { [[ -d /proc/$1 ]] && [[ $(cat "/proc/$1/comm" 2>/dev/null) == qemu-system-x86* ]]; }

down() {
  local name=$1 state pid i
  state=/run/ondavel-vm/$name
  read -r here _ < <(veth_names "$name")
  if [[ -f $state/qemu.pid ]]; then
    pid=$(tr -dc 0-9 <"$state/qemu.pid")
    if [[ -n $pid ]] && alive "$pid"; then
      kill -TERM "$pid"
      for ((i = 0; i < 100; i++)); do alive "$pid" || break; sleep 0.1; done
      alive "$pid" && kill -KILL "$pid"
    fi
  fi
  rm -rf "$state"
  ip link del "$here" 2>/dev/null || true
  [[ -e /run/netns/$name ]] && ip netns del "$name"
  return 0
}

case ${1:-} in
  up) (($# >= 3)) || usage; shift; up "$@" ;;
  down) (($# == 2)) || usage; down "$2" ;;
  *) usage ;;
esac
