#!/usr/bin/env bash
# ondavel with a libvirt domain as its monitor, against the real-server guest booted by a
# system-mode libvirt daemon of this run's own (scripts/lib/libvirt_daemon.sh). As root:
#   libvirt_road.sh ONDAVEL ONDAVEL_CONNECT
#   libvirt_road.sh --libvirt-only        the daemon and domain steps alone, checked through virsh
# The service side (libvirtd, its QEMU and ondavel, 192.0.2.1) and the client side (192.0.2.2) are
# two network namespaces joined by a veth pair. Domain A is on libvirt's default user network
# (10.0.2.0/24), B on 20.20.20.0/24, C has no interface. Every step is bounded and timed.
# Last line: "libvirt: N passed, N failed". ONDAVEL_LIBVIRT_KEEP=DIR keeps the run's logs in DIR.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
if [[ ${1:-} == --libvirt-only ]]; then
  ONDAVEL='' CONNECT=''
else
  ONDAVEL=${1:?ondavel binary, or --libvirt-only}
  CONNECT=${2:?ondavel-connect binary}
fi
SERVICE_ADDR=192.0.2.1
CLIENT_ADDR=192.0.2.2
SNS=ovl-lv-$$-s
CNS=ovl-lv-$$-c
A=ovl-lv-$$-a
B=ovl-lv-$$-b
C=ovl-lv-$$-c
[[ $(id -u) == 0 ]] || { echo "libvirt_road.sh: needs root" >&2; exit 1; }
unset VM_ADDR  # ondavel must find the guest's address in the domain's XML

# shellcheck source=../../scripts/lib/sides.sh
. "$REPO/scripts/lib/sides.sh"
# shellcheck source=../../scripts/lib/road_checks.sh
. "$REPO/scripts/lib/road_checks.sh"
# shellcheck source=../../scripts/lib/libvirt_daemon.sh
. "$REPO/scripts/lib/libvirt_daemon.sh"
# Short bounds for the clients: a run where nothing answers must end well within CTest's timeout.
IPERF_SECONDS=${ONDAVEL_IPERF_SECONDS:-2}
IPERF_TIMEOUT=30

t_start=$(now_ms)
# timed NAME COMMAND...: a step the rest needs; prints its time, and a failure ends the run.
timed() {
  local name=$1 t0 rc=0
  shift
  t0=$(now_ms)
  "$@" || rc=$?
  echo "time $name: $(($(now_ms) - t0)) ms"
  ((rc == 0)) || { echo "$name failed (status $rc)" >&2; exit 1; }
}

export ONDAVEL_GUEST_FLAVOUR=real
build_guest() { guest=$("$REPO/guest/build.sh"); guest=${guest##*$'\n'}; }
timed "guest build (cached)" build_guest  # before any namespace: a first build downloads
ssh_setup 20

state=$(mktemp -d /tmp/ovl-lv.XXXXXX)
service_pid=''
cleanup() {
  local status=$1 pid
  for pid in "${bg_pids[@]}"; do stop_pid "$pid"; done
  [[ -n $service_pid ]] && stop_pid "$service_pid"
  lv_end
  ((status == 0)) ||
    tails_of "$state" 15 "$state"/ondavel-*.log "$state"/libvirtd.log "$state"/*/console.log "$state"/*/qemu.log
  sides_down
  # ONDAVEL_LIBVIRT_KEEP=DIR keeps the logs, consoles and XML of the run there.
  [[ -z ${ONDAVEL_LIBVIRT_KEEP:-} ]] || cp -r "$state" "$ONDAVEL_LIBVIRT_KEEP"
  rm -rf "$state"
}
on_exit cleanup

sides_up "$SNS" "$CNS" "$SERVICE_ADDR" "$CLIENT_ADDR" "lv$$a" "lv$$b"
timed "lock, user and qemu.conf" lv_begin "$state"
timed "daemon start" lv_daemon_start "$SNS"
define_all() {
  lv_domain "$A" "$guest" default "guest_addr=10.0.2.15/24 guest_gw=10.0.2.2" &&
    lv_domain "$B" "$guest" 20.20.20.0/24 "guest_addr=20.20.20.15/24 guest_gw=20.20.20.2" &&
    lv_domain "$C" "$guest" none
}
timed "define A, B, C" define_all
# A and B boot side by side; C's checks need no guest and run meanwhile.
start_a_b() {
  lv_start "$A" &
  local a=$! rc=0
  lv_start "$B" || rc=$?
  wait "$a" && return "$rc"
}
timed "virsh start A and B" start_a_b

# ---- the service
# ondavel_start DOMAIN: ondavel for DOMAIN in the service namespace, its log in ondavel-DOMAIN.log.
ondavel_start() {
  local rc=0
  ONDAVEL_LIBVIRT_DOMAIN=$1 LIBVIRT_DEFAULT_URI=$lv_uri service_start "$SNS" "$ONDAVEL" "$state/ondavel-$1.log" || rc=$?
  case $rc in
    0) return 0 ;;
    1) echo "ondavel exited:"; tail -n 5 "$state/ondavel-$1.log"; return 1 ;;
    *) echo "ondavel did not start listening within 10 s"; return 1 ;;
  esac
}
ondavel_stop() {
  [[ -n $service_pid ]] && stop_pid "$service_pid"
  service_pid=''
}
ondavel_alive() {
  pid_alive "$service_pid" || { echo "ondavel (pid $service_pid) is gone"; return 1; }
}

