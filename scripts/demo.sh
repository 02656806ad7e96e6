#!/usr/bin/env bash
# The demo, as root on Debian 12:
#   scripts/demo.sh          set up and build, boot the real-server guest (sshd, nginx, dnsmasq, iperf3) in
#                            QEMU, run ondavel beside it, log in with ssh through ondavel-connect, fetch a
#                            page, ask the guest's DNS server, echo over TCP and UDP, then keep everything
#                            running (and print the commands to try) until Ctrl-C
#   scripts/demo.sh --check  the same round trips, then stop; exit status 0 when they passed, else 1
#   scripts/demo.sh --libvirt [--check]  the same with the guest as a libvirt domain on libvirt's default
#                            user network, run by a system libvirt daemon the demo starts and removes
#                            (scripts/lib/libvirt_daemon.sh); ondavel asks libvirt, not a QMP socket
# QEMU (or libvirtd) and ondavel run in a network namespace of their own (ondavel-demo), the clients in a second one
# (ondavel-demo-client) joined to it by a veth pair (192.0.2.1 service side, 192.0.2.2 client side):
# the clients reach the guest as they would from another machine. Port 22 of the
# service side is held by a stand-in for the host's own sshd, yet ssh reaches the guest's sshd.
# ONDAVEL_DEMO_HOST_SSHD=0 leaves port 22 of the service side free (no stand-in).
# Nothing binds a port of the host's own namespace. Everything started here is stopped on every path.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=lib/protocol.sh
source "$REPO/scripts/lib/protocol.sh"
SERVICE_NS=ondavel-demo
CLIENT_NS=ondavel-demo-client
SERVICE_ADDR=192.0.2.1
CLIENT_ADDR=192.0.2.2
PORTS=("$SERVICE_PORT" "$MONITOR_PORT")
# Bound for everything after the build in --check mode (boot included).
CHECK_SECONDS=${ONDAVEL_DEMO_CHECK_SECONDS:-180}
HOST_SSHD=${ONDAVEL_DEMO_HOST_SSHD:-1}

check=0 libvirt=0
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    --libvirt) libvirt=1 ;;
    *) sed -n '2,16s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
# libvirt's QEMU has no QMP socket of ours; its domain's name is fixed, like the namespaces'.
((libvirt)) && PORTS=("$SERVICE_PORT")
DOMAIN=ondavel-demo

say() { echo "demo: $*"; }
fail() { say "$*" >&2; exit 1; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

[[ $(id -u) == 0 ]] || fail "run as root (network namespaces, apt-get)"
started=$(now_ms)
since_start() {  # seconds since the start, one decimal
  local ms=$(($(now_ms) - started))
  echo "$((ms / 1000)).$((ms % 1000 / 100)) s"
}

# ---- refuse to run (touching nothing) when the service's ports are taken on this host
ports_in_use() {
  local p
  if command -v ss >/dev/null; then
    for p in "${PORTS[@]}"; do
      ss -ltnuH "( sport = :$p )" | grep -q . && echo "$p"
    done
  else  # no iproute2 yet: the kernel's own tables (listening TCP, bound UDP)
    for p in "${PORTS[@]}"; do
      awk -v hex="$(printf '%04X' "$p")" 'FNR > 1 {
          split($2, a, ":")
          if (a[2] == hex && (FILENAME ~ /udp/ || $4 == "0A")) { found = 1 }
        } END { exit !found }' /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 && echo "$p"
    done
  fi
  return 0
}
taken=$(ports_in_use | sort -u | tr '\n' ' ')
[[ -z $taken ]] || fail "port(s) ${taken% } already in use on this host (ss -ltnup shows by whom); nothing was started"
for ns in "$SERVICE_NS" "$CLIENT_NS"; do
  [[ ! -e /run/netns/$ns ]] ||
    fail "network namespace $ns exists (another demo running?); if not: ip netns del $ns"
done

# ---- everything from here on is undone by cleanup
# shellcheck source=lib/sides.sh
. "$REPO/scripts/lib/sides.sh"
if ((libvirt)); then
  # shellcheck source=lib/libvirt_daemon.sh
  . "$REPO/scripts/lib/libvirt_daemon.sh"
  unset VM_ADDR  # ondavel takes the guest's address from the domain's XML
