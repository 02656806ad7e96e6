#!/usr/bin/env bash
# Measures the whole road, by hand, as root (after scripts/build.sh):
#   guest/road_bench.sh [MB]      (default 50)
# In a network namespace of its own: boots the guest, starts build/ondavel, then prints
# - the boot time (QEMU start to the guest's ready line),
# - first byte on a new port: a client's first byte through ondavel to the guest's echo, for
#   ports without a rule yet (the rule is made on the way) and again once it exists,
# - one stream of MB megabytes each way, through ondavel, straight to QEMU's forward, and through the
#   floor relay (bench/floor_relay.cpp: the least a relay does) to QEMU's forward, same boot:
#   guest->host from the source port; host->guest into the sink, each run ending at the sink's count
#   of what arrived (it comes back after the client's end of input).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/bench_env.sh"
# shellcheck source=../scripts/lib/protocol.sh
source "$HERE/../scripts/lib/protocol.sh"
BENCH_TARGETS=(floor-relay)
bench_enter road_bench.sh "$0" "$@"
bench_start road-bench
echo 0 >/proc/sys/net/ipv4/tcp_syncookies  # QEMU's backlog of 1 (guest/README.md)
# The floor relay for guest port 500N listens at 3900N.
for port in 5001 5002; do
  "$BENCH_BUILD/bench/floor-relay" $((39000 + port - 5000)) "$port" 2>"$state/floor-$port.log" &
  bench_also $!
done

python3 - "${1:-50}" "$SERVICE_PORT" <<'EOF'
import socket, struct, sys, time, statistics

MB = int(sys.argv[1])
N = MB << 20
SERVICE = int(sys.argv[2])
ONDAVEL, QEMU, FLOOR = "ondavel", "QEMU forward", "floor relay"

def connect(port, road):
    s = socket.create_connection(("127.0.0.1", {ONDAVEL: SERVICE, QEMU: port, FLOOR: 39000 + port - 5000}[road]),
                                 timeout=120)
    if road == ONDAVEL:
        s.sendall(struct.pack("<H", port))
    return s

def first_byte_ms(port, road=ONDAVEL):
    t0 = time.monotonic()
    s = connect(port, road)
    s.sendall(b"x")
    assert s.recv(1) == b"x"
    ms = (time.monotonic() - t0) * 1000
    s.close()
    return ms

new = [first_byte_ms(p) for p in (22, 80, 8080)]
again = [first_byte_ms(p) for p in (22, 80, 8080) for _ in range(3)]
direct = [first_byte_ms(p, QEMU) for p in (22, 80, 8080) for _ in range(3)]
print(f"first byte to the guest's echo: new port {', '.join(f'{m:.0f}' for m in new)} ms; "
      f"port with a rule: median {statistics.median(again):.1f} ms; "
      f"straight to QEMU's forward: median {statistics.median(direct):.1f} ms")

def from_source(road):
    s = connect(5002, road)
    t0 = time.monotonic()
    s.sendall(f"{N}\n".encode())
    got = 0
    buf = bytearray(1 << 20)
    while got < N:
        n = s.recv_into(buf)
        if not n:
            break
        got += n
    dt = time.monotonic() - t0
    s.close()
    assert got == N, got
    return MB / dt

def into_sink(road):
    s = connect(5001, road)
    chunk = b"\0" * (1 << 20)
    t0 = time.monotonic()
    for _ in range(MB):
        s.sendall(chunk)
    s.shutdown(socket.SHUT_WR)
    reply = b""
    while True:
        c = s.recv(64)
        if not c:
            break
        reply += c
    dt = time.monotonic() - t0
    s.close()
    assert reply == f"{N}\n".encode(), reply
    return MB / dt

rows = []
# Through ondavel once first: that makes the rules QEMU's forward and the floor relay then reach,
# and warms every road. Each round takes the roads in another order, so none always goes first.
from_source(ONDAVEL)
into_sink(ONDAVEL)
orders = ((ONDAVEL, QEMU, FLOOR), (FLOOR, QEMU, ONDAVEL), (QEMU, ONDAVEL, FLOOR))
for rnd in range(3):
    for road in orders[rnd]:
        rows.append(("guest->host", road, from_source(road)))
    for road in orders[rnd]:
        rows.append(("host->guest", road, into_sink(road)))
for d, how, rate in rows:
    print(f"{MB} MB {d:12} {how:14} {rate:7.1f} MB/s")

def median_ratio(d, a, b):
    ra = [r for x, h, r in rows if x == d and h == a]
    rb = [r for x, h, r in rows if x == d and h == b]
    return statistics.median(p / q for p, q in zip(ra, rb))

for d in ("guest->host", "host->guest"):
    print(f"{d}: ondavel / QEMU forward {median_ratio(d, ONDAVEL, QEMU):.2f}, "
          f"floor relay / QEMU forward {median_ratio(d, FLOOR, QEMU):.2f}, "
          f"ondavel / floor relay {median_ratio(d, ONDAVEL, FLOOR):.2f} (medians of the rounds)")
EOF