# ondavel_refuses DOMAIN TEXT: ondavel for DOMAIN stops its start with a FATAL line holding TEXT,
# exit status 1.
ondavel_refuses() {
  local log=$state/ondavel-$1.log rc=0
  ONDAVEL_LIBVIRT_DOMAIN=$1 LIBVIRT_DEFAULT_URI=$lv_uri ip netns exec "$SNS" "$ONDAVEL" >"$log" 2>&1 &
  local pid=$!
  if ! wait_gone "$pid" 10; then
    stop_pid "$pid"
    echo "ondavel still running after 10 s:"; tail -n 5 "$log"
    return 1
  fi
  wait "$pid" || rc=$?
  expect "exit status" "$rc" 1 || { tail -n 5 "$log"; return 1; }
  grep -a 'FATAL' "$log" | grep -qaF "$2" || { echo "no FATAL line with \"$2\":"; tail -n 5 "$log"; return 1; }
}
c_running() {
  lv_start "$C" || return 1
  ondavel_refuses "$C" "domain $C has no user-mode interface" || return 1
  lv_running "$C" || { echo "C was no longer running"; return 1; }
}
if [[ -n $ONDAVEL ]]; then
  check "domain C (no interface) running: ondavel exits 1 with its FATAL line" c_running
  timed "virsh destroy C" lv_destroy "$C"
  check "domain C defined, not running: the same" ondavel_refuses "$C" "domain $C has no user-mode interface"
  check "a domain libvirt does not know: ondavel exits 1" ondavel_refuses "ovl-lv-$$-none" "ovl-lv-$$-none"
fi

timed "boot A (beside B)" lv_wait_ready "$A" 180
timed "boot B (beside A)" lv_wait_ready "$B" 180

# ---- libvirt alone: a rule made through the domain's monitor reaches the guest's sshd
virsh_rule() {  # domain host_port guest_address
  local out
  out=$(lv_virsh qemu-monitor-command "$1" --hmp "hostfwd_add hostnet0 tcp:127.0.0.1:$2-:22") || return 1
  expect "hostfwd_add" "$out" "" || return 1
  out=$(lv_virsh qemu-monitor-command "$1" --hmp 'info usernet') || return 1
  grep -qE "TCP\[HOST_FORWARD\] +[0-9]+ +127\.0\.0\.1 +$2 +${3//./\\.} +22 " <<<"$out" ||
    { echo "no rule to $3:22 in: $out"; return 1; }
  out=$(in_s timeout 20 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && head -c 8 <&3' _ "$2") || true
  expect "banner" "$out" "SSH-2.0-" || return 1
  out=$(lv_virsh qemu-monitor-command "$1" --hmp "hostfwd_remove tcp:127.0.0.1:$2") || return 1
  [[ $out == *removed* ]] || { echo "hostfwd_remove: $out"; return 1; }
}
check "virsh: a rule through A's monitor reaches sshd at 10.0.2.15" virsh_rule "$A" 2201 10.0.2.15
check "virsh: a rule through B's monitor reaches sshd at 20.20.20.15" virsh_rule "$B" 2202 20.20.20.15

# ---- clients through ondavel
ssh_in() {  # guest address: a login, its output and exit status, on the guest of that address
  local out rc=0
  out=$(ssh_c 'cat /proc/cmdline; exit 3') || rc=$?
  expect "exit status" "$rc" 3 || { echo "$out"; return 1; }
  [[ $out == *"guest_addr=$1/24"* ]] || { echo "not the guest at $1: $out"; return 1; }
}
iperf_both() {
  bg_c "$CONNECT" -L 15201:5201 "$SERVICE_ADDR"
  wait_bound 15201 10 tcp || return 1
  iperf_run "TCP client->guest" in_c 15201 && iperf_run "TCP guest->client" in_c 15201 -R
}
# probe PORT INPUT: what the guest's PORT sends back for INPUT (then end of input), through ondavel;
# fails when the service has not closed within 20 s.
probe() {
  printf %s "$2" | in_c timeout 20 "$CONNECT" "$SERVICE_ADDR" "$1" || (($? != 124))
}
refused() {  # port input: closed without a byte from the guest, and ondavel lives on
  local out
  out=$(probe "$1" "$2") || { echo "not closed within 20 s"; return 1; }
  expect "bytes from guest port $1" "$out" "" || return 1
  ondavel_alive
}
# served SECONDS PORT INPUT WANT: the guest answers WANT... within SECONDS (a port refused a moment
# ago is answered "not forwarded" for 5 s without asking the monitor).
served() {
  local t_end=$(($(now_ms) + $1 * 1000)) out i
  for ((i = 0; i < 100; i++)); do
    out=$(probe "$2" "$3") && [[ $out == "$4"* ]] && return 0
    (($(now_ms) < t_end)) || break
    sleep 0.2
  done
  echo "guest port $2: got '${out:0:40}', want '$4…'"
  return 1
}
udp_echo() {  # a datagram from source port 5353 comes back from the guest's UDP echo
  in_c timeout 20 python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[2], 5353)); s.settimeout(10)
