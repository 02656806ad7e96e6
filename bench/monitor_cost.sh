#!/usr/bin/env bash
# What the monitor costs per new port: libvirt's client library against our QMP socket. As root:
#   bench/monitor_cost.sh [PORTS] [IPERF_SECONDS]      (default 40 and 3)
# Boots the real-server guest twice, side by side: as a libvirt domain on the default user network,
# run by a system libvirt daemon of this run's own (scripts/lib/libvirt_daemon.sh), beside ondavel
# with ONDAVEL_LIBVIRT_DOMAIN; and in plain QEMU with the QMP monitor on 127.0.0.1:49200
# (guest/boot.sh), beside ondavel without it. Each pair runs in a network namespace of its own, the
# clients in a third joined to both. Through each, by turns (bench/monitor_cost.py): PORTS new
# guest ports nobody serves (rule made, dial, refusal, rule removed), timed from the client's connect
# and header to the close; the first byte back from an echo port on a new port and on one whose
# rule exists; the monitor's round trips from ondavel's metrics. Then iperf3 both ways through each,
# IPERF_SECONDS a direction, to show the relay is the same. Prints min/median/max and the ratios.
# The whole run is bounded (15 minutes), and everything it made goes on every way out.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PORTS=${1:-40}
SECONDS_EACH=${2:-3}
[[ $PORTS =~ ^[0-9]+$ ]] && ((PORTS >= 2 && PORTS <= 200)) || { echo "PORTS: 2 to 200" >&2; exit 2; }
[[ $SECONDS_EACH =~ ^[0-9]+$ ]] && ((SECONDS_EACH >= 1 && SECONDS_EACH <= 30)) ||
  { echo "IPERF_SECONDS: 1 to 30" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "monitor_cost.sh: needs root (namespaces, libvirtd)" >&2; exit 1; }

if [[ ${ONDAVEL_MONITOR_COST_BOUNDED:-} != 1 ]]; then
  # Before any namespace: a first build downloads.
  "$REPO/scripts/build.sh" ondavel ondavel-connect
  ONDAVEL_GUEST_FLAVOUR=real "$REPO/guest/build.sh" >/dev/null
  export ONDAVEL_MONITOR_COST_BOUNDED=1
  exec timeout -k 60 900 bash "$0" "$@"
fi

