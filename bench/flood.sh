#!/usr/bin/env bash
# Floods against ondavel, in a network namespace of its own, while clients from other addresses are
# timed. Header-less connections from one address (bench/flood.py prints the figures), or a burst
# of datagrams from new source ports, or clients that name a new port and leave at once, both with
# a monitor that answers late (bench/flood_burst.py).
#   bench/flood.sh [CONNECTIONS]
#   bench/flood.sh udp-burst [DATAGRAMS]          monitor 200 ms a command
#   bench/flood.sh header-and-leave [CLIENTS]     monitor 50 ms a command
# BUILD_DIR overrides the build folder, ONDAVEL_BIN the service binary (to compare two builds).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../scripts/lib/protocol.sh
source "$here/../scripts/lib/protocol.sh"
export SERVICE_PORT  # for flood.py and flood_burst.py

if [[ "${1:-}" != --inside ]]; then
  # shellcheck source=../scripts/lib/bench_enter.sh
  . "$here/../scripts/lib/bench_enter.sh"
  bench_enter "network namespace"
  case "${1:-}" in
    udp-burst | header-and-leave) bench_reenter "$1" "${2:-}" ;;
    *) bench_reenter header-less "${1:-20000}" ;;
  esac
fi

build=$2
scenario=$3
connections=$4
out=$(mktemp -d /tmp/ondavel-flood.XXXXXX)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

ip link set lo up
for a in 127.0.0.2 127.0.0.3 127.0.0.4; do ip addr add "$a/8" dev lo 2>/dev/null || true; done
sysctl -qw net.ipv4.ip_local_port_range="20000 65000" net.ipv4.ip_local_reserved_ports="40001,$SERVICE_PORT,$MONITOR_PORT" \
  net.core.somaxconn=4096
ulimit -n "$(ulimit -Hn)"
# shellcheck source=lib/peer.sh
source "$here/lib/peer.sh"
peer_namespace 192.0.2.1 192.0.2.2 192.0.2.3 192.0.2.4
export PEER_NETNS=$peer_ns

case $scenario in
  udp-burst) export LOADGEN_MONITOR_DELAY_MS=200 ;;
  header-and-leave) export LOADGEN_MONITOR_DELAY_MS=50 ;;
esac
"$build/bench/loadgen" serve >"$out/serve.log" 2>&1 &
started+=($!)
"$ONDAVEL_BIN" >"$out/ondavel.log" 2>&1 &
pid=$!
started+=("$pid")
for ((i = 0; i < 100; i++)); do
  [[ -n $(ss -Hlnt "sport = :$SERVICE_PORT" 2>/dev/null) && -n $(ss -Hlnt "sport = :$MONITOR_PORT" 2>/dev/null) ]] && break
  sleep 0.05
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); service descriptor limit $(ulimit -n)"
if [[ $scenario != header-less ]]; then
  timeout 300 python3 "$here/flood_burst.py" "$pid" "$scenario" $connections
  echo "service still running: $(kill -0 "$pid" 2>/dev/null && echo yes || echo no)"
  exit 0
fi
timeout 120 python3 "$here/flood.py" "$pid" "$connections"
echo "header time-outs logged: $(grep -c 'fail to read first two bytes' "$out/ondavel.log" || true); accept failures: $(grep -c 'accept failed' "$out/ondavel.log" || true)"