s.sendto(b"udp-hello", (sys.argv[1], 49199))
data, peer = s.recvfrom(2048)
assert data == b"udp-hello" and peer == (sys.argv[1], 49199), (data, peer)
' "$SERVICE_ADDR" "$CLIENT_ADDR"
}

if [[ -n $ONDAVEL ]]; then
  check "ondavel for domain A (no VM_ADDR) starts" ondavel_start "$A"
  check "ssh: a login on A (10.0.2.15), output and exit status" ssh_in 10.0.2.15
  check "scp: 8 MB up and down, checksums" scp_up_down 8000000
  check "curl: ondavel-connect -L listening" http_start
  check "curl: nginx's page" http_small
  check "dig from source port 53: dnsmasq's records" dns_records @"$SERVICE_ADDR" -p 49199 -b "$CLIENT_ADDR#53"
  check "iperf3 both ways (${IPERF_SECONDS} s each)" iperf_both
  [[ ! -s $state/figures ]] || cat "$state/figures"
fi

timed "virsh destroy A" lv_destroy "$A"
if [[ -n $ONDAVEL ]]; then
  check "A destroyed: ssh's port refused, ondavel running" refused 22 ''
  check "A destroyed: a new port refused, ondavel running" refused 8080 ping
fi
timed "virsh start A" lv_start "$A"
timed "boot A (alone)" lv_wait_ready "$A" 180
check "virsh: A started again, a rule through its monitor" virsh_rule "$A" 2203 10.0.2.15
# log_lines WANT_AWAY WANT_BACK: how often A's ondavel said the domain stopped and started serving
log_lines() {
  local log=$state/ondavel-$A.log
  expect "\"libvirt domain not serving\" lines" "$(grep -ac 'libvirt domain not serving' "$log")" "$1" || return 1
  expect "\"libvirt domain serving again\" lines" "$(grep -ac 'libvirt domain serving again' "$log")" "$2"
}
if [[ -n $ONDAVEL ]]; then
  check "A started again: ssh's port served" served 8 22 '' SSH-2.0-
  check "A started again: ssh login" ssh_in 10.0.2.15
  check "log: one line when A stopped serving, one when it served again" log_lines 1 1
fi

# The daemon goes away while A runs on (QEMU outlives it) and comes back.
timed "daemon stop (A running on)" lv_daemon_stop
if [[ -n $ONDAVEL ]]; then
  check "daemon stopped: ssh's port, whose rule exists, still served" served 0 22 '' SSH-2.0-
  check "daemon stopped: a new port refused, ondavel running" refused 8080 ping
fi
timed "daemon start again" lv_daemon_start "$SNS"
check "virsh: daemon back, A found running, a rule through its monitor" virsh_rule "$A" 2204 10.0.2.15
if [[ -n $ONDAVEL ]]; then
  check "daemon back: a new UDP port served (echo)" udp_echo
  check "daemon back: the TCP port refused before served (echo)" served 8 8080 ping ping
  check "log: one line more when the daemon went, one when it was back" log_lines 2 2
  ondavel_stop
fi
timed "virsh destroy A" lv_destroy "$A"

if [[ -n $ONDAVEL ]]; then
  check "ondavel for domain B (20.20.20.0/24, no VM_ADDR) starts" ondavel_start "$B"
  check "ssh: a login on B (20.20.20.15)" ssh_in 20.20.20.15
  ondavel_stop
fi

# ---- everything made is gone again
nothing_left() {
  local paths=("${lv_made_paths[@]}") user=$lv_made_user daemon=$lv_daemon_pid conf_was=$lv_conf p bad=0
  lv_end
  for p in "${paths[@]}"; do [[ ! -e $p ]] || { echo "left: $p"; bad=1; }; done
  if [[ $conf_was == absent ]]; then
    [[ ! -e /etc/libvirt/qemu.conf ]] || { echo "left: /etc/libvirt/qemu.conf"; bad=1; }
  else
    cmp -s /etc/libvirt/qemu.conf "$state/qemu.conf.saved" || { echo "qemu.conf not restored"; bad=1; }
  fi
  [[ -z $user ]] || ! getent passwd libvirt-qemu >/dev/null || { echo "left: user libvirt-qemu"; bad=1; }
  [[ -z $daemon ]] || ! pid_alive "$daemon" || { echo "left: libvirtd $daemon"; bad=1; }
  for p in $(_lv_qemu_pids "$A") $(_lv_qemu_pids "$B") $(_lv_qemu_pids "$C"); do echo "left: QEMU $p"; bad=1; done
  return "$bad"
}
check "clean-up: domains, daemon, its files, qemu.conf and user gone" nothing_left

echo "total $(($(now_ms) - t_start)) ms"
echo "libvirt: $passed passed, $failed failed"
((failed == 0))
