#!/usr/bin/env python3
"""Body of guest/check.sh: boots QEMU with guest/boot.sh, talks QMP, exercises the guest.

usage: check.py STATE_DIR   (inside a network namespace of its own: see check.sh)

First a guest-less QEMU (-M none), then the booted guest. Every wait is bounded and
QEMU is always stopped. Prints one line per check and a closing 'N passed, N failed'
line; exits 1 if any check failed.
"""
import os
import socket
import subprocess
import sys
import threading
import time

QMP_PORT = int(os.environ["ONDAVEL_QMP_PORT"])  # check.sh sets it, as boot.sh gives it to QEMU
GUEST = "20.20.20.21"
MB = 1 << 20
BULK = int(os.environ.get("ONDAVEL_CHECK_MB", "100")) * MB

passed = 0
failed = 0


def result(ok, name, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
    print(f"{'PASS' if ok else 'FAIL'} {name}{': ' + detail if detail else ''}", flush=True)


def check(name):
    """Runs the decorated function as one check; an exception fails it."""

    def wrap(fn):
        def run(*a):
            try:
                detail = fn(*a)
                result(True, name, detail or "")
            except Exception as e:  # noqa: BLE001 - any failure is reported
                result(False, name, f"{type(e).__name__}: {e}")

        return run

    return wrap


def qmp(*command_lines, timeout=5.0):
    """One QMP session: greeting, qmp_capabilities, one HMP command per argument.
    Returns the 'return' strings."""
    with socket.create_connection(("127.0.0.1", QMP_PORT), timeout=timeout) as s:
        s.settimeout(timeout)
        buf = b""

        def line():
            nonlocal buf
            while b"\n" not in buf:
                chunk = s.recv(4096)
                if not chunk:
                    raise EOFError("QMP closed")
                buf += chunk
            ln, buf = buf.split(b"\n", 1)
            return ln.decode()

        import json

        greeting = json.loads(line())
        assert "QMP" in greeting, greeting
        s.sendall(b'{"execute": "qmp_capabilities"}')
        r = json.loads(line())
        assert r == {"return": {}}, r
        out = []
        for cl in command_lines:
            req = {"execute": "human-monitor-command", "arguments": {"command-line": cl}}
            s.sendall(json.dumps(req).encode())
            while True:
                r = json.loads(line())
                if "event" not in r:
                    break
            if "return" not in r:
                raise RuntimeError(f"{cl}: {r}")
            out.append(r["return"])
        return out


def hostfwd(*rules):
    replies = qmp(*(f"hostfwd_add {r}" for r in rules))
    bad = [(r, x) for r, x in zip(rules, replies) if x != ""]
    if bad:
        raise RuntimeError(f"hostfwd_add refused: {bad}")


def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = s.recv(min(n - len(buf), 1 << 20))
        if not chunk:
            raise EOFError(f"EOF after {len(buf)} of {n} bytes")
        buf += chunk
    return bytes(buf)


def recv_all(s):
    buf = bytearray()
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            return bytes(buf)
        buf += chunk


def echo_roundtrip(port, payload, timeout=10.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.settimeout(timeout)
        c.sendall(payload)
        got = recv_exact(c, len(payload))
        assert got == payload, "echo differs"
        c.shutdown(socket.SHUT_WR)
        rest = recv_all(c)  # the guest closes after our EOF
        assert rest == b"", f"{len(rest)} extra bytes"


def fmt_s(t):
    return f"{t * 1000:.0f} ms" if t < 1 else f"{t:.2f} s"


HERE = os.path.dirname(os.path.abspath(__file__))


def boot(cmd, state, timeout):
    """Runs guest/boot.sh CMD STATE; its messages go to our stderr."""
    try:
        r = subprocess.run([os.path.join(HERE, "boot.sh"), cmd, state], timeout=timeout)
    except subprocess.TimeoutExpired:
        print(f"boot.sh {cmd} took over {timeout} s", file=sys.stderr)
        return False
    return r.returncode == 0


def qemu_alive(state):
    try:
        pid = int(open(os.path.join(state, "qemu.pid")).read().strip())
        comm = open(f"/proc/{pid}/comm").read()
        st = [ln for ln in open(f"/proc/{pid}/status") if ln.startswith("State:")][0].split()[1]
        return comm.startswith("qemu-system") and st not in ("Z", "X")
    except (OSError, ValueError, IndexError):
        return False


def main_guest(state):
    ok = boot("start", state, 120)
    ok = ok and boot("wait-ready", state, 90)
    t_ready = time.time()
    try:
        start_ns = int(open(os.path.join(state, "start.ns")).read())
    except OSError:
        start_ns = time.time_ns()
    result(ok, "guest boots", f"ready line {t_ready - start_ns / 1e9:.2f} s after QEMU start" if ok else "see above")
    if not ok:
        return

    @check("QMP hostfwd_add tcp 8080,5001,5002,22,80 and udp 5353,53")
    def _():
        hostfwd(
            f"tcp::8080-{GUEST}:8080",
            f"tcp::5001-{GUEST}:5001",
            f"tcp::5002-{GUEST}:5002",
            f"tcp::22-{GUEST}:22",
            f"tcp::80-{GUEST}:80",
            f"udp::5353-{GUEST}:5353",
            f"udp::53-{GUEST}:53",
        )
        t_fwd = time.time()
        echo_roundtrip(8080, b"first")
        t = time.time()
        return (
            f"first echo through 8080 {fmt_s(t - t_fwd)} after hostfwd_add, "
            f"{t - start_ns / 1e9:.2f} s after QEMU start"
        )

    _()

    @check("TCP echo 8080, 22, 80")
    def _():
        for port in (8080, 22, 80):
            echo_roundtrip(port, b"hello guest %d\n" % port)

    _()

    @check("TCP echo of 4 MB with concurrent send and receive (8080)")
    def _():
        data = os.urandom(4 * MB)
        with socket.create_connection(("127.0.0.1", 8080), timeout=30) as c:
            c.settimeout(30)
            err = []

            def send():
                try:
                    c.sendall(data)
                    c.shutdown(socket.SHUT_WR)
                except Exception as e:  # noqa: BLE001
                    err.append(e)

            th = threading.Thread(target=send)
            th.start()
            got = recv_all(c)
            th.join(30)
            assert not err, err
            assert got == data, f"echo differs ({len(got)} bytes back)"

    _()

    @check("20 parallel TCP echo clients (64 KB each, ports 8080, 22, 80)")
    def _():
        errs = []

        def one(i):
            try:
                echo_roundtrip((8080, 22, 80)[i % 3], os.urandom(64 * 1024), timeout=20)
            except Exception as e:  # noqa: BLE001
                errs.append(f"client {i}: {type(e).__name__}: {e}")

        t = time.time()
        threads = [threading.Thread(target=one, args=(i,)) for i in range(20)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(30)
        assert not errs, errs[:3]
        assert not any(th.is_alive() for th in threads), "clients still running after 30 s"
        return f"all done in {fmt_s(time.time() - t)}"

    _()

    @check("UDP echo 5353 and 53 from an ephemeral port")
    def _():
        rtts = []
        for port in (5353, 53):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.settimeout(1.0)
                msg = b"ping %d" % port
                for attempt in range(5):  # UDP may drop; bounded retries
                    t = time.time()
                    u.sendto(msg, ("127.0.0.1", port))
                    try:
                        data, src = u.recvfrom(2048)
                    except socket.timeout:
                        continue
                    rtts.append(time.time() - t)
                    assert data == msg, data
                    assert src == ("127.0.0.1", port), src
                    break
                else:
                    raise TimeoutError(f"no UDP echo from {port} after 5 tries")
        big = os.urandom(8000)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(2.0)
            u.sendto(big, ("127.0.0.1", 5353))
            data, _ = u.recvfrom(65536)
            assert data == big, "8000-byte datagram differs"
        return "round trips " + ", ".join(fmt_s(r) for r in rtts)

    _()

    @check("misbehaving clients do not stall others")
    def _():
        socks = []
        try:
            # 1: fills the echo path without ever reading.
            hog = socket.create_connection(("127.0.0.1", 8080), timeout=5)
            hog.setblocking(False)
            chunk = b"x" * 65536
            sent = 0
            t = time.time()
            while time.time() - t < 2 and sent < 64 * MB:
                try:
                    sent += hog.send(chunk)
                except BlockingIOError:
                    time.sleep(0.05)
            hog.setblocking(True)
            socks.append(hog)
            # 2: connected and silent; 3: half a source header; 4: a sink never finished.
            socks.append(socket.create_connection(("127.0.0.1", 22), timeout=5))
            half = socket.create_connection(("127.0.0.1", 5002), timeout=5)
            half.sendall(b"12")
            socks.append(half)
            sink = socket.create_connection(("127.0.0.1", 5001), timeout=5)
            sink.sendall(b"y" * 1000)
            socks.append(sink)
            t = time.time()
            echo_roundtrip(80, b"still served", timeout=5)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.settimeout(2)
                u.sendto(b"udp too", ("127.0.0.1", 5353))
                assert u.recvfrom(100)[0] == b"udp too"
            served = time.time() - t
            # End them gracefully: half-close, then read to EOF. Closing a socket with
            # unread data sends a reset, and a reset on a forwarded connection whose
            # QEMU buffers are full both ways makes QEMU 7.2 abort (libslirp 4.7.0,
            # "soread: Assertion `buf_len != 0' failed"; see guest/README.md).
            replies = []
            for s in socks:
                s.settimeout(30)
                s.shutdown(socket.SHUT_WR)
                replies.append(recv_all(s))
            assert len(replies[0]) == sent, f"hog got {len(replies[0])} of {sent} bytes back"
            assert replies[1:] == [b"", bytes(i % 251 for i in range(12)), b"1000\n"], replies[1:]
            return f"{sent // MB} MB stuck in a non-reading echo client; others served in {fmt_s(served)}"
        finally:
            for s in socks:
                s.close()

    _()

    @check("source rejects a malformed count")
    def _():
        with socket.create_connection(("127.0.0.1", 5002), timeout=5) as c:
            c.settimeout(5)
            c.sendall(b"lots\n")
            try:
                data = recv_all(c)
            except ConnectionResetError:
                data = b""
            assert data == b"", data[:40]

    _()

    @check(f"throughput host->guest, {BULK // MB} MB into the sink (5001)")
    def _():
        block = bytes(range(256)) * (MB // 256)
        with socket.create_connection(("127.0.0.1", 5001), timeout=60) as c:
            c.settimeout(60)
            t = time.time()
            left = BULK
            while left:
                n = min(left, len(block))
                c.sendall(memoryview(block)[:n])
                left -= n
            c.shutdown(socket.SHUT_WR)
            reply = recv_all(c)
            dt = time.time() - t
        assert reply == b"%d\n" % BULK, reply
        return f"{BULK / MB / dt:.1f} MB/s ({dt:.2f} s)"

    _()

    @check(f"throughput guest->host, {BULK // MB} MB from the source (5002)")
    def _():
        # long enough for any offset (< 251) plus one full 1 MB read
        pattern = bytes(i % 251 for i in range(251)) * (MB // 251 + 2)
        got = 0
        with socket.create_connection(("127.0.0.1", 5002), timeout=60) as c:
            c.settimeout(60)
            t = time.time()
            c.sendall(b"%d\n" % BULK)
            buf = bytearray(1 << 20)
            view = memoryview(buf)
            while True:
                n = c.recv_into(buf)
                if not n:
                    break
                off = got % 251
                if view[:n] != memoryview(pattern)[off:off + n]:
                    raise AssertionError(f"pattern differs near byte {got}")
                got += n
            dt = time.time() - t
        assert got == BULK, f"got {got} of {BULK} bytes"
        return f"{BULK / MB / dt:.1f} MB/s ({dt:.2f} s)"

    _()

    @check("sink and source with 0 bytes")
    def _():
        with socket.create_connection(("127.0.0.1", 5001), timeout=5) as c:
            c.settimeout(5)
            c.shutdown(socket.SHUT_WR)
            assert recv_all(c) == b"0\n"
        with socket.create_connection(("127.0.0.1", 5002), timeout=5) as c:
            c.settimeout(5)
            c.sendall(b"0\n")
            assert recv_all(c) == b""

    _()


def main_none(state):
    if not boot("start-none", state, 30):
        result(False, "guest-less QEMU starts")
        return

    @check("guest-less QEMU: QMP hostfwd_add, port accepts")
    def _():
        t = time.time()
        hostfwd(f"tcp::8080-{GUEST}:8080")
        assert qmp(f"hostfwd_add tcp::8080-{GUEST}:8080")[0].startswith("Could not set up")
        with socket.create_connection(("127.0.0.1", 8080), timeout=2):
            pass
        return f"QMP session + hostfwd_add + connect in {fmt_s(time.time() - t)}"

    _()


if __name__ == "__main__":
    base = sys.argv[1]
    for name, body in (("none", main_none), ("guest", main_guest)):
        state = os.path.join(base, name)
        failed_before = failed
        try:
            body(state)
        finally:
            alive = qemu_alive(state)
            boot("stop", state, 30)
        if failed > failed_before:
            print(f"QEMU was {'still running' if alive else 'gone'} at the end; its log and the console log tail:",
                  file=sys.stderr)
            try:
                with open(os.path.join(state, "qemu.log"), "rb") as f:
                    sys.stderr.write(f.read().decode(errors="replace"))
            except OSError:
                pass
            try:
                with open(os.path.join(state, "console.log"), "rb") as f:
                    tail = f.read().decode(errors="replace").replace("\r", "").splitlines()[-30:]
                print("\n".join("  " + ln for ln in tail), file=sys.stderr)
            except OSError:
                pass
    print(f"guest-check: {passed} passed, {failed} failed", flush=True)
    sys.exit(1 if failed else 0)
