#!/usr/bin/env bash
# Measures the whole road, by hand, as root (after scripts/build.sh):
#   guest/road_bench.sh [MB]      (default 50)
# In a network namespace of its own: boots the guest, starts build/ondavel, then prints
# - the boot time (QEMU start to the guest's ready line),
# - first byte on a new port: a client's first byte through ondavel to the guest's echo, for
#   ports without a rule yet (the rule is made on the way) and again once it exists,
# - one stream of MB megabytes each way, through ondavel and straight to QEMU's forward, same boot:
#   guest->host from the source port; host->guest into the sink, each run ending at the sink's count
#   of what arrived (it comes back after the client's end of input).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/bench_env.sh"
# shellcheck source=../scripts/lib/protocol.sh
source "$HERE/../scripts/lib/protocol.sh"
bench_enter road_bench.sh "$0" "$@"
bench_start road-bench
echo 0 >/proc/sys/net/ipv4/tcp_syncookies  # QEMU's backlog of 1 (guest/README.md)

python3 - "${1:-50}" "$SERVICE_PORT" <<'EOF'
import socket, struct, sys, time, statistics

MB = int(sys.argv[1])
N = MB << 20
SERVICE = int(sys.argv[2])

def connect(port, via_service):
    s = socket.create_connection(("127.0.0.1", SERVICE if via_service else port), timeout=120)
    if via_service:
        s.sendall(struct.pack("<H", port))
    return s

def first_byte_ms(port, via_service=True):
    t0 = time.monotonic()
    s = connect(port, via_service)
    s.sendall(b"x")
    assert s.recv(1) == b"x"
    ms = (time.monotonic() - t0) * 1000
    s.close()
    return ms

new = [first_byte_ms(p) for p in (22, 80, 8080)]
again = [first_byte_ms(p) for p in (22, 80, 8080) for _ in range(3)]
direct = [first_byte_ms(p, False) for p in (22, 80, 8080) for _ in range(3)]
print(f"first byte to the guest's echo: new port {', '.join(f'{m:.0f}' for m in new)} ms; "
      f"port with a rule: median {statistics.median(again):.1f} ms; "
      f"straight to QEMU's forward: median {statistics.median(direct):.1f} ms")

def from_source(via_service):
    s = connect(5002, via_service)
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

def into_sink(via_service):
    s = connect(5001, via_service)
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
# Through ondavel once first: that makes the rules QEMU's forward is then reached by, and warms
# both roads. Then each round in the other order, so neither road always goes first.
from_source(True)
into_sink(True)
for rnd in range(2):
    for via_service in ((True, False) if rnd == 0 else (False, True)):
        rows.append(("guest->host", "ondavel" if via_service else "QEMU forward", from_source(via_service)))
    for via_service in ((True, False) if rnd == 0 else (False, True)):
        rows.append(("host->guest", "ondavel" if via_service else "QEMU forward", into_sink(via_service)))
for d, how, rate in rows:
    print(f"{MB} MB {d:12} {how:14} {rate:7.1f} MB/s")
for d in ("guest->host", "host->guest"):
    ours = [r for x, h, r in rows if x == d and h == "ondavel"]
    qemu = [r for x, h, r in rows if x == d and h == "QEMU forward"]
    print(f"ondavel / QEMU forward, {d}: {statistics.median(o / q for o, q in zip(ours, qemu)):.2f} (median of the rounds)")
EOF
