# The road of the demo and the real-program tests: a service side (QEMU and ondavel) and a client
# side, two network namespaces joined by a veth pair; a stand-in for the host's own sshd; the
# service started there; and what undoes it all on every way out. Sourced.

made_ns=()

# Whether PID runs; a zombie counts as gone (a daemon's is reaped by init, here only every second
# or so).
pid_alive() {  # pid
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }  # the state follows the command's name in brackets
  [[ -n $stat && ${stat:0:1} != [ZX] ]]
}

# Waits up to SECONDS for PID to end; fails when it still runs then.
wait_gone() {  # pid seconds
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    pid_alive "$1" || return 0
    sleep 0.05
  done
  ! pid_alive "$1"
}

# SIGTERM, up to 5 s, then SIGKILL. Only for PIDs of our own children, or of daemons we started.
stop_pid() {  # pid
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  wait_gone "$pid" 5 || kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

# FUNCTION runs once on every way out (end, error, Ctrl-C, SIGTERM) with the exit status as its
# argument; the script then ends with that status. Only in this shell: a child stopped between its
# fork and its exec still has the traps, and must not clean up.
on_exit() {  # function
  _on_exit_function=$1
  _on_exit_owner=$BASHPID
  trap _on_exit_run EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
_on_exit_run() {
  local status=$?
  trap - EXIT
  # Clean-up is bounded (stop_pid): a second Ctrl-C must not cut it short, nor a reader of our output
  # that has gone (`demo.sh | tee log`, whose tee the same Ctrl-C ended): writes then just fail.
  trap '' INT TERM PIPE
  [[ $BASHPID == "$_on_exit_owner" ]] && { "$_on_exit_function" "$status" || true; }
  exit "$status"
}

# Makes both namespaces (each with its loopback up) and the veth pair between them, and notes the
# namespaces in made_ns for sides_down.
sides_up() {  # service_ns client_ns service_addr client_addr service_link client_link
  side_ns "$1"
  side_ns "$2"
  sides_join "$@"
}

# One namespace with its loopback up, noted in made_ns for sides_down.
side_ns() {  # ns
  ip netns add "$1"
  made_ns+=("$1")
  ip -n "$1" link set lo up
}

# A veth pair between two namespaces that exist, with an address on each end. QEMU listens on
# forwarded ports with backlog 1; with SYN cookies a connect burst gets resets, so the service side
# has them off.
sides_join() {  # service_ns client_ns service_addr client_addr service_link client_link
  ip link add "$5" netns "$1" type veth peer name "$6" netns "$2"
  ip -n "$1" addr add "$3/24" dev "$5"
  ip -n "$2" addr add "$4/24" dev "$6"
  ip -n "$1" link set "$5" up
  ip -n "$2" link set "$6" up
  ip netns exec "$1" sh -c 'echo 0 >/proc/sys/net/ipv4/tcp_syncookies'
}

# On stderr, the last LINES lines of each FILE that has any, named by its path below BASE: what a
# failed run shows of its logs before they go.
tails_of() {  # base lines file...
  local base=$1 lines=$2 f
  shift 2
  for f; do
    [[ -s $f ]] && { echo "---- ${f#"$base"/} (tail)"; tail -n "$lines" "$f" | tr -d '\r'; }
  done >&2
  return 0
}

# Removes the namespaces sides_up made (their veth ends go with them).
sides_down() {
  local ns
  for ns in "${made_ns[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}

# The host's own sshd, played by a listener on every address at port 22 of the namespace: it sends
# a banner and closes, and writes "accepted N" to LOG for each connection. Sets holder_pid; fails
# when nothing listens within 10 s.
host_sshd_start() {  # namespace log
  ip netns exec "$1" python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 22)); s.listen(8)
n = 0
while True:
    c, _ = s.accept(); n += 1
    try:
        c.sendall(b"SSH-2.0-stand-in-for-the-host-sshd\r\n")
    except OSError:
        pass
    c.close()
    print("accepted", n, flush=True)
' >"$2" 2>&1 &
  holder_pid=$!
  local i
  for ((i = 0; i < 200; i++)); do
    ip netns exec "$1" ss -Hltn "( sport = :22 )" | grep -q . && return 0
    sleep 0.05
  done
  return 1
}

# Starts BINARY in the namespace with its output in LOG (ip netns exec execs it, so service_pid is
# the service itself) and waits until both forwarders have started. Status 0: listening; 1: the
# service exited; 2: not listening within 10 s.
service_start() {  # namespace binary log
  ip netns exec "$1" "$2" >"$3" 2>&1 &
  service_pid=$!
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q 'start accepting request' "$3" && grep -q 'start reading request' "$3" && return 0
    kill -0 "$service_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 2
}
