# The client side's checks against the real-server guest through ondavel (ssh, scp, curl, dig,
# iperf3), and how a test counts and times them; shared by tests/qemu/real_programs.sh and
# tests/libvirt/libvirt_road.sh. Sourced. The functions read SNS, CNS, SERVICE_ADDR, CONNECT
# (ondavel-connect) and state (the run's folder); ssh_setup reads guest (guest/build.sh's folder).

now_ms() { echo $(($(date +%s%N) / 1000000)); }

in_s() { ip netns exec "$SNS" "$@"; }
in_c() { ip netns exec "$CNS" "$@"; }
bg_pids=()
bg_c() { ip netns exec "$CNS" "$@" & bg_pids+=($!); }  # a client-side program kept running

passed=0 failed=0
# check NAME COMMAND...: runs it, counts it, prints its time; the output is in $state/out.
check() {
  local name=$1 t0 rc=0
  shift
  t0=$(now_ms)
  "$@" >"$state/out" 2>&1 || rc=$?
  if ((rc == 0)); then
    passed=$((passed + 1))
    echo "ok   $name ($(($(now_ms) - t0)) ms)"
  else
    failed=$((failed + 1))
    echo "FAIL $name ($(($(now_ms) - t0)) ms, status $rc):"
    sed 's/^/     /' "$state/out" | tail -n 20
  fi
}
expect() {  # expect WHAT GOT WANT
  [[ $2 == "$3" ]] || { echo "$1: got '$2', want '$3'"; return 1; }
}
sha() { sha256sum "$1" | cut -c1-64; }

# Waits (at most $2 s) until a TCP or UDP socket is bound to 127.0.0.1:$1 in the client namespace.
wait_bound() {  # PORT SECONDS tcp|udp
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    in_c ss -Hln"${3:0:1}" "( sport = :$1 )" | grep -q . && return 0
    sleep 0.05
  done
  echo "nothing bound to $3 port $1 after $2 s" >&2
  return 1
}

# ---- ssh and scp, with the client key made when the guest was built
SSH_OPTS=()
ssh_setup() {  # [seconds ssh waits for the guest's greeting, default 60]
  SSH_OPTS=(-F /dev/null -i "$guest/client_key" -o IdentitiesOnly=yes -o BatchMode=yes
    -o UserKnownHostsFile="$guest/known_hosts" -o HostKeyAlias=ondavel-guest -o StrictHostKeyChecking=yes
    -o ConnectTimeout="${1:-60}" -o LogLevel=ERROR -o "ProxyCommand=$CONNECT %h 22")
}
ssh_c() { in_c timeout 120 ssh "${SSH_OPTS[@]}" "root@$SERVICE_ADDR" "$@"; }
# scp_up_down BYTES: a file of BYTES up (SFTP) and back down, checksums equal; it stays in the
# guest's /tmp/up.bin and the client's $state/up.bin.
scp_up_down() {
  head -c "$1" /dev/urandom >"$state/up.bin"
  local want
  want=$(sha "$state/up.bin")
  in_c timeout 300 scp -q "${SSH_OPTS[@]}" "$state/up.bin" "root@$SERVICE_ADDR:/tmp/up.bin" || return 1
  expect "uploaded" "$(ssh_c 'sha256sum </tmp/up.bin')" "$want  -" || return 1
  in_c timeout 300 scp -q "${SSH_OPTS[@]}" "root@$SERVICE_ADDR:/tmp/up.bin" "$state/down.bin" || return 1
  expect "downloaded" "$(sha "$state/down.bin")" "$want"
}

# ---- HTTP through ondavel-connect -L 18080:80
http_start() {
  bg_c "$CONNECT" -L 18080:80 "$SERVICE_ADDR"
  wait_bound 18080 10 tcp
}
http_small() {
  expect "index.html" "$(in_c timeout 60 curl -sS --fail http://127.0.0.1:18080/)" "ondavel guest"
}

# ---- DNS
DIG=(dig +tries=1 +timeout=5 +short)
dns_records() {  # $@: how to reach the server
  expect "A" "$(in_c timeout 30 "${DIG[@]}" "$@" www.ondavel.test A)" 192.0.2.80 || return 1
  expect "TXT" "$(in_c timeout 30 "${DIG[@]}" "$@" hello.ondavel.test TXT)" '"hello from the guest"' || return 1
  expect "MX" "$(in_c timeout 30 "${DIG[@]}" "$@" ondavel.test MX)" "10 mail.ondavel.test." || return 1
  local out
  out=$(in_c timeout 30 dig +tries=1 +timeout=5 "$@" nothing.ondavel.test A)
  grep -q 'status: NXDOMAIN' <<<"$out" || { echo "unknown name: $out"; return 1; }
}

# ---- iperf3; figures only
iperf_summary() {  # iperf3's JSON on stdin -> one line; fails when nothing arrived
  python3 -c '
import json, sys
r = json.load(sys.stdin)
if "error" in r:
    print("error:", r["error"]); sys.exit(1)
e = r["end"]
if r["start"]["test_start"]["protocol"] == "TCP":
    s = e["sum_received"]
    print("%8.1f Mbit/s (%d bytes)" % (s["bits_per_second"] / 1e6, s["bytes"]))
    sys.exit(s["bytes"] == 0)
s = e["sum"]
print("%8.1f Mbit/s offered, loss %d/%d (%.2f %%), jitter %.3f ms" % (s["bits_per_second"] / 1e6,
      s["lost_packets"], s["packets"], s["lost_percent"], s["jitter_ms"]))
sys.exit(s["packets"] == 0 or s["lost_packets"] >= s["packets"])
'
}
IPERF_SECONDS=${ONDAVEL_IPERF_SECONDS:-4}
IPERF_TIMEOUT=120  # one run at most, in seconds
iperf_run() {  # LABEL NAMESPACE-RUNNER PORT ARGS...
  local label=$1 runner=$2 port=$3 line
  shift 3
  line=$($runner timeout "$IPERF_TIMEOUT" iperf3 -c 127.0.0.1 -p "$port" -t "$IPERF_SECONDS" -J "$@" | iperf_summary) ||
    { echo "$label: $line"; return 1; }
  echo "iperf3 $label: $line" | tee -a "$state/figures"
}
