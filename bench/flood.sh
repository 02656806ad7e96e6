#!/usr/bin/env bash
# A flood of header-less connections from one address against ondavel, in a network namespace of
# its own, while a client from another address is served (bench/flood.py prints the figures).
#   bench/flood.sh [CONNECTIONS]
# BUILD_DIR overrides the build folder.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

if [[ "${1:-}" != --inside ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "flood.sh: needs root (network namespace)" >&2; exit 1; }
  bash "$root/scripts/setup.sh"
  build=${BUILD_DIR:-$root/build}
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2 --target ondavel loadgen >/dev/null
  exec unshare -n bash "$0" --inside "$build" "${1:-20000}"
fi

build=$2
connections=$3
out=$(mktemp -d /tmp/ondavel-flood.XXXXXX)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

ip link set lo up
ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
sysctl -qw net.ipv4.ip_local_port_range="20000 65000" net.ipv4.ip_local_reserved_ports="40001,49199,49200" \
  net.core.somaxconn=4096
ulimit -n "$(ulimit -Hn)"

"$build/bench/loadgen" serve >"$out/serve.log" 2>&1 &
started+=($!)
"$build/ondavel" >"$out/ondavel.log" 2>&1 &
pid=$!
started+=("$pid")
for ((i = 0; i < 100; i++)); do
  [[ -n $(ss -Hlnt "sport = :49199" 2>/dev/null) && -n $(ss -Hlnt "sport = :49200" 2>/dev/null) ]] && break
  sleep 0.05
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); service descriptor limit $(ulimit -n)"
timeout 120 python3 "$here/flood.py" "$pid" "$connections"
echo "header time-outs logged: $(grep -c 'fail to read first two bytes' "$out/ondavel.log" || true); accept failures: $(grep -c 'accept failed' "$out/ondavel.log" || true)"
