#!/usr/bin/env bash
# Whole road with real programs on both ends: the real-server guest (sshd, nginx, dnsmasq,
# iperf3; guest/build.sh with ONDAVEL_GUEST_FLAVOUR=real) and ssh, scp, curl, dig and iperf3 as
# clients, through ondavel and ondavel-connect. As root:
#   real_programs.sh GROUP ONDAVEL ONDAVEL_CONNECT
# GROUP: ssh | ssh-held | http | dns | iperf | socks (one guest boot each; socks also runs
# Chromium, installed by scripts/setup.sh --test). The service side (QEMU and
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

case $GROUP in ssh | ssh-held | http | dns | iperf | socks) ;; *) echo "unknown group $GROUP" >&2; exit 2 ;; esac
[[ $(id -u) == 0 ]] || { echo "real_programs.sh: needs root" >&2; exit 1; }

# shellcheck source=../../scripts/lib/sides.sh
. "$REPO/scripts/lib/sides.sh"
# shellcheck source=../../scripts/lib/road_checks.sh
. "$REPO/scripts/lib/road_checks.sh"
t_start=$(now_ms)
export ONDAVEL_GUEST_FLAVOUR=real
guest=$("$REPO/guest/build.sh")  # before any namespace: a first build downloads
guest=${guest##*$'\n'}
ssh_setup

state=$(mktemp -d /tmp/ovl-rp.XXXXXX)
service_pid=''
cleanup() {
  local status=$1 pid
  rm -rf "/etc/netns/$CNS"
  for pid in "${bg_pids[@]}"; do stop_pid "$pid"; done
  [[ -n $service_pid ]] && stop_pid "$service_pid"
  ip netns exec "$SNS" "$REPO/guest/boot.sh" stop "$state" 2>/dev/null || true
  ((status == 0)) || tails_of "$state" 25 "$state/ondavel.log" "$state/qemu.log" "$state/console.log"
  sides_down
  rm -rf "$state"
}
on_exit cleanup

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

# The SOCKS checks tell by the access log which guest ports the service was asked for.
[[ $GROUP == socks ]] && export ONDAVEL_ACCESS_LOG=y
rc=0
service_start "$SNS" "$ONDAVEL" "$state/ondavel.log" || rc=$?
((rc != 1)) || { echo "ondavel exited" >&2; exit 1; }
((rc != 2)) || { echo "ondavel did not start listening within 10 s" >&2; exit 1; }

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
  scp_up_down 20000000 || return 1
  in_c timeout 300 scp -q -O "${SSH_OPTS[@]}" "$state/up.bin" "root@$SERVICE_ADDR:/tmp/up-o.bin" || return 1
  expect "uploaded (-O)" "$(ssh_c 'sha256sum </tmp/up-o.bin; rm -f /tmp/up.bin /tmp/up-o.bin')" \
    "$(sha "$state/up.bin")  -"
}
held_port() {  # the host's port 22 is taken: the guest's sshd is still reached, the holder never
  ssh_command || return 1
  ssh_stdin || return 1
  expect "connections the host's listener accepted" "$(grep -c accepted "$state/holder.log" || true)" 0
}

# ---- HTTP through ondavel-connect -L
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

