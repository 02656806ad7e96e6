#!/usr/bin/env bash
# The relay benchmark: every scenario against direct loopback, socat, haproxy and ondavel, side by
# side in one run, in a network namespace of its own. Load generator and targets on CPU 0, the
# relay under test on CPU 1. Prints one table with ondavel's ratios. Takes about eight minutes.
#   bench/run.sh [SECONDS_PER_SCENARIO]
# BUILD_DIR overrides the build folder, ONDAVEL_BIN the service binary (to compare two builds).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# shellcheck source=../scripts/lib/protocol.sh
source "$root/scripts/lib/protocol.sh"

if [[ "${1:-}" != --inside ]]; then
  # shellcheck source=../scripts/lib/bench_enter.sh
  . "$here/../scripts/lib/bench_enter.sh"
  bench_enter "network namespace, perf" socat haproxy linux-perf
  bench_reenter "${1:-2}"
fi

build=$2
seconds=$3
out=$(mktemp -d /tmp/ondavel-bench.XXXXXX)
results=$out/results.txt
loadgen=$build/bench/loadgen
started=()

stop() {  # stops one process we started, and the per-connection children a forking relay left
  local pid=$1 child
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${started[@]}"; do stop "$pid"; done
}
trap cleanup EXIT

ip link set lo up
# Tens of thousands of short connections per run: room for their ports and their TIME_WAIT.
sysctl -qw net.ipv4.ip_local_port_range="42000 65000" net.ipv4.ip_local_reserved_ports="$SERVICE_PORT,$MONITOR_PORT" \
  net.ipv4.tcp_tw_reuse=1 net.ipv4.tcp_syncookies=0 net.core.somaxconn=4096
ulimit -n "$(ulimit -Hn)"

