#!/usr/bin/env python3
"""Header-less connection flood from one address while a client from another is served.

    flood.py SERVICE_PID [CONNECTIONS]

Opens CONNECTIONS (default 20000) connections from 127.0.0.1 to port 49199 that never send their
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

pid = int(sys.argv[1])
total = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
tick = os.sysconf("SC_CLK_TCK")


def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def status(key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return -1


def descriptors():
    return len(os.listdir(f"/proc/{pid}/fd"))


def served_client():
    """Seconds from connect to the first echo, from another address; None when not served in 5 s."""
    start = time.monotonic()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(5)
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", 49199))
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


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
cpu0, rss0 = cpu_seconds(), status("VmRSS")
baseline = served_client()
flood, pending = [], []
times = []
deadline = time.monotonic() + 60
begun = time.monotonic()
while len(flood) + len(pending) < total and time.monotonic() < deadline:
    for _ in range(min(500, total - len(flood) - len(pending))):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind(("127.0.0.1", 0))
        s.connect_ex(("127.0.0.1", 49199))
        pending.append(s)
    poller = select.poll()
    for s in pending:
        poller.register(s, select.POLLOUT)
    poller.poll(1000)
    flood.extend(pending)
    pending = []
    if len(flood) % 5000 == 0:
        times.append(served_client())
flood_seconds = time.monotonic() - begun
times.append(served_client())
cpu1 = cpu_seconds()
closed = 0
for s in flood:  # connections the service closed at once read as ended
    try:
        if s.recv(1) == b"":
            closed += 1
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
print(f"flood: {len(flood)} connections from 127.0.0.1 in {flood_seconds:.2f} s; {closed} already closed by the service")
print(f"client from 127.0.0.2 before the flood: {baseline if baseline is None else f'{baseline * 1000:.1f} ms'}")
print("clients from 127.0.0.2 during/after: " +
      ", ".join("not served" if t is None else f"{t * 1000:.1f} ms" for t in times))
print(f"service: CPU {cpu1 - cpu0:.2f} s during the flood; RSS {rss0} -> {status('VmRSS')} KiB "
      f"(peak {status('VmHWM')} KiB); {descriptors()} descriptors open")
for s in flood:
    s.close()
