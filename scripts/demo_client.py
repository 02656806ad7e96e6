#!/usr/bin/env python3
"""Clients of ondavel for the demo (python3 from Debian, nothing else).

  demo_client.py tcp HOST GUEST_PORT [MESSAGE]   one round trip through HOST's service port
  demo_client.py udp HOST GUEST_PORT [MESSAGE]   one datagram from source port GUEST_PORT
  demo_client.py tcp-relay HOST GUEST_PORT       stdin to the guest port, its answer to stdout

A round trip prints one line ("TCP 80: sent 'hello', got 'hello' back in 23 ms") and exits 0
when the answer equals the message, else 1. Every wait is bounded (ONDAVEL_DEMO_TIMEOUT, 10 s).
"""
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from protocol import SERVICE_PORT  # noqa: E402  (read out of src/protocol.hpp)

TIMEOUT = float(os.environ.get("ONDAVEL_DEMO_TIMEOUT", "10"))


def ms_since(t0):
    return int((time.monotonic() - t0) * 1000)


def report(kind, port, message, answer, t0):
    if answer == message:
        print(f"{kind} {port}: sent {message!r}, got {answer!r} back in {ms_since(t0)} ms")
        return 0
    print(f"{kind} {port}: sent {message!r}, got {answer!r} after {ms_since(t0)} ms (expected it back)")
    return 1


def tcp_round_trip(host, port, message):
    data = message.encode()
    t0 = time.monotonic()
    got = b""
    try:
        with socket.create_connection((host, SERVICE_PORT), timeout=TIMEOUT) as s:
            s.sendall(struct.pack("<H", port) + data)
            deadline = t0 + TIMEOUT
            # Read the whole echo before closing: the relay ends both directions at the first EOF.
            while len(got) < len(data) and time.monotonic() < deadline:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
    except OSError as e:
        print(f"TCP {port}: sent {message!r}, failed after {ms_since(t0)} ms: {e}")
        return 1
    return report("TCP", port, message, got.decode(errors="replace"), t0)


def udp_round_trip(host, port, message):
    t0 = time.monotonic()
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("0.0.0.0", port))  # the source port names the guest port
            s.settimeout(TIMEOUT)
            s.sendto(message.encode(), (host, SERVICE_PORT))
            answer, sender = s.recvfrom(65535)
    except OSError as e:
        print(f"UDP {port}: sent {message!r}, failed after {ms_since(t0)} ms: {e}")
        return 1
    if sender[1] != SERVICE_PORT:
        print(f"UDP {port}: the answer came from port {sender[1]}, not {SERVICE_PORT}")
        return 1
    return report("UDP", port, message, answer.decode(errors="replace"), t0)


def tcp_relay(host, port):
    with socket.create_connection((host, SERVICE_PORT), timeout=TIMEOUT) as s:
        s.sendall(struct.pack("<H", port))
        s.setblocking(False)
        inputs = [sys.stdin.fileno(), s]
        while True:
            ready, _, _ = select.select(inputs, [], [])
            if s in ready:
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    continue
                if not chunk:
                    return 0
                sys.stdout.buffer.write(chunk)
                sys.stdout.buffer.flush()
            if sys.stdin.fileno() in ready:
                line = os.read(sys.stdin.fileno(), 65536)
                if not line:
                    s.setblocking(True)
                    s.shutdown(socket.SHUT_WR)
                    inputs.remove(sys.stdin.fileno())
                    continue
                s.setblocking(True)
                s.sendall(line)
                s.setblocking(False)


def main(argv):
    if len(argv) < 4 or argv[1] not in ("tcp", "udp", "tcp-relay"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    kind, host, port = argv[1], argv[2], int(argv[3])
    message = argv[4] if len(argv) > 4 else "hello"
    if kind == "tcp":
        return tcp_round_trip(host, port, message)
    if kind == "udp":
        return udp_round_trip(host, port, message)
    return tcp_relay(host, port)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
