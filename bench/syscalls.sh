#!/usr/bin/env bash
# System calls of the service per relayed connection and per round trip, counted by strace over the
# whole process in a network namespace of its own, against loadgen's echo target and fake monitor.
# Counts, not rates: steady on a busy machine.
#   bench/syscalls.sh [CONNECTIONS] [ROUND_TRIPS]      (root; BUILD_DIR, ONDAVEL_BIN as in run.sh)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

if [[ "${1:-}" != --inside ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "syscalls.sh: needs root (network namespace, strace)" >&2; exit 1; }
  command -v strace >/dev/null || apt-get install -y strace >/dev/null
  build=${BUILD_DIR:-$root/build}
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" -j2 --target ondavel loadgen >/dev/null
  export ONDAVEL_BIN=${ONDAVEL_BIN:-$build/ondavel}
  exec unshare -n bash "$0" --inside "$build" "${1:-500}" "${2:-2000}"
fi

build=$2
connections=$3
rounds=$4
out=$(mktemp -d /tmp/ondavel-syscalls.XXXXXX)
client=(python3 "$here/syscalls_client.py")
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

listening() {  # waits up to 5 s for a TCP listener on the port
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -n $(ss -Hltn "sport = :$1" 2>/dev/null) ]] && return 0
    sleep 0.05
  done
  echo "syscalls.sh: nothing listens on port $1" >&2
  return 1
}

# Counts the service's system calls while the command runs, into `total`.
counted() {
  local file=$1 tracer
  shift
  strace -f -c -o "$file" -p "$service" 2>/dev/null &
  tracer=$!
  sleep 1  # attached
  "$@"
  sleep 0.5
  kill -INT "$tracer"
  wait "$tracer" || true
  total=$(awk '/ total$/ {print $4}' "$file")
}

ip link set lo up
"$build/bench/loadgen" serve >"$out/serve.log" 2>&1 &
started+=($!)
listening 49200
"$ONDAVEL_BIN" >"$out/ondavel.log" 2>&1 &
service=$!
started+=("$service")
listening 49199
"${client[@]}" conn 20  # the rule is made, the loop warm

counted "$out/connections.txt" "${client[@]}" conn "$connections"
echo "per connection: $(awk -v c="$total" -v n="$connections" 'BEGIN {printf "%.2f", c / n}')  ($total calls, $connections connections; $out/connections.txt)"

coproc pinger { "${client[@]}" pingpong "$rounds"; }
read -r -u "${pinger[0]}" _
rounds_run() { echo go >&"${pinger[1]}"; read -r -u "${pinger[0]}" _; }
counted "$out/round-trips.txt" rounds_run
echo go >&"${pinger[1]}"
echo "per round trip: $(awk -v c="$total" -v n="$rounds" 'BEGIN {printf "%.2f", c / n}')  ($total calls, $rounds round trips, one client; $out/round-trips.txt)"
