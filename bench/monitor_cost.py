#!/usr/bin/env python3
"""The client of bench/monitor_cost.sh: new guest ports through services that differ in their monitor.

  monitor_cost.py PORTS FIRST_PORT SERVED NAME=ADDR:METRICS_PORT NAME=ADDR:METRICS_PORT

For PORTS ports from FIRST_PORT on, which nobody serves in the guest, each service in turn (the order
swapped every port): the time from the connect and the two-byte header to the connection's close.
Each must make exactly one rule (ondavel_rules_made_total) and lose it again before the next port.
For SERVED (comma-separated echo ports of the guest): the first byte back on the port's first
connection (the rule made on the way) and on its second (the rule there). Every wait is bounded.
"""
import os
import socket
import statistics
import struct
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "lib"))
from protocol import SERVICE_PORT  # noqa: E402  (read out of src/protocol.hpp)

TIMEOUT = 20  # seconds, for any one connection
RULE_SECONDS = 10  # for a rule's removal to show in the metrics


class Road:
    def __init__(self, named):
        self.name, where = named.split("=", 1)
        self.addr, metrics_port = where.rsplit(":", 1)
        self.url = f"http://{self.addr}:{metrics_port}/metrics"

    def metrics(self):
        values = {}
        with urllib.request.urlopen(self.url, timeout=5) as answer:
            for line in answer.read().decode().splitlines():
                if line and not line.startswith("#"):
                    key, _, value = line.rpartition(" ")
                    values[key] = float(value)
        return values

    def counter(self, key):
        return self.metrics()[key]

    def wait_counter(self, key, want):
        deadline = time.monotonic() + RULE_SECONDS
        for _ in range(RULE_SECONDS * 100):
            got = self.counter(key)
            if got >= want or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        if got < want:
            sys.exit(f"{self.name}: {key} is {got:.0f} after {RULE_SECONDS} s, want {want:.0f}")

    def connect(self, port, payload=b""):
        s = socket.create_connection((self.addr, SERVICE_PORT), timeout=TIMEOUT)
        s.sendall(struct.pack("<H", port) + payload)
        return s


def refused_ms(road, port):
    """Connect and header to close, for a port nobody serves: one rule made, then removed."""
    made = road.counter("ondavel_rules_made_total")
    removed = road.counter("ondavel_rules_removed_total")
    t0 = time.monotonic()
    s = road.connect(port)
    try:
        data = s.recv(1)
    except ConnectionResetError:
        data = b""
    ms = (time.monotonic() - t0) * 1000
    s.close()
    if data:
        sys.exit(f"{road.name}: guest port {port} sent {data!r}; it should serve nothing")
    if road.counter("ondavel_rules_made_total") != made + 1:
        sys.exit(f"{road.name}: guest port {port} was closed without a rule made (log: not forwarded?)")
    road.wait_counter("ondavel_rules_removed_total", removed + 1)
    return ms


def first_byte_ms(road, port, new_rule):
    made = road.counter("ondavel_rules_made_total")
    t0 = time.monotonic()
    s = road.connect(port, b"x")
    data = s.recv(1)
    ms = (time.monotonic() - t0) * 1000
    s.shutdown(socket.SHUT_WR)
    while s.recv(4096):  # the echo closes after our end of input
        pass
    s.close()
    if data != b"x":
        sys.exit(f"{road.name}: guest port {port} answered {data!r}, want b'x' (echo)")
    if road.counter("ondavel_rules_made_total") != made + new_rule:
        sys.exit(f"{road.name}: guest port {port}: {'no' if new_rule else 'a'} rule made, want the opposite")
    return ms


def round_trips(road):
    m = road.metrics()
    return m["ondavel_monitor_round_trip_seconds_count"], m["ondavel_monitor_round_trip_seconds_sum"]


def spread(values):
    return f"min {min(values):6.1f}  median {statistics.median(values):6.1f}  max {max(values):6.1f} ms"


def by_turns(roads, count, measure):
    """measure(road, i) for i < count, each road in turn, the order swapped every i."""
    got = {road.name: [] for road in roads}
    monitor = {road.name: round_trips(road) for road in roads}
    for i in range(count):
        for road in roads if i % 2 == 0 else roads[::-1]:
            got[road.name].append(measure(road, i))
    for road in roads:
        n0, s0 = monitor[road.name]
        n1, s1 = round_trips(road)
        monitor[road.name] = (n1 - n0, (s1 - s0) * 1000 / max(n1 - n0, 1))
    return got, monitor


def report(title, roads, got, monitor=None):
    print(title)
    for road in roads:
        line = f"  {road.name:8} {spread(got[road.name])}"
        if monitor:
            n, mean = monitor[road.name]
            line += f"   monitor: {n:.0f} commands, mean {mean:.1f} ms"
        print(line)
    a, b = roads[0].name, roads[1].name
    med_a, med_b = statistics.median(got[a]), statistics.median(got[b])
    print(f"  {a} / {b}: medians {med_a / med_b:.2f}, minima {min(got[a]) / min(got[b]):.2f};"
          f" {a} - {b}: {med_a - med_b:+.1f} ms (medians)")


def main():
    count, first = int(sys.argv[1]), int(sys.argv[2])
    served = [int(p) for p in sys.argv[3].split(",")]
    roads = [Road(arg) for arg in sys.argv[4:]]
    if len(roads) != 2:
        sys.exit("two services, NAME=ADDR:METRICS_PORT each")

    got, monitor = by_turns(roads, count, lambda road, i: refused_ms(road, first + i))
    report(f"new port nobody serves, connect and header to close ({count} ports each; "
           "the rule made, the dial, the guest's refusal; its removal after):", roads, got, monitor)
    got, monitor = by_turns(roads, len(served), lambda road, i: first_byte_ms(road, served[i], 1))
    report(f"first byte back from an echo port, its first connection (rule made on the way; "
           f"{len(served)} ports each):", roads, got, monitor)
    got, _ = by_turns(roads, len(served), lambda road, i: first_byte_ms(road, served[i], 0))
    report(f"first byte back from the same ports, second connection (rule there; {len(served)} each):",
           roads, got)


if __name__ == "__main__":
    main()