fi
# state: the run's folder (ondavel's log; libvirt's too); gstate: the guest's (console, QEMU's pid and log).
state='' gstate='' service_pid='' watchdog_pid='' relay_pid='' step_pid='' holder_pid='' http_pid=''
build_pid='' guest_pid='' work=''
# A build runs in a process group of its own (setsid), stopped with all it started: TERM, up to 5 s,
# then KILL.
stop_group() {  # pgid
  local i
  kill -TERM -- "-$1" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 -- "-$1" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local status=$1
  [[ -n $build_pid ]] && stop_group "$build_pid"
  [[ -n $guest_pid ]] && stop_group "$guest_pid"
  [[ -n $work ]] && rm -rf "$work"
  [[ -n $watchdog_pid ]] && stop_pid "$watchdog_pid"
  [[ -n $relay_pid ]] && stop_pid "$relay_pid"
  [[ -n $step_pid ]] && stop_pid "$step_pid"
  [[ -n $http_pid ]] && stop_pid "$http_pid"
  [[ -n $holder_pid ]] && stop_pid "$holder_pid"
  if [[ -n $service_pid ]]; then
    stop_pid "$service_pid"
    say "ondavel stopped"
  fi
  if [[ -n $state ]]; then
    if ((libvirt)); then
      lv_end
      say "domain $DOMAIN and the libvirt daemon removed, qemu.conf as it was"
    else
      "$REPO/guest/boot.sh" stop "$state" || true
      say "QEMU stopped"
    fi
    ((status == 0 || !check)) ||
      tails_of "$state" 20 "$state/ondavel.log" "$state/libvirtd.log" "$gstate/qemu.log" "$gstate/console.log"
    rm -rf "$state"
  fi
  sides_down
  ((${#made_ns[@]})) && say "namespaces removed"
}
on_exit cleanup

# ---- build (may download: before any namespace); the tests are built by scripts/test.sh
say "setting up (scripts/setup.sh)"
"$REPO/scripts/setup.sh"
say "set up in $(since_start); building ondavel and ondavel-connect (scripts/build.sh) and meanwhile the real-server guest (ONDAVEL_GUEST_FLAVOUR=real guest/build.sh)"
# The guest's build mostly downloads and unpacks: it runs beside the compiler, not after it.
export ONDAVEL_GUEST_FLAVOUR=real
work=$(mktemp -d /tmp/ondavel-demo-build.XXXXXX)
setsid "$REPO/scripts/build.sh" ondavel ondavel-connect &
build_pid=$!
setsid "$REPO/guest/build.sh" >"$work/guest.out" 2>"$work/guest.log" &
guest_pid=$!
while [[ -n $build_pid || -n $guest_pid ]]; do
  rc=0 done_pid=''
  # shellcheck disable=SC2086 # the one of the two still running
  wait -n -p done_pid $build_pid $guest_pid || rc=$?
  if [[ -z $done_pid ]]; then
    fail "lost track of the builds (status $rc)"
  elif [[ $done_pid == "$build_pid" ]]; then
    build_pid=''
    ((rc == 0)) || fail "the build failed (scripts/build.sh ondavel ondavel-connect, status $rc)"
    say "ondavel and ondavel-connect built ($(since_start) after the start)"
  elif [[ $done_pid == "$guest_pid" ]]; then
    guest_pid=''
    ((rc == 0)) || { cat "$work/guest.log" >&2; fail "the guest build failed (guest/build.sh, status $rc)"; }
    say "real-server guest built ($(since_start) after the start)"
  fi
done
guest_dir=$(tail -n 1 "$work/guest.out")
rm -rf "$work"
work=''
PY=$(command -v python3)
CONNECT=$REPO/build/ondavel-connect
[[ -x $CONNECT ]] || CONNECT=

if ((check)); then
  # A stuck step must not hang CI: end the whole run after CHECK_SECONDS.
  main_pid=$$
  {
    sleep "$CHECK_SECONDS" &
    trap 'kill $!' TERM
    wait $! && echo "demo: --check took longer than $CHECK_SECONDS s" >&2 && kill -TERM "$main_pid"
  } &
  watchdog_pid=$!
fi

# A long step runs as a child the shell waits for: a signal (Ctrl-C, the watchdog) then acts at once
# instead of after the step, and cleanup stops the step too.
step() {
  "$@" &
  step_pid=$!
  local rc=0
  wait "$step_pid" || rc=$?
  step_pid=''
  return "$rc"
}

in_service() { ip netns exec "$SERVICE_NS" "$@"; }
in_client() { ip netns exec "$CLIENT_NS" "$@"; }

# ---- namespaces: the service side and the client side, joined by a veth pair
sides_up "$SERVICE_NS" "$CLIENT_NS" "$SERVICE_ADDR" "$CLIENT_ADDR" ondavel-d0 ondavel-d1
say "namespaces $SERVICE_NS ($SERVICE_ADDR) and $CLIENT_NS ($CLIENT_ADDR) ready"

# ---- the guest
state=$(mktemp -d /tmp/ondavel-demo.XXXXXX)
gstate=$state
ms_since() { echo "$(($(now_ms) - $1)) ms"; }
stderr_to() { local f=$1; shift; "$@" 2>>"$f"; }
wait_guest() {  # how long the guest took from its QEMU's start to its ready line
  # Only the step's own stderr goes to the file: on step itself, the redirection would also hold
  # this shell's while it waits, and a clean-up on Ctrl-C or the watchdog would write there.
  step stderr_to "$state/boot.txt" "$@" || { cat "$state/boot.txt" >&2; fail "the guest did not come up"; }
  boot=$(sed -n 's/.*guest ready \([0-9.]*\) s after QEMU start.*/\1/p' "$state/boot.txt")
}
if ((libvirt)); then
  # As a user's libvirt would: a system daemon, the domain on its default user network (10.0.2.0/24,
  # no <ip>), no QEMU options of ours in the XML; the guest is told its address as DHCP would give it.
  gstate=$state/$DOMAIN
  t0=$(now_ms)
  # In --check the watchdog's TERM waits for a foreground command: the lock's wait is kept short.
  ((check)) && export ONDAVEL_LIBVIRT_LOCK_SECONDS=${ONDAVEL_LIBVIRT_LOCK_SECONDS:-60}
  lv_begin "$state" || fail "libvirt could not be set up (see above); nothing of it is left"
  say "libvirt set up in $(ms_since "$t0") (user libvirt-qemu, a minimal /etc/libvirt/qemu.conf; both undone at the end)"
  t0=$(now_ms)
  lv_daemon_start "$SERVICE_NS" || fail "the libvirt daemon did not start"
  say "libvirt daemon running (pid $lv_daemon_pid) in $SERVICE_NS in $(ms_since "$t0"), answering on $lv_uri"
  t0=$(now_ms)
  if ! { lv_domain "$DOMAIN" "$guest_dir" default "guest_addr=10.0.2.15/24 guest_gw=10.0.2.2" && lv_start "$DOMAIN"; }; then
    fail "the domain $DOMAIN did not start (virsh define and start)"
  fi
  say "domain $DOMAIN defined and started in $(ms_since "$t0") (virsh -c $lv_uri dumpxml $DOMAIN)"
  wait_guest lv_wait_ready "$DOMAIN" 120
  say "guest booted by libvirt in ${boot:-?} s (QEMU pid $(cat "$gstate/qemu.pid"), user network 10.0.2.0/24, guest 10.0.2.15)"
else
  ONDAVEL_GUEST_DIR=$guest_dir in_service "$REPO/guest/boot.sh" start "$state" 2>"$state/boot.txt" ||
    { cat "$state/boot.txt" >&2; fail "QEMU did not start"; }
  wait_guest in_service "$REPO/guest/boot.sh" wait-ready "$state" 120
  say "guest booted in QEMU in ${boot:-?} s (pid $(cat "$state/qemu.pid"), QMP on 127.0.0.1:$MONITOR_PORT in $SERVICE_NS)"
fi

# ---- the host's own sshd, played by a stand-in that holds port 22 on every address of the service side
if ((HOST_SSHD)); then
  host_sshd_start "$SERVICE_NS" "$state/holder.log" ||
    fail "the stand-in for the host's sshd did not listen on port 22 within 10 s"
fi

# ---- the service
rc=0
if ((libvirt)); then
  ONDAVEL_LIBVIRT_DOMAIN=$DOMAIN LIBVIRT_DEFAULT_URI=$lv_uri \
    service_start "$SERVICE_NS" "$REPO/build/ondavel" "$state/ondavel.log" || rc=$?
else
  service_start "$SERVICE_NS" "$REPO/build/ondavel" "$state/ondavel.log" || rc=$?
fi
((rc != 1)) || { cat "$state/ondavel.log" >&2; fail "ondavel exited"; }
((rc != 2)) || fail "ondavel did not start listening within 10 s"
say "ondavel running (pid $service_pid) on port $SERVICE_PORT in $SERVICE_NS"
if ((libvirt)); then
  # What the service read in the domain's XML: the netdev its rules go to and the guest's address.
  found=$(grep -a 'libvirt domain as monitor' "$state/ondavel.log" | grep -o '{.*}' || true)
  say "its monitor: domain $DOMAIN through libvirt ($lv_uri, no VM_ADDR): ${found:-?}"
fi

# ---- the round trips, from the client namespace
tcp_round_trip() {  # $1 guest port
  if [[ -z $CONNECT ]]; then
    in_client "$PY" "$REPO/scripts/demo_client.py" tcp "$SERVICE_ADDR" "$1" hello
    return
  fi
  # Input stays open until the echo is back: the relay ends both directions at the first EOF.
  local t0 got='' ms
  coproc CONN { exec ip netns exec "$CLIENT_NS" "$CONNECT" "$SERVICE_ADDR" "$1" 2>/dev/null; }
  relay_pid=$CONN_PID
  t0=$(now_ms)
  printf hello >&"${CONN[1]}"
  IFS= read -r -t 10 -N 5 got <&"${CONN[0]}" || true
  ms=$(($(now_ms) - t0))
  stop_pid "$relay_pid"
  relay_pid=''
  if [[ $got == hello ]]; then
    echo "TCP $1: sent 'hello', got '$got' back in $ms ms (ondavel-connect)"
  else
    echo "TCP $1: sent 'hello', got '$got' after $ms ms (expected it back)"
    return 1
  fi
}
udp_round_trip() {  # $1 guest port
  in_client "$PY" "$REPO/scripts/demo_client.py" udp "$SERVICE_ADDR" "$1" hello
}

SSH_CMD=(ssh -F /dev/null -i "$guest_dir/client_key" -o IdentitiesOnly=yes -o BatchMode=yes
  -o UserKnownHostsFile="$guest_dir/known_hosts" -o HostKeyAlias=ondavel-guest -o LogLevel=ERROR
  -o "ProxyCommand=$CONNECT %h 22")
# The same options as one line to copy (paths without blanks or quotes, as under /work or /root).
SSH_OPTS_LINE="-i $guest_dir/client_key -o UserKnownHostsFile=$guest_dir/known_hosts -o HostKeyAlias=ondavel-guest \\
      -o ProxyCommand='$CONNECT %h 22'"
ssh_login() {  # the guest's sshd through ondavel-connect, while the service side's port 22 is taken
  local banner out t0 ms
  ((HOST_SSHD)) && banner=$(in_client timeout 10 "$PY" -c '
import socket, sys
print(socket.create_connection((sys.argv[1], 22), timeout=5).recv(100).decode().strip())' "$SERVICE_ADDR" 2>&1) &&
    echo "port 22 of the service side itself ($SERVICE_ADDR:22) answers: $banner"
  t0=$(now_ms)
  if out=$(in_client timeout 60 "${SSH_CMD[@]}" "root@$SERVICE_ADDR" uname -a 2>&1); then
    ms=$(($(now_ms) - t0))
    echo "ssh root@$SERVICE_ADDR uname -a (ProxyCommand ondavel-connect %h 22, $ms ms): $out"
    say "logged in $(since_start) after the start"
  else
    echo "ssh through ondavel-connect failed: $out"
    return 1
  fi
}
http_fetch() {  # guest port 80 (nginx) on 127.0.0.1:18080 of the client side
  local out i
  # Not through in_client: $! must be ondavel-connect itself, to stop it by PID.
  ip netns exec "$CLIENT_NS" "$CONNECT" -L 18080:80 "$SERVICE_ADDR" 2>/dev/null &
  http_pid=$!
  for ((i = 0; i < 100; i++)); do
    out=$(in_client timeout 30 curl -sS --fail http://127.0.0.1:18080/ 2>&1) && break
    sleep 0.1
  done
  if ((i < 100)); then
    echo "curl http://127.0.0.1:18080/ (ondavel-connect -L 18080:80): $out"
  else
    echo "HTTP fetch failed: $out"
    return 1
  fi
}
dns_answer() {  # the guest's dnsmasq, asked from source port 53 of the client side
  local out
  out=$(in_client timeout 20 dig +short +tries=2 +timeout=5 @"$SERVICE_ADDR" -p "$SERVICE_PORT" -b "$CLIENT_ADDR#53" \
    www.ondavel.test A 2>&1) || true
  if [[ $out == 192.0.2.80 ]]; then
    echo "dig www.ondavel.test from source port 53 to $SERVICE_ADDR:$SERVICE_PORT: $out"
  else
    echo "DNS query failed: $out"
    return 1
  fi
}

verdict=0
if [[ -n $CONNECT ]]; then
  ssh_login || verdict=1
  http_fetch || verdict=1
else
  say "ondavel-connect was not built: no ssh or HTTP round trip"
  verdict=1
fi
dns_answer || verdict=1
tcp_round_trip 8080 || verdict=1
udp_round_trip 5353 || verdict=1
if ((check)); then
  ((verdict == 0)) && say "check passed" || say "check FAILED"
  exit "$verdict"
fi
((verdict == 0)) || say "a round trip failed; the logs are in $state"

cat <<EOF

ondavel and the guest keep running. From the client namespace, for example:
EOF
[[ -n $CONNECT ]] && cat <<EOF
  Log in to the guest (its sshd on guest port 22; the service side's own port 22 is the stand-in):
    ip netns exec $CLIENT_NS ssh $SSH_OPTS_LINE root@$SERVICE_ADDR
  Copy a file to it:
    ip netns exec $CLIENT_NS scp $SSH_OPTS_LINE FILE root@$SERVICE_ADDR:/tmp/
  The guest's nginx (port 80) is on 127.0.0.1:18080 of $CLIENT_NS:
    ip netns exec $CLIENT_NS curl http://127.0.0.1:18080/
  Its iperf3 server (guest port 5201), through a local forward:
    ip netns exec $CLIENT_NS $CONNECT -L 15201:5201 $SERVICE_ADDR &
    ip netns exec $CLIENT_NS iperf3 -c 127.0.0.1 -p 15201
  UDP through a local port (datagrams to 127.0.0.1:15353 in $CLIENT_NS reach the guest's DNS server):
    ip netns exec $CLIENT_NS $CONNECT -u -L 15353:53 $SERVICE_ADDR &
    ip netns exec $CLIENT_NS dig @127.0.0.1 -p 15353 hello.ondavel.test TXT
  Every guest port by name through a SOCKS5 server (-D; other names are refused, nothing reaches the guest):
    ip netns exec $CLIENT_NS $CONNECT -D 1080 -n vm1 $SERVICE_ADDR &
    ip netns exec $CLIENT_NS curl --socks5-hostname 127.0.0.1:1080 http://vm1/
    ip netns exec $CLIENT_NS ssh -i $guest_dir/client_key -o UserKnownHostsFile=$guest_dir/known_hosts \\
      -o HostKeyAlias=ondavel-guest -o ProxyCommand='nc -X 5 -x 127.0.0.1:1080 %h %p' root@vm1
EOF
cat <<EOF
  The guest's DNS server straight from source port 53 (www, mail, hello (TXT) and the MX of ondavel.test):
    ip netns exec $CLIENT_NS dig @$SERVICE_ADDR -p $SERVICE_PORT -b $CLIENT_ADDR#53 www.ondavel.test
  TCP echo on guest port 8080, type lines, Ctrl-D to end:
    ip netns exec $CLIENT_NS ${CONNECT:-$PY $REPO/scripts/demo_client.py tcp-relay} $SERVICE_ADDR 8080
  One UDP echo round trip (guest port 5353):
    ip netns exec $CLIENT_NS $PY $REPO/scripts/demo_client.py udp $SERVICE_ADDR 5353 'any text'
EOF
cat <<EOF
  Forwarded ports and status in ondavel's log ($state/ondavel.log):
    kill -USR1 $service_pid
EOF
if ((libvirt)); then
  cat <<EOF
  The rules as the domain's QEMU holds them (guest ports 22, 53 and 80 on loopback ports QEMU picked:
  libvirt runs QEMU as libvirt-qemu, which cannot listen below 1024):
    virsh -c $lv_uri qemu-monitor-command $DOMAIN --hmp 'info usernet'
  The domain (libvirt's log marks it "tainted: custom-monitor" since the first rule):
    virsh -c $lv_uri dominfo $DOMAIN
Ctrl-C stops ondavel, destroys and undefines the domain, stops the libvirt daemon, puts qemu.conf
back as it was and removes the namespaces.
EOF
else
  echo "Ctrl-C stops ondavel and QEMU and removes the namespaces."
fi

# Until Ctrl-C, or until ondavel or QEMU ends by itself.
while kill -0 "$service_pid" 2>/dev/null && kill -0 "$(cat "$gstate/qemu.pid" 2>/dev/null || echo 0)" 2>/dev/null; do
  sleep 1
done
say "ondavel or QEMU ended by itself; the logs:"
qemu_log=$gstate/qemu.log
((libvirt)) && qemu_log=/var/log/libvirt/qemu/$DOMAIN.log  # libvirt's until the domain is undefined
tail -n 20 "$state/ondavel.log" "$qemu_log" | tr -d '\r'
exit 1
