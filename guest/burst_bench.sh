#!/usr/bin/env bash
# Bursts into QEMU's listen backlog of 1, by hand, as root (after scripts/build.sh):
#   guest/burst_bench.sh [CLIENTS] [ROUNDS]     (default 100 clients, 3 rounds)
# In a network namespace of its own: boots the guest and starts build/ondavel (ONDAVEL_BIN for
# another build), has the rule for guest port 8080 made, then for SYN cookies on and off runs ROUNDS
# rounds of CLIENTS parallel echo clients, through ondavel and straight to QEMU's forward. Prints
# per round how many got their echo and the p50/p99/slowest time from connect to the first echo.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/bench_env.sh"
# shellcheck source=../scripts/lib/protocol.sh
source "$HERE/../scripts/lib/protocol.sh"
bench_enter burst_bench.sh "$0" "$@"
bench_start burst-bench
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

for cookies in 1 0; do
  echo "$cookies" >/proc/sys/net/ipv4/tcp_syncookies
  python3 - "${1:-100}" "${2:-3}" "$cookies" "$SERVICE_PORT" <<'PY'
import socket, struct, sys, threading, time

CLIENTS, ROUNDS, COOKIES, SERVICE = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
PORT = 8080

def client(via_service, out, i, start):
    start.wait()
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", SERVICE if via_service else PORT), timeout=15)
        s.settimeout(15)
        s.sendall((struct.pack("<H", PORT) if via_service else b"") + b"x")
        if s.recv(1) == b"x":
            out[i] = time.monotonic() - t0
        s.close()
    except OSError:
        pass

def burst(via_service):
    out = [None] * CLIENTS
    start = threading.Event()
    threads = [threading.Thread(target=client, args=(via_service, out, i, start)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    start.set()
    for t in threads:
        t.join(30)
    done = sorted(t for t in out if t is not None)
    pct = lambda p: done[min(len(done) - 1, int(p * len(done)))] * 1000 if done else float("nan")
    return len(done), pct(0.5), pct(0.99), (done[-1] * 1000 if done else float("nan"))

# The rule first, through the service: both roads then meet an existing rule.
s = socket.create_connection(("127.0.0.1", SERVICE), timeout=15)
s.sendall(struct.pack("<H", PORT) + b"x")
assert s.recv(1) == b"x"
s.close()
time.sleep(0.5)
for via_service, name in ((True, "ondavel"), (False, "QEMU forward")):
    for rnd in range(1, ROUNDS + 1):
        n, p50, p99, worst = burst(via_service)
        print(f"cookies {'on ' if COOKIES == '1' else 'off'} {name:12} round {rnd}: {n}/{CLIENTS} echoed, "
              f"p50 {p50:.0f} ms, p99 {p99:.0f} ms, slowest {worst:.0f} ms", flush=True)
        time.sleep(1)
PY
done
echo "ondavel error lines: $(grep -c ERROR "$state/ondavel.log" || true)"
