#!/usr/bin/env bash
# Starts, waits for and stops the ondavel test guest under QEMU (user network).
#
#   boot.sh start      [STATE_DIR]            build (cached) and boot the guest, daemonized
#   boot.sh start-none [STATE_DIR]            guest-less QEMU (-M none): user network + QMP only
#   boot.sh wait-ready [STATE_DIR] [SECONDS]  wait for "ondavel-guest ready" (default 60 s)
#   boot.sh stop       [STATE_DIR]            SIGTERM QEMU by its pidfile, bounded wait, then SIGKILL
#
# STATE_DIR defaults to $ONDAVEL_GUEST_STATE, else <repo>/.cache/guest-state. It holds
# qemu.pid, console.log (guest serial console), qemu.log (all of QEMU's messages, also
# after daemonizing), qemu.stderr (normally empty), mode (guest|none), start.ns (start, ns).
# Environment: ONDAVEL_GUEST_DIR (build output, see build.sh), ONDAVEL_GUEST_FLAVOUR (tiny or
# real, see build.sh), ONDAVEL_QMP_PORT (default: the monitor port of src/protocol.hpp),
# ONDAVEL_GUEST_APPEND (extra kernel command-line words, e.g. "echo_tcp=22,80 guest_debug=1").
# QEMU listens on fixed ports: run it inside a network namespace of your own (unshare -n).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
# shellcheck source=../scripts/lib/protocol.sh
source "$REPO/scripts/lib/protocol.sh"
cmd=${1:-}
STATE=${2:-${ONDAVEL_GUEST_STATE:-$REPO/.cache/guest-state}}
QMP_PORT=${ONDAVEL_QMP_PORT:-$MONITOR_PORT}
NET="user,id=n0,net=20.20.20.0/24,host=20.20.20.2,dhcpstart=20.20.20.21"

log() { echo "guest/boot.sh: $*" >&2; }
now_ns() { date +%s%N; }

alive() {  # a zombie (not yet reaped by a subreaper) counts as gone
  local st
  st=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [[ -n $st && $st != Z && $st != X ]]
}

qemu_pid() {  # prints the pid of a live QEMU from the pidfile, else fails
  local pid
  [[ -f $STATE/qemu.pid ]] || return 1
  pid=$(tr -dc 0-9 <"$STATE/qemu.pid")
  [[ -n $pid ]] && alive "$pid" &&
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == qemu-system-x86* ]] || return 1
  echo "$pid"
}

start() {  # $1: "guest" or "none"
  mkdir -p "$STATE"
  STATE=$(cd "$STATE" && pwd)
  if pid=$(qemu_pid); then
    log "QEMU already running in $STATE (pid $pid)"
    return 1
  fi
  rm -f "$STATE"/{qemu.pid,console.log,qemu.stderr,qemu.log,start.ns,mode}
  local args=(-nodefaults -no-user-config -display none
    -netdev "$NET" -qmp "tcp:127.0.0.1:$QMP_PORT,server=on,wait=off"
    -daemonize -pidfile "$STATE/qemu.pid" -D "$STATE/qemu.log")
  if [[ $1 == guest ]]; then
    local dir
    # Cached, offline and fast when build.sh already ran; it may need to download
    # otherwise, which a fresh network namespace cannot: run build.sh before entering one.
    if ! dir=$("$HERE/build.sh"); then
      log "guest/build.sh failed (run it before entering the network namespace)"
      return 1
    fi
    dir=${dir##*$'\n'}
    args=(-M pc -m "$(cat "$dir/mem" 2>/dev/null || echo 128)" "${args[@]}" -no-reboot
      -kernel "$dir/vmlinux" -initrd "$dir/initrd.gz"
      -append "$(<"$dir/cmdline") ${ONDAVEL_GUEST_APPEND:-}"
      -device e1000,netdev=n0
      -serial "file:$STATE/console.log")
  else
    args=(-M none "${args[@]}")
  fi
  echo "$1" >"$STATE/mode"
  now_ns >"$STATE/start.ns"
  # With -daemonize QEMU returns once QMP listens. With -D as well, QEMU sends all its
  # messages (start-up errors, warnings, a crash's assertion, "terminating on
  # signal") to qemu.log, also after daemonizing; otherwise they would be lost.
  if ! qemu-system-x86_64 "${args[@]}" 2>"$STATE/qemu.stderr"; then
    cat "$STATE/qemu.stderr" "$STATE/qemu.log" >&2 2>/dev/null || true
    log "QEMU failed to start"
    return 1
  fi
  log "QEMU started (pid $(cat "$STATE/qemu.pid"), $1), state in $STATE"
}

wait_ready() {  # $1: timeout in seconds
  local timeout=${1:-60} t0 deadline pid
  if [[ $(cat "$STATE/mode" 2>/dev/null) == none ]]; then
    log "QEMU in $STATE runs without a guest (start-none): nothing to wait for"
    return 1
  fi
  t0=$(cat "$STATE/start.ns" 2>/dev/null || now_ns)
  deadline=$(($(now_ns) + timeout * 1000000000))
  while :; do
    if grep -qa 'ondavel-guest ready' "$STATE/console.log" 2>/dev/null; then
      local ms=$((($(now_ns) - t0) / 1000000))
      log "guest ready $((ms / 1000)).$(printf %03d $((ms % 1000))) s after QEMU start"
      return 0
    fi
    if ! pid=$(qemu_pid); then
      log "QEMU is not running (guest died?); QEMU's log and the console log tail:"
      cat "$STATE/qemu.log" >&2 2>/dev/null || true
      tail -n 30 "$STATE/console.log" 2>/dev/null | tr -d '\r' >&2 || true
      return 1
    fi
    if (($(now_ns) > deadline)); then
      log "guest not ready after ${timeout} s; console log tail:"
      tail -n 30 "$STATE/console.log" 2>/dev/null | tr -d '\r' >&2 || true
      return 1
    fi
    sleep 0.02
  done
}

stop() {
  local pid i
  if ! pid=$(qemu_pid); then
    rm -f "$STATE/qemu.pid"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 500; i++)); do  # 10 s
    alive "$pid" || break
    sleep 0.02
  done
  if alive "$pid"; then
    log "QEMU (pid $pid) ignored SIGTERM for 10 s; sending SIGKILL"
    kill -KILL "$pid" 2>/dev/null || true
    for ((i = 0; i < 250; i++)); do
      alive "$pid" || break
      sleep 0.02
    done
  fi
  rm -f "$STATE/qemu.pid"
}

case $cmd in
  start) start guest ;;
  start-none) start none ;;
  wait-ready) wait_ready "${3:-60}" ;;
  stop) stop ;;
  *)
    sed -n '2,14s/^# \{0,1\}//p' "$0" >&2
    exit 2
    ;;
esac
