#!/usr/bin/env python3
"""Floods that cost the monitor work, while clients from other addresses are timed.

    flood_burst.py SERVICE_PID udp-burst [DATAGRAMS]        (default 1500)
    flood_burst.py SERVICE_PID header-and-leave [CLIENTS]   (default 2000)

udp-burst: DATAGRAMS datagrams from as many new source ports of 192.0.2.3 (ports 20000 up), as a
spoofing sender would, while a live flow from 192.0.2.2:40001 to the echo is pinged and new served
ports (40100 up, echoed here) are opened from 192.0.2.4. The UDP senders sit in the peer namespace
PEER_NETNS (192.0.2.0/24, the service at 192.0.2.1): a local sender at a rule's port would be taken
for QEMU's own socket.
header-and-leave: CLIENTS connections from 127.0.0.1 that each name a new guest port (20000 up,
nothing serves it) and leave at once, while a live relay from 127.0.0.2 to the echo port 40001 is
pinged and new served ports (41000 up, the load generator's echo) are opened from 127.0.0.2.
Prints the live round trips and the new ports' first bytes during the flood, and the service's
descriptors and memory at the peak and after. Bounded: every wait has a time-out.
"""
import ctypes
import os
import socket
import sys
import threading
import time

from service_proc import ServiceProc

service = ServiceProc(int(sys.argv[1]))
scenario = sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else (1500 if scenario == "udp-burst" else 2000)
SERVICE_PORT = int(os.environ["SERVICE_PORT"])  # flood.sh reads it out of src/protocol.hpp
SERVICE = ("127.0.0.1", SERVICE_PORT)
PEER_SERVICE = ("192.0.2.1", SERVICE_PORT)
CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def peer_udp_socket(address, port):
    """A UDP socket bound in the peer namespace; this thread comes back to its own at once."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    there = os.open(os.environ["PEER_NETNS"], os.O_RDONLY)
    try:
        if libc.setns(there, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns to the peer namespace")
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        finally:
            if libc.setns(home, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(home)
        os.close(there)
    s.bind((address, port))
    return s


class Sampler:
    """The service's descriptors and resident memory, sampled every 20 ms while the flood runs."""

    def __init__(self):
        self.peak_fds, self.peak_rss, self.running = 0, 0, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak_fds = max(self.peak_fds, service.descriptors())
            self.peak_rss = max(self.peak_rss, service.status("VmRSS"))
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()


def udp_echo(port, stop):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    s.settimeout(0.2)
    while not stop.is_set():
        try:
            data, peer = s.recvfrom(65536)
            s.sendto(data, peer)
        except OSError:
            pass
    s.close()


def udp_round_trip(sock, text, timeout=2.0):
    """Seconds for one datagram and its echo through the service; None when none came."""
    start = time.monotonic()
    sock.sendto(text, PEER_SERVICE)
    deadline = start + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        try:
            data, _ = sock.recvfrom(65536)
        except OSError:
            return None
        if data == text:
            return time.monotonic() - start
    return None


def udp_new_port(port):
    s = peer_udp_socket("192.0.2.4", port)
    try:
        return udp_round_trip(s, b"first", 5.0)
    finally:
        s.close()


def tcp_new_port(port):
    """Seconds from connect to the first echoed byte of a new port, from 127.0.0.2."""
    start = time.monotonic()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(5)
        s.bind(("127.0.0.2", 0))
        s.connect(SERVICE)
        s.sendall(bytes([port & 0xFF, port >> 8]) + b"x")
        return time.monotonic() - start if s.recv(1) == b"x" else None
    except OSError:
        return None
    finally:
        s.close()


def tcp_round_trip(sock, text):
    start = time.monotonic()
    try:
        sock.sendall(text)
        got = b""
        while len(got) < len(text):
            chunk = sock.recv(len(text) - len(got))
            if not chunk:
                return None
            got += chunk
        return time.monotonic() - start
    except OSError:
        return None


def ms(values):
    got = [v for v in values if v is not None]
    missed = len(values) - len(got)
    if not got:
        return f"none of {len(values)} answered"
    got.sort()
    return (f"{len(got)} of {len(values)} answered, median {got[len(got) // 2] * 1000:.1f} ms, "
            f"slowest {got[-1] * 1000:.1f} ms" + (f", {missed} unanswered" if missed else ""))


def udp_burst():
    stop = threading.Event()
    echoes = [threading.Thread(target=udp_echo, args=(40100 + i, stop), daemon=True) for i in range(5)]
    for e in echoes:
        e.start()
    live = peer_udp_socket("192.0.2.2", 40001)
    before = udp_round_trip(live, b"open")
    rss0, fds0 = service.status("VmRSS"), service.descriptors()
    sampler = Sampler()
    rtts, firsts = [], []
    begun = time.monotonic()
    for i in range(count):
        s = peer_udp_socket("192.0.2.3", 20000 + i)
        s.sendto(b"new port " + str(i).encode(), PEER_SERVICE)
        s.close()
        if i % 100 == 99:
            rtts.append(udp_round_trip(live, f"ping {i}".encode()))
        if i % (count // 5) == count // 10:
            firsts.append(udp_new_port(40100 + len(firsts)))
    flood = time.monotonic() - begun
    time.sleep(0.5)
    sampler.stop()
    time.sleep(2)
    after = udp_round_trip(live, b"after")
    stop.set()
    print(f"udp burst: {count} datagrams from new source ports of 192.0.2.3 in {flood:.2f} s")
    print(f"live flow before: {before * 1000:.1f} ms" if before else "live flow before: unanswered")
    print(f"live flow during: {ms(rtts)}")
    print(f"new served port from 192.0.2.4 during: {ms(firsts)}")
    print(f"live flow after: {after * 1000:.1f} ms" if after else "live flow after: unanswered")
    return rss0, fds0, sampler


def header_and_leave():
    live = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    live.settimeout(5)
    live.bind(("127.0.0.2", 0))
    live.connect(SERVICE)
    live.sendall(bytes([40001 & 0xFF, 40001 >> 8]) + b"e")  # the echo mode's first byte
    before = tcp_round_trip(live, b"ping")
    rss0, fds0 = service.status("VmRSS"), service.descriptors()
    sampler = Sampler()
    rtts, firsts = [], []
    begun = time.monotonic()
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(2)
            s.connect(SERVICE)
            port = 20000 + i
            s.sendall(bytes([port & 0xFF, port >> 8]))
        except OSError:
            pass
        s.close()
        if i % 100 == 99:
            rtts.append(tcp_round_trip(live, b"ping"))
        if i % (count // 5) == count // 10:
            firsts.append(tcp_new_port(41000 + len(firsts)))
    flood = time.monotonic() - begun
    time.sleep(0.5)
    sampler.stop()
    time.sleep(2)
    after = tcp_round_trip(live, b"ping")
    print(f"header and leave: {count} clients from 127.0.0.1, each naming a new port, in {flood:.2f} s")
    print(f"live relay before: {before * 1000:.1f} ms" if before else "live relay before: unanswered")
    print(f"live relay during: {ms(rtts)}")
    print(f"new served port from 127.0.0.2 during: {ms(firsts)}")
    print(f"live relay after: {after * 1000:.1f} ms" if after else "live relay after: unanswered")
    return rss0, fds0, sampler


rss0, fds0, sampler = udp_burst() if scenario == "udp-burst" else header_and_leave()
print(f"service: descriptors {fds0} before, peak {sampler.peak_fds}, after {service.descriptors()}; "
      f"RSS {rss0} KiB before, peak {sampler.peak_rss} KiB, after {service.status('VmRSS')} KiB")