# shellcheck source=../scripts/lib/sides.sh
. "$REPO/scripts/lib/sides.sh"
# shellcheck source=../scripts/lib/road_checks.sh
. "$REPO/scripts/lib/road_checks.sh"
# shellcheck source=../scripts/lib/libvirt_daemon.sh
. "$REPO/scripts/lib/libvirt_daemon.sh"
unset VM_ADDR
IPERF_SECONDS=$SECONDS_EACH
IPERF_TIMEOUT=$((SECONDS_EACH + 30))
ONDAVEL=$REPO/build/ondavel
CONNECT=$REPO/build/ondavel-connect
LNS=ovl-mc-$$-l                  # libvirt's side
QNS=ovl-mc-$$-q                  # plain QEMU's side
CNS=ovl-mc-$$-c                  # the clients
L_ADDR=192.0.2.1 Q_ADDR=198.51.100.1
DOMAIN=ovl-mc-$$
METRICS_PORT=9100
# Echo ports of the guest for the first-byte figures (init's echo_tcp; the last word of a name wins).
SERVED=8080,9001,9002,9003,9004,9005,9006,9007,9008,9009
FIRST_UNSERVED=30001
guest=$(ONDAVEL_GUEST_FLAVOUR=real "$REPO/guest/build.sh")
guest=${guest##*$'\n'}

state=$(mktemp -d /tmp/ovl-mc.XXXXXX)
qstate=$state/qemu
l_pid='' q_pid=''
cleanup() {
  local status=$1 pid
  for pid in "${bg_pids[@]}" $l_pid $q_pid; do stop_pid "$pid"; done
  lv_end
  [[ -d $qstate ]] && "$REPO/guest/boot.sh" stop "$qstate"
  ((status == 0)) ||
    tails_of "$state" 15 "$state"/ondavel-*.log "$state"/libvirtd.log "$state/$DOMAIN/qemu.log" "$qstate/qemu.log"
  sides_down
  # ONDAVEL_MONITOR_COST_KEEP=DIR keeps the run's logs there.
  [[ -z ${ONDAVEL_MONITOR_COST_KEEP:-} ]] || cp -r "$state" "$ONDAVEL_MONITOR_COST_KEEP"
  rm -rf "$state"
}
on_exit cleanup

t_start=$(now_ms)
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
sides_up "$LNS" "$CNS" "$L_ADDR" 192.0.2.2 "mcl$$a" "mcl$$b"
side_ns "$QNS"
sides_join "$QNS" "$CNS" "$Q_ADDR" 198.51.100.2 "mcq$$a" "mcq$$b"

# ---- both guests, booting side by side
lv_begin "$state"
lv_daemon_start "$LNS"
lv_domain "$DOMAIN" "$guest" default "guest_addr=10.0.2.15/24 guest_gw=10.0.2.2 echo_tcp=$SERVED"
lv_start "$DOMAIN"
mkdir "$qstate"
ONDAVEL_GUEST_FLAVOUR=real ONDAVEL_GUEST_APPEND="echo_tcp=$SERVED" \
  ip netns exec "$QNS" "$REPO/guest/boot.sh" start "$qstate" 2>"$state/boot-qemu.txt"
lv_wait_ready "$DOMAIN" 180
ip netns exec "$QNS" "$REPO/guest/boot.sh" wait-ready "$qstate" 180
echo "both guests up $(($(now_ms) - t_start)) ms after the start"

# ---- a service beside each; its metrics on its side's address
service_or_fail() {  # namespace log
  local rc=0
  service_start "$1" "$ONDAVEL" "$2" || rc=$?
  ((rc == 0)) || { echo "ondavel in $1 did not start (status $rc):" >&2; tail -n 5 "$2" >&2; exit 1; }
}
ONDAVEL_LIBVIRT_DOMAIN=$DOMAIN LIBVIRT_DEFAULT_URI=$lv_uri ONDAVEL_METRICS=$L_ADDR:$METRICS_PORT \
  service_or_fail "$LNS" "$state/ondavel-libvirt.log"
l_pid=$service_pid
ONDAVEL_METRICS=$Q_ADDR:$METRICS_PORT service_or_fail "$QNS" "$state/ondavel-qmp.log"
q_pid=$service_pid

# ---- new ports, by turns
in_c timeout $((PORTS * 30 + 120)) python3 "$REPO/bench/monitor_cost.py" "$PORTS" "$FIRST_UNSERVED" "$SERVED" \
  "libvirt=$L_ADDR:$METRICS_PORT" "qmp=$Q_ADDR:$METRICS_PORT"

# ---- bulk through each: the same relay, whatever asked for the rule
bg_c "$CONNECT" -L 15201:5201 "$L_ADDR"
bg_c "$CONNECT" -L 15202:5201 "$Q_ADDR"
wait_bound 15201 10 tcp && wait_bound 15202 10 tcp
# Two rounds, each side first once per direction: the load of a shared machine drifts.
declare -A local_port=([libvirt]=15201 [qmp]=15202)
for round in 0 1; do
  for dir in up down; do
    order=(libvirt qmp)
    ((round)) && order=(qmp libvirt)
    for side in "${order[@]}"; do
      args=()
      [[ $dir == down ]] && args=(-R)
      iperf_run "$side $dir" in_c "${local_port[$side]}" "${args[@]}"
    done
  done
done
awk '{ sum[$2 " " $3] += $4; n[$2 " " $3]++ }
  END { for (k in sum) mean[k] = sum[k] / n[k]
        printf "iperf3, means of the rounds: libvirt up %.1f, qmp up %.1f, libvirt down %.1f, qmp down %.1f Mbit/s;",
          mean["libvirt up:"], mean["qmp up:"], mean["libvirt down:"], mean["qmp down:"]
        printf " libvirt / qmp: up %.2f, down %.2f\n", mean["libvirt up:"] / mean["qmp up:"],
          mean["libvirt down:"] / mean["qmp down:"] }' "$state/figures"
for side in libvirt qmp; do
  echo "error lines in the log of ondavel ($side): $(grep -ac ERROR "$state/ondavel-$side.log" || true)"
  grep -a ERROR "$state/ondavel-$side.log" | head -n 3 | cut -c1-300 || true
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)   (2 shared cores: the figures move with the load)"
echo "total $(($(now_ms) - t_start)) ms"
