#!/usr/bin/env python3
"""Header-less connection flood from one address while a client from another is served.

    flood.py SERVICE_PID [CONNECTIONS]

Opens CONNECTIONS (default 20000) connections from 127.0.0.1 to the service port that never send their
header, in non-blocking batches, and meanwhile times clients from 127.0.0.2 that name the echo
port 40001 (first echo after connect). Prints the clients' times and the service's CPU, memory and
descriptors. Bounded: 60 s for the flood, 5 s per client.
"""
import os
import resource
import select
import socket
import sys
import time

from service_proc import ServiceProc

service = ServiceProc(int(sys.argv[1]))
total = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
SERVICE_PORT = int(os.environ["SERVICE_PORT"])  # flood.sh reads it out of src/protocol.hpp


def served_client():
    """Seconds from connect to the first echo, from another address; None when not served in 5 s."""
    start = time.monotonic()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(5)
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", SERVICE_PORT))
        s.sendall(bytes([40001 & 0xFF, 40001 >> 8]) + b"ping")
        got = b""
        while len(got) < 4:
            chunk = s.recv(4 - len(got))
            if not chunk:
                return None
            got += chunk
        return time.monotonic() - start if got == b"ping" else None
    except OSError:
        return None
    finally:
        s.close()


def flood_worker(count, out):
    """Opens `count` header-less connections in batches, reports how many the service already
    closed, then holds them until its parent closes the pipe."""
    socks = []
    deadline = time.monotonic() + 60
    while len(socks) < count and time.monotonic() < deadline:
        batch = []
        for _ in range(min(500, count - len(socks))):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", SERVICE_PORT))
            batch.append(s)
        poller = select.poll()
        for s in batch:
            poller.register(s, select.POLLOUT)
        poller.poll(1000)
        socks.extend(batch)
    time.sleep(0.5)
    closed = 0
    for s in socks:  # connections the service closed at once read as ended
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    os.write(out, f"{len(socks)} {closed}\n".encode())
    os.read(0, 1)  # held until the parent is done
    os._exit(0)


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
per_worker = max(1, hard - 200)
cpu0, rss0 = service.cpu_seconds(), service.status("VmRSS")
baseline = served_client()
workers = []
begun = time.monotonic()
for i in range(0, total, per_worker):
    r, w = os.pipe()
    hold_r, hold_w = os.pipe()
    pid_ = os.fork()
    if pid_ == 0:
        os.dup2(hold_r, 0)
        flood_worker(min(per_worker, total - i), w)
    os.close(w)
    os.close(hold_r)
    workers.append((pid_, r, hold_w))
times = []
reports = {}
deadline = time.monotonic() + 90
while len(reports) < len(workers) and time.monotonic() < deadline:
    times.append(served_client())
    for p_, r, _ in workers:
        if p_ not in reports and select.select([r], [], [], 0)[0]:
            reports[p_] = os.read(r, 100).decode().split()
    time.sleep(0.2)
flood_seconds = time.monotonic() - begun
after = [served_client() for _ in range(3)]
cpu1 = service.cpu_seconds()
opened = sum(int(v[0]) for v in reports.values())
closed = sum(int(v[1]) for v in reports.values())
fds = service.descriptors()
served = [t for t in times + after if t is not None]
print(f"flood: {opened} connections from 127.0.0.1 ({len(workers)} processes) in {flood_seconds:.2f} s; "
      f"{closed} closed at once by the service, {opened - closed} held")
print(f"client from 127.0.0.2 before the flood: {baseline * 1000:.1f} ms" if baseline else "before: not served")
print(f"clients from 127.0.0.2 during the flood: {len(times)}, not served {sum(t is None for t in times)}, "
      f"slowest {max(served) * 1000:.1f} ms" if served else "during: none served")
print("after the flood: " + ", ".join("not served" if t is None else f"{t * 1000:.1f} ms" for t in after))
print(f"service: CPU {cpu1 - cpu0:.2f} s during the flood; RSS {rss0} -> {service.status('VmRSS')} KiB "
      f"(peak {service.status('VmHWM')} KiB); {fds} descriptors open")
for p_, r, hold_w in workers:
    os.close(hold_w)
    os.waitpid(p_, 0)