# ---- SOCKS5 through ondavel-connect -D, and several forwards in one process
# The client side knows the service side as vm-host (ip netns exec binds /etc/netns/NS/hosts over
# /etc/hosts); the SOCKS clients send names, which only ondavel-connect resolves.
socks_start() {
  mkdir -p "/etc/netns/$CNS"
  printf '127.0.0.1 localhost\n%s vm-host\n' "$SERVICE_ADDR" >"/etc/netns/$CNS/hosts"
  bg_c "$CONNECT" -D 1080 -n vm1 vm-host 2>"$state/socks.err"
  wait_bound 1080 10 tcp
}
socks_curl() {  # by the host's name and by a -n name in another case
  expect "by HOST" "$(in_c timeout 60 curl -sS --fail --socks5-hostname 127.0.0.1:1080 http://vm-host/)" \
    "ondavel guest" || return 1
  expect "by -n NAME" "$(in_c timeout 60 curl -sS --fail --socks5-hostname 127.0.0.1:1080 http://VM1/)" \
    "ondavel guest"
}
socks_ssh() {  # ssh's ProxyCommand through netcat-openbsd's SOCKS5 client
  local opts=("${SSH_OPTS[@]}") out
  opts[-1]="ProxyCommand=nc -X 5 -x 127.0.0.1:1080 %h %p"
  out=$(in_c timeout 120 ssh "${opts[@]}" root@vm-host 'echo $((6 * 7))') || { echo "ssh: $out"; return 1; }
  expect "remote output" "$out" 42
}
socks_chromium() {  # headless Chromium loads the guest's page by name through the proxy
  command -v chromium >/dev/null || { echo "chromium not installed (scripts/setup.sh --test)"; return 1; }
  local out
  # Root needs --no-sandbox; a profile of the run's own, no first-run work.
  out=$(in_c timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --user-data-dir="$state/chromium" --proxy-server=socks5://127.0.0.1:1080 --dump-dom http://vm1/ 2>"$state/chromium.err") ||
    { echo "chromium: status $?"; tail -5 "$state/chromium.err"; return 1; }
  grep -q 'ondavel guest' <<<"$out" || { echo "page: $out"; tail -5 "$state/chromium.err"; return 1; }
}
socks_refused() {  # another name or address: refused by the proxy, never asked of the service
  local rc=0 i
  in_c timeout 30 curl -sS --socks5-hostname 127.0.0.1:1080 http://example.com:7777/ || rc=$?
  expect "curl's status for a refused name" "$rc" 97 || return 1
  rc=0
  in_c timeout 30 curl -sS --socks5 127.0.0.1:1080 http://192.0.2.9:7777/ || rc=$?
  expect "curl's status for a refused address" "$rc" 97 || return 1
  grep -q 'example.com:7777 is not the guest: refused' "$state/socks.err" || { cat "$state/socks.err"; return 1; }
  # An allowed request for a port with nothing behind it is asked of the service and logged; by
  # then the refused ones would have been too.
  in_c timeout 30 curl -sS --socks5-hostname 127.0.0.1:1080 http://vm-host:7778/ || true
  for ((i = 0; i < 100; i++)); do
    grep -qE '"guestPort": ?"?7778"?[,}]' "$state/ondavel.log" && break
    sleep 0.1
  done
  grep -qE '"guestPort": ?"?7778"?[,}]' "$state/ondavel.log" || { echo "the allowed request left no access line"; return 1; }
  expect "access lines for guest port 7777" "$(grep -cE '"guestPort": ?"?7777"?[,}]' "$state/ondavel.log" || true)" 0
}
multi_forwards() {  # two -L and a -u -L in one process, in use at once
  bg_c "$CONNECT" -L 18080:80 -L 12222:22 -u -L 15353:53 "$SERVICE_ADDR"
  wait_bound 18080 10 tcp && wait_bound 12222 10 tcp && wait_bound 15353 10 udp || return 1
  local banner_pid web_pid
  in_c timeout 30 bash -c 'exec 3<>/dev/tcp/127.0.0.1/12222; head -c 7 <&3' >"$state/banner" &
  banner_pid=$!
  in_c timeout 60 curl -sS --fail http://127.0.0.1:18080/ >"$state/web" &
  web_pid=$!
  dns_records @127.0.0.1 -p 15353 || return 1
  wait "$banner_pid" || true
  wait "$web_pid" || { echo "curl through -L 18080:80 failed"; return 1; }
  expect "sshd banner through -L 12222:22" "$(<"$state/banner")" "SSH-2.0" || return 1
  expect "page through -L 18080:80" "$(<"$state/web")" "ondavel guest"
}

case $GROUP in
  socks)
    check "socks: ondavel-connect -D 1080 -n vm1 vm-host listening" socks_start
    check "socks: curl --socks5-hostname by HOST and by -n NAME" socks_curl
    check "socks: ssh with ProxyCommand nc -X 5" socks_ssh
    check "socks: headless Chromium loads the page by name" socks_chromium
    check "socks: other names and addresses refused, never reaching the service" socks_refused
    check "two -L and a -u -L in one process at once" multi_forwards
    ;;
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
