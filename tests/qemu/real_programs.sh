#!/usr/bin/env bash
# Whole road with real programs on both ends: the real-server guest (sshd, nginx, dnsmasq,
# iperf3; guest/build.sh with ONDAVEL_GUEST_FLAVOUR=real) and ssh, scp, curl, dig and iperf3 as
# clients, through ondavel and ondavel-connect. As root:
#   real_programs.sh GROUP ONDAVEL ONDAVEL_CONNECT
# GROUP: ssh | ssh-held | http | dns | iperf (one guest boot each). The service side (QEMU and
# ondavel, 192.0.2.1) and the client side (192.0.2.2) are two network namespaces of this run's own,
# joined by a veth pair. Every client command is bounded. Last line: "GROUP: N passed, N failed".
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
GROUP=${1:?group}
ONDAVEL=${2:?ondavel binary}
CONNECT=${3:?ondavel-connect binary}
SERVICE_ADDR=192.0.2.1
CLIENT_ADDR=192.0.2.2
SNS=ovl-rp-$$-s
CNS=ovl-rp-$$-c

case $GROUP in ssh | ssh-held | http | dns | iperf) ;; *) echo "unknown group $GROUP" >&2; exit 2 ;; esac
[[ $(id -u) == 0 ]] || { echo "real_programs.sh: needs root" >&2; exit 1; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }
t_start=$(now_ms)
export ONDAVEL_GUEST_FLAVOUR=real
guest=$("$REPO/guest/build.sh")  # before any namespace: a first build downloads
guest=${guest##*$'\n'}

# shellcheck source=../../scripts/lib/sides.sh
. "$REPO/scripts/lib/sides.sh"
state=$(mktemp -d /tmp/ovl-rp.XXXXXX)
service_pid='' bg_pids=()
cleanup() {
  local status=$1 pid
  for pid in "${bg_pids[@]}"; do stop_pid "$pid"; done
  [[ -n $service_pid ]] && stop_pid "$service_pid"
  ip netns exec "$SNS" "$REPO/guest/boot.sh" stop "$state" 2>/dev/null || true
  if ((status != 0)); then
    for f in ondavel.log qemu.log console.log; do
      [[ -s $state/$f ]] && { echo "---- $f (tail)"; tail -n 25 "$state/$f" | tr -d '\r'; }
    done >&2
  fi
  sides_down
  rm -rf "$state"
}
on_exit cleanup

in_s() { ip netns exec "$SNS" "$@"; }
in_c() { ip netns exec "$CNS" "$@"; }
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

# ---- namespaces, the guest, the service
sides_up "$SNS" "$CNS" "$SERVICE_ADDR" "$CLIENT_ADDR" "rp$$a" "rp$$b"

holder_pid=''
if [[ $GROUP == ssh-held ]]; then
  # The host's own sshd, played by a listener on 0.0.0.0:22 that counts what it accepts.
  rc=0
  host_sshd_start "$SNS" "$state/holder.log" || rc=$?
  bg_pids+=("$holder_pid")
  ((rc == 0)) || { echo "the stand-in for the host's sshd did not listen on port 22 within 10 s" >&2; exit 1; }
fi

in_s "$REPO/guest/boot.sh" start "$state" 2>"$state/boot.txt" || { cat "$state/boot.txt" >&2; exit 1; }
t_boot=$(now_ms)
in_s "$REPO/guest/boot.sh" wait-ready "$state" 180 2>>"$state/boot.txt" || { cat "$state/boot.txt" >&2; exit 1; }
echo "boot: $(sed -n 's/.*\(guest ready .*\)/\1/p' "$state/boot.txt") (waited $(($(now_ms) - t_boot)) ms)"

rc=0
service_start "$SNS" "$ONDAVEL" "$state/ondavel.log" || rc=$?
((rc != 1)) || { echo "ondavel exited" >&2; exit 1; }
((rc != 2)) || { echo "ondavel did not start listening within 10 s" >&2; exit 1; }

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
sha() { sha256sum "$1" | cut -c1-64; }

# ---- ssh and scp
SSH_OPTS=(-F /dev/null -i "$guest/client_key" -o IdentitiesOnly=yes -o BatchMode=yes
  -o UserKnownHostsFile="$guest/known_hosts" -o HostKeyAlias=ondavel-guest -o StrictHostKeyChecking=yes
  -o ConnectTimeout=60 -o LogLevel=ERROR -o "ProxyCommand=$CONNECT %h 22")
ssh_c() { in_c timeout 120 ssh "${SSH_OPTS[@]}" "root@$SERVICE_ADDR" "$@"; }

ssh_command() {  # output and exit status come back
  local out rc=0
  out=$(ssh_c 'uname -a; echo $((6 * 7)); exit 3') || rc=$?
  expect "exit status" "$rc" 3 || return 1
  [[ $out == "Linux ondavel-guest "*$'\n'42 ]] || { echo "output: $out"; return 1; }
}
ssh_stdin() {  # standard input to its end (then the remote side's EOF), both ways intact
  head -c 3000000 /dev/urandom >"$state/in.bin"
  local got
  got=$(ssh_c 'sha256sum; echo after-eof' <"$state/in.bin")
  expect "remote checksum" "$got" "$(sha "$state/in.bin")  -"$'\n'after-eof
}
ssh_tty() {  # a terminal: the remote side sees a pty of the local window size and runs what is typed
  local out
  # script(1) gives ssh a terminal of 33 rows and 111 columns; ssh -tt passes that size on.
  out=$( { sleep 2; echo 'tty; stty size; echo typed-$((40 + 2))'; sleep 2; echo 'exit 0'; } |
    in_c timeout 120 script -qfec "stty rows 33 cols 111; ssh -tt ${SSH_OPTS[*]@Q} root@$SERVICE_ADDR" /dev/null) ||
    { echo "ssh -tt: status $?; output: $out"; return 1; }
  out=${out//$'\r'/}
  grep -q '/dev/pts/[0-9]' <<<"$out" || { echo "no pty: $out"; return 1; }
  grep -qx '33 111' <<<"$out" || { echo "window size not passed on: $out"; return 1; }
  grep -qx 'typed-42' <<<"$out" || { echo "command not run: $out"; return 1; }
}
ssh_parallel() {  # 8 sessions at once, each with its own data
  local i pids=() bad=0
  for i in 1 2 3 4 5 6 7 8; do
    head -c 1000000 /dev/urandom >"$state/p$i.bin"
    ssh_c "sha256sum; echo session-$i" <"$state/p$i.bin" >"$state/p$i.out" 2>&1 &
    pids+=($!)
  done
  for i in 1 2 3 4 5 6 7 8; do
    wait "${pids[i - 1]}" || { echo "session $i: status $?"; bad=1; }
    expect "session $i" "$(<"$state/p$i.out")" "$(sha "$state/p$i.bin")  -"$'\n'"session-$i" || bad=1
  done
  return "$bad"
}
scp_both_ways() {  # 20 MB up and down (SFTP, the default) and up with the old protocol (-O)
  head -c 20000000 /dev/urandom >"$state/up.bin"
  local want
  want=$(sha "$state/up.bin")
  in_c timeout 300 scp -q "${SSH_OPTS[@]}" "$state/up.bin" "root@$SERVICE_ADDR:/tmp/up.bin" || return 1
  expect "uploaded" "$(ssh_c 'sha256sum </tmp/up.bin')" "$want  -" || return 1
  in_c timeout 300 scp -q "${SSH_OPTS[@]}" "root@$SERVICE_ADDR:/tmp/up.bin" "$state/down.bin" || return 1
  expect "downloaded" "$(sha "$state/down.bin")" "$want" || return 1
  in_c timeout 300 scp -q -O "${SSH_OPTS[@]}" "$state/up.bin" "root@$SERVICE_ADDR:/tmp/up-o.bin" || return 1
  expect "uploaded (-O)" "$(ssh_c 'sha256sum </tmp/up-o.bin; rm -f /tmp/up.bin /tmp/up-o.bin')" "$want  -"
}
held_port() {  # the host's port 22 is taken: the guest's sshd is still reached, the holder never
  ssh_command || return 1
  ssh_stdin || return 1
  expect "connections the host's listener accepted" "$(grep -c accepted "$state/holder.log" || true)" 0
}

# ---- HTTP through ondavel-connect -L
http_start() {
  bg_c "$CONNECT" -L 18080:80 "$SERVICE_ADDR"
  wait_bound 18080 10 tcp
}
http_small() {
  expect "index.html" "$(in_c timeout 60 curl -sS --fail http://127.0.0.1:18080/)" "ondavel guest"
}
http_big() {  # 50 MiB, made by the guest after boot; its checksum file is written last
  local i sum
  for ((i = 0; i < 240; i++)); do
    sum=$(in_c timeout 30 curl -s --fail http://127.0.0.1:18080/big.bin.sha256) && break
    sleep 0.5
  done
  [[ -n ${sum:-} ]] || { echo "no big.bin.sha256 after 120 s"; return 1; }
  in_c timeout 300 curl -sS --fail -o "$state/big.bin" http://127.0.0.1:18080/big.bin || return 1
  expect "size" "$(stat -c %s "$state/big.bin")" 52428800 || return 1
  expect "checksum" "$(sha "$state/big.bin")" "${sum:0:64}"
}
http_keepalive() {  # 200 requests, one connection
  local out
  out=$(in_c timeout 120 curl -sS -o /dev/null -w '%{http_code} %{num_connects}\n' \
    "http://127.0.0.1:18080/index.html?n=[1-200]") || return 1
  expect "responses" "$(grep -c '^200 ' <<<"$out")" 200 || return 1
  expect "connections opened" "$(awk '{ n += $2 } END { print n }' <<<"$out")" 1
}

# ---- DNS: through ondavel-connect -u -L, and straight from source port 53
DIG=(dig +tries=1 +timeout=5 +short)
dns_records() {  # $@: how to reach the server
  expect "A" "$(in_c timeout 30 "${DIG[@]}" "$@" www.ondavel.test A)" 192.0.2.80 || return 1
  expect "TXT" "$(in_c timeout 30 "${DIG[@]}" "$@" hello.ondavel.test TXT)" '"hello from the guest"' || return 1
  expect "MX" "$(in_c timeout 30 "${DIG[@]}" "$@" ondavel.test MX)" "10 mail.ondavel.test." || return 1
  local out
  out=$(in_c timeout 30 dig +tries=1 +timeout=5 "$@" nothing.ondavel.test A)
  grep -q 'status: NXDOMAIN' <<<"$out" || { echo "unknown name: $out"; return 1; }
}
dns_many() {  # 1,000 queries, one at a time, no retry: every one answered
  local i
  for ((i = 0; i < 1000; i++)); do
    echo "$( ((i % 2)) && echo www || echo mail).ondavel.test A"
  done >"$state/queries"
  local out
  if [[ "$*" == *"#"* ]]; then
    # dig 9.20 (Debian 13) closes a query's socket only after it opened the next one, so from a
    # fixed source port every second query of a batch fails to bind: one dig per query there.
    out=$(in_c timeout 300 bash -c 'while read -r name type; do "${@:2}" "$name" "$type"; done <"$1"' _ \
      "$state/queries" "${DIG[@]}" "$@") || true
  else
    out=$(in_c timeout 300 "${DIG[@]}" "$@" -f "$state/queries") || true
  fi
  expect "answers" "$(grep -cE '^192\.0\.2\.(80|25)$' <<<"$out")" 1000 || {
    grep -v '^192' <<<"$out" | sort | uniq -c | head -5
    return 1
  }
}
dns_start() {
  bg_c "$CONNECT" -u -L 15353:53 "$SERVICE_ADDR"
  wait_bound 15353 10 udp
}

# ---- iperf3: through the service and through QEMU's forward alone, same boot; figures only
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
iperf_run() {  # LABEL NAMESPACE-RUNNER PORT ARGS...
  local label=$1 runner=$2 port=$3 line
  shift 3
  line=$($runner timeout 120 iperf3 -c 127.0.0.1 -p "$port" -t "$IPERF_SECONDS" -J "$@" | iperf_summary) ||
    { echo "$label: $line"; return 1; }
  echo "iperf3 $label: $line" | tee -a "$state/figures"
}
iperf_all() {
  bg_c "$CONNECT" -L 15201:5201 "$SERVICE_ADDR"
  bg_c "$CONNECT" -u -L 15201:5201 "$SERVICE_ADDR"
  wait_bound 15201 10 tcp && wait_bound 15201 10 udp || return 1
  local bad=0
  iperf_run "TCP host->guest, ondavel   " in_c 15201 || bad=1
  iperf_run "TCP guest->host, ondavel   " in_c 15201 -R || bad=1
  iperf_run "UDP 20 Mbit/s,   ondavel   " in_c 15201 -u -b 20M -l 1400 || bad=1
  # The service made QEMU's rules for TCP and UDP 5201: use them straight, on the service side.
  iperf_run "TCP host->guest, QEMU alone" in_s 5201 || bad=1
  iperf_run "TCP guest->host, QEMU alone" in_s 5201 -R || bad=1
  iperf_run "UDP 20 Mbit/s,   QEMU alone" in_s 5201 -u -b 20M -l 1400 || bad=1
  return "$bad"
}

case $GROUP in
  ssh)
    check "ssh: a command's output and exit status" ssh_command
    check "ssh: standard input to its end, 3 MB checksummed" ssh_stdin
    check "ssh -tt: a terminal of the local size runs typed commands" ssh_tty
    check "ssh: 8 sessions at once" ssh_parallel
    check "scp: 20 MB up and down (SFTP and -O), checksums" scp_both_ways
    ;;
  ssh-held)
    check "ssh with the host's port 22 held: the guest's sshd answers" held_port
    ;;
  http)
    check "curl: ondavel-connect -L listening" http_start
    check "curl: a page" http_small
    check "curl: 50 MiB with checksum" http_big
    check "curl: 200 requests on one kept-alive connection" http_keepalive
    ;;
  dns)
    # Straight first: ondavel-connect -u -L 15353:53 then holds the client side's port 53.
    # dig is sent to the service port as written in the README, as an operator would.
    check "dig from source port 53: fixed records" dns_records @"$SERVICE_ADDR" -p 49199 -b "$CLIENT_ADDR#53"
    check "dig from source port 53: 1,000 queries" dns_many @"$SERVICE_ADDR" -p 49199 -b "$CLIENT_ADDR#53"
    check "dig: ondavel-connect -u -L listening" dns_start
    check "dig through ondavel-connect -u -L: fixed records" dns_records @127.0.0.1 -p 15353
    check "dig through ondavel-connect -u -L: 1,000 queries" dns_many @127.0.0.1 -p 15353
    ;;
  iperf)
    check "iperf3 through ondavel and through QEMU alone (UDP: 1400-byte datagrams)" iperf_all
    [[ -s $state/figures ]] && cat "$state/figures"
    ;;
esac
echo "total $(($(now_ms) - t_start)) ms"
echo "$GROUP: $passed passed, $failed failed"
((failed == 0))