listening() {  # waits up to 5 s for a listener on the port (tcp or udp)
  local proto=$1 port=$2 i
  for ((i = 0; i < 100; i++)); do
    [[ -n $(ss -Hln"${proto}" "sport = :$port" 2>/dev/null) ]] && return 0
    sleep 0.05
  done
  echo "run.sh: nothing listens on $proto port $port" >&2
  return 1
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c 0 "$loadgen" serve >"$out/serve.log" 2>&1 &
started+=($!)
listening t 40001 && listening t "$MONITOR_PORT"

# shellcheck source=lib/peer.sh
source "$root/bench/lib/peer.sh"
peer_namespace 192.0.2.1 192.0.2.2
udp_peer=(--udp-netns "$peer_ns" --udp-self 192.0.2.2 --udp-to 192.0.2.1)

run_client() {  # SYSTEM [client options]
  taskset -c 0 "$loadgen" client "$@" --seconds "$seconds" | tee -a "$results" | sed 's/^RESULT /  /'
}

haproxy_config() {  # FILE [extra defaults lines]
  local file=$1
  shift
  {
    printf 'global\n  nbthread 1\n  maxconn 4000\n'
    printf 'defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n'
    for line in "$@"; do printf '  %s\n' "$line"; done
    printf 'frontend relay\n  bind 127.0.0.1:%s\n  default_backend target\n' "$SERVICE_PORT"
    printf 'backend target\n  server echo 127.0.0.1:40001\n'
  } >"$file"
}

# Holds one connection through the relay on the service port and shows that both of the relay's
# sockets for it (the client's and the target's) carry TCP keep-alive, as ss reports their timers.
keepalive_sides() {  # NAME HEADER(yes|no)
  local name=$1 holder i client target
  python3 - "$2" "$SERVICE_PORT" <<'PY' &
import socket, struct, sys, time
c = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
if sys.argv[1] == "yes":
    c.sendall(struct.pack("<H", 40001))  # the guest port, least significant byte first
c.sendall(b"k")
c.recv(1)
time.sleep(5)
PY
  holder=$!
  for ((i = 0; i < 100; i++)); do
    client=$(ss -Htion state established "( sport = :$SERVICE_PORT )")
    target=$(ss -Htion state established "( dport = :40001 )")
    [[ -n $client && -n $target ]] && break
    sleep 0.05
  done
  local says="client side $(grep -o 'timer:(keepalive[^)]*)' <<<"$client" || echo none)"
  says+=", target side $(grep -o 'timer:(keepalive[^)]*)' <<<"$target" || echo none)"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  echo "  keep-alive of $name's sockets: $says"
}

echo "== direct loopback"
run_client direct --port 40001 --udp-port 40001

for variant in socat socat-b2048; do
  echo "== $variant"
  opts=()
  [[ $variant == socat-b2048 ]] && opts=(-b2048)
  taskset -c 1 socat "${opts[@]}" TCP4-LISTEN:"$SERVICE_PORT",reuseaddr,fork,backlog=4096 TCP4:127.0.0.1:40001 &
  tcp_pid=$!
  started+=("$tcp_pid")
  taskset -c 1 socat "${opts[@]}" UDP4-LISTEN:"$SERVICE_PORT",reuseaddr UDP4:127.0.0.1:40001 &
  udp_pid=$!
  started+=("$udp_pid")
  listening t "$SERVICE_PORT" && listening u "$SERVICE_PORT"
  run_client "$variant" --pid "$tcp_pid" --udp-pid "$udp_pid" "${udp_peer[@]}"
  stop "$tcp_pid"
  stop "$udp_pid"
done

# haproxy-ka: TCP keep-alive on both sides with ondavel's settings (15 s idle, 15 s apart, 9 probes).
for variant in haproxy haproxy-ka haproxy-splice; do
  echo "== $variant"
  extra=()
  [[ $variant == haproxy-splice ]] && extra=("option splice-request" "option splice-response")
  [[ $variant == haproxy-ka ]] && extra=("option clitcpka" "option srvtcpka" "clitcpka-idle 15s" "clitcpka-intvl 15s"
    "clitcpka-cnt 9" "srvtcpka-idle 15s" "srvtcpka-intvl 15s" "srvtcpka-cnt 9")
  haproxy_config "$out/$variant.cfg" "${extra[@]}"
  taskset -c 1 haproxy -db -f "$out/$variant.cfg" >"$out/$variant.log" 2>&1 &
  pid=$!
  started+=("$pid")
  listening t "$SERVICE_PORT"
  [[ $variant == haproxy-ka ]] && keepalive_sides "$variant" no
  run_client "$variant" --pid "$pid" --udp-pid -1
  stop "$pid"
done

# Direct loopback's bulk figures drift by a third over a few minutes on a shared machine: measured
# again right before ondavel, and the table takes the mean of both.
echo "== direct loopback, bulk again"
run_client direct --port 40001 bulk

echo "== floor relay (bulk and ping-pong only)"
# The least a relay does (bench/floor_relay.cpp): what no relay gets under, right before ondavel.
taskset -c 1 "$build/bench/floor-relay" "$SERVICE_PORT" 40001 &
pid=$!
started+=("$pid")
listening t "$SERVICE_PORT"
run_client floor --pid "$pid" bulk ping-pong
stop "$pid"

echo "== ondavel"
# The idle scenario holds 1,000 relays from one address: far more than a QEMU allows by default,
# but the targets here are the load generator's.
ONDAVEL_MAX_RELAYS=4000 ONDAVEL_MAX_RELAYS_PER_ADDRESS=4000 taskset -c 1 "$ONDAVEL_BIN" >"$out/ondavel.log" 2>&1 &
pid=$!
started+=("$pid")
listening t "$SERVICE_PORT" && listening u "$SERVICE_PORT"
keepalive_sides ondavel yes
run_client ondavel --header --pid "$pid" --udp-pid "$pid" "${udp_peer[@]}"
# Counted before the stop, which itself writes the UDP forwarder's closing lines at error level.
errors=$(grep -c '"level":"error"\|level=error\|ERROR' "$out/ondavel.log" || true)
stop "$pid"

# Over the minutes of a run the shared machine drifts, and each system above is measured at its own
# time: the connection row runs again for haproxy, haproxy-ka and ondavel in turns, three rounds,
# and the table takes the mean of all their runs.
echo "== connections, in turns"
for round in 1 2 3; do
  for variant in haproxy haproxy-ka ondavel; do
    if [[ $variant == ondavel ]]; then
      ONDAVEL_MAX_RELAYS=4000 ONDAVEL_MAX_RELAYS_PER_ADDRESS=4000 taskset -c 1 "$ONDAVEL_BIN" \
        >"$out/ondavel-turns.log" 2>&1 &
    else
      taskset -c 1 haproxy -db -f "$out/$variant.cfg" >>"$out/$variant.log" 2>&1 &
    fi
    pid=$!
    started+=("$pid")
    listening t "$SERVICE_PORT"
    header=()
    [[ $variant == ondavel ]] && header=(--header)
    echo "round $round, $variant"
    run_client "$variant" "${header[@]}" --pid "$pid" --udp-pid -1 connections
    stop "$pid"
  done
done

echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)   (2 shared cores: wall-clock figures are noisy; syscalls, faults and KiB are steady)"
echo "MB = 2^20 bytes. Peers forward to one fixed target, so their clients send no two-byte header; ondavel's do."
echo "Relay figures (syscalls, faults, CPU) are of the relay process and its children (perf stat -p; /proc fallback)."
echo "UDP dgrams/s counts echoed client datagrams (each crosses the relay twice); haproxy has no UDP relay."
echo "UDP clients of the relays sit in a peer namespace across a veth pair; the direct row's on loopback."
echo "/direct, /floor and /peer: ondavel divided by direct loopback, by the floor relay (blocking splice,"
echo "  a thread per direction: the cost of the extra hop alone) and by the best peer for that row."
echo "direct's bulk rows: the mean of its two runs, the first and the one just before ondavel."
echo "Connection rows of haproxy, haproxy-ka and ondavel: the mean of their first run and three more in turns."
echo "ondavel error lines in its log while measured: $errors (log: $out/ondavel.log)"
echo
"$loadgen" table "$results"
