# One client of bench/syscalls.sh, through the service to loadgen's echo on 40001:
#   conn N       N connections one after another: header and 62 bytes in one send, the echo back, close
#   pingpong N   one connection; after "ready", waits for a line, then N round trips of 32 bytes
import socket
import sys

PORT = 40001
HEADER = bytes([PORT & 0xFF, PORT >> 8])


def read_exactly(s, n):
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            sys.exit("syscalls_client: stream ended early")
        got += chunk
    return got


def connect():
    s = socket.create_connection(("127.0.0.1", 49199), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


mode, n = sys.argv[1], int(sys.argv[2])
if mode == "conn":
    msg = b"e" * 62
    for _ in range(n):
        with connect() as s:
            s.sendall(HEADER + msg)
            if read_exactly(s, len(msg)) != msg:
                sys.exit("syscalls_client: echo differs")
else:
    msg = b"e" * 32
    with connect() as s:
        s.sendall(HEADER + msg)
        read_exactly(s, len(msg))
        print("ready", flush=True)
        sys.stdin.readline()
        for _ in range(n):
            s.sendall(msg)
            read_exactly(s, len(msg))
        print("done", flush=True)
        sys.stdin.readline()
